// Re-keying one envelope on a local profile: an envelope whose signer is no
// longer current is decrypted on a worker thread and sealed again; when no
// worker thread can be had, the re-keying fails with the worker's error
// and the process goes on; an output that cannot be written is the file
// system's error, not a fault of the envelope.
#include <gtest/gtest.h>
#include <pthread.h>

#include <cerrno>
#include <cstddef>
#include <system_error>
#include <thread>

#include "local_profile.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/crypto/hash.h"
#include "ovra/testing/files.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;
using messaging_test::LocalProfile;

class Rekey : public ::testing::Test {
 protected:
  void SetUp() override {
    ovra_testing::write_file(p_.root() / "note.txt", "a note to re-key");
    auto sealed = encrypt_file_offline(p_.client(), p_.root() / "note.txt", input());
    ASSERT_TRUE(sealed) << sealed.error();
    id_ = ovra_crypto::hash::to_hex(sealed->envelope_id);
    auto keys = device_keys(p_.client(), 1);
    ASSERT_TRUE(keys) << keys.error();
    auto vk = keys->first.verifying_key();
    const ovra_crypto::Digest fp = vk.fingerprint();
    accepted_.emplace(fp, Signer{std::move(vk), messaging_test::kMe, messaging_test::kMyDevice});
    self_.push_back(ovra_envelope::Recipient{keys->second.public_key()});
  }
  fs::path input() const { return p_.root() / "sealed"; }
  fs::path output() const { return p_.root() / "rekeyed"; }
  // Re-keys with no current signer, so the content is sealed again.
  Result<std::optional<std::string>> reencrypt() {
    return rekey_object(p_.client(), input(), output(), id_, accepted_, SignerMap{}, self_);
  }
  // Re-keys into `out`, with the signer current (only the stanzas are
  // rewritten) or not (sealed again).
  Result<std::optional<std::string>> rekey_into(const fs::path& out, bool signer_current) {
    return rekey_object(p_.client(), input(), out, id_, accepted_, signer_current ? accepted_ : SignerMap{}, self_);
  }

  LocalProfile p_;
  std::string id_;
  SignerMap accepted_;
  std::vector<ovra_envelope::Recipient> self_;
};

TEST_F(Rekey, ASignerNoLongerCurrentIsSealedAgain) {
  auto r = reencrypt();
  ASSERT_TRUE(r) << r.error();
  ASSERT_TRUE(r->has_value());
  EXPECT_NE(**r, id_);
  EXPECT_TRUE(fs::exists(output()));
}

// With no thread to be had (a default stack larger than the address
// space), the worker cannot run: an i/o failure on this side with the
// start's error, never a refusal that could be taken for the entry's.
TEST_F(Rekey, AWorkerThatCannotRunFailsTheReencryption) {
  pthread_attr_t normal;
  ASSERT_EQ(::pthread_getattr_default_np(&normal), 0);
  pthread_attr_t huge;
  ASSERT_EQ(::pthread_attr_init(&huge), 0);
  ASSERT_EQ(::pthread_attr_setstacksize(&huge, std::size_t{127} << 40), 0);
  ASSERT_EQ(::pthread_setattr_default_np(&huge), 0);
  bool no_threads = false;
  try {
    std::thread([] {}).join();
  } catch (const std::system_error&) {
    no_threads = true;
  }
  auto r = reencrypt();
  ::pthread_setattr_default_np(&normal);
  ::pthread_attr_destroy(&huge);
  ::pthread_attr_destroy(&normal);
  ASSERT_TRUE(no_threads) << "threads could still be started";
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(r.error().io_code(), std::make_error_code(std::errc::resource_unavailable_try_again));
  EXPECT_EQ(r.error().to_string(),
            "i/o: " + std::make_error_code(std::errc::resource_unavailable_try_again).message() +
                ": re-encrypt worker");
}

// Writes that fail as on a full disk (the output is /dev/full) fail the
// re-keying with Io ENOSPC, whether the stanzas are rewritten or the
// content is sealed again; the envelope, which passed its checks, is not
// blamed.
TEST_F(Rekey, AnOutputThatCannotBeWrittenIsAnIoFailure) {
  const fs::path full = "/dev/full";
  ASSERT_TRUE(fs::exists(full));
  for (const bool signer_current : {true, false}) {
    SCOPED_TRACE(signer_current);
    auto r = rekey_into(full, signer_current);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
    EXPECT_EQ(r.error(), ClientError::from_errno(ENOSPC));
  }
}

}  // namespace

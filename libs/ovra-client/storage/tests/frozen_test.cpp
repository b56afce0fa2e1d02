// Frozen vectors of the key store file and the state file: both written
// from fixed secrets, state and randomness (light Argon2id parameters),
// compared byte for byte with tests/data/frozen, and those files opened
// again into the same records.
#include <gtest/gtest.h>

#include "ovra/testing/frozen.h"
#include "storage_support.h"

namespace {

using namespace ovra_client;
using storage_test::TempDir;

const std::filesystem::path kDir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "frozen";
constexpr std::string_view kPassphrase = "frozen passphrase";

std::vector<std::uint8_t> file_bytes(const std::filesystem::path& p) { return ovra_testing::read_frozen(p); }

TEST(FrozenStorage, KeyStoreFileIsTheCheckedInBytes) {
  TempDir dir;
  ovra_testing::FrozenRandom rnd(5);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  auto ks = storage_test::create_keystore(dir.path() / "keystore.json", storage_test::light(kPassphrase),
                             storage_test::sample_secrets());
  ASSERT_TRUE(ks) << ks.error();
  ovra_testing::expect_frozen(kDir / "keystore.json", file_bytes(dir.path() / "keystore.json"));
}

TEST(FrozenStorage, TheCheckedInKeyStoreOpens) {
  Secrets want;
  {
    ovra_testing::FrozenRandom rnd(5);
    ovra_crypto::rand::ScopedTestSource use(rnd);
    want = storage_test::sample_secrets();  // the same draws as when it was written
  }
  TempDir dir;
  std::filesystem::copy_file(kDir / "keystore.json", dir.path() / "keystore.json");
  auto ks = Keystore::open(dir.path() / "keystore.json", storage_test::light(kPassphrase));
  ASSERT_TRUE(ks) << ks.error();
  EXPECT_TRUE(ks->secrets == want);
}

TEST(FrozenStorage, StateFileIsTheCheckedInBytes) {
  TempDir dir;
  ovra_testing::FrozenRandom rnd(7);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  const Keystore ks = storage_test::memory_keystore();
  const State state = storage_test::sample_state();
  ASSERT_TRUE(state.save(dir.path() / "state.bin", ks));
  ovra_testing::expect_frozen(kDir / "state.bin", file_bytes(dir.path() / "state.bin"));
}

TEST(FrozenStorage, StateJsonIsTheCheckedInText) {
  // What the state file seals: the compact JSON of the state.
  ovra_testing::FrozenRandom rnd(7);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  const Keystore ks = storage_test::memory_keystore();  // the same draws as above
  const State state = storage_test::sample_state();
  ovra_json::Writer w;
  state.serialize(w);
  ovra_testing::expect_frozen(kDir / "state.json", w.bytes());
  auto tree = ovra_json::parse(ovra_testing::read_frozen(kDir / "state.json"));
  ASSERT_TRUE(tree);
  State back;
  ASSERT_TRUE(ovra_json::read_value(*tree, back));
  EXPECT_TRUE(back == state);
}

TEST(FrozenStorage, TheCheckedInStateFileOpens) {
  ovra_testing::FrozenRandom rnd(7);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  const Keystore ks = storage_test::memory_keystore();
  const State want = storage_test::sample_state();
  auto state = State::load(kDir / "state.bin", ks);
  ASSERT_TRUE(state) << state.error();
  EXPECT_TRUE(*state == want);
}

}  // namespace

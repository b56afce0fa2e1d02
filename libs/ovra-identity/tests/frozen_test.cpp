// Frozen vectors of the identity formats: a certificate, a revocation, a
// signed prekey and a log entry made from fixed keys and fields, compared
// byte for byte with the files under tests/data/frozen, and those files
// read back into the same fields.
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ovra/identity/log.h"
#include "ovra/identity/prekey.h"
#include "ovra/testing/frozen.h"

namespace ovra_test {
namespace {

using ovra_testing::expect_frozen;
using ovra_testing::read_frozen;

const std::filesystem::path kDir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "frozen";
constexpr std::string_view kAccount = "0b5e3c1a-7d2f-4a6b-9c8e-1f2a3b4c5d6e";
constexpr std::string_view kDevice = "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f";

// Certificate of a suite-2 manager device with a suite-3 key set, issued
// by a suite-1 account key.
const DeviceCert& frozen_cert() {
  static const DeviceCert cert = [] {
    auto c = DeviceCert::issue_with_suites(signing_key(1, 1), kAccount, kDevice, "Laptop \xC3\xA9", 1, 7,
                                           1'700'000'000, 1'731'536'000, 1, signing_key(2, 2).verifying_key(),
                                           kem_key(2, 2), {suite_keys(3, 3)});
    EXPECT_TRUE(c) << c.error().to_string();
    return *c;
  }();
  return cert;
}

Revocation frozen_revocation() {
  auto r = Revocation::issue(signing_key(1, 1), frozen_cert(), 2, 1'710'000'000);
  EXPECT_TRUE(r) << r.error().to_string();
  return *r;
}

SignedPrekey frozen_prekey() {
  auto p = SignedPrekey::sign(signing_key(1, 4), kPrekeySigned, kDevice, 42, 1'711'814'400, kem_key(1, 5));
  EXPECT_TRUE(p) << p.error().to_string();
  return *p;
}

// The second entry of a log: the certificate added after the genesis.
LogEntry frozen_entry() {
  auto log = IdentityLog::genesis(signing_key(1, 1), kAccount, 1'700'000'000);
  EXPECT_TRUE(log);
  auto e = log->append(signing_key(1, 1), LogEvent::device_added(frozen_cert()), 1'700'000'100);
  EXPECT_TRUE(e) << e.error().to_string();
  return *e;
}

TEST(FrozenIdentity, WritersMakeTheCheckedInBytes) {
  expect_frozen(kDir / "cert.bin", frozen_cert().encode());
  expect_frozen(kDir / "revocation.bin", frozen_revocation().encode());
  expect_frozen(kDir / "prekey.bin", frozen_prekey().encode());
  expect_frozen(kDir / "log_entry.bin", frozen_entry().encode());
}

TEST(FrozenIdentity, CertificateReadsBack) {
  auto c = DeviceCert::decode(read_frozen(kDir / "cert.bin"));
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->suite.value(), 1);
  EXPECT_EQ(c->account_id, kAccount);
  EXPECT_EQ(c->device_id, kDevice);
  EXPECT_EQ(c->device_name, "Laptop \xC3\xA9");
  EXPECT_EQ(c->kind, 1);
  EXPECT_EQ(c->serial, 7u);
  EXPECT_EQ(c->not_before, 1'700'000'000);
  EXPECT_EQ(c->not_after, 1'731'536'000);
  EXPECT_EQ(c->manager, 1u);
  EXPECT_EQ(c->sig_pk, signing_key(2, 2).verifying_key());
  EXPECT_EQ(c->kem_pk, kem_key(2, 2));
  ASSERT_EQ(c->extra_keys.size(), 1u);
  EXPECT_EQ(c->extra_keys[0], suite_keys(3, 3));
  EXPECT_TRUE(signing_key(1, 1).verifying_key().verify(kCertContext, c->tbs(), c->signature));
}

TEST(FrozenIdentity, RevocationReadsBack) {
  auto r = Revocation::decode(read_frozen(kDir / "revocation.bin"));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->account_id, kAccount);
  EXPECT_EQ(r->device_id, kDevice);
  EXPECT_EQ(r->cert_fp, frozen_cert().fingerprint());
  EXPECT_EQ(r->reason, 2);
  EXPECT_EQ(r->time, 1'710'000'000);
  EXPECT_TRUE(signing_key(1, 1).verifying_key().verify(kRevocationContext, r->tbs(), r->signature));
}

TEST(FrozenIdentity, PrekeyReadsBack) {
  auto p = SignedPrekey::decode(read_frozen(kDir / "prekey.bin"));
  ASSERT_TRUE(p) << p.error().to_string();
  EXPECT_EQ(p->kind, kPrekeySigned);
  EXPECT_EQ(p->device_id, kDevice);
  EXPECT_EQ(p->prekey_id, 42u);
  EXPECT_EQ(p->expires_at, 1'711'814'400);
  EXPECT_EQ(p->kem_pk, kem_key(1, 5));
  EXPECT_TRUE(p->verify(signing_key(1, 4).verifying_key(), kDevice, 1'711'814'400));
}

TEST(FrozenIdentity, LogEntryReadsBack) {
  auto e = LogEntry::decode(read_frozen(kDir / "log_entry.bin"));
  ASSERT_TRUE(e) << e.error().to_string();
  EXPECT_EQ(e->seq, 1u);
  EXPECT_EQ(e->timestamp, 1'700'000'100);
  auto genesis = IdentityLog::genesis(signing_key(1, 1), kAccount, 1'700'000'000);
  ASSERT_TRUE(genesis);
  EXPECT_EQ(e->prev, genesis->entries[0].hash());
  ASSERT_TRUE(std::holds_alternative<LogEvent::DeviceAdded>(e->event.v));
  EXPECT_EQ(std::get<LogEvent::DeviceAdded>(e->event.v).cert, frozen_cert());
  // The entry extends the genesis into a log that verifies.
  IdentityLog log{{genesis->entries[0], *e}};
  EXPECT_TRUE(log.verify());
}

}  // namespace
}  // namespace ovra_test

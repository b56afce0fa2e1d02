// Damaged input never crashes a decoder, and whatever a decoder accepts
// encodes back to exactly the bytes it read: every record has one encoding.
#include <gtest/gtest.h>

#include <random>

#include "fixtures.h"
#include "ovra/identity/log.h"
#include "ovra/identity/prekey.h"

namespace {

using namespace ovra_test;

// Runs 400 rounds, each flipping one to three bits in a fresh copy of `good`. A refusal is fine;
// an accepted record must encode to the damaged bytes themselves, not to the original ones. The
// fixed seed makes a failing round repeatable. `good` must not be empty, since positions are drawn
// modulo its size.
template <class Decode>
void mutate_and_decode(const std::vector<std::uint8_t>& good, Decode decode, std::uint32_t seed_value) {
  std::mt19937 rng(seed_value);
  std::size_t accepted = 0;
  for (int round = 0; round < 400; ++round) {
    std::vector<std::uint8_t> b = good;
    const int flips = 1 + static_cast<int>(rng() % 3);
    for (int f = 0; f < flips; ++f) {
      // Even rounds fold the drawn position into the first 160 bytes, so 500 becomes 500 % 160 =
      // 20; odd rounds use it as drawn.
      const std::size_t at = rng() % b.size();
      // Favour the framing and the fixed fields at the start of each record.
      const std::size_t pos = (round % 2 == 0) ? at % std::min<std::size_t>(b.size(), 160) : at;
      b[pos] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
    }
    auto r = decode(b);
    if (r) {
      ++accepted;
      EXPECT_EQ(r->encode(), b) << "round " << round;
    }
  }
  // Some changes (inside key bytes or signatures) still decode.
  EXPECT_GT(accepted, 0u);
}

TEST(Robustness, DamagedRecordsFailCleanlyOrReEncodeExactly) {
  const SigningKey aik = signing_key(1, 1);
  auto log = IdentityLog::genesis(aik, "acct", 5);
  ASSERT_TRUE(log);
  auto c = DeviceCert::issue_with_suites(aik, "acct", "dev", "name", 2, 3, 10, 20, 0, signing_key(1, 2).verifying_key(),
                                         kem_key(1, 2), {suite_keys(2, 3)});
  ASSERT_TRUE(c) << c.error().to_string();
  auto rv = Revocation::issue(aik, *c, 4, 30);
  ASSERT_TRUE(rv);
  // The certificate and the revocation made above go into the log, so that its entries carry
  // different kinds of event for the decoder to meet.
  ASSERT_TRUE(log->append(aik, LogEvent::device_added(*c), 6));
  ASSERT_TRUE(log->append(aik, LogEvent::device_revoked(*rv), 7));
  ASSERT_TRUE(log->append(aik, *LogEvent::aik_rotated(signing_key(1, 4), aik.verifying_key()), 8));
  auto pk = SignedPrekey::sign(aik, 1, "dev", 9, 99, kem_key(1, 5));
  ASSERT_TRUE(pk);

  mutate_and_decode(c->encode(), [](auto b) { return DeviceCert::decode(b); }, 1);
  mutate_and_decode(rv->encode(), [](auto b) { return Revocation::decode(b); }, 2);
  mutate_and_decode(pk->encode(), [](auto b) { return SignedPrekey::decode(b); }, 3);
  // Each log entry gets its own seed, counting up from 10, so the entries are not all damaged in
  // the same pattern.
  std::uint32_t s = 10;
  for (const LogEntry& e : log->entries) mutate_and_decode(e.encode(), [](auto b) { return LogEntry::decode(b); }, s++);

  std::mt19937 rng(99);
  for (int i = 0; i < 2000; ++i) {
    // Lengths run from 0 to 63, so empty input is possible. The suite key result is dropped
    // because that call only has to return.
    std::vector<std::uint8_t> junk(rng() % 64);
    for (auto& x : junk) x = static_cast<std::uint8_t>(rng());
    EXPECT_FALSE(LogEntry::decode(junk));
    EXPECT_FALSE(DeviceCert::decode(junk));
    (void)cert::decode_suite_keys(junk);
  }
}

}  // namespace

// Frozen vector of the envelope format: an envelope sealed from fixed keys,
// metadata, plaintext and randomness, compared byte for byte with
// tests/data/frozen/envelope.bin, and that file opened again.
#include <gtest/gtest.h>

#include "ovra/testing/frozen.h"
#include "test_util.h"

namespace ovra_envelope_test {
namespace {

const std::filesystem::path kFile = std::filesystem::path(OVRA_TEST_DATA_DIR) / "frozen" / "envelope.bin";

std::vector<std::uint8_t> seed(std::size_t n, std::uint8_t tag) {
  std::vector<std::uint8_t> s(n);
  for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<std::uint8_t>(tag * 31 + i * 7 + 1);
  return s;
}

// Suite-1 keys of the recipient and the sender, from fixed seeds.
const Device& fixed_device(std::uint8_t tag) {
  static std::map<std::uint8_t, std::unique_ptr<Device>> cache;
  auto& slot = cache[tag];
  if (!slot) {
    auto k = KemSecretKey::from_seed_bytes(1, seed(ovra_crypto::kem::seed_bytes(ovra_crypto::SuiteId(1)), tag));
    auto s = SigningKey::from_seed_bytes(1, seed(ovra_crypto::sig::seed_bytes(ovra_crypto::SuiteId(1)), tag));
    EXPECT_TRUE(k && s);
    slot = std::make_unique<Device>(Device{std::move(*k), std::move(*s)});
  }
  return *slot;
}

Metadata frozen_meta() {
  Metadata m(meta::kFile, "0b5e3c1a-7d2f-4a6b-9c8e-1f2a3b4c5d6e", "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f");
  m.name = "notes.txt";
  m.mime = "text/plain";
  m.size = 300;
  m.created = 1'700'000'000;
  m.extra = {1, 2, 3};
  return m;
}

// Two chunks of 1,024 bytes and a short last one.
Bytes frozen_plaintext() { return pattern(2500, 9); }

TEST(FrozenEnvelope, SealingMakesTheCheckedInBytes) {
  const std::vector<Recipient> to = {fixed_device(1).recipient()};
  const Metadata m = frozen_meta();
  ovra_testing::FrozenRandom rnd(3);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  auto env = format::encrypt_bytes(settings(to, fixed_device(2).sig, m, 1024, 1), frozen_plaintext());
  ASSERT_TRUE(env) << env.error().to_string();
  ovra_testing::expect_frozen(kFile, *env);
}

TEST(FrozenEnvelope, TheCheckedInEnvelopeOpens) {
  const Bytes env = ovra_testing::read_frozen(kFile);
  auto opened = format::decrypt_bytes(env, fixed_device(1).kem, ovra_crypto::SuitePolicy::default_policy(),
                                      lookup_for(fixed_device(2).vk()));
  ASSERT_TRUE(opened) << opened.error().to_string();
  EXPECT_EQ(opened->opened.meta, frozen_meta());
  EXPECT_EQ(opened->opened.signer_fp, fixed_device(2).vk().fingerprint());
  EXPECT_EQ(opened->opened.header.chunk_size, 1024u);
  EXPECT_EQ(to_bytes(opened->plaintext.bytes()), frozen_plaintext());
}

}  // namespace
}  // namespace ovra_envelope_test

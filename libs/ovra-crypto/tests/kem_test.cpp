/*
 * Tests the hybrid KEM, which joins X25519 with ML-KEM and, in suite 3, also with FrodoKEM and
 * HQC. Keys built from published component vectors fix the byte layout first; later tests use
 * generated keys to check round trips, tampering and refusals. Errors are compared by value, so
 * both the kind of error and its text are part of what is checked. The last test swaps the random
 * source for one that fails on a chosen draw, to show that a failure comes back as an error from
 * that point too.
 */
#include "ovra/crypto/kem.h"

#include <gtest/gtest.h>

#include "ovra/crypto/rand.h"
#include "pqc/frodokem.h"
#include "test_util.h"

namespace {

using namespace ovra_crypto;
constexpr std::uint16_t kSuites[] = {1, 2, 3};
using ovra_test::hex;
using ovra_test::unhex;

// RFC 7748 §6.1: Alice's private scalar and public key.
constexpr const char* kAlicePriv = "77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a";
constexpr const char* kAlicePub = "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a";

// Seed bytes whose components come from published vectors, so the byte
// layout of the hybrid public key is pinned by third-party data.
struct PinnedKey {
  // The order is the X25519 scalar, then ML-KEM's d and z, 32 bytes each (96). Suite 3 adds a
  // 32-byte FrodoKEM seed and the 32-byte HQC seed (160).
  std::vector<std::uint8_t> seed;
  std::vector<std::uint8_t> expected_pk;  // empty parts are checked separately
};

// Suite 1 uses ML-KEM-768, and suites 2 and 3 use ML-KEM-1024. For suite 3 the expected key stops
// after the ML-KEM part, at 32 + 1568 = 1600 bytes, since the FrodoKEM seed is a made-up fill of
// 0x11 with no published key; the caller computes the rest.
PinnedKey pinned(std::uint16_t suite) {
  const auto mlkem = ovra_test::pqc_vectors(suite == 1 ? "mlkem768.json" : "mlkem1024.json")["cases"]["keygen_internal"][0];
  PinnedKey k;
  k.seed = ovra_test::cat({unhex(kAlicePriv), unhex(mlkem["d"].get<std::string>()), unhex(mlkem["z"].get<std::string>())});
  k.expected_pk = ovra_test::cat({unhex(kAlicePub), unhex(mlkem["ek"].get<std::string>())});
  if (suite == 3) {
    const auto hqc = ovra_test::pqc_vectors("hqc256.json")["cases"][0];
    k.seed = ovra_test::cat({k.seed, std::vector<std::uint8_t>(32, 0x11), unhex(hqc["seed_kem"].get<std::string>())});
  }
  return k;
}

TEST(Kem, PublicKeyLayoutPinnedByComponentVectors) {
  for (std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    const auto p = pinned(suite);
    auto sk = KemSecretKey::from_seed_bytes(suite, p.seed);
    ASSERT_TRUE(sk);
    EXPECT_EQ(hex(sk->to_seed_bytes().bytes()), hex(p.seed));
    const auto pk = sk->public_key();
    const auto bytes = pk.to_bytes();
    ASSERT_EQ(bytes.size(), kem::public_key_bytes(SuiteId(suite)));
    // Only the prefix that pinned() knows is compared. For suites 1 and 2 that is the whole key.
    EXPECT_EQ(hex(std::span(bytes).first(p.expected_pk.size())), hex(p.expected_pk));
    if (suite == 3) {
      // FrodoKEM from the first 112 bytes of the seed stream of frodo_seed.
      const std::array<std::uint8_t, 32> frodo_seed = [] {
        std::array<std::uint8_t, 32> s{};
        s.fill(0x11);
        return s;
      }();
      // The context string is part of the seed stream, so another string would give other key
      // bytes. It has to match the one used in key generation.
      SeedRng rng("frodokem1344shake-keygen", frodo_seed);
      std::array<std::uint8_t, 112> r{};
      rng.fill_bytes(r);
      std::vector<std::uint8_t> fpk(pqc::frodo::kPublicKeyBytes), fsk(pqc::frodo::kSecretKeyBytes);
      pqc::frodo::keygen_internal(r, std::span<std::uint8_t, pqc::frodo::kPublicKeyBytes>(fpk),
                                  std::span<std::uint8_t, pqc::frodo::kSecretKeyBytes>(fsk));
      EXPECT_EQ(hex(pk.frodo), hex(fpk));
      EXPECT_EQ(hex(pk.hqc), ovra_test::pqc_vectors("hqc256.json")["cases"][0]["pk"].get<std::string>());
      // Past the 1600 bytes of X25519 and ML-KEM come FrodoKEM and then HQC, with no length fields
      // between them.
      EXPECT_EQ(hex(std::span(bytes).subspan(32 + 1568)), hex(ovra_test::cat({fpk, pk.hqc})));
    }
    // Parsing the public key back gives the same key and bytes.
    auto again = KemPublicKey::from_bytes(suite, bytes);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, pk);
    EXPECT_EQ(hex(again->fingerprint()), hex(pk.fingerprint()));
    // The fingerprint covers the suite number, as two big-endian bytes, as well as the key, so
    // equal key bytes under two suites would have different fingerprints.
    const std::uint8_t s[2] = {0, static_cast<std::uint8_t>(suite)};
    EXPECT_EQ(hex(pk.fingerprint()), hex(hash::sha384_parts("ovra/v1/fp/kem", {s, bytes})));
  }
}

TEST(Kem, ByteFormLengths) {
  // Suite 1 is 32 + 1184 for the public key and 32 + 1088 for the ciphertext. In suite 2 both are
  // 32 + 1568. Suite 3 adds 28757 bytes of FrodoKEM and HQC to the public key, and 36117 to the
  // ciphertext.
  struct Row {
    std::uint16_t suite;
    std::size_t seed, pk, ct;
  } rows[] = {{1, 96, 1216, 1120}, {2, 96, 1600, 1600}, {3, 160, 30357, 37717}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.suite);
    const auto m = [](std::string_view why) { return CryptoError::malformed(why); };
    EXPECT_EQ(KemSecretKey::from_seed_bytes(r.suite, std::vector<std::uint8_t>(r.seed - 1)).error(),
              m("hybrid KEM secret length"));
    EXPECT_EQ(KemSecretKey::from_seed_bytes(r.suite, std::vector<std::uint8_t>(r.seed + 1)).error(),
              m("hybrid KEM secret length"));
    EXPECT_EQ(KemPublicKey::from_bytes(r.suite, std::vector<std::uint8_t>(r.pk - 1)).error(),
              m("hybrid KEM public key length"));
    EXPECT_EQ(KemCiphertext::from_bytes(r.suite, std::vector<std::uint8_t>(r.ct - 1)).error(),
              m("hybrid KEM ciphertext length"));
    // A ciphertext of zeros is accepted when read: at this stage the right length is enough, and
    // bad contents show up only in decapsulation.
    EXPECT_TRUE(KemCiphertext::from_bytes(r.suite, std::vector<std::uint8_t>(r.ct)));
    EXPECT_EQ(KemCiphertext::from_bytes(r.suite, std::vector<std::uint8_t>(r.ct)).value().to_bytes().size(), r.ct);
  }
  // 96 bytes is a full seed for suites 1 and 2, but not for suite 3.
  EXPECT_EQ(KemSecretKey::from_seed_bytes(3, std::vector<std::uint8_t>(96)).error(),
            CryptoError::malformed("hybrid KEM secret length"));
  // The suite is judged before the length: an empty input with an unknown suite reports the suite,
  // not a bad length.
  for (std::uint16_t bad : {std::uint16_t{0}, std::uint16_t{4}}) {
    EXPECT_EQ(KemSecretKey::from_seed_bytes(bad, std::vector<std::uint8_t>(96)).error(), CryptoError::unsupported_suite(bad));
    EXPECT_EQ(KemSecretKey::generate(bad).error(), CryptoError::unsupported_suite(bad));
    EXPECT_EQ(KemPublicKey::from_bytes(bad, {}).error(), CryptoError::unsupported_suite(bad));
    EXPECT_EQ(KemCiphertext::from_bytes(bad, {}).error(), CryptoError::unsupported_suite(bad));
  }
}

// Byte 32 is the first ML-KEM byte, just after the X25519 key. A coefficient takes 12 bits, low
// byte first, so the low half of byte 33 holds its top bits; the OR leaves the upper half, which
// belongs to the next coefficient, as it was.
TEST(Kem, MlKemKeyWithOversizedCoefficientIsRefused) {
  auto bytes = KemSecretKey::from_seed_bytes(1, pinned(1).seed).value().public_key().to_bytes();
  bytes[32] = 0xff;  // first 12-bit coefficient becomes 0x?ff
  bytes[33] |= 0x0f; // ... = 4095 >= 3329
  EXPECT_EQ(KemPublicKey::from_bytes(1, bytes).error(), CryptoError::malformed("ML-KEM encapsulation key invalid"));
}

TEST(Kem, RoundTripInfoBindingAndTampering) {
  const std::vector<std::uint8_t> info{'h', 'e', 'a', 'd'}, other{'t', 'a', 'i', 'l'};
  for (std::uint16_t suite : kSuites) {
    SCOPED_TRACE(suite);
    const auto sk = KemSecretKey::generate(suite).value();
    // The public key and, below, the ciphertext pass through their byte forms, so the round trip
    // also covers what a peer would receive.
    const auto pk = KemPublicKey::from_bytes(suite, sk.public_key().to_bytes()).value();
    auto e1 = pk.encapsulate(info);
    ASSERT_TRUE(e1);
    auto e2 = pk.encapsulate(info);
    ASSERT_TRUE(e2);
    EXPECT_NE(hex(e1->ciphertext.to_bytes()), hex(e2->ciphertext.to_bytes()));
    EXPECT_NE(hex(e1->key.bytes()), hex(e2->key.bytes()));

    const auto ct = KemCiphertext::from_bytes(suite, e1->ciphertext.to_bytes()).value();
    EXPECT_EQ(hex(sk.decapsulate(ct, info).value().bytes()), hex(e1->key.bytes()));
    // A wrong info is not reported as an error. The caller gets a different key and must find the
    // mismatch when using it.
    EXPECT_NE(hex(sk.decapsulate(ct, other).value().bytes()), hex(e1->key.bytes()));

    // Any changed component gives another key, never an error.
    std::vector<std::vector<std::uint8_t> KemCiphertext::*> parts{&KemCiphertext::mlkem};
    if (suite == 3) parts = {&KemCiphertext::mlkem, &KemCiphertext::frodo, &KemCiphertext::hqc};
    for (auto part : parts) {
      // Start, middle and end of the component, so a byte that is ignored at either edge would be
      // noticed.
      for (std::size_t pos : {std::size_t{0}, (ct.*part).size() / 2, (ct.*part).size() - 1}) {
        auto bad = ct;
        (bad.*part)[pos] ^= 0x01;
        auto k = sk.decapsulate(bad, info);
        ASSERT_TRUE(k);
        EXPECT_NE(hex(k->bytes()), hex(e1->key.bytes()));
      }
    }
    // X25519 is handled apart from the other components because a changed point may be refused as
    // non-contributory. An error is therefore allowed here, but the original key is not.
    auto bad = ct;
    bad.x25519[5] ^= 0x40;
    auto k = sk.decapsulate(bad, info);
    if (k) {
      EXPECT_NE(hex(k->bytes()), hex(e1->key.bytes()));
    }
  }
}

TEST(Kem, CiphertextOfAnotherSuiteIsRefused) {
  const auto sk1 = KemSecretKey::generate(1).value();
  const auto sk2 = KemSecretKey::generate(2).value();
  const auto e = sk1.public_key().encapsulate({}).value();
  // The ciphertext object goes straight from one suite to the other without from_bytes, so
  // decapsulate must check lengths itself: suite 2 expects 1568 ML-KEM bytes and gets 1088.
  EXPECT_EQ(sk2.decapsulate(e.ciphertext, {}).error(), CryptoError::malformed("hybrid KEM ciphertext length"));
}

TEST(Kem, LowOrderX25519IsNonContributory) {
  const auto sk = KemSecretKey::generate(1).value();
  auto bytes = sk.public_key().to_bytes();
  // An X25519 value of zero gives a zero shared secret whatever the scalar is, so the other side
  // would add nothing to the key. Both directions must refuse it.
  std::fill_n(bytes.begin(), 32, 0);
  auto pk = KemPublicKey::from_bytes(1, bytes);
  ASSERT_TRUE(pk);  // accepted when read...
  EXPECT_EQ(pk->encapsulate({}).error(), CryptoError::non_contributory());  // ...refused at use

  auto e = sk.public_key().encapsulate({}).value();
  e.ciphertext.x25519.fill(0);
  EXPECT_EQ(sk.decapsulate(e.ciphertext, {}).error(), CryptoError::non_contributory());
}

// Randomness that fails on the N-th draw: every draw of an encapsulation
// (ML-KEM, FrodoKEM, HQC, the ephemeral X25519 scalar) reports RngFailure.
struct FailOnCall : rand::TestSource {
  int fail_at;
  int calls = 0;
  explicit FailOnCall(int n) : fail_at(n) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    // Draws count from 1, and only the chosen one fails; those before and after it get real system
    // randomness.
    if (++calls == fail_at) return false;
    return ovra_test::os_fill(out);
  }
};

// The keys are made before a failing source is installed, so the count starts with the
// encapsulation. Suite 1 is failed at draws 1 and 2, suite 3 at draws 1 to 4. Each turn has a new
// source, and its scope ends before the next turn starts counting.
TEST(Kem, RandomnessFailureIsAnErrorValue) {
  const auto pk1 = KemSecretKey::generate(1).value().public_key();
  const auto pk3 = KemSecretKey::generate(3).value().public_key();
  for (int n = 1; n <= 2; ++n) {
    FailOnCall src(n);
    rand::ScopedTestSource scope(src);
    EXPECT_EQ(pk1.encapsulate({}).error(), CryptoError::rng_failure()) << n;
  }
  for (int n = 1; n <= 4; ++n) {
    FailOnCall src(n);
    rand::ScopedTestSource scope(src);
    EXPECT_EQ(pk3.encapsulate({}).error(), CryptoError::rng_failure()) << n;
  }
  FailOnCall src(1);
  rand::ScopedTestSource scope(src);
  EXPECT_EQ(KemSecretKey::generate(1).error(), CryptoError::rng_failure());
}

}  // namespace

// HQC-5 (HQC specification 2025-08-22, reference code 5.0.0): the
// known-answer cases of tests/data/hqc256.json (KAT counts 0-2: key
// generation from seed_kem, encapsulation from m and salt, decapsulation,
// implicit rejection), plus API contracts and code properties.
#include "pqc/hqc.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "hqc_internal.h"
#include "pqc/keccak.h"
#include "vectors.h"

namespace {

using pqc::test::hex;
using pqc::test::load_vectors;
using pqc::test::unhex;
namespace hqc = pqc::hqc;
namespace detail = pqc::hqc::detail;

// Checks HQC key generation, encapsulation and decapsulation against stored byte strings, then
// their error contracts, then the Reed-Solomon, Reed-Muller and ring arithmetic underneath. Cases
// come from a JSON file through kat_cases(), which the tests share read-only; parameterised tests
// pick one by index, and ScriptedRng hands encaps recorded bytes where it would draw random ones.
// The code tests call the detail functions directly and inject a counted number of errors. Two
// tests switch the shared force_portable setting and must put it back, or later tests in the same
// process would run with it.
struct KatCase {
  std::string src;
  std::vector<std::uint8_t> seed_kem, m, salt, pk, sk, ct, ss, ss_rejected;
};

// The function-local static parses the file on the first call only, and the returned reference
// stays valid for the rest of the run. A field absent from the JSON makes at() throw, which leaves
// the static uninitialised, so the next caller tries again.
const std::vector<KatCase>& kat_cases() {
  static const std::vector<KatCase> cases = [] {
    std::vector<KatCase> out;
    const auto j = load_vectors("hqc256.json");
    for (const auto& c : j.at("cases")) {
      KatCase k;
      k.src = c.at("src").get<std::string>();
      k.seed_kem = unhex(c.at("seed_kem").get<std::string>());
      k.m = unhex(c.at("m").get<std::string>());
      k.salt = unhex(c.at("salt").get<std::string>());
      k.pk = unhex(c.at("pk").get<std::string>());
      k.sk = unhex(c.at("sk").get<std::string>());
      k.ct = unhex(c.at("ct").get<std::string>());
      k.ss = unhex(c.at("ss").get<std::string>());
      // This key belongs to the ciphertext with the lowest bit of byte 0 flipped.
      // DecapsImplicitRejection must make that same change, ct[0] ^= 1, for the comparison to
      // hold.
      k.ss_rejected = unhex(c.at("ss_if_ct_byte0_bit0_flipped").get<std::string>());
      out.push_back(std::move(k));
    }
    return out;
  }();
  return cases;
}

// Replays fixed byte strings, one per fill() call, then fails.
class ScriptedRng final : public pqc::RandomSource {
 public:
  explicit ScriptedRng(std::vector<std::vector<std::uint8_t>> chunks) : chunks_(std::move(chunks)) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    // A spent script and a request of another size both fail without touching out or advancing
    // next_, so a mismatched chunk stays current.
    if (next_ >= chunks_.size() || chunks_[next_].size() != out.size()) return false;
    std::copy(chunks_[next_].begin(), chunks_[next_].end(), out.begin());
    ++next_;
    return true;
  }
  // Counts successful fills only; a refused request does not show here.
  std::size_t calls() const { return next_; }

 private:
  std::vector<std::vector<std::uint8_t>> chunks_;
  std::size_t next_ = 0;
};

// Also true for an empty span. Callers prefill their buffers with 0xAA, so that a zero result
// proves the function under test wrote it.
bool all_zero(std::span<const std::uint8_t> s) {
  return std::all_of(s.begin(), s.end(), [](std::uint8_t b) { return b == 0; });
}

// The parameter is an index into kat_cases(), and at() throws if it is out of range.
class HqcKat : public ::testing::TestWithParam<std::size_t> {
 protected:
  const KatCase& kat() const { return kat_cases().at(GetParam()); }
};

// Other tests build 32- and 16-byte spans from raw data pointers, which check no length, so a
// field of the wrong size in the file has to show up here.
TEST(HqcKatFile, HasTheExpectedShape) {
  ASSERT_EQ(kat_cases().size(), 3u);
  for (const auto& k : kat_cases()) {
    EXPECT_EQ(k.seed_kem.size(), hqc::kSeedBytes);
    EXPECT_EQ(k.m.size(), 32u);
    EXPECT_EQ(k.salt.size(), 16u);
    EXPECT_EQ(k.pk.size(), hqc::kPublicKeyBytes);
    EXPECT_EQ(k.sk.size(), hqc::kSecretKeyBytes);
    EXPECT_EQ(k.ct.size(), hqc::kCiphertextBytes);
    EXPECT_EQ(k.ss.size(), hqc::kSharedSecretBytes);
    EXPECT_EQ(k.ss_rejected.size(), hqc::kSharedSecretBytes);
  }
}

TEST(HqcKatFile, InputsFollowTheKatGenerator) {
  // kat_prng: SHAKE256(kat_seed || 0x00) gives seed_kem, then m, then salt.
  const auto j = load_vectors("hqc256.json");
  // Each row's inputs are derived again from its own kat_seed, which tells a wrong input in the
  // file apart from a wrong HQC result.
  for (const auto& c : j.at("cases")) {
    const auto seed = unhex(c.at("kat_seed").get<std::string>());
    ASSERT_EQ(seed.size(), 48u);
    const auto [seed_kem, m, salt] = pqc::test::hqc_kat_inputs(seed);
    EXPECT_EQ(hex(seed_kem), c.at("seed_kem").get<std::string>());
    EXPECT_EQ(hex(m), c.at("m").get<std::string>());
    EXPECT_EQ(hex(salt), c.at("salt").get<std::string>());
  }
}

TEST_P(HqcKat, KeygenFromSeedKem) {
  const auto& k = kat();
  std::array<std::uint8_t, hqc::kPublicKeyBytes> pk{};
  std::array<std::uint8_t, hqc::kSecretKeyBytes> sk{};
  hqc::keygen(std::span<const std::uint8_t, 32>(k.seed_kem.data(), 32), pk, sk);
  EXPECT_EQ(hex(pk), hex(k.pk)) << k.src;
  EXPECT_EQ(hex(sk), hex(k.sk)) << k.src;
}

TEST_P(HqcKat, EncapsInternalFromMAndSalt) {
  const auto& k = kat();
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  auto r = hqc::encaps_internal(k.pk, std::span<const std::uint8_t, 32>(k.m.data(), 32),
                                std::span<const std::uint8_t, 16>(k.salt.data(), 16), ct, ss);
  ASSERT_TRUE(r.has_value()) << k.src;
  EXPECT_EQ(hex(ct), hex(k.ct)) << k.src;
  EXPECT_EQ(hex(ss), hex(k.ss)) << k.src;
}

TEST_P(HqcKat, EncapsDrawsMThenSalt) {
  const auto& k = kat();
  // The chunks are 32 and 16 bytes long, so drawing the salt first would fail the size check in
  // fill() and surface as an error, not as a different ciphertext.
  ScriptedRng rng({k.m, k.salt});
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  auto r = hqc::encaps(k.pk, rng, ct, ss);
  ASSERT_TRUE(r.has_value()) << k.src;
  EXPECT_EQ(rng.calls(), 2u);
  EXPECT_EQ(hex(ct), hex(k.ct)) << k.src;
  EXPECT_EQ(hex(ss), hex(k.ss)) << k.src;
}

TEST_P(HqcKat, DecapsRecoversSharedSecret) {
  const auto& k = kat();
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  auto r = hqc::decaps(k.sk, k.ct, ss);
  ASSERT_TRUE(r.has_value()) << k.src;
  EXPECT_EQ(hex(ss), hex(k.ss)) << k.src;
}

TEST_P(HqcKat, DecapsImplicitRejection) {
  const auto& k = kat();
  // Works on a copy, because the cases are shared by all tests.
  auto ct = k.ct;
  ct[0] ^= 1;
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{};
  auto r = hqc::decaps(k.sk, ct, ss);
  // A rejected ciphertext still reports success; only the key differs, so a caller cannot learn of
  // the rejection from the return value.
  ASSERT_TRUE(r.has_value()) << k.src;
  EXPECT_EQ(hex(ss), hex(k.ss_rejected)) << k.src;
  EXPECT_NE(hex(ss), hex(k.ss)) << k.src;
}

TEST_P(HqcKat, PortableMultiplierGivesSameBytes) {
  const auto& k = kat();
  detail::force_portable(true);
  std::array<std::uint8_t, hqc::kPublicKeyBytes> pk{};
  std::array<std::uint8_t, hqc::kSecretKeyBytes> sk{};
  hqc::keygen(std::span<const std::uint8_t, 32>(k.seed_kem.data(), 32), pk, sk);
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct{};
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss{}, ss2{};
  auto r = hqc::encaps_internal(k.pk, std::span<const std::uint8_t, 32>(k.m.data(), 32),
                                std::span<const std::uint8_t, 16>(k.salt.data(), 16), ct, ss);
  auto r2 = hqc::decaps(k.sk, k.ct, ss2);
  // The setting is restored before the first assertion, because a failing ASSERT returns from the
  // test at once and would leave the portable path forced for later tests.
  detail::force_portable(false);
  ASSERT_TRUE(r.has_value());
  ASSERT_TRUE(r2.has_value());
  EXPECT_EQ(hex(pk), hex(k.pk));
  EXPECT_EQ(hex(ct), hex(k.ct));
  EXPECT_EQ(hex(ss), hex(k.ss));
  EXPECT_EQ(hex(ss2), hex(k.ss));
}

// The indices are written out, not taken from the file; a fourth case needs a new index here and a
// new count in HasTheExpectedShape.
INSTANTIATE_TEST_SUITE_P(Counts0To2, HqcKat, ::testing::Values(0u, 1u, 2u));

TEST(HqcApi, RejectsWrongLengths) {
  const auto& k = kat_cases().at(0);
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct;
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss;
  const std::span<const std::uint8_t, 32> m(k.m.data(), 32);
  const std::span<const std::uint8_t, 16> salt(k.salt.data(), 16);
  const std::span<const std::uint8_t> pk(k.pk);

  // Tries an empty key and one a single byte short; the key one byte too long follows through
  // encaps.
  for (std::size_t len : {std::size_t{0}, hqc::kPublicKeyBytes - 1}) {
    ct.fill(0xAA);
    ss.fill(0xAA);
    auto r = hqc::encaps_internal(pk.first(len), m, salt, ct, ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadLength);
    EXPECT_TRUE(all_zero(ct));
    EXPECT_TRUE(all_zero(ss));
  }
  std::vector<std::uint8_t> long_pk(k.pk);
  long_pk.push_back(0);
  ScriptedRng rng({k.m, k.salt});
  auto r = hqc::encaps(long_pk, rng, ct, ss);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pqc::Error::BadLength);
  // The length must be checked before any randomness is drawn, so the script is still at its first
  // chunk.
  EXPECT_EQ(rng.calls(), 0u);

  ss.fill(0xAA);
  auto d1 = hqc::decaps(std::span<const std::uint8_t>(k.sk).first(hqc::kSecretKeyBytes - 1), k.ct, ss);
  ASSERT_FALSE(d1.has_value());
  EXPECT_EQ(d1.error(), pqc::Error::BadLength);
  EXPECT_TRUE(all_zero(ss));
  std::vector<std::uint8_t> long_ct(k.ct);
  long_ct.push_back(0);
  ss.fill(0xAA);
  auto d2 = hqc::decaps(k.sk, long_ct, ss);
  ASSERT_FALSE(d2.has_value());
  EXPECT_EQ(d2.error(), pqc::Error::BadLength);
  EXPECT_TRUE(all_zero(ss));
  auto d3 = hqc::decaps(k.sk, std::span<const std::uint8_t>(), ss);
  EXPECT_FALSE(d3.has_value());
}

TEST(HqcApi, RngFailureZeroesOutputs) {
  const auto& k = kat_cases().at(0);
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct;
  std::array<std::uint8_t, hqc::kSharedSecretBytes> ss;
  // Fails at the first draw (m), then at the second (salt).
  for (std::size_t good : {std::size_t{0}, std::size_t{1}}) {
    std::vector<std::vector<std::uint8_t>> chunks;
    // With good at 0 the script is empty and the draw of m fails. With good at 1, m is served and
    // the salt draw finds nothing left.
    if (good == 1) chunks.push_back(k.m);
    ScriptedRng rng(chunks);
    ct.fill(0xAA);
    ss.fill(0xAA);
    auto r = hqc::encaps(k.pk, rng, ct, ss);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::RngFailure);
    EXPECT_TRUE(all_zero(ct));
    EXPECT_TRUE(all_zero(ss));
  }
}

TEST(HqcApi, TamperedCiphertextsAreRejectedImplicitly) {
  const auto& k = kat_cases().at(1);
  // Flips in u, in v, in the salt, and in the three padding bits past n at
  // the end of u: each must give a key other than the real one, and the
  // same key every time for the same ciphertext.
  for (std::size_t pos : {std::size_t{100}, std::size_t{7204}, std::size_t{7205 + 3000},
                          std::size_t{hqc::kCiphertextBytes - 1}}) {
    // At byte 7204, the last of u, the two flips differ in kind. Bits up to 57636 are coefficients
    // and 7204 * 8 = 57632, so bits 0 to 4 are used: 0x01 changes a coefficient, 0x80 a padding
    // bit.
    for (std::uint8_t flip : {std::uint8_t{0x01}, std::uint8_t{0x80}}) {
      auto ct = k.ct;
      ct[pos] ^= flip;
      std::array<std::uint8_t, 32> ss1{}, ss2{};
      ASSERT_TRUE(hqc::decaps(k.sk, ct, ss1).has_value());
      ASSERT_TRUE(hqc::decaps(k.sk, ct, ss2).has_value());
      EXPECT_NE(hex(ss1), hex(k.ss)) << pos;
      EXPECT_EQ(hex(ss1), hex(ss2)) << pos;
    }
  }
}

TEST(HqcApi, ArbitraryBytesDoNotCrash) {
  const auto& k = kat_cases().at(2);
  std::vector<std::uint8_t> ct(hqc::kCiphertextBytes, 0xFF);
  std::array<std::uint8_t, 32> ss{};
  EXPECT_TRUE(hqc::decaps(k.sk, ct, ss).has_value());
  std::fill(ct.begin(), ct.end(), 0);
  EXPECT_TRUE(hqc::decaps(k.sk, ct, ss).has_value());
  // All ones also sets the padding bits at the end of the key; a key of the right length must
  // still be accepted.
  std::vector<std::uint8_t> pk(hqc::kPublicKeyBytes, 0xFF);
  std::array<std::uint8_t, hqc::kCiphertextBytes> ct2{};
  EXPECT_TRUE(hqc::encaps_internal(pk, std::span<const std::uint8_t, 32>(k.m.data(), 32),
                                   std::span<const std::uint8_t, 16>(k.salt.data(), 16), ct2, ss)
                  .has_value());
}

// ---- the concatenated code ------------------------------------------------

std::vector<std::uint8_t> test_message(std::uint8_t tweak) {
  // Message bytes taken from the known-answer file (m of count 0), xored
  // with a tweak so that each trial differs.
  auto m = kat_cases().at(0).m;
  // Tweak 0 gives m unchanged, and two different tweaks give messages that differ in every byte.
  for (auto& b : m) b = static_cast<std::uint8_t>(b ^ tweak);
  return m;
}

TEST(HqcCode, ReedSolomonCorrectsUpToDeltaErrors) {
  for (std::size_t errors : {std::size_t{0}, std::size_t{1}, std::size_t{15}, detail::kDelta}) {
    for (std::uint8_t trial = 0; trial < 4; ++trial) {
      const auto m = test_message(trial);
      std::uint8_t cdw[detail::kN1];
      detail::rs_encode(cdw, m.data());
      // Error positions spread over parity and message symbols.
      for (std::size_t e = 0; e < errors; ++e) {
        // 31 shares no factor with the 90 symbols, so the positions of one trial never repeat and
        // the error count is exact. Trial 1 hits 7, 38, 69, then 100 mod 90 = 10.
        const std::size_t p = (e * 31 + trial * 7) % detail::kN1;
        // The xored value lies in 1 to 255, never 0, so each chosen symbol really changes. For e =
        // 5 in trial 0 it is 1 + 265 mod 255 = 11.
        cdw[p] = static_cast<std::uint8_t>(cdw[p] ^ (1 + ((e * 53 + trial) % 255)));
      }
      std::uint8_t out[detail::kK];
      detail::rs_decode(out, cdw);
      EXPECT_EQ(hex(out, sizeof out), hex(m)) << errors << " errors, trial " << int(trial);
    }
  }
}

TEST(HqcCode, ReedSolomonCodewordsVanishAtTheRoots) {
  // c(alpha^i) = 0 for i = 1..58, alpha = 2 in GF(2^8) mod x^8+x^4+x^3+x^2+1.
  const auto m = test_message(0x5A);
  std::uint8_t cdw[detail::kN1];
  detail::rs_encode(cdw, m.data());
  std::uint8_t a = 1;
  for (std::size_t i = 1; i <= 2 * detail::kDelta; ++i) {
    // Multiplying before use makes a equal alpha^i on pass i, starting at alpha^1.
    a = detail::gf_mul(a, 2);
    std::uint8_t acc = 0, x = 1;
    for (std::size_t j = 0; j < detail::kN1; ++j) {
      // Sums cdw[j] * a^j with x holding the running power of a; addition in this field is xor.
      acc ^= detail::gf_mul(cdw[j], x);
      x = detail::gf_mul(x, a);
    }
    EXPECT_EQ(acc, 0) << "root alpha^" << i;
  }
  // The 2 * 29 = 58 parity symbols come first, and the 32 message bytes fill the rest of the 90.
  EXPECT_EQ(hex(cdw + 58, 32), hex(m));  // systematic, message last
}

TEST(HqcCode, ReedMullerDecodesThroughNoise) {
  std::uint8_t msg[detail::kN1];
  for (std::size_t i = 0; i < detail::kN1; ++i) msg[i] = static_cast<std::uint8_t>(i * 37 + 11);
  std::vector<std::uint64_t> cdw(detail::kN1N2Words);
  detail::rm_encode(cdw.data(), msg);
  // Flip 150 of each symbol's 640 bits (below the 160 that RM(1,7) x5 always
  // corrects: minimum distance 5 * 64 = 320).
  for (std::size_t i = 0; i < detail::kN1; ++i) {
    for (std::size_t f = 0; f < 150; ++f) {
      // Steps of 4 reach at most 596 before the shift by i, so the 150 positions are distinct even
      // after wrapping and no flip undoes another. Symbol 1 with f = 149 gives 640 + 597 = 1237,
      // which is bit 21 of word 19.
      const std::size_t bit = i * 640 + (f * 4 + i) % 640;
      cdw[bit / 64] ^= std::uint64_t{1} << (bit % 64);
    }
  }
  std::uint8_t out[detail::kN1];
  detail::rm_decode(out, cdw.data());
  EXPECT_EQ(hex(out, sizeof out), hex(msg, sizeof msg));
}

TEST(HqcCode, ConcatenatedCodeRoundTrip) {
  const auto m = test_message(0x33);
  std::vector<std::uint64_t> cdw(detail::kN1N2Words);
  detail::code_encode(cdw.data(), m.data());
  // Destroy 29 whole symbols (inverted RM blocks decode to other bytes).
  for (std::size_t s = 0; s < detail::kDelta; ++s) {
    // The multiples of 3 from 0 to 84 are distinct and below 90, so exactly 29 symbols are hit,
    // the most the outer code is asked to repair. Each symbol spans ten 64-bit words.
    const std::size_t sym = (s * 3) % detail::kN1;
    for (std::size_t w = 0; w < 10; ++w) cdw[sym * 10 + w] ^= 0x0123456789ABCDEFULL * (w + 1);
  }
  std::uint8_t out[32];
  detail::code_decode(out, cdw.data());
  EXPECT_EQ(hex(out, sizeof out), hex(m));
}

TEST(HqcRing, MultiplicationMatchesSchoolbookOnSparseOperands) {
  // (X^a)(X^b) = X^((a+b) mod n), and distributivity over a few terms.
  std::vector<std::uint64_t> a(detail::kWords), b(detail::kWords), r(detail::kWords), want(detail::kWords);
  // The exponents cover the constant term, both sides of a word boundary and the top coefficient.
  // 57636 + 57636 = 115272 wraps to 57635.
  const std::size_t pa[] = {0, 1, 63, 64, 57636, 30000};
  const std::size_t pb[] = {57636, 5, 57000, 12345};
  for (auto p : pa) a[p / 64] ^= std::uint64_t{1} << (p % 64);
  for (auto p : pb) b[p / 64] ^= std::uint64_t{1} << (p % 64);
  for (auto x : pa) {
    for (auto y : pb) {
      const std::size_t p = (x + y) % detail::kN;
      // Coefficients are bits, so terms that land on the same exponent cancel; an or would be
      // wrong here.
      want[p / 64] ^= std::uint64_t{1} << (p % 64);
    }
  }
  for (bool portable : {false, true}) {
    detail::force_portable(portable);
    detail::vect_mul(r.data(), a.data(), b.data());
    // Whole words are compared, so the unused bits above the top coefficient must come out zero
    // too. EXPECT lets the loop go on to the reset below after a mismatch.
    EXPECT_EQ(r, want) << "portable=" << portable;
  }
  detail::force_portable(false);
}

}  // namespace

// ML-DSA-65 and ML-DSA-87: known answers from NIST ACVP and C2SP Wycheproof
// (tests/data/mldsa*.json), the arithmetic against the definitions of
// FIPS 204, and the failure paths of every function.

#include "pqc/mldsa.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "internal.h"
#include "keccak_x4.h"
#include "pqc/keccak.h"
#include "vectors.h"

namespace {

using pqc::Error;
using pqc::mldsa::Params;
using pqc::test::hex;
using pqc::test::unhex;
using Bytes = std::vector<std::uint8_t>;
namespace mldsa = pqc::mldsa;
namespace detail = pqc::mldsa::detail;

// ---------------------------------------------------------------------------
// Parameter sets as traits: one generic runner for both vector files.

struct SetCase {
  const char* name;
  Params params;
  const char* file;
  std::size_t omega, k, l, ctilde;
};

const SetCase kSets[] = {
    {"MlDsa65", Params::MlDsa65, "mldsa65.json", 55, 6, 5, 48},
    {"MlDsa87", Params::MlDsa87, "mldsa87.json", 75, 8, 7, 64},
};

Bytes hexfield(const nlohmann::json& row, const char* key) { return unhex(row.at(key).get<std::string>()); }

std::array<std::uint8_t, 32> arr32(const Bytes& b) {
  EXPECT_EQ(b.size(), 32u);
  std::array<std::uint8_t, 32> a{};
  std::copy_n(b.begin(), std::min<std::size_t>(32, b.size()), a.begin());
  return a;
}

// M' of the pure form, FIPS 204 Algorithm 2 line 10: 0 || |ctx| || ctx || M.
Bytes pure_mprime(const Bytes& msg, const Bytes& ctx) {
  Bytes m;
  m.reserve(2 + ctx.size() + msg.size());
  m.push_back(0);
  m.push_back(static_cast<std::uint8_t>(ctx.size()));
  m.insert(m.end(), ctx.begin(), ctx.end());
  m.insert(m.end(), msg.begin(), msg.end());
  return m;
}

class MlDsaVectors : public ::testing::TestWithParam<SetCase> {
 protected:
  static nlohmann::json cases(const SetCase& s) { return pqc::test::load_vectors(s.file).at("cases"); }
};

// ACVP keyGen: KeyGen_internal(xi) gives exactly pk and sk.
TEST_P(MlDsaVectors, KeyGenInternal) {
  const auto& s = GetParam();
  const auto rows = cases(s).at("keygen_internal");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("src").get<std::string>());
    const auto xi = arr32(hexfield(row, "xi"));
    Bytes pk(mldsa::pk_bytes(s.params)), sk(mldsa::sk_bytes(s.params));
    ASSERT_TRUE(mldsa::keygen_internal(s.params, xi, pk, sk).has_value());
    EXPECT_EQ(hex(pk), row.at("pk").get<std::string>());
    EXPECT_EQ(hex(sk), row.at("sk").get<std::string>());
  }
}

// ACVP sigGen, external interface, pure, deterministic: Sign(sk, M, ctx)
// with rnd = 0 gives exactly the signature; Sign_internal on the formatted
// M' agrees.
TEST_P(MlDsaVectors, SignDeterministicExternalPure) {
  const auto& s = GetParam();
  const auto rows = cases(s).at("sign_deterministic_external_pure");
  ASSERT_FALSE(rows.empty());
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("src").get<std::string>());
    const Bytes sk = hexfield(row, "sk"), msg = hexfield(row, "message"), ctx = hexfield(row, "context");
    Bytes sig(mldsa::sig_bytes(s.params));
    ASSERT_TRUE(mldsa::sign(s.params, sk, msg, ctx, sig).has_value());
    EXPECT_EQ(hex(sig), row.at("signature").get<std::string>());

    const std::array<std::uint8_t, 32> zero{};
    Bytes sig2(sig.size());
    ASSERT_TRUE(mldsa::sign_internal(s.params, sk, pure_mprime(msg, ctx), zero, sig2).has_value());
    EXPECT_EQ(sig2, sig);
  }
}

// ACVP sigVer, external interface, pure: pass and fail as the file says;
// verify_internal on the formatted M' agrees.
TEST_P(MlDsaVectors, VerifyExternalPure) {
  const auto& s = GetParam();
  const auto rows = cases(s).at("verify_external_pure");
  ASSERT_FALSE(rows.empty());
  int valid = 0, invalid = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("src").get<std::string>() + ": " + row.at("reason").get<std::string>());
    const Bytes pk = hexfield(row, "pk"), msg = hexfield(row, "message"), ctx = hexfield(row, "context"),
                sig = hexfield(row, "signature");
    const bool expected = row.at("expected_valid").get<bool>();
    const auto r = mldsa::verify(s.params, pk, msg, ctx, sig);
    const auto ri = mldsa::verify_internal(s.params, pk, pure_mprime(msg, ctx), sig);
    if (expected) {
      ++valid;
      EXPECT_TRUE(r.has_value());
      EXPECT_TRUE(ri.has_value());
    } else {
      ++invalid;
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::BadSignature);
      ASSERT_FALSE(ri.has_value());
      EXPECT_EQ(ri.error(), Error::BadSignature);
    }
  }
  EXPECT_GT(valid, 0);
  EXPECT_GT(invalid, 0);
}

// Wycheproof sign_seed: seed -> key -> deterministic signature, with empty,
// 7-byte and 255-byte contexts; a 256-byte context is refused by both sign
// and verify.
TEST_P(MlDsaVectors, WycheproofSeedKeygenThenSign) {
  const auto& s = GetParam();
  const auto rows = cases(s).at("wycheproof_seed_keygen_then_deterministic_sign");
  ASSERT_FALSE(rows.empty());
  int refused = 0;
  for (const auto& row : rows) {
    SCOPED_TRACE(row.at("src").get<std::string>() + ": " + row.at("comment").get<std::string>());
    const auto xi = arr32(hexfield(row, "xi"));
    const Bytes msg = hexfield(row, "message"), ctx = hexfield(row, "context");
    Bytes pk(mldsa::pk_bytes(s.params)), sk(mldsa::sk_bytes(s.params));
    ASSERT_TRUE(mldsa::keygen_internal(s.params, xi, pk, sk).has_value());
    EXPECT_EQ(hex(pk), row.at("pk").get<std::string>());
    Bytes sig(mldsa::sig_bytes(s.params), 0xAA);
    const auto r = mldsa::sign(s.params, sk, msg, ctx, sig);
    if (row.at("result").get<std::string>() == "valid") {
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(hex(sig), row.at("signature").get<std::string>());
      EXPECT_TRUE(mldsa::verify(s.params, pk, msg, ctx, sig).has_value());
    } else {
      ++refused;
      ASSERT_GE(ctx.size(), 256u);
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error(), Error::ContextTooLong);
      EXPECT_EQ(sig, Bytes(sig.size(), 0));  // zeroed, not left as it was
      const auto v = mldsa::verify(s.params, pk, msg, ctx, sig);
      ASSERT_FALSE(v.has_value());
      EXPECT_EQ(v.error(), Error::ContextTooLong);
    }
  }
  EXPECT_EQ(refused, 1);
}

// A key pair and signature from the Wycheproof seed, for the failure paths.
struct Fixture {
  Bytes pk, sk, msg, ctx, sig;
};
Fixture make_fixture(const SetCase& s) {
  Fixture f;
  const auto row = pqc::test::load_vectors(s.file).at("cases").at("wycheproof_seed_keygen_then_deterministic_sign").at(1);
  f.pk.resize(mldsa::pk_bytes(s.params));
  f.sk.resize(mldsa::sk_bytes(s.params));
  f.sig.resize(mldsa::sig_bytes(s.params));
  f.msg = hexfield(row, "message");
  f.ctx = hexfield(row, "context");
  EXPECT_TRUE(mldsa::keygen_internal(s.params, arr32(hexfield(row, "xi")), f.pk, f.sk).has_value());
  EXPECT_TRUE(mldsa::sign(s.params, f.sk, f.msg, f.ctx, f.sig).has_value());
  EXPECT_EQ(hex(f.sig), row.at("signature").get<std::string>());
  return f;
}

void expect_bad_signature(const SetCase& s, const Fixture& f, const Bytes& sig) {
  const auto r = mldsa::verify(s.params, f.pk, f.msg, f.ctx, sig);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), Error::BadSignature);
}

// Every flipped byte of the signature, the public key, the message and the
// context makes verification fail.
TEST_P(MlDsaVectors, EveryFlippedByteFails) {
  const auto& s = GetParam();
  const Fixture f = make_fixture(s);
  ASSERT_TRUE(mldsa::verify(s.params, f.pk, f.msg, f.ctx, f.sig).has_value());
  for (std::size_t i = 0; i < f.sig.size(); ++i) {
    Bytes bad = f.sig;
    bad[i] ^= 0x01;
    SCOPED_TRACE("signature byte " + std::to_string(i));
    expect_bad_signature(s, f, bad);
  }
  for (std::size_t i = 0; i < f.pk.size(); i += 37) {
    Bytes bad = f.pk;
    bad[i] ^= 0x80;
    SCOPED_TRACE("public key byte " + std::to_string(i));
    EXPECT_FALSE(mldsa::verify(s.params, bad, f.msg, f.ctx, f.sig).has_value());
  }
  Bytes msg = f.msg;
  msg[0] ^= 1;
  EXPECT_FALSE(mldsa::verify(s.params, f.pk, msg, f.ctx, f.sig).has_value());
  Bytes ctx = f.ctx;
  ctx.back() ^= 1;
  EXPECT_FALSE(mldsa::verify(s.params, f.pk, f.msg, ctx, f.sig).has_value());
  EXPECT_FALSE(mldsa::verify(s.params, f.pk, f.msg, {}, f.sig).has_value());
}

// Malformed hint encodings (FIPS 204 Algorithm 21) and z out of range are
// refused even where the rest of the signature is intact.
TEST_P(MlDsaVectors, MalformedEncodingsFail) {
  const auto& s = GetParam();
  const Fixture f = make_fixture(s);
  const std::size_t hint = f.sig.size() - s.omega - s.k;
  const std::size_t total = f.sig[hint + s.omega + s.k - 1];  // hints used
  ASSERT_GE(total, 2u);
  ASSERT_LT(total, s.omega);
  {  // a running count above omega
    Bytes bad = f.sig;
    bad[hint + s.omega] = static_cast<std::uint8_t>(s.omega + 1);
    expect_bad_signature(s, f, bad);
  }
  {  // a running count that decreases
    Bytes bad = f.sig;
    bad[hint + s.omega + s.k - 1] = 0;
    bad[hint + s.omega + s.k - 2] = static_cast<std::uint8_t>(total);
    if (f.sig[hint + s.omega + s.k - 2] != total) expect_bad_signature(s, f, bad);
  }
  {  // non-zero padding after the last index
    Bytes bad = f.sig;
    bad[hint + s.omega - 1] = 1;
    expect_bad_signature(s, f, bad);
  }
  {  // indices of one polynomial not strictly increasing
    Bytes bad = f.sig;
    std::size_t first_poly = 0;
    while (first_poly < s.k && f.sig[hint + s.omega + first_poly] < 2) ++first_poly;
    ASSERT_LT(first_poly, s.k);
    const std::size_t start = first_poly == 0 ? 0 : f.sig[hint + s.omega + first_poly - 1];
    if (f.sig[hint + s.omega + first_poly] - start >= 2) {
      std::swap(bad[hint + start], bad[hint + start + 1]);
      expect_bad_signature(s, f, bad);
      bad[hint + start] = bad[hint + start + 1];  // repeated index
      expect_bad_signature(s, f, bad);
    }
  }
  {  // z_0 = gamma1 (encoded as 0) is out of range
    Bytes bad = f.sig;
    bad[s.ctilde] = 0;
    bad[s.ctilde + 1] = 0;
    bad[s.ctilde + 2] &= 0xF0;
    expect_bad_signature(s, f, bad);
  }
}

// Sizes of every span are checked; a failure zeroes a sig of the right size.
TEST_P(MlDsaVectors, WrongSizesAreRefused) {
  const auto& s = GetParam();
  const Fixture f = make_fixture(s);
  const std::array<std::uint8_t, 32> xi{};
  Bytes pk(mldsa::pk_bytes(s.params)), sk(mldsa::sk_bytes(s.params));
  Bytes short_pk(pk.size() - 1), long_sk(sk.size() + 1);
  EXPECT_EQ(mldsa::keygen_internal(s.params, xi, short_pk, sk).error(), Error::BadLength);
  EXPECT_EQ(mldsa::keygen_internal(s.params, xi, pk, long_sk).error(), Error::BadLength);

  Bytes sig(f.sig.size(), 0xAA);
  Bytes short_sk(f.sk.begin(), f.sk.end() - 1);
  EXPECT_EQ(mldsa::sign(s.params, short_sk, f.msg, f.ctx, sig).error(), Error::BadLength);
  EXPECT_EQ(sig, Bytes(sig.size(), 0));
  Bytes short_sig(f.sig.size() - 1);
  EXPECT_EQ(mldsa::sign(s.params, f.sk, f.msg, f.ctx, short_sig).error(), Error::BadLength);
  const std::array<std::uint8_t, 32> rnd{};
  EXPECT_EQ(mldsa::sign_internal(s.params, f.sk, f.msg, rnd, short_sig).error(), Error::BadLength);

  EXPECT_EQ(mldsa::verify(s.params, Bytes(f.pk.begin(), f.pk.end() - 1), f.msg, f.ctx, f.sig).error(),
            Error::BadLength);
  EXPECT_EQ(mldsa::verify_internal(s.params, Bytes(f.pk.size() + 1), f.msg, f.sig).error(), Error::BadLength);
  for (const std::size_t cut : {std::size_t{0}, std::size_t{1}, f.sig.size() - 1}) {
    EXPECT_EQ(mldsa::verify(s.params, f.pk, f.msg, f.ctx, Bytes(f.sig.begin(), f.sig.begin() + static_cast<long>(cut))).error(),
              Error::BadSignature);
  }
  Bytes longer = f.sig;
  longer.push_back(0);
  EXPECT_EQ(mldsa::verify(s.params, f.pk, f.msg, f.ctx, longer).error(), Error::BadSignature);
  // The other parameter set's sizes are refused too.
  const Params other = s.params == Params::MlDsa65 ? Params::MlDsa87 : Params::MlDsa65;
  EXPECT_EQ(mldsa::verify(other, f.pk, f.msg, f.ctx, f.sig).error(), Error::BadLength);
}

// An expanded key whose s1 or s2 has a coefficient outside [-eta, eta]
// (possible only in a crafted key: eta_bits can encode up to 2^eta_bits - 1)
// is refused with BadKey and the signature zeroed. The first coefficient of
// s1, then of s2, is set to the largest encodable value (eta - x < -eta);
// the largest one in range (x = 2 eta, i.e. -eta) still signs.
TEST_P(MlDsaVectors, SecretVectorsOutOfRangeAreRefused) {
  const auto& s = GetParam();
  const Fixture f = make_fixture(s);
  const std::size_t eta_bits = s.params == Params::MlDsa65 ? 4 : 3;
  const std::size_t eta = s.params == Params::MlDsa65 ? 4 : 2;
  const std::size_t s1_at = 128, s2_at = 128 + s.l * 32 * eta_bits;
  const std::uint8_t low_mask = static_cast<std::uint8_t>((1u << eta_bits) - 1);
  const std::array<std::uint8_t, 32> rnd{};
  for (const std::size_t at : {s1_at, s2_at}) {
    SCOPED_TRACE(at == s1_at ? "s1" : "s2");
    Bytes sk = f.sk;
    sk[at] = static_cast<std::uint8_t>((sk[at] & ~low_mask) | low_mask);
    Bytes sig(f.sig.size(), 0xAA);
    EXPECT_EQ(mldsa::sign(s.params, sk, f.msg, f.ctx, sig).error(), Error::BadKey);
    EXPECT_EQ(sig, Bytes(sig.size(), 0));
    sig.assign(sig.size(), 0xAA);
    EXPECT_EQ(mldsa::sign_internal(s.params, sk, f.msg, rnd, sig).error(), Error::BadKey);
    EXPECT_EQ(sig, Bytes(sig.size(), 0));

    sk[at] = static_cast<std::uint8_t>((sk[at] & ~low_mask) | (2 * eta));
    EXPECT_TRUE(mldsa::sign(s.params, sk, f.msg, f.ctx, sig).has_value());
  }
}

// Randomised signing (explicit rnd) verifies, differs from the deterministic
// signature, and a 255-byte context is the longest accepted.
TEST_P(MlDsaVectors, HedgedSigningAndContexts) {
  const auto& s = GetParam();
  const Fixture f = make_fixture(s);
  std::array<std::uint8_t, 32> rnd{};
  rnd.fill(0x5C);
  Bytes sig(f.sig.size());
  const Bytes mprime = pure_mprime(f.msg, f.ctx);
  ASSERT_TRUE(mldsa::sign_internal(s.params, f.sk, mprime, rnd, sig).has_value());
  EXPECT_NE(sig, f.sig);
  EXPECT_TRUE(mldsa::verify(s.params, f.pk, f.msg, f.ctx, sig).has_value());
  EXPECT_TRUE(mldsa::verify_internal(s.params, f.pk, mprime, sig).has_value());

  const Bytes ctx255(255, 0x41), empty;
  ASSERT_TRUE(mldsa::sign(s.params, f.sk, empty, ctx255, sig).has_value());
  EXPECT_TRUE(mldsa::verify(s.params, f.pk, empty, ctx255, sig).has_value());
  EXPECT_FALSE(mldsa::verify(s.params, f.pk, empty, Bytes(254, 0x41), sig).has_value());
}

INSTANTIATE_TEST_SUITE_P(Sets, MlDsaVectors, ::testing::ValuesIn(kSets),
                         [](const ::testing::TestParamInfo<SetCase>& p) { return std::string(p.param.name); });

// ---------------------------------------------------------------------------
// Arithmetic against the definitions of FIPS 204, by exhaustion where cheap.

constexpr std::int32_t kQ = detail::kQ;
constexpr std::int32_t kGamma2 = detail::kGamma2;

// m mod+- a: the representative in (-a/2, a/2] (FIPS 204 §2.3).
std::int32_t mod_pm(std::int64_t m, std::int64_t a) {
  std::int64_t r = ((m % a) + a) % a;
  if (r > a / 2) r -= a;
  return static_cast<std::int32_t>(r);
}

// Algorithm 36 as written, with a division.
void decompose_ref(std::int32_t r, std::int32_t& r1, std::int32_t& r0) {
  r0 = mod_pm(r, 2 * kGamma2);
  if (r - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (r - r0) / (2 * kGamma2);
  }
}

TEST(MlDsaArithmetic, DecomposeMatchesDefinitionForEveryResidue) {
  for (std::int32_t r = 0; r < kQ; ++r) {
    std::int32_t r1, r0, e1, e0;
    detail::decompose(r, r1, r0);
    decompose_ref(r, e1, e0);
    if (r1 != e1 || r0 != e0) FAIL() << "r = " << r << ": got " << r1 << "," << r0 << " want " << e1 << "," << e0;
  }
}

TEST(MlDsaArithmetic, Power2RoundMatchesDefinitionForEveryResidue) {
  for (std::int32_t r = 0; r < kQ; ++r) {
    std::int32_t r1, r0;
    detail::power2round(r, r1, r0);
    const std::int32_t e0 = mod_pm(r, 1 << 13);
    if (r0 != e0 || r1 != (r - e0) >> 13) FAIL() << "r = " << r;
  }
}

// The four- and eight-way RejNTTPoly give what the single one gives, lane
// for lane (the eight-way one where the processor has it).
TEST(MlDsaArithmetic, ManyWayRejNttPolyMatchesSingle) {
  std::mt19937 gen(17);
  for (int iter = 0; iter < 20; ++iter) {
    std::array<std::uint8_t, 32> rho{};
    for (auto& b : rho) b = static_cast<std::uint8_t>(gen());
    std::uint8_t s[8], r[8];
    for (std::size_t j = 0; j < 8; ++j) {
      s[j] = static_cast<std::uint8_t>(gen());
      r[j] = static_cast<std::uint8_t>(gen());
    }
    detail::Poly got[8], want;
    detail::Poly* out[8];
    for (std::size_t j = 0; j < 8; ++j) out[j] = &got[j];
    std::size_t lanes = 4;
    detail::rej_ntt_poly_x4(out, rho, s, r);
    if (pqc::detail::x8_available()) {
      detail::rej_ntt_poly_x8(out, rho, s, r);
      lanes = 8;
    }
    for (std::size_t j = 0; j < lanes; ++j) {
      detail::rej_ntt_poly(want, rho, s[j], r[j]);
      ASSERT_TRUE(std::equal(std::begin(want.c), std::end(want.c), std::begin(got[j].c))) << iter << " lane " << j;
    }
  }
}

// The four- and eight-way RejBoundedPoly (both eta) and ExpandMask
// polynomial give what the single ones give, lane for lane, also when the
// last lanes are left unused (null).
TEST(MlDsaArithmetic, ManyWaySecretSamplersMatchSingle) {
  std::mt19937 gen(29);
  for (int iter = 0; iter < 12; ++iter) {
    std::array<std::uint8_t, 64> rho{};
    for (auto& b : rho) b = static_cast<std::uint8_t>(gen());
    std::uint16_t nonce[8];
    for (auto& n : nonce) n = static_cast<std::uint16_t>(gen());
    detail::Poly got[8], want;
    for (const std::size_t width : {std::size_t{4}, std::size_t{8}}) {
      if (width == 8 && !pqc::detail::x8_available()) continue;
      const std::size_t lanes = width - static_cast<std::size_t>(iter % 4);  // used lanes
      detail::Poly* out[8];
      for (std::size_t j = 0; j < 8; ++j) out[j] = j < lanes ? &got[j] : nullptr;
      for (const int eta : {2, 4, 0}) {  // 0: ExpandMask
        if (eta == 0) {
          width == 8 ? detail::expand_mask_poly_x8(out, rho, nonce) : detail::expand_mask_poly_x4(out, rho, nonce);
        } else {
          width == 8 ? detail::rej_bounded_poly_x8(out, rho, nonce, eta)
                     : detail::rej_bounded_poly_x4(out, rho, nonce, eta);
        }
        for (std::size_t j = 0; j < lanes; ++j) {
          eta == 0 ? detail::expand_mask_poly(want, rho, nonce[j]) : detail::rej_bounded_poly(want, rho, nonce[j], eta);
          ASSERT_TRUE(std::equal(std::begin(want.c), std::end(want.c), std::begin(got[j].c)))
              << iter << " width " << width << " eta " << eta << " lane " << j;
        }
      }
    }
  }
}

// RejNTTPoly and ExpandMask carrying a rider in their last lane (as
// verification's H(pk) and signing's commitment hash ride) still give the
// single forms' polynomials in the other lanes, and the rider gives
// SHAKE256 of its input, whether its input ends within the pass or after.
TEST(MlDsaArithmetic, ManyWaySamplersCarryARider) {
  std::mt19937 gen(31);
  for (const std::size_t len : {std::size_t{100}, std::size_t{832}, std::size_t{1952}}) {
    for (const std::size_t width : {std::size_t{4}, std::size_t{8}}) {
      if (width == 8 && !pqc::detail::x8_available()) continue;
      for (const bool mask : {false, true}) {
        std::vector<std::uint8_t> in(len);
        for (auto& b : in) b = static_cast<std::uint8_t>(gen());
        std::array<std::uint8_t, 64> rho{};
        for (auto& b : rho) b = static_cast<std::uint8_t>(gen());
        std::uint8_t s[8], r[8];
        std::uint16_t nonce[8];
        for (std::size_t j = 0; j < 8; ++j) {
          s[j] = static_cast<std::uint8_t>(gen());
          r[j] = static_cast<std::uint8_t>(gen());
          nonce[j] = static_cast<std::uint16_t>(gen());
        }
        detail::Poly got[8], want;
        detail::Poly* out[8];
        for (std::size_t j = 0; j < 8; ++j) out[j] = j + 1 < width ? &got[j] : nullptr;
        const std::span<const std::uint8_t, 32> rho32(rho.data(), 32);
        pqc::detail::KeccakRider rider(pqc::kShake256Rate, 0x1F, in.data(), in.size());
        if (mask) {
          width == 8 ? detail::expand_mask_poly_x8(out, rho, nonce, &rider)
                     : detail::expand_mask_poly_x4(out, rho, nonce, &rider);
        } else {
          width == 8 ? detail::rej_ntt_poly_x8(out, rho32, s, r, &rider)
                     : detail::rej_ntt_poly_x4(out, rho32, s, r, &rider);
        }
        for (std::size_t j = 0; j + 1 < width; ++j) {
          mask ? detail::expand_mask_poly(want, rho, nonce[j]) : detail::rej_ntt_poly(want, rho32, s[j], r[j]);
          ASSERT_TRUE(std::equal(std::begin(want.c), std::end(want.c), std::begin(got[j].c)))
              << len << " width " << width << " mask " << mask << " lane " << j;
        }
        rider.finish();
        std::uint8_t digest[64], expected[64];
        rider.read(digest, sizeof digest);
        pqc::shake256(in, expected);
        ASSERT_TRUE(std::equal(std::begin(digest), std::end(digest), std::begin(expected)))
            << len << " width " << width << " mask " << mask;
      }
    }
  }
}

// Algorithm 40 as written.
TEST(MlDsaArithmetic, UseHintMatchesDefinition) {
  for (std::int32_t r = 0; r < kQ; r += 7) {
    std::int32_t r1, r0;
    decompose_ref(r, r1, r0);
    const std::int32_t up = (r1 + 1) % 16, down = (r1 + 15) % 16;
    ASSERT_EQ(detail::use_hint(0, r), r1) << r;
    ASSERT_EQ(detail::use_hint(1, r), r0 > 0 ? up : down) << r;
  }
}

TEST(MlDsaArithmetic, ReductionsStayInTheirRanges) {
  std::mt19937_64 gen(7);
  for (int i = 0; i < 200000; ++i) {
    const auto a = static_cast<std::int64_t>(gen() % (std::uint64_t{1} << 62)) - (std::int64_t{1} << 61);
    const auto a_bounded = a % (static_cast<std::int64_t>(kQ) << 31);
    const std::int32_t m = detail::montgomery_reduce(a_bounded);
    ASSERT_LE(std::abs(m), kQ);
    // m 2^32 = a (mod q)
    constexpr std::int64_t kR = (std::int64_t{1} << 32) % kQ;
    ASSERT_EQ(((m * kR - a_bounded % kQ) % kQ + kQ) % kQ, 0);
    const auto b = static_cast<std::int32_t>(gen() % 0x7FBFFFFFu) - 0x3FDFFFFF;
    const std::int32_t r = detail::reduce32(b);
    ASSERT_LE(std::abs(r), 6283008);
    ASSERT_EQ((static_cast<std::int64_t>(b) - r) % kQ, 0);
  }
}

// NTT-domain multiplication equals schoolbook multiplication in
// Z_q[X]/(X^256 + 1), and the inverse transform undoes the forward one.
TEST(MlDsaArithmetic, NttMultiplicationIsNegacyclicProduct) {
  std::mt19937 gen(11);
  for (int round = 0; round < 4; ++round) {
    detail::Poly a, b;
    for (int i = 0; i < 256; ++i) {
      a.c[i] = static_cast<std::int32_t>(gen() % kQ) - kQ / 2;
      b.c[i] = static_cast<std::int32_t>(gen() % 9) - 4;
    }
    std::int64_t want[256] = {};
    for (int i = 0; i < 256; ++i) {
      for (int j = 0; j < 256; ++j) {
        const std::int64_t p = static_cast<std::int64_t>(a.c[i]) * b.c[j] % kQ;
        if (i + j < 256) {
          want[i + j] += p;
        } else {
          want[i + j - 256] -= p;
        }
      }
    }
    // The dispatching transforms and the portable ones.
    for (const bool portable : {false, true}) {
      detail::Poly ah = a, bh = b, c;
      (portable ? detail::ntt_portable : detail::ntt)(ah);
      (portable ? detail::ntt_portable : detail::ntt)(bh);
      detail::pointwise_montgomery(c, ah, bh);
      (portable ? detail::invntt_portable : detail::invntt_tomont)(c);
      for (int i = 0; i < 256; ++i) {
        ASSERT_LT(std::abs(c.c[i]), kQ);
        ASSERT_EQ(((c.c[i] - want[i]) % kQ + kQ) % kQ, 0) << i << (portable ? " portable" : "");
      }
    }
  }
}

#if defined(__x86_64__) && defined(__GNUC__)
// The AVX2 and AVX-512 transforms and products compute exactly what the
// portable ones do, across the input ranges the algorithms use (and their
// extremes). One row per instruction set the processor has.
TEST(MlDsaArithmetic, VectorFormsMatchPortable) {
  struct Form {
    const char* name;
    bool available;
    void (*ntt)(detail::Poly&) noexcept;
    void (*invntt)(detail::Poly&) noexcept;
    void (*pointwise)(detail::Poly&, const detail::Poly&, const detail::Poly&) noexcept;
    void (*dot)(detail::Poly&, const detail::Poly*, const detail::Poly*, std::size_t) noexcept;
  };
  const Form forms[] = {
      {"avx2", __builtin_cpu_supports("avx2") != 0, detail::ntt_avx2, detail::invntt_avx2, detail::pointwise_avx2,
       detail::dot_avx2},
      {"avx512", __builtin_cpu_supports("avx512f") != 0, detail::ntt_avx512, detail::invntt_avx512,
       detail::pointwise_avx512, detail::dot_avx512},
  };
  for (const Form& form : forms) {
    if (!form.available) continue;
    SCOPED_TRACE(form.name);
    std::mt19937 gen(5);
    for (int round = 0; round < 200; ++round) {
      detail::Poly a, b;
      const std::int32_t bound = round % 2 == 0 ? kQ : 6283009;  // NTT input / inverse input
      for (auto& v : a.c) v = static_cast<std::int32_t>(gen() % (2 * static_cast<std::uint32_t>(bound) - 1)) - (bound - 1);
      if (round == 1) std::fill(std::begin(a.c), std::end(a.c), bound - 1);
      if (round == 3) std::fill(std::begin(a.c), std::end(a.c), 1 - bound);
      b = a;
      detail::ntt_portable(a);
      form.ntt(b);
      ASSERT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << "ntt round " << round;
      for (auto& v : a.c) v = static_cast<std::int32_t>(gen() % (2 * static_cast<std::uint32_t>(bound) - 1)) - (bound - 1);
      b = a;
      detail::invntt_portable(a);
      form.invntt(b);
      ASSERT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << "invntt round " << round;
    }
    // Products of a matrix entry (in [0, q)) and NTT outputs (below 9q).
    for (int round = 0; round < 50; ++round) {
      detail::Poly x[7], y[7], p1, p2;
      for (int k = 0; k < 7; ++k) {
        for (auto& v : x[k].c) v = static_cast<std::int32_t>(gen() % kQ);
        for (auto& v : y[k].c) v = static_cast<std::int32_t>(gen() % (18 * static_cast<std::uint32_t>(kQ))) - 9 * kQ;
      }
      detail::pointwise_portable(p1, x[0], y[0]);
      form.pointwise(p2, x[0], y[0]);
      ASSERT_TRUE(std::equal(std::begin(p1.c), std::end(p1.c), std::begin(p2.c))) << "pointwise round " << round;
      for (const std::size_t l : {std::size_t{5}, std::size_t{7}}) {
        detail::dot_portable(p1, x, y, l);
        form.dot(p2, x, y, l);
        ASSERT_TRUE(std::equal(std::begin(p1.c), std::end(p1.c), std::begin(p2.c))) << "dot round " << round;
      }
    }
  }
}

// The AVX2 SampleInBall builds exactly the portable one's challenge, for
// both weights and seeds of every challenge length.
TEST(MlDsaArithmetic, SampleInBallAvx2MatchesPortable) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(11);
  for (const int tau : {39, 49, 60}) {
    for (int round = 0; round < 300; ++round) {
      std::vector<std::uint8_t> seed(round % 3 == 0 ? 32 : round % 3 == 1 ? 48 : 64);
      for (auto& b : seed) b = static_cast<std::uint8_t>(gen());
      detail::Poly a, b;
      detail::sample_in_ball_portable(a, seed, tau);
      detail::sample_in_ball_avx2(b, seed, tau);
      ASSERT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << "tau " << tau << " round " << round;
    }
  }
}

// The AVX2 unpacking of 20-bit coefficients (z, ExpandMask) gives what the
// portable one gives, for random bytes and the extremes.
TEST(MlDsaArithmetic, UnpackZAvx2MatchesPortable) {
  if (!__builtin_cpu_supports("avx2")) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(13);
  for (int round = 0; round < 100; ++round) {
    std::vector<std::uint8_t> buf(detail::kPolyZBytes, round == 0 ? 0x00 : 0xFF);
    if (round > 1) {
      for (auto& b : buf) b = static_cast<std::uint8_t>(gen());
    }
    detail::Poly a, b;
    detail::unpack_offset(a, buf.data(), 20, detail::kGamma1);
    detail::unpack_z_avx2(b, buf.data());
    ASSERT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << "round " << round;
  }
}

// The AVX2 rejection step of RejNTTPoly keeps exactly the candidates the
// portable one keeps, in order, from any starting count and buffer length:
// all rejected, all accepted, the values either side of q (with and without
// the ignored top bit), random bytes.
TEST(MlDsaArithmetic, RejectionAvx2MatchesPortable) {
  if (!detail::rej_avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(15);
  struct Row {
    const char* name;
    std::int64_t value;  // the three-byte candidate repeated; -1: random bytes
  };
  const Row rows[] = {{"all rejected", 0x7FFFFF}, {"all accepted", 0}, {"q-1", kQ - 1},
                      {"q", kQ},                  {"q-1 top bit", kQ - 1 + 0x800000}, {"random", -1}};
  for (const Row& row : rows) {
    for (const std::size_t len : {0u, 3u, 31u, 32u, 33u, 168u, 840u}) {
      for (const int start : {0, 1, 200, 248, 249, 255}) {
        Bytes buf(len);
        for (std::size_t i = 0; i + 3 <= len; i += 3) {
          const auto v = row.value < 0 ? static_cast<std::uint32_t>(gen()) : static_cast<std::uint32_t>(row.value);
          for (std::size_t k = 0; k < 3; ++k) buf[i + k] = static_cast<std::uint8_t>(v >> (8 * k));
        }
        detail::Poly p{}, q{};
        const int np = detail::rej_uniform_portable(p.c, start, buf.data(), len);
        const int nq = detail::rej_uniform_avx2(q.c, start, buf.data(), len);
        ASSERT_EQ(np, nq) << row.name << " len " << len << " start " << start;
        ASSERT_TRUE(std::equal(p.c, p.c + np, q.c)) << row.name << " len " << len << " start " << start;
      }
    }
  }
}

// The same for RejBoundedPoly's step, for both eta: every half-byte
// rejected, every one accepted, the values either side of the bounds, random.
TEST(MlDsaArithmetic, BoundedRejectionAvx2MatchesPortable) {
  if (!detail::rej_avx2_available()) GTEST_SKIP() << "no AVX2 on this processor";
  std::mt19937 gen(16);
  struct Row {
    const char* name;
    int byte;  // the byte repeated; -1: random bytes
  };
  const Row rows[] = {{"all rejected", 0xFF}, {"all accepted", 0x00}, {"8 and 9", 0x98},
                      {"14 and 15", 0xFE},    {"random", -1}};
  for (const int eta : {2, 4}) {
    for (const Row& row : rows) {
      for (const std::size_t len : {0u, 1u, 3u, 4u, 5u, 136u, 272u}) {
        for (const std::size_t start : {0u, 100u, 255u}) {
          Bytes buf(len);
          for (auto& b : buf) b = static_cast<std::uint8_t>(row.byte < 0 ? gen() : static_cast<unsigned>(row.byte));
          std::vector<std::int32_t> p(256 + 2 * 272 + 8, 7), q(p.size(), 7);
          const std::size_t np = detail::rej_eta_portable(p.data(), start, buf.data(), len, eta);
          const std::size_t nq = detail::rej_eta_avx2(q.data(), start, buf.data(), len, eta);
          ASSERT_EQ(np, nq) << row.name << " eta " << eta << " len " << len << " start " << start;
          ASSERT_TRUE(std::equal(p.begin(), p.begin() + static_cast<std::ptrdiff_t>(np), q.begin()))
              << row.name << " eta " << eta << " len " << len << " start " << start;
        }
      }
    }
  }
}
#endif

// SampleInBall gives exactly tau coefficients +-1.
TEST(MlDsaArithmetic, SampleInBallWeight) {
  for (const int tau : {49, 60}) {
    for (std::uint8_t seed = 0; seed < 20; ++seed) {
      const std::array<std::uint8_t, 48> s{seed};
      detail::Poly c;
      detail::sample_in_ball(c, s, tau);
      int ones = 0;
      for (const std::int32_t v : c.c) {
        ASSERT_LE(std::abs(v), 1);
        ones += v != 0;
      }
      EXPECT_EQ(ones, tau);
    }
  }
}

// Bit packing round-trips at every width the encodings use.
TEST(MlDsaArithmetic, PackingRoundTrips) {
  std::mt19937 gen(3);
  for (const int bits : {3, 4, 10, 13, 20}) {
    detail::Poly a, b;
    for (auto& v : a.c) v = static_cast<std::int32_t>(gen() & ((1u << bits) - 1));
    std::vector<std::uint8_t> buf(32 * static_cast<std::size_t>(bits));
    detail::pack_plain(buf.data(), a, bits);
    detail::unpack_plain(b, buf.data(), bits);
    EXPECT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << bits;
    // BitPack(w, a, b) stores b - w, so w ranges over (b - 2^bits, b].
    const std::int32_t off = 1 << (bits - 1);
    for (auto& v : a.c) v = off - v;
    detail::pack_offset(buf.data(), a, bits, off);
    detail::unpack_offset(b, buf.data(), bits, off);
    EXPECT_TRUE(std::equal(std::begin(a.c), std::end(a.c), std::begin(b.c))) << bits;
  }
}

}  // namespace

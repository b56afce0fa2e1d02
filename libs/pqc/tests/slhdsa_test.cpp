// SLH-DSA-SHAKE-256f against the known-answer file slhdsa_shake256f.json
// (ACVP keyGen cases and deterministic pure signing cases).
#include "pqc/slhdsa.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "vectors.h"

namespace {

namespace slh = pqc::slhdsa;
using pqc::test::hex;
using pqc::test::unhex;

// The file is parsed once, on the first call, and later calls share the result. That first call
// comes while tests are being registered, because the instantiation below needs the number of
// signing cases.
const nlohmann::json& cases() {
  static const nlohmann::json j = pqc::test::load_vectors("slhdsa_shake256f.json")["cases"];
  return j;
}

// Owns the decoded bytes, so spans taken from a case stay valid while that case is in scope.
struct SignCase {
  std::vector<std::uint8_t> sk, pk, msg, ctx, sig;
};

SignCase sign_case(std::size_t i) {
  // The initialiser below fills SignCase by position, so its order must stay sk, pk, msg, ctx,
  // sig. An index past the end throws.
  const auto& c = cases()["sign_deterministic_external_pure"].at(i);
  return {unhex(c["sk"].get<std::string>()), unhex(c["pk"].get<std::string>()),
          unhex(c["message"].get<std::string>()), unhex(c["context"].get<std::string>()),
          unhex(c["signature"].get<std::string>())};
}

// Borrows v without checking its length: v must hold at least kSecretKeyBytes bytes and outlive
// the span.
std::span<const std::uint8_t, slh::kSecretKeyBytes> sk_span(const std::vector<std::uint8_t>& v) {
  return std::span<const std::uint8_t, slh::kSecretKeyBytes>(v.data(), slh::kSecretKeyBytes);
}

TEST(SlhDsa, KeygenMatchesVectors) {
  const auto& kg = cases()["keygen_internal"];
  // With an empty list the loop would run no case and the test would still pass.
  ASSERT_FALSE(kg.empty());
  for (const auto& c : kg) {
    SCOPED_TRACE(c["src"].get<std::string>());
    const auto sk_seed = unhex(c["sk_seed"].get<std::string>());
    const auto sk_prf = unhex(c["sk_prf"].get<std::string>());
    const auto pk_seed = unhex(c["pk_seed"].get<std::string>());
    // The lengths must be known before the fixed 32-byte spans below are built from raw pointers.
    ASSERT_EQ(sk_seed.size(), 32u);
    ASSERT_EQ(sk_prf.size(), 32u);
    ASSERT_EQ(pk_seed.size(), 32u);
    std::array<std::uint8_t, slh::kSecretKeyBytes> sk{};
    std::array<std::uint8_t, slh::kPublicKeyBytes> pk{};
    slh::keygen_internal(std::span<const std::uint8_t, 32>(sk_seed.data(), 32),
                         std::span<const std::uint8_t, 32>(sk_prf.data(), 32),
                         std::span<const std::uint8_t, 32>(pk_seed.data(), 32), sk, pk);
    EXPECT_EQ(hex(sk), c["sk"].get<std::string>());
    EXPECT_EQ(hex(pk), c["pk"].get<std::string>());
  }
}

// The parameter is an index into the signing cases, which sign_case turns into decoded bytes.
class SlhDsaSign : public ::testing::TestWithParam<std::size_t> {};

// slh_sign with opt_rand = PK.seed reproduces the signature byte for byte,
// and the result verifies.
TEST_P(SlhDsaSign, SignReproducesVector) {
  const SignCase c = sign_case(GetParam());
  ASSERT_EQ(c.sig.size(), slh::kSignatureBytes);
  // The non-zero fill keeps bytes that sign leaves unwritten from passing as zeros.
  std::vector<std::uint8_t> sig(slh::kSignatureBytes, 0xAA);
  auto r = slh::sign(sk_span(c.sk), c.msg, c.ctx,
                     std::span<std::uint8_t, slh::kSignatureBytes>(sig.data(), sig.size()));
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(hex(sig), hex(c.sig));
  EXPECT_TRUE(slh::verify(c.pk, c.msg, c.ctx, sig).has_value());
}

// slh_sign_internal on M' = 0 || |ctx| || ctx || M with addrnd = PK.seed
// gives the same signature.
TEST_P(SlhDsaSign, SignInternalReproducesVector) {
  const SignCase c = sign_case(GetParam());
  // M' opens with a zero byte and a one-byte context length, so a 3-byte context and a 10-byte
  // message give 2 + 3 + 10 = 15 bytes.
  std::vector<std::uint8_t> mprime = {0, static_cast<std::uint8_t>(c.ctx.size())};
  mprime.insert(mprime.end(), c.ctx.begin(), c.ctx.end());
  mprime.insert(mprime.end(), c.msg.begin(), c.msg.end());
  std::vector<std::uint8_t> sig(slh::kSignatureBytes);
  // The first 32 bytes of the public key are PK.seed, the value that stands in for randomness in
  // deterministic signing.
  slh::sign_internal(sk_span(c.sk), mprime, std::span<const std::uint8_t, 32>(c.pk.data(), 32),
                     std::span<std::uint8_t, slh::kSignatureBytes>(sig.data(), sig.size()));
  EXPECT_EQ(hex(sig), hex(c.sig));
}

TEST_P(SlhDsaSign, VectorSignatureVerifies) {
  const SignCase c = sign_case(GetParam());
  EXPECT_TRUE(slh::verify(c.pk, c.msg, c.ctx, c.sig).has_value());
}

// Any change to the signature (R, FORS part, each hypertree layer), the
// message or the context makes verification fail.
TEST_P(SlhDsaSign, TamperingFails) {
  const SignCase c = sign_case(GetParam());
  // R fills bytes 0 to 31 and the FORS part the next 35 * 10 * 32 = 11200, so 100 and 5000 hit
  // FORS and 11232 is the first hypertree byte. A hypertree layer takes 2272 bytes, which puts
  // 30000 in layer 8, counted from 0, and the last byte in the top layer.
  for (std::size_t pos : {std::size_t{0}, std::size_t{100}, std::size_t{5000}, std::size_t{11232},
                          std::size_t{30000}, slh::kSignatureBytes - 1}) {
    SCOPED_TRACE(pos);
    // A fresh copy for each position keeps the difference to exactly one bit.
    auto sig = c.sig;
    sig.at(pos) ^= 1;
    auto r = slh::verify(c.pk, c.msg, c.ctx, sig);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), pqc::Error::BadSignature);
  }
  {
    auto msg = c.msg;
    msg.at(msg.size() / 2) ^= 0x80;
    EXPECT_EQ(slh::verify(c.pk, msg, c.ctx, c.sig).error(), pqc::Error::BadSignature);
    msg = c.msg;
    // Only the length changes here; the original bytes stay as a prefix.
    msg.push_back(0);
    EXPECT_EQ(slh::verify(c.pk, msg, c.ctx, c.sig).error(), pqc::Error::BadSignature);
  }
  {
    auto ctx = c.ctx;
    // An empty context has no bit to flip, so it grows to one byte. Others keep their length, so a
    // 255-byte context stays within the limit and the error is BadSignature, not ContextTooLong.
    if (ctx.empty()) {
      ctx.push_back(0);
    } else {
      ctx.at(0) ^= 1;
    }
    EXPECT_EQ(slh::verify(c.pk, c.msg, ctx, c.sig).error(), pqc::Error::BadSignature);
  }
  {
    auto pk = c.pk;
    // Byte 40 lies in the second half of the public key, the root, and leaves PK.seed as it was.
    pk.at(40) ^= 1;
    EXPECT_EQ(slh::verify(pk, c.msg, c.ctx, c.sig).error(), pqc::Error::BadSignature);
  }
}

INSTANTIATE_TEST_SUITE_P(Vectors, SlhDsaSign,
                         ::testing::Range(std::size_t{0},
                                          cases()["sign_deterministic_external_pure"].size()));

TEST(SlhDsa, VectorsCoverContextLengths) {
  std::vector<std::size_t> lens;
  for (const auto& c : cases()["sign_deterministic_external_pure"]) {
    // Two hex digits make a byte, so 510 digits count as a 255-byte context.
    lens.push_back(c["context"].get<std::string>().size() / 2);
  }
  EXPECT_NE(std::find(lens.begin(), lens.end(), 0u), lens.end());
  EXPECT_NE(std::find(lens.begin(), lens.end(), 255u), lens.end());
}

TEST(SlhDsa, ContextTooLong) {
  const SignCase c = sign_case(0);
  // 256 is the smallest length that no longer fits the one-byte length field of M'.
  const std::vector<std::uint8_t> ctx(256, 7);
  std::vector<std::uint8_t> sig(slh::kSignatureBytes, 0xAA);
  auto r = slh::sign(sk_span(c.sk), c.msg, ctx,
                     std::span<std::uint8_t, slh::kSignatureBytes>(sig.data(), sig.size()));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), pqc::Error::ContextTooLong);
  // A refused sign must leave the buffer zeroed; the 0xAA fill tells wiping apart from not writing
  // at all.
  EXPECT_EQ(sig, std::vector<std::uint8_t>(slh::kSignatureBytes, 0));
  auto v = slh::verify(c.pk, c.msg, ctx, c.sig);
  ASSERT_FALSE(v.has_value());
  EXPECT_EQ(v.error(), pqc::Error::ContextTooLong);
}

TEST(SlhDsa, WrongSizesRejected) {
  const SignCase c = sign_case(0);
  const std::span<const std::uint8_t> sig(c.sig);
  const std::span<const std::uint8_t> pk(c.pk);
  // Wrong lengths, one byte short, one byte long or empty, are reported as BadSignature like a
  // failed check, not as an error of their own.
  EXPECT_EQ(slh::verify(pk, c.msg, c.ctx, sig.first(sig.size() - 1)).error(), pqc::Error::BadSignature);
  auto longer = c.sig;
  longer.push_back(0);
  EXPECT_EQ(slh::verify(pk, c.msg, c.ctx, longer).error(), pqc::Error::BadSignature);
  EXPECT_EQ(slh::verify(pk.first(63), c.msg, c.ctx, sig).error(), pqc::Error::BadSignature);
  EXPECT_EQ(slh::verify({}, c.msg, c.ctx, {}).error(), pqc::Error::BadSignature);
}

}  // namespace

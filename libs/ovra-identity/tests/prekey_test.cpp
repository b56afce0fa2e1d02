/*
 * Builds one good signed prekey in the fixture and checks its byte layout, its verification, and
 * what signing and decoding refuse. Expected bytes are put together by hand with Writer and
 * framed(), so the layout is pinned separately from SignedPrekey's own encoder. The refusal tests
 * compare the whole error, not just the failure, because which check answers first is part of what
 * they fix.
 */
#include "ovra/identity/prekey.h"

#include <gtest/gtest.h>

#include "fixtures.h"

namespace {

using namespace ovra_test;

class PrekeyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = SignedPrekey::sign(device_, 1, "dev-1", 42, 5000, kem_key(1, 20));
    ASSERT_TRUE(p) << p.error().to_string();
    prekey_ = *p;
  }
  // Encodes a record with a chosen version, kind, suite and key, while device, id and expiry stay
  // those of the fixture. The fixture's signature is reused even though it does not cover the
  // changed fields; decode still accepts such a record when its fields are good, so signature
  // errors come from verify alone.
  std::vector<std::uint8_t> raw(std::uint8_t version, std::uint8_t kind, std::uint16_t suite,
                                std::span<const std::uint8_t> key) const {
    Writer w;
    w.u8(version).u8(kind).str("dev-1").u64(42).i64(5000).u16(suite).bytes(key);
    return framed(w.into_bytes(), prekey_.signature);
  }

  SigningKey device_ = signing_key(1, 3);
  SignedPrekey prekey_;
};

TEST_F(PrekeyTest, LayoutRoundTripAndVerification) {
  Writer w;
  w.u8(1).u8(1).str("dev-1").u64(42).i64(5000).u16(1).bytes(kem_key(1, 20).to_bytes());
  EXPECT_EQ(prekey_.tbs(), w.into_bytes());
  EXPECT_EQ(prekey_.encode(), framed(prekey_.tbs(), prekey_.signature));
  auto back = SignedPrekey::decode(prekey_.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, prekey_);

  const VerifyingKey vk = device_.verifying_key();
  EXPECT_TRUE(back->verify(vk, "dev-1", 4999));
  EXPECT_TRUE(back->verify(vk, "dev-1", 5000));  // the last second is inclusive
  expect_error(back->verify(vk, "dev-1", 5001), IdentityError::not_valid_now());
}

TEST_F(PrekeyTest, VerifyChecksDeviceThenSignatureThenExpiry) {
  const VerifyingKey vk = device_.verifying_key();
  const VerifyingKey stranger = signing_key(1, 4).verifying_key();
  expect_error(prekey_.verify(vk, "dev-2", 0), IdentityError::malformed("prekey device mismatch"));
  // Device, key and time are all wrong here, and the device error wins. With the device put right,
  // the next line gets the signature error although 9999 is past the expiry of 5000.
  expect_error(prekey_.verify(stranger, "dev-2", 9999), IdentityError::malformed("prekey device mismatch"));
  expect_error(prekey_.verify(stranger, "dev-1", 9999), IdentityError::bad_signature("prekey"));
  expect_error(prekey_.verify(signing_key(2, 3).verifying_key(), "dev-1", 0), IdentityError::bad_signature("prekey"));

  // Any change to the signed part breaks the signature.
  SignedPrekey later = prekey_;
  // Time 0 lies before both the old and the new expiry, so only the signature can fail.
  later.expires_at = 6000;
  expect_error(later.verify(vk, "dev-1", 0), IdentityError::bad_signature("prekey"));
  SignedPrekey other_id = prekey_;
  other_id.prekey_id = 43;
  expect_error(other_id.verify(vk, "dev-1", 0), IdentityError::bad_signature("prekey"));
  SignedPrekey one_time = prekey_;
  one_time.kind = 2;
  expect_error(one_time.verify(vk, "dev-1", 0), IdentityError::bad_signature("prekey"));
}

TEST_F(PrekeyTest, SignRefusesWhatCouldNotBeRead) {
  // Kinds 1 and 2 are the accepted ones; the loop tries the values on either side of them and the
  // largest byte.
  EXPECT_TRUE(SignedPrekey::sign(device_, 2, "d", 1, 1, kem_key(1, 20)));
  for (std::uint8_t kind : std::initializer_list<std::uint8_t>{0, 3, 255}) {
    expect_error(SignedPrekey::sign(device_, kind, "d", 1, 1, kem_key(1, 20)), IdentityError::malformed("prekey kind"),
                 "kind " + std::to_string(kind));
  }
  // The byte 0xff never occurs in valid UTF-8.
  expect_error(SignedPrekey::sign(device_, 1, "\xff", 1, 1, kem_key(1, 20)), crypto_malformed("invalid utf-8"));
  // A default-constructed key is reported as suite 0, the same error decode gives for suite 0 in
  // the bytes.
  expect_error(SignedPrekey::sign(device_, 1, "d", 1, 1, KemPublicKey{}), unsupported(0));
}

TEST_F(PrekeyTest, DecodeRefusesEachBadField) {
  const std::vector<std::uint8_t> key = kem_key(1, 20).to_bytes();
  std::vector<std::uint8_t> short_key = key;
  short_key.pop_back();
  EXPECT_TRUE(SignedPrekey::decode(raw(1, 2, 1, key)));
  expect_error(SignedPrekey::decode(raw(0, 1, 1, key)), IdentityError::malformed("prekey version"), "version 0");
  expect_error(SignedPrekey::decode(raw(2, 1, 1, key)), IdentityError::malformed("prekey version"), "version 2");
  expect_error(SignedPrekey::decode(raw(1, 0, 1, key)), IdentityError::malformed("prekey kind"), "kind 0");
  expect_error(SignedPrekey::decode(raw(1, 3, 1, key)), IdentityError::malformed("prekey kind"), "kind 3");
  expect_error(SignedPrekey::decode(raw(1, 1, 0, key)), unsupported(0), "suite 0");
  expect_error(SignedPrekey::decode(raw(1, 1, 4, key)), unsupported(4), "suite 4");
  // Suite 2 is known, unlike 0 and 4, so the failure moves on to the key length: bytes made for
  // suite 1 do not fit it.
  expect_error(SignedPrekey::decode(raw(1, 1, 2, key)), crypto_malformed("hybrid KEM public key length"), "suite 2");
  expect_error(SignedPrekey::decode(raw(1, 1, 1, short_key)), crypto_malformed("hybrid KEM public key length"));
  expect_error(SignedPrekey::decode(with_byte(prekey_.encode())), crypto_malformed("trailing bytes"));
  // The extra byte now sits inside the signed part, where the line above had it after the whole
  // record.
  expect_error(SignedPrekey::decode(framed(with_byte(prekey_.tbs()), prekey_.signature)),
               crypto_malformed("trailing bytes"));
  expect_every_cut_truncated(prekey_.encode(), [](auto b) { return SignedPrekey::decode(b); });
  const std::vector<std::uint8_t> tbs = prekey_.tbs();
  for (std::size_t n = 0; n < tbs.size(); ++n) {
    // The shortened part is framed afresh, so the cut falls within the signed fields and not in
    // the outer record. Starting at 0 covers an empty signed part.
    expect_error(SignedPrekey::decode(framed(std::span(tbs).first(n), prekey_.signature)),
                 crypto_malformed("truncated input"), "tbs cut " + std::to_string(n));
  }
}

}  // namespace

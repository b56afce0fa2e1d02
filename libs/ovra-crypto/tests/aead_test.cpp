/*
 * Exercises AES-256-GCM sealing in its four forms: one-shot with a given nonce, one-shot with a
 * random nonce, in place, and through a reusable context. The one-shot seal is tied to published
 * vectors, and the other forms are then compared with it byte for byte. Sealed text is the
 * ciphertext followed by a 16-byte tag, and the random-nonce form puts 12 nonce bytes in front. A
 * failing random source is swapped in to reach the generator errors.
 */
#include "ovra/crypto/aead.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "ovra/crypto/rand.h"
#include "test_util.h"

namespace {

using namespace ovra_crypto;
using ovra_test::hex;
using ovra_test::unhex;

// Needs 64 hex digits, because the span claims 32 bytes whatever unhex returned. SecretKey32
// copies them, so the local vector may go away.
SecretKey32 key_of(std::string_view h) {
  const auto b = unhex(h);
  return SecretKey32(std::span<const std::uint8_t, 32>(b.data(), 32));
}

// NIST GCM test vectors (gcmEncryptExtIV256.rsp, the McGrew-Viega test cases 14-16).
TEST(Aead, PublishedVectors) {
  struct Row {
    const char *key, *iv, *pt, *aad, *ct, *tag;
  } rows[] = {
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000", "", "", "",
       "530f8afbc74536b9a963b4f1c4cb738b"},
      {"0000000000000000000000000000000000000000000000000000000000000000", "000000000000000000000000",
       "00000000000000000000000000000000", "", "cea7403d4d606b6e074ec5d3baf39d18", "d0d1c8a799996bf0265b98b5d48ab919"},
      {"feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308", "cafebabefacedbaddecaf888",
       "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
       "ba637b39",
       "feedfacedeadbeeffeedfacedeadbeefabaddad2",
       "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
       "bcc9f662",
       "76fc6ece0f4e1768cddf8853bb2d551b"},
  };
  for (const auto& r : rows) {
    const auto k = key_of(r.key);
    const auto iv = unhex(r.iv);
    const auto nonce = std::span<const std::uint8_t, 12>(iv.data(), 12);
    auto sealed = aead::seal(k, nonce, unhex(r.aad), unhex(r.pt));
    ASSERT_TRUE(sealed);
    // The tag follows the ciphertext, so the two columns are joined; the first row, with no
    // plaintext, gives the tag alone.
    EXPECT_EQ(hex(*sealed), std::string(r.ct) + r.tag);
    auto opened = aead::open(k, nonce, unhex(r.aad), *sealed);
    ASSERT_TRUE(opened);
    EXPECT_EQ(hex(opened->bytes()), r.pt);
  }
}

TEST(Aead, EmptyPlaintextAndRandomNonce) {
  const auto k = SecretKey32::random().value();
  const aead::Nonce n{};
  EXPECT_EQ(aead::seal(k, n, {}, {}).value().size(), 16u);
  auto sealed = aead::seal_random_nonce(k, {}, {});
  ASSERT_TRUE(sealed);
  // 12 nonce bytes and 16 tag bytes around no ciphertext, so 28 is the shortest random-nonce text.
  EXPECT_EQ(sealed->size(), 28u);
  EXPECT_TRUE(aead::open_random_nonce(k, {}, *sealed).value().empty());

  const auto msg = ovra_test::bytes_of("same plaintext");
  // Equal key and message must still give different output, since each call draws its own nonce;
  // two equal 96-bit nonces by chance are not a practical concern.
  EXPECT_NE(hex(aead::seal_random_nonce(k, {}, msg).value()), hex(aead::seal_random_nonce(k, {}, msg).value()));
}

// The random-nonce form is the nonce, then what seal makes under it; a text
// of several blocks keeps that layout too.
TEST(Aead, RandomNonceFormIsNonceThenSealedText) {
  const auto k = SecretKey32::random().value();
  const auto aad = ovra_test::bytes_of("state");
  // 100,003 bytes are 6250 blocks of 16 plus 3, so the last block is partial.
  const std::vector<std::uint8_t> msg(100'003, 0x5a);
  const auto sealed = aead::seal_random_nonce(k, aad, msg).value();
  ASSERT_EQ(sealed.size(), aead::kNonceBytes + msg.size() + aead::kTagBytes);
  aead::Nonce n{};
  std::copy_n(sealed.begin(), n.size(), n.begin());
  const std::vector<std::uint8_t> body(sealed.begin() + aead::kNonceBytes, sealed.end());
  EXPECT_EQ(hex(body), hex(aead::seal(k, n, aad, msg).value()));
  EXPECT_EQ(hex(aead::open_random_nonce(k, aad, sealed).value().bytes()), hex(msg));
}

TEST(Aead, EveryAlterationFails) {
  const auto k = SecretKey32::random().value();
  const auto other = SecretKey32::random().value();
  const auto aad = ovra_test::bytes_of("header");
  const auto msg = ovra_test::bytes_of("attack at dawn, bring snacks");
  const auto sealed = aead::seal_random_nonce(k, aad, msg).value();
  ASSERT_EQ(hex(aead::open_random_nonce(k, aad, sealed).value().bytes()), hex(msg));

  // The sealed text is 12 + 28 + 16 = 56 bytes, so 112 altered copies are opened. The flips reach
  // the nonce, the ciphertext and the tag, at the lowest and the highest bit of each byte.
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    for (int bit : {0x01, 0x80}) {
      auto bad = sealed;
      bad[i] ^= static_cast<std::uint8_t>(bit);
      ASSERT_EQ(aead::open_random_nonce(k, aad, bad).error(), CryptoError::authentication_failed()) << i;
    }
  }
  EXPECT_FALSE(aead::open_random_nonce(other, aad, sealed));
  EXPECT_FALSE(aead::open_random_nonce(k, ovra_test::bytes_of("headeR"), sealed));
  EXPECT_FALSE(aead::open_random_nonce(k, {}, sealed));
  // Nothing, one byte, and one byte under the 28-byte minimum fail with the same error as a wrong
  // tag, so a caller needs no separate case for short input.
  for (std::size_t len : {0u, 1u, 27u}) {
    EXPECT_EQ(aead::open_random_nonce(k, aad, std::span(sealed).first(len)).error(), CryptoError::authentication_failed());
  }
  const aead::Nonce n{};
  // Without a nonce in front the minimum is the 16-byte tag, so 15 is the longest input that is
  // too short.
  EXPECT_EQ(aead::open(k, n, {}, std::span(sealed).first(15)).error(), CryptoError::authentication_failed());
}

// One context, set up once, seals and opens the published vectors in turn
// (direction and nonce change on every call) into reused buffers, with the
// same bytes as the one-shot forms.
// Sealed in place, a text gives the bytes seal gives under the same nonce,
// and nonce || text || tag opens as the random-nonce form; without a nonce
// the text stays as it was.
TEST(Aead, InPlaceSealingGivesTheRandomNonceForm) {
  const auto k = SecretKey32::random().value();
  const auto aad = ovra_test::bytes_of("state");
  // Empty, part of a block, one full block, and many blocks with 3 bytes left over.
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{16}, std::size_t{100'003}}) {
    SCOPED_TRACE(size);
    std::vector<std::uint8_t> msg(size);
    for (std::size_t i = 0; i < size; ++i) msg[i] = static_cast<std::uint8_t>(i * 7 + 3);
    auto text = msg;
    const auto sealed = aead::seal_random_nonce_in_place(k, aad, text);
    ASSERT_TRUE(sealed);
    std::vector<std::uint8_t> whole(sealed->nonce.begin(), sealed->nonce.end());
    whole.insert(whole.end(), text.begin(), text.end());
    whole.insert(whole.end(), sealed->tag.begin(), sealed->tag.end());
    // Sealing msg in one shot under the nonce just drawn must give exactly text followed by tag,
    // which is why the three pieces can be joined into the random-nonce form.
    EXPECT_EQ(hex(std::span(whole).subspan(aead::kNonceBytes)), hex(aead::seal(k, sealed->nonce, aad, msg).value()));
    EXPECT_EQ(hex(aead::open_random_nonce(k, aad, whole).value().bytes()), hex(msg));
  }
  struct Failing : rand::TestSource {
    bool fill(std::span<std::uint8_t>) noexcept override { return false; }
  } failing;
  // Installed only after the key and the loop above have drawn their random bytes, which need a
  // working source.
  rand::ScopedTestSource scope(failing);
  auto text = ovra_test::bytes_of("kept as it was");
  const auto before = text;
  EXPECT_EQ(aead::seal_random_nonce_in_place(k, {}, text).error(), CryptoError::rng_failure());
  // Holds only if the nonce is drawn before the first byte of text is encrypted, so a caller can
  // retry with the same buffer.
  EXPECT_EQ(hex(text), hex(before));
}

TEST(AeadContext, ReusedForManyNoncesAndBothDirections) {
  const auto k = key_of("feffe9928665731c6d6a8f9467308308feffe9928665731c6d6a8f9467308308");
  auto ctx = aead::Context::create(k);
  ASSERT_TRUE(ctx);
  const auto aad = unhex("feedfacedeadbeeffeedfacedeadbeefabaddad2");
  const auto msg = ovra_test::bytes_of("sixty-four bytes of chunk data, more or less, for the stream..");
  std::vector<std::uint8_t> sealed(msg.size() + aead::kTagBytes), plain(msg.size());
  // Each round seals and opens under a new nonce, so a context that carried over the previous
  // nonce or direction would differ from the fresh one-shot result.
  for (std::uint8_t i = 0; i < 4; ++i) {
    aead::Nonce n{};
    n[11] = i;
    ASSERT_TRUE(ctx->seal_into(n, aad, msg, sealed)) << int{i};
    EXPECT_EQ(hex(sealed), hex(aead::seal(k, n, aad, msg).value())) << int{i};
    ASSERT_TRUE(ctx->open_into(n, aad, sealed, plain)) << int{i};
    EXPECT_EQ(hex(plain), hex(msg)) << int{i};
  }
  // Third row of the published vectors, run after eight calls on the same context; the expected
  // string is that row's ciphertext with its tag joined on.
  const auto iv = unhex("cafebabefacedbaddecaf888");
  std::vector<std::uint8_t> pt = unhex(
      "d9313225f88406e5a55909c5aff5269a86a7a9531534f7da2e4c303d8a318a721c3c0c95956809532fcf0e2449a6b525b16aedf5aa0de657"
      "ba637b39");
  std::vector<std::uint8_t> out(pt.size() + aead::kTagBytes);
  ASSERT_TRUE(ctx->seal_into(std::span<const std::uint8_t, 12>(iv.data(), 12), aad, pt, out));
  EXPECT_EQ(hex(out),
            "522dc1f099567d07f47f37a32a84427d643a8cdcbfe5c0c97598a2bd2555d1aa8cb08e48590dbb3da7b08b1056828838c5f61e6393ba7a0a"
            "bcc9f66276fc6ece0f4e1768cddf8853bb2d551b");
}

// Every refusal of the context forms leaves the output zeroed: wrong output
// sizes, short input, a flipped bit (after OpenSSL has already decrypted
// into the buffer), and the context stays usable afterwards.
TEST(AeadContext, FailuresZeroTheOutput) {
  const auto k = SecretKey32::random().value();
  auto ctx = aead::Context::create(k);
  ASSERT_TRUE(ctx);
  const aead::Nonce n{};
  const auto msg = ovra_test::bytes_of("attack at dawn, bring snacks");
  std::vector<std::uint8_t> sealed(msg.size() + aead::kTagBytes);
  ASSERT_TRUE(ctx->seal_into(n, {}, msg, sealed));

  struct Row {
    const char* name;
    std::size_t data_len, out_len;
    std::size_t flip;  // byte of the input to flip, or SIZE_MAX for none
  };
  const std::size_t len = sealed.size();
  // sealed is 28 + 16 = 44 bytes. The first three rows break the length rules, that the input has
  // at least 16 bytes and the output exactly 16 fewer; the last two keep the lengths right and
  // fail on the tag.
  const Row rows[] = {{"output one short", len, msg.size() - 1, SIZE_MAX},
                      {"output one long", len, msg.size() + 1, SIZE_MAX},
                      {"input shorter than a tag", 15, 0, SIZE_MAX},
                      {"flipped ciphertext", len, msg.size(), 3},
                      {"flipped tag", len, msg.size(), len - 1}};
  for (const Row& r : rows) {
    auto data = sealed;
    if (r.flip != SIZE_MAX) data[r.flip] ^= 1;
    // The 0xAA fill gives the check its meaning: zeros found afterwards can only come from the
    // call.
    std::vector<std::uint8_t> out(r.out_len, 0xAA);
    EXPECT_EQ(ctx->open_into(n, {}, std::span(data).first(r.data_len), out).error(),
              CryptoError::authentication_failed())
        << r.name;
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](std::uint8_t b) { return b == 0; })) << r.name;
  }
  std::vector<std::uint8_t> wrong(msg.size() + aead::kTagBytes - 1, 0xAA);
  EXPECT_FALSE(ctx->seal_into(n, {}, msg, wrong));
  EXPECT_TRUE(std::all_of(wrong.begin(), wrong.end(), [](std::uint8_t b) { return b == 0; }));

  std::vector<std::uint8_t> plain(msg.size());
  // The same context must still open the unaltered text after the failures above.
  ASSERT_TRUE(ctx->open_into(n, {}, sealed, plain));
  EXPECT_EQ(hex(plain), hex(msg));
}

TEST(Aead, SealRandomNonceReportsRngFailure) {
  struct Failing : rand::TestSource {
    bool fill(std::span<std::uint8_t>) noexcept override { return false; }
  } failing;
  // Drawn before the failing source is installed, as value() needs a key that was really made.
  const auto k = SecretKey32::random().value();
  rand::ScopedTestSource scope(failing);
  EXPECT_EQ(aead::seal_random_nonce(k, {}, {}).error(), CryptoError::rng_failure());
}

}  // namespace

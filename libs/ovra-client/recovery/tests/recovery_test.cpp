// The recovery key: code round trips, typo tolerance, checksum, kit sealing
// and the backup key pairs.
#include "ovra/client/recovery.h"

#include <gtest/gtest.h>

#include <array>
#include <string>
#include <vector>

#include "kits.h"
#include "ovra/client/secrets.h"
#include "ovra/crypto/hash.h"
#include "ovra/testing/record_texts.h"

namespace ovra_client {
namespace {

// Fixed test keys: each byte is the one before plus 11, modulo 256, and the seed shifts them all
// by 37. pattern(0) starts 5, 16, 27 and pattern(1) starts 42, 53, 64. As 37 is odd, no two of the
// 256 seeds give the same key.
std::array<std::uint8_t, 32> pattern(std::uint8_t seed) {
  std::array<std::uint8_t, 32> b{};
  for (std::size_t i = 0; i < b.size(); ++i) b[i] = static_cast<std::uint8_t>(seed * 37 + i * 11 + 5);
  return b;
}

// Takes the 13 hyphens out of a 69-character code, leaving 56 characters: 0 to 51 carry the key
// and 52 to 55 the checksum. The tests below index into this flat form.
std::string strip(const std::string& code) {
  std::string s;
  for (char c : code)
    if (c != '-') s.push_back(c);
  return s;
}

// The suite is 3 because a kit without the field reads back as 0, so a suite lost between sealing
// and opening would show.
Kit sample_kit() { return alice_kit("6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f", std::vector<std::uint8_t>(160, 7), 3); }

// Gives the whole message, with the kind in front ("invalid input: "), where detail() gives only
// the part after it.
std::string error_text(const ClientError& e) { return e.to_string(); }

TEST(RecoveryCode, ShapeAndRoundTrip) {
  for (std::uint8_t s = 0; s < 40; ++s) {
    const auto bytes = pattern(s);
    const RecoveryKey k = RecoveryKey::from_bytes(bytes);
    const std::string code = k.to_code();
    ASSERT_EQ(code.size(), 69u);
    // The 56 characters stand in 14 groups of four, so hyphens fall at indexes 4, 9 and so on up
    // to 64. The next would be 69, just past the end, which is why the code closes without one.
    for (std::size_t i = 0; i < code.size(); ++i) {
      if (i % 5 == 4) {
        EXPECT_EQ(code[i], '-');
      } else {
        EXPECT_NE(recovery::kAlphabet.find(code[i]), std::string_view::npos);
      }
    }
    auto back = RecoveryKey::from_code(code);
    ASSERT_TRUE(back.has_value()) << back.error();
    EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), bytes.begin()));
  }
}

// The keys of pattern() step evenly from byte to byte; random ones bring bit combinations that
// those never have.
TEST(RecoveryCode, GeneratedKeysRoundTrip) {
  for (int i = 0; i < 20; ++i) {
    auto k = RecoveryKey::generate();
    ASSERT_TRUE(k.has_value());
    auto back = RecoveryKey::from_code(k->to_code());
    ASSERT_TRUE(back.has_value());
    EXPECT_TRUE(std::equal(back->bytes().begin(), back->bytes().end(), k->bytes().begin()));
  }
}

// With all key bits zero the first 52 characters must all be "0", the alphabet's value 0, so any
// stray bit in the encoding shows. The checksum is worked out here independently of to_code.
TEST(RecoveryCode, ZeroKeyAndChecksum) {
  const std::array<std::uint8_t, 32> zero{};
  const std::string code = RecoveryKey::from_bytes(zero).to_code();
  const std::string flat = strip(code);
  EXPECT_EQ(flat.substr(0, 52), std::string(52, '0'));
  const auto d = ovra_crypto::hash::sha384_parts("ovra/v1/recovery/checksum", {std::span<const std::uint8_t>(zero)});
  // Each checksum character takes the low five bits of one digest byte: a byte of 227 gives 227 &
  // 31 = 3, the character at index 3 of the alphabet. Four of them make a 20-bit checksum.
  for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(flat[52 + i], recovery::kAlphabet[d[i] & 31u]);
}

TEST(RecoveryCode, TypoTolerantForms) {
  // A key whose code holds 1s and 0s, so that I, L and O stand in for them.
  std::string code;
  std::array<std::uint8_t, 32> bytes{};
  // Ends at the first seed whose code has both digits. Without a 1 and a 0 in it, the look-alike
  // form below would equal the plain code and prove nothing.
  for (std::uint8_t s = 0;; ++s) {
    bytes = pattern(s);
    code = RecoveryKey::from_bytes(bytes).to_code();
    if (code.find('1') != std::string::npos && code.find('0') != std::string::npos) break;
  }
  std::string lower, spaced, dotted, letters;
  for (char c : code) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
  for (char c : code) spaced.push_back(c == '-' ? ' ' : c);
  for (char c : code) dotted.push_back(c == '-' ? '.' : c);
  bool use_l = false;
  for (char c : code) {
    if (c == '1') {
      letters.push_back(use_l ? 'l' : 'I');
      use_l = !use_l;
    } else if (c == '0') {
      letters.push_back('o');
    } else {
      letters.push_back(c);
    }
  }
  // Every form must decode to the same key. The last one has no separators but is wrapped in a
  // UTF-8 em dash and a no-break space; all their bytes are above 127, so normalisation has to
  // drop them one by one.
  const std::string forms[] = {code, lower, spaced, dotted, strip(code), letters, "  " + code + "\n",
                               "\xE2\x80\x94" + strip(code) + "\xC2\xA0"};
  for (const auto& f : forms) {
    auto k = RecoveryKey::from_code(f);
    ASSERT_TRUE(k.has_value()) << f << ": " << k.error();
    EXPECT_TRUE(std::equal(k->bytes().begin(), k->bytes().end(), bytes.begin()));
  }
}

TEST(RecoveryCode, NormalisationOfEveryByte) {
  // The rule, byte by byte, against the branch-free normalisation.
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    std::string want;
    // For example, b = 108 ("l") becomes 76 ("L") here and then "1" below. A byte that is neither
    // letter nor digit leaves want empty, meaning it is dropped.
    if (b >= 'a' && b <= 'z') want.push_back(static_cast<char>(b - 32));
    if ((b >= 'A' && b <= 'Z') || (b >= '0' && b <= '9')) want.push_back(c);
    if (want == "I" || want == "L") want = "1";
    if (want == "O") want = "0";
    // The neighbours show that a dropped byte takes nothing else with it and that a kept one stays
    // in its place. Building the string piece by piece also keeps the zero byte, which a C string
    // would end at.
    const std::string typed = std::string("a") + c + "z";
    const ovra_crypto::SecretBytes got = recovery::normalise_code(typed);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(got.data()), got.size()), "A" + want + "Z") << b;
  }
}

// Pins which check answers for which input: the length is counted after normalisation, then the
// key characters are looked up, and the checksum is compared last.
TEST(RecoveryCode, Refusals) {
  const auto bytes = pattern(3);
  const std::string flat = strip(RecoveryKey::from_bytes(bytes).to_code());

  struct Case {
    std::string input;
    std::string_view detail;
  };
  std::string u_in_key = flat;
  u_in_key[10] = 'U';
  std::string u_in_sum = flat;
  u_in_sum[54] = 'U';
  // Non-ASCII look-alikes (Cyrillic capitals) are dropped, so the length falls short.
  std::string lookalike = flat;
  std::string replaced;
  for (std::size_t i = 0; i < lookalike.size(); ++i) {
    if (lookalike[i] == 'A' || lookalike[i] == 'B' || lookalike[i] == 'C' || lookalike[i] == 'E') {
      replaced += "\xD0\x90";
    } else {
      replaced.push_back(lookalike[i]);
    }
  }
  const Case cases[] = {
      {flat.substr(0, 55), recovery::kErrLength},
      {flat + "0", recovery::kErrLength},
      {"", recovery::kErrLength},
      {u_in_key, recovery::kErrCharacter},
      {u_in_sum, recovery::kErrChecksum},
  };
  for (const auto& c : cases) {
    auto k = RecoveryKey::from_code(c.input);
    ASSERT_FALSE(k.has_value()) << c.input;
    EXPECT_EQ(k.error().kind(), ClientError::Kind::InvalidInput);
    EXPECT_EQ(k.error().detail(), c.detail) << c.input;
  }
  // Each replacement puts two bytes where one character stood, so a different size means that at
  // least one was made. Were there none, the text would still be the valid code and must not be
  // expected to fail.
  if (replaced.size() != flat.size()) {
    auto k = RecoveryKey::from_code(replaced);
    ASSERT_FALSE(k.has_value());
    EXPECT_EQ(k.error().detail(), recovery::kErrLength);
  }
  EXPECT_EQ(error_text(RecoveryKey::from_code("x").error()), "invalid input: recovery key must be 56 characters");
}

// Stops after 51 characters because each of those carries five key bits, so any substitution
// changes the key. The 52nd holds only one key bit, and swapping it may change nothing.
TEST(RecoveryCode, SingleCharacterTyposAreCaught) {
  const auto bytes = pattern(9);
  const std::string flat = strip(RecoveryKey::from_bytes(bytes).to_code());
  int refused = 0;
  for (std::size_t i = 0; i < 51; ++i) {
    std::string typo = flat;
    // Both letters are in the alphabet, so the refusal has to come from the checksum and not from
    // the character check.
    typo[i] = typo[i] == 'X' ? 'Y' : 'X';
    auto k = RecoveryKey::from_code(typo);
    if (!k) {
      EXPECT_EQ(k.error().detail(), recovery::kErrChecksum);
      ++refused;
    }
  }
  EXPECT_GE(refused, 45);  // 1 in 2^20 may slip through; practically all are caught
}

// 51 characters carry 255 of the 256 key bits; the 52nd has the last bit on top and four filler
// bits below. "G" is 10000 and "Z" is 11111, so both give the same key, and the checksum, taken
// over the key bytes, still matches.
TEST(RecoveryCode, LastKeyCharacterLowBitsAreIgnored) {
  // Find a key whose 52nd character is "G" (value 16): "Z" (31) shares the top bit.
  for (std::uint8_t s = 0; s < 255; ++s) {
    std::array<std::uint8_t, 32> bytes = pattern(s);
    // pattern(0) ends in 90, which is even, so its last character would be "0"; setting the bit
    // makes the byte 91 and the character "G".
    bytes[31] |= 1;  // top bit of character 52 is the key's last bit
    std::string flat = strip(RecoveryKey::from_bytes(bytes).to_code());
    ASSERT_EQ(flat[51], 'G');
    flat[51] = 'Z';
    auto k = RecoveryKey::from_code(flat);
    ASSERT_TRUE(k.has_value()) << k.error();
    EXPECT_TRUE(std::equal(k->bytes().begin(), k->bytes().end(), bytes.begin()));
    break;
  }
}

TEST(RecoveryKit, SealOpenAndRefusals) {
  const RecoveryKey k = RecoveryKey::from_bytes(pattern(1));
  const RecoveryKey other = RecoveryKey::from_bytes(pattern(2));
  const Kit kit = sample_kit();
  auto a = k.seal_kit(kit);
  auto b = k.seal_kit(kit);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);  // fresh nonce
  for (const auto* sealed : {&*a, &*b}) {
    auto opened = k.open_kit(*sealed);
    ASSERT_TRUE(opened.has_value()) << opened.error();
    EXPECT_EQ(opened->v, 1);
    EXPECT_EQ(opened->account_id, kit.account_id);
    EXPECT_EQ(opened->username, kit.username);
    EXPECT_TRUE(std::equal(opened->aik.bytes().begin(), opened->aik.bytes().end(), kit.aik.bytes().begin(),
                           kit.aik.bytes().end()));
    EXPECT_EQ(opened->aik_suite, 3);
  }
  // A wrong key, a cut kit and a changed byte all give the same error, so the caller can't tell
  // damage from a wrong code.
  auto wrong = other.open_kit(*a);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().detail(), recovery::kErrKitKey);
  std::vector<std::uint8_t> cut(a->begin(), a->begin() + 27);
  EXPECT_EQ(k.open_kit(cut).error().detail(), recovery::kErrKitKey);
  std::vector<std::uint8_t> flipped = *a;
  // The nonce takes the first 12 bytes, so index 20 falls inside the sealed text.
  flipped[20] ^= 1;
  EXPECT_EQ(k.open_kit(flipped).error().detail(), recovery::kErrKitKey);
}

TEST(RecoveryKit, CompactJsonInOrder) {
  const Kit kit = sample_kit();
  const auto bytes = ovra_json::to_bytes(kit);
  const std::string text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  // rfind with position 0 matches only at the very start, so this checks the beginning of the
  // text. The member order and the absence of spaces are part of the kit's form.
  EXPECT_EQ(text.rfind("{\"v\":1,\"account_id\":\"6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f\",\"username\":\"alice\",\"aik\":\"", 0),
            0u);
  EXPECT_NE(text.find("\",\"aik_suite\":3}"), std::string::npos);
}

// Seals a hand-written JSON text under the kit key, as a kit of another
// writer would be.
std::vector<std::uint8_t> seal_text(const RecoveryKey& k, std::string_view json);

// A missing aik_suite reads as 0, a higher version and unknown members are accepted, while a
// missing aik or a repeated member is refused.
TEST(RecoveryKit, ReaderRules) {
  const RecoveryKey k = RecoveryKey::from_bytes(pattern(4));
  struct Case {
    std::string json;
    bool ok;
    std::uint16_t aik_suite;
  };
  const Case cases[] = {
      {R"({"v":1,"account_id":"a","username":"u","aik":"AAAA"})", true, 0},
      {R"({"v":2,"account_id":"a","username":"u","aik":"AAAA","aik_suite":1,"extra":[1]})", true, 1},
      {R"({"v":1,"account_id":"a","username":"u"})", false, 0},
      {R"({"v":1,"account_id":"a","account_id":"b","username":"u","aik":"AAAA"})", false, 0},
      {R"([1,2])", false, 0},
      {R"(not json)", false, 0},
  };
  for (const auto& c : cases) {
    // The text is sealed under the right key, so a refusal here comes from reading the JSON and
    // must be the format error, not the key error.
    auto opened = k.open_kit(seal_text(k, c.json));
    ASSERT_EQ(opened.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(opened->aik_suite, c.aik_suite);
    } else {
      EXPECT_EQ(opened.error().detail(), recovery::kErrKitFormat) << c.json;
    }
  }
}

// Each text of tests/data/records/kit.txt reads and writes back as recorded
// there, or fails with the recorded error.
TEST(RecoveryKit, TextsReadAndWrittenAsRecorded) {
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "records" / "kit.txt", {{"Kit", ovra_testing::round_trip<Kit>}});
}

// Suites 1 and 2 have the same X25519 public key, and suites 2 and 3 the same ML-KEM one.
// backup_kem() without a suite gives the pair of suite 1.
TEST(RecoveryBackupKeys, SuitesShareTheirClassicalPart) {
  const RecoveryKey k = RecoveryKey::from_bytes(pattern(6));
  auto one = k.backup_kem();
  auto one_again = k.backup_kem_for(1);
  auto two = k.backup_kem_for(2);
  auto three = k.backup_kem_for(3);
  ASSERT_TRUE(one && one_again && two && three);
  EXPECT_EQ(one->public_key(), one_again->public_key());
  EXPECT_EQ(one->public_key().x25519, two->public_key().x25519);
  EXPECT_EQ(two->public_key().mlkem, three->public_key().mlkem);
  EXPECT_EQ(one->public_key().to_bytes().size(), 1216u);
  EXPECT_EQ(two->public_key().to_bytes().size(), 1600u);
  EXPECT_EQ(three->public_key().to_bytes().size(), 30357u);
  // 0 and 4 lie just outside the known suites 1 to 3.
  for (std::uint16_t s : {std::uint16_t{0}, std::uint16_t{4}}) {
    auto bad = k.backup_kem_for(s);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().kind(), ClientError::Kind::Crypto);
  }
  // Deterministic: the same code gives the same backup key again.
  auto again = RecoveryKey::from_code(k.to_code());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->backup_kem_for(3)->public_key(), three->public_key());
  auto auth1 = k.auth();
  auto auth2 = again->auth();
  ASSERT_TRUE(auth1 && auth2);
  EXPECT_TRUE(std::equal(auth1->bytes().begin(), auth1->bytes().end(), auth2->bytes().begin()));
}

}  // namespace
}  // namespace ovra_client

#include "ovra/crypto/aead.h"
#include "ovra/crypto/kdf.h"

namespace ovra_client {
namespace {
// Spells out the key label and the associated data instead of using the library's constants, so a
// change to either in the library makes ReaderRules fail. The associated data is authenticated but
// not stored in the result, so open_kit must supply the same bytes for the seal to open.
std::vector<std::uint8_t> seal_text(const RecoveryKey& k, std::string_view json) {
  auto kek = ovra_crypto::kdf::derive_key(k.bytes(), "ovra/v1/recovery/kek", {});
  const std::string_view aad = "ovra/v1/recovery/kit";
  auto sealed = ovra_crypto::aead::seal_random_nonce(
      *kek, std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(aad.data()), aad.size()),
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(json.data()), json.size()));
  return *sealed;
}
}  // namespace
}  // namespace ovra_client

// The account helpers that need no server: device keys from seeds, kinds,
// certificates and the prekey stock rules.
#include "ovra/client/account.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/recovery_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/verify.h"
#include "ovra/identity/b64.h"
#include "ovra/json/value.h"

namespace ovra_client {
namespace {

using client::PrekeyCount;

// The text must be valid JSON. Repeated members have to survive this step, since the prekey tests
// expect prekey_count to refuse them, not the parser.
ovra_json::Value parse(std::string_view text) {
  auto v = ovra_json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return std::move(*v);
}

TEST(DeviceKeys, NewDeviceHoldsThreeSuites) {
  auto dev = new_device_secrets();
  ASSERT_TRUE(dev.has_value()) << dev.error();
  // Only suites 2 and 3 are in this list. The suite-1 seeds have their own fields, device_sig and
  // device_kem, which is why two entries make three suites below.
  ASSERT_EQ(dev->secrets.suite_keys.size(), 2u);
  EXPECT_EQ(dev->secrets.suite_keys[0].suite, 2);
  EXPECT_EQ(dev->secrets.suite_keys[1].suite, 3);
  // A new device starts without the account identity key: it is no manager until one is put in.
  EXPECT_FALSE(dev->secrets.aik.has_value());
  EXPECT_EQ(dev->secrets.aik_suite, 0);
  EXPECT_TRUE(dev->secrets.prekeys.empty());
  EXPECT_EQ(client::device_suites(dev->secrets), (std::vector<std::uint16_t>{1, 2, 3}));
  ASSERT_EQ(dev->extra.size(), 2u);
  EXPECT_EQ(dev->extra[0].suite(), 2);
  EXPECT_EQ(dev->extra[1].suite(), 3);

  // Keys rebuilt from the stored seeds must equal those handed out at creation, or signatures made
  // after a restart would not fit the public keys already given out.
  auto one = client::device_keys(dev->secrets, 1);
  ASSERT_TRUE(one);
  EXPECT_EQ(one->first.verifying_key(), dev->sig.verifying_key());
  EXPECT_EQ(one->second.public_key(), dev->kem.public_key());
  auto three = client::device_keys(dev->secrets, 3);
  ASSERT_TRUE(three);
  // extra starts at suite 2, so index 1 is suite 3.
  EXPECT_EQ(three->first.verifying_key(), dev->extra[1].sig_pk);
  // The error names the level, not the number: suite 4 has no level and reads "unknown", suite 3
  // reads "ultra".
  auto four = client::device_keys(dev->secrets, 4);
  ASSERT_FALSE(four);
  EXPECT_EQ(four.error().to_string(), "invalid input: this device has no unknown keys");
  EXPECT_EQ(client::no_keys_error(3).to_string(), "invalid input: this device has no ultra keys");

  // A damaged seed is a damaged key store.
  Secrets broken = dev->secrets.clone();
  // Ten characters, without the closing zero byte. The "=" in the middle makes the text
  // undecodable, and the error must be KeystoreLocked, not a crypto error.
  broken.device_sig = ovra_crypto::SecretBytes(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>("not=base64"), 10));
  EXPECT_EQ(client::device_keys(broken, 1).error().kind(), ClientError::Kind::KeystoreLocked);
  // Unknown suites in the stored list are skipped.
  SuiteSecret odd;
  odd.suite = 9;
  broken.suite_keys.push_back(odd);
  EXPECT_EQ(client::device_suites(broken), (std::vector<std::uint16_t>{1, 2, 3}));
}

// Covers how the suite of a signing seed is settled, first on raw seeds and then through the
// account identity key held in Secrets.
TEST(DeviceKeys, AikSuiteRules) {
  auto s3 = ovra_crypto::SigningKey::generate(3);
  auto s1 = ovra_crypto::SigningKey::generate(1);
  ASSERT_TRUE(s3 && s1);
  const auto seed3 = s3->to_seed_bytes();
  const auto seed1 = s1->to_seed_bytes();
  struct Case {
    const ovra_crypto::SecretBytes* seed;
    std::uint16_t suite;
    int want;  // expected suite, or -1 for a crypto error
  };
  // Suite 0 means none was recorded, and the seed decides: seed3 gives 3, seed1 gives 1. A
  // recorded suite is applied as it stands, so seed1 with 2 becomes a suite-2 key, while the
  // unknown suite 7 is an error.
  const Case cases[] = {{&seed3, 0, 3}, {&seed1, 0, 1}, {&seed3, 3, 3}, {&seed1, 2, 2},
                        {&seed1, 7, -1}, {&seed3, 1, -1} /* 160 bytes is no suite-1 seed */};
  for (const auto& c : cases) {
    auto k = client::signing_key_from_seed(c.seed->bytes(), c.suite);
    if (c.want < 0) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().kind(), ClientError::Kind::Crypto);
    } else {
      ASSERT_TRUE(k) << k.error();
      EXPECT_EQ(k->suite().value(), c.want);
    }
  }
  // An absent key is NotManager, so callers can tell it from a key that is there but cannot be
  // used, which is Crypto further down.
  Secrets none;
  EXPECT_EQ(client::aik(none).error().kind(), ClientError::Kind::NotManager);
  Secrets with;
  with.aik = ovra_identity::b64::enc_secret(seed3.bytes());
  with.aik_suite = 0;  // written by an older key store
  auto aik = client::aik(with);
  ASSERT_TRUE(aik);
  EXPECT_EQ(aik->suite().value(), 3);
  with.aik_suite = 7;
  EXPECT_EQ(client::aik(with).error().kind(), ClientError::Kind::Crypto);
}

// kem_pk_any receives bare bytes and no suite, so the length alone has to tell the three suites
// apart. A length that belongs to none of them, such as 1215, is refused.
TEST(DeviceKeys, KemPublicKeyByLength) {
  for (std::uint16_t suite = 1; suite <= 3; ++suite) {
    auto k = ovra_crypto::KemSecretKey::generate(suite);
    ASSERT_TRUE(k);
    auto pk = client::kem_pk_any(k->public_key().to_bytes());
    ASSERT_TRUE(pk) << pk.error();
    EXPECT_EQ(pk->suite.value(), suite);
  }
  const std::vector<std::uint8_t> short_key(1215, 1);
  EXPECT_EQ(client::kem_pk_any(short_key).error().to_string(), "invalid input: public key");
}

TEST(DeviceKeys, KindsAndLevels) {
  // A code of -1 marks text that must be refused. Matching is exact, so "Desktop" fails, and the
  // error repeats the text as given, even when it is empty.
  const std::pair<std::string_view, int> kinds[] = {{"desktop", 1}, {"mobile", 2}, {"tablet", 3}, {"web", 4},
                                                    {"cli", 5},     {"Desktop", -1}, {"", -1}};
  for (const auto& [text, code] : kinds) {
    auto k = client::kind_parse(text);
    if (code < 0) {
      ASSERT_FALSE(k);
      EXPECT_EQ(k.error().to_string(), "invalid input: device kind " + std::string(text));
    } else {
      ASSERT_TRUE(k);
      EXPECT_EQ(*k, code);
      // Name and code must map back to each other.
      EXPECT_EQ(client::kind_name(*k), text);
    }
  }
  EXPECT_EQ(client::level_name(1), "base");
  EXPECT_EQ(client::level_name(2), "strong");
  EXPECT_EQ(client::level_name(3), "ultra");
  EXPECT_EQ(client::level_name(0), "unknown");
}

// The window is built around the time passed in: it opens 300 seconds earlier and closes
// 31,536,000 seconds (365 days) later. For 1,800,000,000 that is 1,799,999,700 to 1,831,536,000.
TEST(DeviceKeys, CertificateWindow) {
  auto aik = ovra_crypto::SigningKey::generate(1);
  auto dev = new_device_secrets();
  ASSERT_TRUE(aik && dev);
  const std::int64_t t = 1'800'000'000;
  auto cert = client::issue_cert_at(t, *aik, "a", "d", "laptop", 1, 1, true, dev->sig.verifying_key(),
                                    dev->kem.public_key(), dev->extra);
  ASSERT_TRUE(cert) << cert.error();
  EXPECT_EQ(cert->not_before, t - 300);
  EXPECT_EQ(cert->not_after, t + 31'536'000);
  EXPECT_EQ(cert->manager, 1u);
  EXPECT_EQ(cert->serial, 1u);
  EXPECT_EQ(cert->extra_keys.size(), 2u);
  // A clock before 1970 reads 0: no window can be formed.
  auto early = client::issue_cert_at(0, *aik, "a", "d", "laptop", 1, 1, true, dev->sig.verifying_key(),
                                     dev->kem.public_key(), dev->extra);
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().kind(), ClientError::Kind::Identity);
  // A device name of 129 characters is refused when the certificate is issued, with the same error
  // kind as a bad window.
  auto long_name = client::issue_cert_at(t, *aik, "a", "d", std::string(129, 'x'), 1, 1, true,
                                         dev->sig.verifying_key(), dev->kem.public_key(), dev->extra);
  ASSERT_FALSE(long_name);
  EXPECT_EQ(long_name.error().kind(), ClientError::Kind::Identity);
}

// Pins the bytes that sign_in signs: the 12-byte prefix, the nonce as decoded, then the 16-byte
// device id. Here that is 12 + 5 + 16 = 33 bytes, with no separators or lengths between the parts;
// any change to this layout changes what is signed.
TEST(SignIn, SignedMessageLayout) {
  const std::vector<std::uint8_t> nonce = {9, 8, 7, 6, 5};
  std::array<std::uint8_t, 16> id{};
  // The id bytes run from 0xA0 to 0xAF and share no value with the nonce, so swapped parts would
  // show.
  for (std::size_t i = 0; i < id.size(); ++i) id[i] = static_cast<std::uint8_t>(0xA0 + i);
  const auto m = client::auth_message(nonce, id);
  ASSERT_EQ(m.size(), 12u + nonce.size() + 16u);
  EXPECT_EQ(std::string(m.begin(), m.begin() + 12), "ovra/v1/auth");
  EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), m.begin() + 12));
  EXPECT_TRUE(std::equal(id.begin(), id.end(), m.end() - 16));
}

TEST(PrekeyStock, CountsAreReadAndHeldToTheTarget) {
  struct Case {
    std::string answer;
    std::uint16_t suite;
    PrekeyCount want;
  };
  // An entry for the suite wins over the top-level members. A missing or null entry falls back to
  // them, but an entry of the wrong type counts as 0 and does not: [1,2] hides the 7 beside it.
  // Values that are not integers, such as 3.5 or "1", also count as 0.
  const Case cases[] = {
      {R"({"suites":{"1":{"one_time":20,"signed":1}}})", 1, {20, 1}},
      {R"({"suites":{"1":{"one_time":20,"signed":1}}})", 2, {0, 0}},  // falls back to the top level
      {R"({"one_time":19,"signed":1})", 3, {10, 1}},                    // held to suite 3's target
      {R"({"one_time":19,"signed":1})", 1, {19, 1}},
      {R"({"one_time":3.5,"signed":"1"})", 1, {0, 0}},
      {R"({"one_time":null})", 1, {0, 0}},
      {R"({"suites":{"2":null},"one_time":7,"signed":2})", 2, {7, 2}},
      {R"({"suites":{"2":[1,2]},"one_time":7})", 2, {0, 0}},  // an entry that is not an object
      // Hostile counts: never below 0, never above the target.
      {R"({"one_time":-5,"signed":-1})", 1, {0, 0}},
      {R"({"one_time":-9223372036854775808,"signed":0})", 2, {0, 0}},
      {R"({"one_time":9223372036854775807,"signed":99})", 1, {50, 50}},
      {R"({"one_time":18446744073709551615})", 1, {0, 0}},  // beyond the signed range counts as 0
      {R"([])", 1, {0, 0}},
  };
  for (const auto& c : cases) {
    const auto got = client::prekey_count(parse(c.answer), c.suite);
    ASSERT_TRUE(got) << c.answer << ": " << got.error();
    EXPECT_EQ(got->one_time, c.want.one_time) << c.answer << " suite " << c.suite;
    EXPECT_EQ(got->signed_, c.want.signed_) << c.answer << " suite " << c.suite;
  }
  // A member given twice is refused, at every level, not read as the last.
  for (const char* twice : {R"({"one_time":20,"one_time":0})", R"({"suites":{"1":{"signed":1,"signed":0}}})",
                            R"({"suites":{},"suites":{}})"}) {
    const auto got = client::prekey_count(parse(twice), 1);
    ASSERT_FALSE(got) << twice;
    // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
    // rest of the message open.
    EXPECT_EQ(got.error().to_string().rfind("network: error decoding response body: duplicate field", 0), 0u)
        << got.error();
  }
}

// Each pair is a half-open range of indexes into the list. A batch closes at 100 items or when the
// next item would take its text past 1,000,000 characters, whichever comes first.
TEST(PrekeyStock, UploadBatches) {
  using Batches = std::vector<std::pair<std::size_t, std::size_t>>;
  // An empty list gives no batch at all, not one empty range.
  EXPECT_EQ(client::upload_batches({}), Batches{});
  // The count decides here: 100 items are only 621,500 characters, so item 101 is split off by
  // number, not by size.
  const std::vector<std::string> small(101, std::string(6215, 'a'));
  EXPECT_EQ(client::upload_batches(small), (Batches{{0, 100}, {100, 101}}));
  // The size decides here: eight items make 906,416 characters and a ninth would make 1,019,718,
  // so the remaining three go into a second batch.
  const std::vector<std::string> ultra(11, std::string(113302, 'a'));
  EXPECT_EQ(client::upload_batches(ultra), (Batches{{0, 8}, {8, 11}}));
  // An item over the limit by itself must still be sent, not dropped or looped on.
  const std::vector<std::string> huge(2, std::string(1'200'000, 'a'));  // each alone in its batch
  EXPECT_EQ(client::upload_batches(huge), (Batches{{0, 1}, {1, 2}}));
  // Two halves make 1,000,000 exactly, which still fits: only going past the limit splits.
  const std::vector<std::string> exact(2, std::string(500'000, 'a'));  // exactly at the limit
  EXPECT_EQ(client::upload_batches(exact), (Batches{{0, 2}}));
  EXPECT_EQ(client::stock_level(1).low, 20);
  EXPECT_EQ(client::stock_level(2).target, 20);
  EXPECT_EQ(client::stock_level(3).low, 4);
  // An unknown suite gets the same target as suite 1, the 50 that caps the counts in the test
  // above.
  EXPECT_EQ(client::stock_level(9).target, 50);
}

}  // namespace
}  // namespace ovra_client

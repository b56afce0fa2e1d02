/*
 * Tests how device certificates, revocations and suite key lists are issued, encoded and decoded,
 * and which error each refusal gives. Expected bytes are built by hand with Writer, so the encoder
 * is compared with a separate description of the layout and not with itself. Refusal tests usually
 * start from a valid object, change one thing, frame the result again and name the exact error,
 * which also fixes the order of some checks. Keys are made once for the CertTest suite and shared
 * by its tests.
 */
#include "ovra/identity/cert.h"

#include <gtest/gtest.h>

#include <tuple>

#include "fixtures.h"

namespace {

using namespace ovra_test;

// A certificate's to-be-signed fields as raw values, written by hand so that
// tests can build encodings the issuer never would.
struct RawCert {
  std::uint8_t version = 1;
  std::uint16_t suite = 1;
  std::string account, device, name;
  std::uint8_t kind = 1;
  std::uint64_t serial = 0;
  std::int64_t not_before = 0, not_after = 0;
  std::uint32_t manager = 0;
  std::uint16_t key_suite = 1;  // written in version 2 only
  std::vector<std::uint8_t> sig_pk, kem_pk;
  std::vector<std::tuple<std::uint16_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> sets;
  // Kept apart from sets so that a test can write a count that disagrees with the sets that
  // follow.
  int count = -1;  // written count in version 2; -1: the number of sets

  // Copies a valid certificate field by field. A test then changes one field and keeps the rest
  // valid, so a refusal can be traced to that change.
  static RawCert of(const DeviceCert& c) {
    RawCert r;
    r.version = c.version();
    r.suite = c.suite.value();
    r.account = c.account_id;
    r.device = c.device_id;
    r.name = c.device_name;
    r.kind = c.kind;
    r.serial = c.serial;
    r.not_before = c.not_before;
    r.not_after = c.not_after;
    r.manager = c.manager;
    r.key_suite = c.sig_pk.suite.value();
    r.sig_pk = c.sig_pk.to_bytes();
    r.kem_pk = c.kem_pk.to_bytes();
    for (const auto& s : c.extra_keys) r.sets.emplace_back(s.suite(), s.sig_pk.to_bytes(), s.kem_pk.to_bytes());
    return r;
  }
  // Writes the fields in signing order. Version 2 adds the key suite before the primary keys and
  // the counted list of sets after them. Other versions, including the invalid 0 and 3, get the
  // version 1 layout.
  std::vector<std::uint8_t> tbs() const {
    Writer w;
    w.u8(version).u16(suite).str(account).str(device).str(name).u8(kind).u64(serial);
    w.i64(not_before).i64(not_after).u32(manager);
    if (version == 2) w.u16(key_suite);
    w.bytes(sig_pk).bytes(kem_pk);
    if (version == 2) {
      // With count = 5 and one set, the byte says 5 but one set follows, which lets a test see
      // whether the count is refused before the sets are read.
      w.u8(static_cast<std::uint8_t>(count < 0 ? static_cast<int>(sets.size()) : count));
      for (const auto& [s, sp, kp] : sets) w.u16(s).bytes(sp).bytes(kp);
    }
    return w.into_bytes();
  }
};

class CertTest : public ::testing::Test {
 protected:
  // Keys are built once and shared through static pointers, which TearDownTestSuite frees. Tests
  // must treat them as read-only, since a change would reach the tests that run later. s2_ and
  // s2b_ are different key pairs of the same suite, needed for the duplicate and precedence cases.
  static void SetUpTestSuite() {
    aik_ = new SigningKey(signing_key(1, 1));
    other_ = new SigningKey(signing_key(1, 2));
    s1_ = new SuiteKeys(suite_keys(1, 10));
    s2_ = new SuiteKeys(suite_keys(2, 11));
    s2b_ = new SuiteKeys(suite_keys(2, 12));
    s3_ = new SuiteKeys(suite_keys(3, 13));
  }
  static void TearDownTestSuite() {
    delete aik_;
    delete other_;
    delete s1_;
    delete s2_;
    delete s2b_;
    delete s3_;
  }

  // Signs with aik_, a suite 1 key, and returns the Result unopened so that refusals can be
  // examined. The 7 and the 1 among the arguments are the same in all certificates made here.
  static ovra_identity::Result<DeviceCert> issue(std::string_view name, std::uint8_t kind, std::int64_t nb, std::int64_t na,
                                  const SuiteKeys& primary, std::vector<SuiteKeys> extra = {},
                                  std::string_view account = "acct-1", std::string_view device = "dev-1") {
    return DeviceCert::issue_with_suites(*aik_, account, device, name, kind, 7, nb, na, 1, primary.sig_pk,
                                         primary.kem_pk, std::move(extra));
  }
  // Suite 1 keys under a suite 1 issuer with no extra sets: the combination that yields version 1.
  // The Result is opened without a check, so the arguments must stay valid.
  static DeviceCert v1() { return *issue("Laptop", 1, 100, 200, *s1_); }

  static inline SigningKey* aik_ = nullptr;
  static inline SigningKey* other_ = nullptr;
  static inline SuiteKeys* s1_ = nullptr;
  static inline SuiteKeys* s2_ = nullptr;
  static inline SuiteKeys* s2b_ = nullptr;
  static inline SuiteKeys* s3_ = nullptr;
};

TEST_F(CertTest, Version1LayoutRoundTripAndSignature) {
  const DeviceCert c = v1();
  EXPECT_EQ(c.version(), 1);
  EXPECT_EQ(c.suite, kSuiteBase);
  // Compares the encoder with the handwritten layout. The later tests that edit a RawCert rely on
  // this match.
  EXPECT_EQ(c.tbs(), RawCert::of(c).tbs());
  // u8 version, u16 suite, str account id: 01 0001 00000006 "acct-1".
  const std::vector<std::uint8_t> head = {1, 0, 1, 0, 0, 0, 6, 'a', 'c', 'c', 't', '-', '1'};
  EXPECT_TRUE(std::equal(head.begin(), head.end(), c.tbs().begin()));
  // The full encoding is the signed part and the signature, framed together.
  EXPECT_EQ(c.encode(), framed(c.tbs(), c.signature));
  EXPECT_TRUE(aik_->verifying_key().verify("ovra-device-cert-v1", c.tbs(), c.signature));
  // The fingerprint covers the whole encoding, so the same fields with another signature would
  // have another fingerprint.
  EXPECT_EQ(c.fingerprint(), hash::sha384_parts("ovra/v1/fp/cert", {std::span<const std::uint8_t>(c.encode())}));

  auto back = DeviceCert::decode(c.encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->encode(), c.encode());
}

TEST_F(CertTest, Version2CarriesExtraSetsAndForeignPrimaryKeys) {
  // Extra sets do not fit the version 1 layout, so issuing moves to version 2 by itself; the
  // caller does not choose the version.
  auto extra = issue("Phone", 2, 100, 200, *s1_, {*s2_, *s3_});
  ASSERT_TRUE(extra) << extra.error().to_string();
  EXPECT_EQ(extra->version(), 2);
  EXPECT_EQ(extra->tbs(), RawCert::of(*extra).tbs());
  auto foreign = issue("Tablet", 3, 100, 200, *s2_);
  ASSERT_TRUE(foreign) << foreign.error().to_string();
  EXPECT_EQ(foreign->version(), 2);  // keys of suite 2 under a suite-1 issuer
  // The suite field follows the signing key, not the device keys, which is why version 2 writes
  // the key suite separately.
  EXPECT_EQ(foreign->suite, kSuiteBase);

  for (const DeviceCert& c : {*extra, *foreign}) {
    auto back = DeviceCert::decode(c.encode());
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, c);
  }

  EXPECT_EQ(extra->keys_for(1), std::optional<SuiteKeys>(*s1_));
  EXPECT_EQ(extra->keys_for(2), std::optional<SuiteKeys>(*s2_));
  EXPECT_EQ(extra->keys_for(3), std::optional<SuiteKeys>(*s3_));
  // A suite without keys gives an empty result. The foreign certificate has none for suite 1
  // although its suite field is 1: the lookup goes by the keys' own suite.
  EXPECT_FALSE(extra->keys_for(4));
  EXPECT_FALSE(foreign->keys_for(1));
  // The primary key comes first and the extra sets follow in the order they were given.
  const std::vector<VerifyingKey> keys = extra->signing_keys();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0], s1_->sig_pk);
  EXPECT_EQ(keys[1], s2_->sig_pk);
  EXPECT_EQ(keys[2], s3_->sig_pk);

  // The primary pair wins even when an extra set claims the same suite.
  DeviceCert odd = *extra;
  // Edited in memory because issuing refuses a set of the primary suite. Suite 2 now has two
  // candidates, s2b_ as the primary pair and s2_ as an extra set, and the primary must be
  // returned.
  odd.extra_keys = {*s2_, *s1_};
  odd.sig_pk = s2b_->sig_pk;
  odd.kem_pk = s2b_->kem_pk;
  EXPECT_EQ(odd.keys_for(2), std::optional<SuiteKeys>(*s2b_));
}

TEST_F(CertTest, DecodesOnlyInTheVersionItsFieldsCallFor) {
  RawCert raw = RawCert::of(v1());
  raw.version = 2;  // same fields, key suite equal to the suite, count 0
  const std::vector<std::uint8_t> tbs = raw.tbs();
  // Signed afresh over the changed bytes, so the signature is valid and the version is the sole
  // reason to refuse. Accepting it would give one certificate two encodings, and so two
  // fingerprints.
  auto sig = aik_->sign("ovra-device-cert-v1", tbs);
  ASSERT_TRUE(sig);
  expect_error(DeviceCert::decode(framed(tbs, *sig)), IdentityError::malformed("non-canonical cert version"));
}

TEST_F(CertTest, DecodeRefusesEachBadField) {
  const DeviceCert c1 = v1();
  const DeviceCert c2 = *issue("Phone", 2, 100, 200, *s1_, {*s2_});
  // base points at c1 or c2, which outlive the table. The mutations capture nothing, so they
  // convert to plain function pointers.
  struct Case {
    const char* what;
    const DeviceCert* base;
    void (*mutate)(RawCert&);
    IdentityError want;
  };
  // Rows on the key suite, the count or the sets start from c2, since version 1 does not write
  // those fields. The neighbours of the accepted ranges are tried: kinds 0 and 6 around 1 to 5,
  // suites 0 and 4 around 1 to 3. The count 5 row has one real set, so its error shows that the
  // count is judged before the sets are read.
  const std::vector<Case> cases = {
      {"version 0", &c1, [](RawCert& r) { r.version = 0; }, IdentityError::malformed("cert version")},
      {"version 3", &c1, [](RawCert& r) { r.version = 3; }, IdentityError::malformed("cert version")},
      {"suite 0", &c1, [](RawCert& r) { r.suite = 0; }, unsupported(0)},
      {"suite 4", &c1, [](RawCert& r) { r.suite = 4; }, unsupported(4)},
      {"kind 0", &c1, [](RawCert& r) { r.kind = 0; }, IdentityError::malformed("device kind")},
      {"kind 6", &c1, [](RawCert& r) { r.kind = 6; }, IdentityError::malformed("device kind")},
      {"name not utf-8", &c1, [](RawCert& r) { r.name = "\xff"; }, crypto_malformed("invalid utf-8")},
      {"signing key length", &c1, [](RawCert& r) { r.sig_pk.pop_back(); },
       crypto_malformed("hybrid verifying key length")},
      {"kem key length", &c1, [](RawCert& r) { r.kem_pk.push_back(0); },
       crypto_malformed("hybrid KEM public key length")},
      {"key suite 4", &c2, [](RawCert& r) { r.key_suite = 4; }, unsupported(4)},
      {"count 5", &c2, [](RawCert& r) { r.count = 5; }, IdentityError::malformed("too many suite key sets")},
      {"set suite 0", &c2, [](RawCert& r) { std::get<0>(r.sets[0]) = 0; }, unsupported(0)},
      {"set of the primary suite", &c2,
       [](RawCert& r) { r.sets.emplace_back(1, r.sig_pk, r.kem_pk); }, IdentityError::malformed("cert suite key sets")},
      {"set repeated", &c2, [](RawCert& r) { r.sets.push_back(r.sets[0]); },
       IdentityError::malformed("cert suite key sets")},
  };
  for (const Case& k : cases) {
    RawCert raw = RawCert::of(*k.base);
    k.mutate(raw);
    // The old signature is kept although the signed bytes changed. The field errors are expected
    // all the same, so decoding must report them without reference to the signature.
    expect_error(DeviceCert::decode(framed(raw.tbs(), k.base->signature)), k.want, k.what);
  }

  // Trailing bytes, inside the to-be-signed part and after the signature.
  expect_error(DeviceCert::decode(framed(with_byte(c1.tbs()), c1.signature)), crypto_malformed("trailing bytes"));
  // Repeated for version 2, where the list of sets, not the KEM key, is the last thing read before
  // the extra byte.
  expect_error(DeviceCert::decode(framed(with_byte(c2.tbs()), c2.signature)), crypto_malformed("trailing bytes"));
  expect_error(DeviceCert::decode(with_byte(c1.encode())), crypto_malformed("trailing bytes"));

  // Decoding takes long names and any window; issuing does not.
  RawCert long_name = RawCert::of(c1);
  long_name.name = std::string(300, 'n');
  long_name.not_after = long_name.not_before;
  // The 300-byte name and the empty window both pass. The signature belongs to c1's original
  // fields, so success also shows that decode does not verify it; that is a separate step for the
  // caller.
  EXPECT_TRUE(DeviceCert::decode(framed(long_name.tbs(), c1.signature)));
}

TEST_F(CertTest, EveryCutIsTruncatedInput) {
  // Both versions are cut, because version 2 has more places where a read can run short.
  for (const DeviceCert& c : {v1(), *issue("Phone", 2, 100, 200, *s1_, {*s2_})}) {
    const std::vector<std::uint8_t> enc = c.encode();
    expect_every_cut_truncated(enc, [](auto b) { return DeviceCert::decode(b); });
    const std::vector<std::uint8_t> tbs = c.tbs();
    for (std::size_t n = 0; n < tbs.size(); ++n) {
      // Here the outer frame is complete and the signed part inside it is short, so the error has
      // to come from the inner reader. The whole-encoding cuts above mostly stop at the outer one.
      auto r = DeviceCert::decode(framed(std::span(tbs).first(n), c.signature));
      ASSERT_FALSE(r) << n;
      ASSERT_EQ(r.error(), crypto_malformed("truncated input")) << n << ": " << r.error().to_string();
    }
  }
}

TEST_F(CertTest, IssueRefusesWhatCouldNotBeRead) {
  const std::string n128(128, 'x');
  const std::string n129(129, 'x');
  // 128 bytes is the longest accepted name, account id and device id; the rows with n129 show that
  // one more is refused for each of them.
  EXPECT_TRUE(issue(n128, 1, 1, 2, *s1_, {}, n128, n128));
  EXPECT_TRUE(issue("w", 5, -50, -49, *s1_));  // negative window, kind 5
  struct Case {
    const char* what;
    // Holds a finished Result: the issue calls run while the table is being built, and the loop
    // below merely compares.
    ovra_identity::Result<DeviceCert> got;
    IdentityError want;
  };
  // Pairs whose two halves belong to different suites. As the primary pair this gives "cert key
  // suites differ", as an extra set the general "cert suite key sets".
  SuiteKeys mixed{s2_->sig_pk, s3_->kem_pk};
  SuiteKeys split{s1_->sig_pk, s2_->kem_pk};
  // The five sets also repeat suites, yet the expected error is the count, so the number of sets
  // is checked before duplicates. A window must have its end after its start: 5 to 5 is refused
  // like 6 to 5. The default SuiteKeys carries suite 0, which is what its error reports.
  const std::vector<Case> cases = {
      {"name 129", issue(n129, 1, 1, 2, *s1_), IdentityError::malformed("field too long")},
      {"account 129", issue("n", 1, 1, 2, *s1_, {}, n129), IdentityError::malformed("field too long")},
      {"device 129", issue("n", 1, 1, 2, *s1_, {}, "a", n129), IdentityError::malformed("field too long")},
      {"empty window", issue("n", 1, 5, 5, *s1_), IdentityError::malformed("validity window")},
      {"reversed window", issue("n", 1, 6, 5, *s1_), IdentityError::malformed("validity window")},
      {"kind 0", issue("n", 0, 1, 2, *s1_), IdentityError::malformed("device kind")},
      {"kind 6", issue("n", 6, 1, 2, *s1_), IdentityError::malformed("device kind")},
      {"primary suites differ", issue("n", 1, 1, 2, split), IdentityError::malformed("cert key suites differ")},
      {"set of the primary suite", issue("n", 1, 1, 2, *s1_, {*s1_}), IdentityError::malformed("cert suite key sets")},
      {"two sets of one suite", issue("n", 1, 1, 2, *s1_, {*s2_, *s2b_}),
       IdentityError::malformed("cert suite key sets")},
      {"set with mixed suites", issue("n", 1, 1, 2, *s1_, {mixed}), IdentityError::malformed("cert suite key sets")},
      {"five sets", issue("n", 1, 1, 2, *s1_, {*s2_, *s3_, *s2_, *s3_, *s2_}),
       IdentityError::malformed("too many suite key sets")},
      {"name not utf-8", issue("\xc3(", 1, 1, 2, *s1_), crypto_malformed("invalid utf-8")},
      {"keys that do not parse", issue("n", 1, 1, 2, SuiteKeys{}), unsupported(0)},
  };
  for (const Case& k : cases) expect_error(k.got, k.want, k.what);
}

TEST_F(CertTest, RevocationLayoutRoundTripAndRefusals) {
  const DeviceCert c = v1();
  // The account id, device id and fingerprint are taken from the certificate; the caller adds a
  // reason and a time, which may be negative.
  auto rv = Revocation::issue(*aik_, c, 2, -7);
  ASSERT_TRUE(rv) << rv.error().to_string();
  EXPECT_EQ(rv->account_id, "acct-1");
  EXPECT_EQ(rv->device_id, "dev-1");
  EXPECT_EQ(rv->cert_fp, c.fingerprint());
  Writer w;
  // The expected signed bytes in order: version, account, device, certificate fingerprint, reason,
  // time.
  w.u8(1).str("acct-1").str("dev-1").fixed(c.fingerprint()).u8(2).i64(-7);
  EXPECT_EQ(rv->tbs(), w.into_bytes());
  // Revocations have their own signing label, different from the one for certificates.
  EXPECT_TRUE(aik_->verifying_key().verify("ovra-revocation-v1", rv->tbs(), rv->signature));
  auto back = Revocation::decode(rv->encode());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, *rv);

  // Reasons 0 to 4 are accepted and 5 is the first refused. Decoding keeps the same limit below.
  for (std::uint8_t reason = 0; reason <= 4; ++reason) EXPECT_TRUE(Revocation::issue(*aik_, c, reason, 0));
  expect_error(Revocation::issue(*aik_, c, 5, 0), IdentityError::malformed("revocation reason"));
  DeviceCert bad_id = c;
  // UTF-8 does not allow the code points D800 to DFFF, and these bytes would encode D800. The id
  // is changed after issuing, so the revocation has to check it again.
  bad_id.device_id = "\xed\xa0\x80";  // a surrogate
  expect_error(Revocation::issue(*aik_, bad_id, 1, 0), crypto_malformed("invalid utf-8"));

  // Builds a revocation with a chosen version and reason and a borrowed signature. The accepted
  // raw(1, 4) comes first to show that this layout is readable, so the later refusals are due to
  // the changed byte.
  auto raw = [&](std::uint8_t version, std::uint8_t reason) {
    Writer t;
    t.u8(version).str("a").str("d").fixed(c.fingerprint()).u8(reason).i64(0);
    return framed(t.into_bytes(), rv->signature);
  };
  EXPECT_TRUE(Revocation::decode(raw(1, 4)));
  expect_error(Revocation::decode(raw(0, 1)), IdentityError::malformed("revocation version"));
  expect_error(Revocation::decode(raw(2, 1)), IdentityError::malformed("revocation version"));
  expect_error(Revocation::decode(raw(1, 5)), IdentityError::malformed("revocation reason"));
  expect_error(Revocation::decode(raw(1, 255)), IdentityError::malformed("revocation reason"));
  expect_error(Revocation::decode(with_byte(rv->encode())), crypto_malformed("trailing bytes"));
  expect_error(Revocation::decode(framed(with_byte(rv->tbs()), rv->signature)), crypto_malformed("trailing bytes"));
  expect_every_cut_truncated(rv->encode(), [](auto b) { return Revocation::decode(b); });
  const std::vector<std::uint8_t> tbs = rv->tbs();
  for (std::size_t n = 0; n < tbs.size(); ++n) {
    // As for certificates, a complete frame around a shortened signed part must still be reported
    // as truncated.
    expect_error(Revocation::decode(framed(std::span(tbs).first(n), rv->signature)),
                 crypto_malformed("truncated input"), "tbs cut");
  }
}

TEST_F(CertTest, SuiteKeySetList) {
  // Given with suite 3 before suite 2: the round trip must keep this order, since the list is not
  // sorted.
  const std::vector<SuiteKeys> sets = {*s3_, *s2_};
  const std::vector<std::uint8_t> enc = cert::encode_suite_keys(sets);
  EXPECT_EQ(enc[0], 2);
  auto back = cert::decode_suite_keys(enc);
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, sets);
  // A single zero byte is a complete list without sets, which differs from empty input.
  auto empty = cert::decode_suite_keys(std::vector<std::uint8_t>{0});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  // Writes a list by hand; a count of 0 or more replaces the true number of sets.
  auto list = [](std::vector<std::tuple<std::uint16_t, std::vector<std::uint8_t>, std::vector<std::uint8_t>>> s,
                 int count = -1) {
    Writer w;
    w.u8(static_cast<std::uint8_t>(count < 0 ? static_cast<int>(s.size()) : count));
    for (const auto& [suite, sp, kp] : s) w.u16(suite).bytes(sp).bytes(kp);
    return w.into_bytes();
  };
  const auto k1 = std::make_tuple(std::uint16_t{1}, s1_->sig_pk.to_bytes(), s1_->kem_pk.to_bytes());
  const auto k2 = std::make_tuple(std::uint16_t{2}, s2_->sig_pk.to_bytes(), s2_->kem_pk.to_bytes());
  // k0 and k4 keep the key bytes of suite 2 and change just the suite number in front, so the
  // error must name that number.
  auto k0 = k2;
  std::get<0>(k0) = 0;
  auto k4 = k2;
  std::get<0>(k4) = 4;
  // Suite 1 is supported but has no place in this list, so it gets the list error, while 0 and 4
  // are reported as unsupported.
  expect_error(cert::decode_suite_keys(list({k1})), IdentityError::malformed("suite key sets"), "suite 1");
  expect_error(cert::decode_suite_keys(list({k0})), unsupported(0), "suite 0");
  expect_error(cert::decode_suite_keys(list({k4})), unsupported(4), "suite 4");
  expect_error(cert::decode_suite_keys(list({k2, k2})), IdentityError::malformed("suite key sets"), "repeated");
  // Nothing follows the count here. Reading on would give "truncated input", so this error shows
  // that the count is refused first.
  expect_error(cert::decode_suite_keys(list({}, 5)), IdentityError::malformed("too many suite key sets"), "count 5");
  expect_error(cert::decode_suite_keys(with_byte(enc)), crypto_malformed("trailing bytes"));
  expect_every_cut_truncated(enc, [](auto b) { return cert::decode_suite_keys(b); }, 97);
  expect_every_cut_truncated(cert::encode_suite_keys(std::vector<SuiteKeys>{*s2_}),
                             [](auto b) { return cert::decode_suite_keys(b); });
}

// Both the number and the text of an error are compared with literals, so renumbering a kind or
// rewording a message fails here. The suite is shown as four hex digits, 4 as 0x0004, and the
// texts that take a detail end with it.
TEST(IdentityErrorText, KindsValuesAndTexts) {
  const std::vector<std::tuple<IdentityError, int, std::string>> cases = {
      {unsupported(4), 0, "unsupported cryptographic suite 0x0004"},
      {crypto_malformed("trailing bytes"), 1, "malformed cryptographic input: trailing bytes"},
      {IdentityError::from_crypto(CryptoError::signature_invalid()), 3, "signature verification failed"},
      {IdentityError::bad_signature("prekey"), 7, "invalid signature on prekey"},
      {IdentityError::not_valid_now(), 8, "credential not valid at this time"},
      {IdentityError::revoked(), 9, "credential revoked"},
      {IdentityError::log_invalid("empty"), 10, "identity log invalid: empty"},
      {IdentityError::rollback(), 11, "identity log fork or rollback detected"},
      {IdentityError::account_key_changed(), 12, "account identity key changed"},
      {IdentityError::malformed("cert version"), 13, "malformed: cert version"},
  };
  for (const auto& [e, value, text] : cases) {
    EXPECT_EQ(e.value(), value) << text;
    EXPECT_EQ(e.to_string(), text);
  }
}

}  // namespace

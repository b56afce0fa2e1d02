/*
 * Tests how a stored pin and a freshly fetched identity log are turned into a trust verdict, a
 * list of changes and a new pin. A small base log is pinned, then copied and extended, shortened,
 * forked or damaged, and evaluate_refresh is run on each pair. Accepted logs must return both a
 * state and a pin, refused ones neither. The last test checks that safety numbers and links agree
 * with the fingerprints kept in pins.
 */
#include <gtest/gtest.h>

#include "fixtures.h"
#include "ovra/identity/log.h"
#include "ovra/identity/safety.h"
#include "ovra/identity/trust.h"

namespace {

using namespace ovra_test;
using namespace ovra_identity::trust;

const std::string kAcct = "acct-1";

std::string upper(std::string s) {
  // std::toupper is undefined for negative values other than EOF, so a char must pass through
  // unsigned char first.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The name "Device d2" has to match the one in the certificate that device_cert makes, because
// events are compared whole.
TrustEvent added(const std::string& d) { return TrustEvent{TrustEvent::DeviceAdded{d, "Device " + d}}; }
TrustEvent revoked(const std::string& d) { return TrustEvent{TrustEvent::DeviceRevoked{d}}; }
TrustEvent rotated() { return TrustEvent{TrustEvent::IdentityRotated{}}; }

class EvaluateTest : public ::testing::Test {
 protected:
  // Three suite 1 keys: the account's first key, the key it rotates to, and an unrelated one that
  // stands for another identity.
  static void SetUpTestSuite() {
    aik_ = new SigningKey(signing_key(1, 1));
    aik2_ = new SigningKey(signing_key(1, 5));
    other_ = new SigningKey(signing_key(1, 9));
  }
  static void TearDownTestSuite() {
    delete aik_;
    delete aik2_;
    delete other_;
  }
  static void add(IdentityLog& log, const SigningKey& key, LogEvent ev) {
    // The time grows with the log: the entry after genesis gets 101, the next 102. The key must be
    // the account key in force at that point, which changes after a rotation.
    auto e = log.append(key, std::move(ev), 100 + static_cast<std::int64_t>(log.entries.size()));
    ASSERT_TRUE(e) << e.error().to_string();
  }
  // Genesis and one device under `key`; `device` names the device.
  static IdentityLog base(const SigningKey& key, const std::string& device = "d1") {
    // The result has two entries, genesis and the device, so a pin made from it has length 2.
    // Another device name gives a different history under the same key.
    auto log = IdentityLog::genesis(key, kAcct, 1);
    EXPECT_TRUE(log);
    add(*log, key, LogEvent::device_added(device_cert(key, kAcct, device)));
    return *log;
  }

  static inline SigningKey* aik_ = nullptr;
  static inline SigningKey* aik2_ = nullptr;
  static inline SigningKey* other_ = nullptr;
};

TEST_F(EvaluateTest, VerdictsForPinAndLogPairs) {
  const IdentityLog pinned = base(*aik_);
  const Pin pin_v = pin_for(*pinned.verify(), true);
  Pin pin_u = pin_v;
  pin_u.verified = false;
  // Fixes what a pin holds: the number of entries, the key fingerprint in hex and the hash of the
  // last entry in hex.
  EXPECT_EQ(pin_v.log_len, 2u);
  EXPECT_EQ(pin_v.aik_fp, hash::to_hex(aik_->verifying_key().fingerprint()));
  EXPECT_EQ(pin_v.head, hash::to_hex(pinned.entries.back().hash()));

  IdentityLog extended = pinned;  // a device added, the first revoked
  add(extended, *aik_, LogEvent::device_added(device_cert(*aik_, kAcct, "d2")));
  add(extended, *aik_,
      LogEvent::device_revoked(*Revocation::issue(*aik_, device_cert(*aik_, kAcct, "d1"), 1, 5)));
  IdentityLog rotated_log = pinned;  // the key rotated, then a device under the new key
  // The event is made with the new key and names the old one, and the old key signs the entry. The
  // device after it is signed by the new key.
  add(rotated_log, *aik_, *LogEvent::aik_rotated(*aik2_, aik_->verifying_key()));
  add(rotated_log, *aik2_, LogEvent::device_added(device_cert(*aik2_, kAcct, "d3")));
  IdentityLog shorter = pinned;  // rolled back to the genesis entry
  shorter.entries.pop_back();
  const IdentityLog fork = base(*aik_, "dx");  // another history under the same key
  const IdentityLog new_key = base(*other_);  // a consistent history under another key
  IdentityLog new_key_longer = new_key;
  add(new_key_longer, *other_, LogEvent::device_added(device_cert(*other_, kAcct, "d2")));
  IdentityLog broken = extended;
  // One bit is flipped in the signature of the third entry, and below in the previous-hash of the
  // fourth. Both lie beyond the two pinned entries, so checking the pinned part alone would miss
  // them.
  broken.entries[2].signature[7] ^= 1;
  IdentityLog broken_chain = extended;
  broken_chain.entries[3].prev[0] ^= 1;

  // Takes the pin by value, so a row changes its own copy and pin_v stays intact for the others.
  auto with = [](Pin p, auto change) {
    change(p);
    return std::optional<Pin>(p);
  };
  const std::string head = pin_v.head;
  struct Row {
    const char* what;
    std::optional<Pin> pin;
    // Points at the logs above, which must stay unchanged while the rows are evaluated.
    const IdentityLog* log;
    TrustState trust;
    std::vector<TrustEvent> events;
    bool accepted;
  };
  // Device changes keep a verified pin verified, a key rotation does not. When the log does not
  // continue the pin, the key decides: the same key gives Warning, another gives
  // CredentialChanged. A damaged log or an unusable pin gives Warning before the keys matter, as
  // "pin length 0, other key" and "aik_fp short" show. Hex in a pin may be upper case, but a head
  // must be exactly 96 digits.
  const std::vector<Row> rows = {
      {"first evaluation", std::nullopt, &extended, TrustState::Unverified, {}, true},
      {"first evaluation, broken log", std::nullopt, &broken, TrustState::Warning, {}, false},
      {"same log, verified pin", pin_v, &pinned, TrustState::Verified, {}, true},
      {"same log, unverified pin", pin_u, &pinned, TrustState::Unverified, {}, true},
      {"extended, verified pin", pin_v, &extended, TrustState::Verified, {added("d2"), revoked("d1")}, true},
      {"extended, unverified pin", pin_u, &extended, TrustState::Unverified, {added("d2"), revoked("d1")}, true},
      {"key rotation clears verified", pin_v, &rotated_log, TrustState::Unverified, {rotated(), added("d3")}, true},
      {"upper-case head works", with(pin_v, [](Pin& p) { p.head = upper(p.head); }), &extended, TrustState::Verified,
       {added("d2"), revoked("d1")}, true},
      {"upper-case aik_fp works", with(pin_v, [](Pin& p) { p.aik_fp = upper(p.aik_fp); }), &extended,
       TrustState::Verified, {added("d2"), revoked("d1")}, true},
      {"rollback, same key", pin_v, &shorter, TrustState::Warning, {}, false},
      {"fork, same key", pin_v, &fork, TrustState::Warning, {}, false},
      {"fork, same key, upper-case aik_fp", with(pin_v, [](Pin& p) { p.aik_fp = upper(p.aik_fp); }), &fork,
       TrustState::Warning, {}, false},
      {"fork, other key", pin_v, &new_key, TrustState::CredentialChanged, {}, false},
      {"fork, other key, longer log", pin_u, &new_key_longer, TrustState::CredentialChanged, {}, false},
      {"rollback under the rotated key", pin_for(*rotated_log.verify(), true), &pinned, TrustState::CredentialChanged,
       {}, false},
      {"broken log", pin_v, &broken, TrustState::Warning, {}, false},
      {"broken chain", pin_v, &broken_chain, TrustState::Warning, {}, false},
      {"pin length 0", with(pin_v, [](Pin& p) { p.log_len = 0; }), &extended, TrustState::Warning, {}, false},
      {"pin length 0, other key", with(pin_v, [](Pin& p) { p.log_len = 0; }), &new_key, TrustState::Warning, {}, false},
      {"head of 94 digits", with(pin_v, [&](Pin& p) { p.head = head.substr(0, 94); }), &pinned, TrustState::Warning,
       {}, false},
      {"head of 98 digits", with(pin_v, [&](Pin& p) { p.head = head + "00"; }), &pinned, TrustState::Warning, {},
       false},
      {"head of 95 digits", with(pin_v, [&](Pin& p) { p.head = head.substr(0, 95); }), &pinned, TrustState::Warning,
       {}, false},
      {"head not hex", with(pin_v, [&](Pin& p) { p.head = head.substr(0, 95) + "g"; }), &pinned, TrustState::Warning,
       {}, false},
      {"empty head", with(pin_v, [](Pin& p) { p.head.clear(); }), &pinned, TrustState::Warning, {}, false},
      {"aik_fp not hex", with(pin_v, [](Pin& p) { p.aik_fp[0] = 'z'; }), &pinned, TrustState::Warning, {}, false},
      {"aik_fp short", with(pin_v, [](Pin& p) { p.aik_fp.pop_back(); }), &new_key, TrustState::Warning, {}, false},
  };
  for (const Row& r : rows) {
    const RefreshOutcome out = evaluate_refresh(*r.log, r.pin);
    EXPECT_EQ(out.trust, r.trust) << r.what << ": got " << to_text(out.trust);
    EXPECT_EQ(out.events, r.events) << r.what;
    EXPECT_EQ(out.state.has_value(), r.accepted) << r.what;
    EXPECT_EQ(out.pin.has_value(), r.accepted) << r.what;
    // Refused rows end here, since they have no state or pin to compare.
    if (!out.state || !out.pin) continue;
    const IdentityState expected = *r.log->verify();
    EXPECT_EQ(out.state->head, expected.head) << r.what;
    // The new pin is built from the new log, not edited from the old one, so an upper-case pin
    // comes back in the form pin_for writes. It is verified just when the verdict is Verified.
    EXPECT_EQ(*out.pin, pin_for(expected, r.trust == TrustState::Verified)) << r.what;
  }
}

TEST_F(EvaluateTest, NewPinsFollowTheLog) {
  const IdentityLog pinned = base(*aik_);
  const Pin pin_v = pin_for(*pinned.verify(), true);
  // The same log under a verified lower-case pin gives the pin back.
  EXPECT_EQ(evaluate_refresh(pinned, pin_v).pin, std::optional<Pin>(pin_v));

  IdentityLog rotated_log = pinned;
  add(rotated_log, *aik_, *LogEvent::aik_rotated(*aik2_, aik_->verifying_key()));
  // The rotation is the third entry. The new pin must move to the new key and lose its verified
  // mark, as the user compared the old key.
  const RefreshOutcome out = evaluate_refresh(rotated_log, pin_v);
  ASSERT_TRUE(out.pin);
  EXPECT_EQ(out.pin->aik_fp, hash::to_hex(aik2_->verifying_key().fingerprint()));
  EXPECT_EQ(out.pin->log_len, 3u);
  EXPECT_FALSE(out.pin->verified);
  EXPECT_EQ(out.state->aik, aik2_->verifying_key());

  // The next refresh from that pin sees nothing new and stays unverified.
  const RefreshOutcome again = evaluate_refresh(rotated_log, out.pin);
  // The rotation is now inside the pinned part, so it is not reported again; the lost mark must
  // not return by itself.
  EXPECT_EQ(again.trust, TrustState::Unverified);
  EXPECT_TRUE(again.events.empty());

  // Without a pin there is nothing to compare with, so the log is accepted but starts out
  // unverified.
  const RefreshOutcome first = evaluate_refresh(pinned, std::nullopt);
  ASSERT_TRUE(first.pin);
  EXPECT_FALSE(first.pin->verified);
  EXPECT_EQ(first.pin->log_len, 2u);
}

// Two accounts from fixed seeds: both sides see the same safety number, it
// does not change between runs, and each side's link names its own key.
TEST_F(EvaluateTest, SafetyNumbersAndLinksOfTwoAccounts) {
  const Digest alice = aik_->verifying_key().fingerprint();
  const Digest bob = other_->verifying_key().fingerprint();
  const std::string sn = ovra_identity::safety_number(alice, bob);
  EXPECT_EQ(sn, ovra_identity::safety_number(bob, alice));
  // Twelve groups of five digits. The literal depends on the key seeds, the hash label, the order
  // of the two digests and the digit format; a change to any of these would make users' numbers
  // differ between program versions.
  EXPECT_EQ(sn, "43490 45157 00064 57820 02612 89181 84994 58289 17459 83067 22718 26959");
  // A rotated key has another fingerprint, so the number has to be compared again.
  EXPECT_NE(sn, ovra_identity::safety_number(alice, aik2_->verifying_key().fingerprint()));

  const std::string link = ovra_identity::verification_uri("acct-a", alice, "alice");
  auto parsed = ovra_identity::parse_verification_uri(link);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->account_id, "acct-a");
  EXPECT_EQ(parsed->aik_fp, alice);
  // Bob compares the link with the pin he keeps for Alice.
  const Pin bobs_pin_of_alice = pin_for(*base(*aik_).verify(), false);
  // The pin keeps the fingerprint as hex text and the link yields a Digest, so the pin's text is
  // converted before the two are compared.
  EXPECT_EQ(ovra_identity::digest_from_hex(bobs_pin_of_alice.aik_fp), std::optional<Digest>(parsed->aik_fp));
}

}  // namespace

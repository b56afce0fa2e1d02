/*
 * Builds identity logs and checks what verification, continuation and decoding make of them. A log
 * is a chain of signed entries, each holding the hash of the one before, and verifying it folds
 * the entries into a state of account key, devices and revocations. Most tests start from a
 * genesis entry, append events through the fixture's helpers and then compare either that state or
 * one exact error. Appending signs with whatever key it is given and does not judge the history,
 * which is what lets the tests build logs that verification must refuse. Tests that edit an entry
 * afterwards sign it again unless the signature itself is the subject.
 */
#include "ovra/identity/log.h"

#include <gtest/gtest.h>

#include <functional>

#include "fixtures.h"

namespace {

using namespace ovra_test;

// Account of the logs here; certificates made for another account must be refused in them.
const std::string kAcct = "acct-1";

// The keys and helpers are static, so the lambdas in the case table below can use them without
// capturing the fixture object. Tests share the keys and must leave them unchanged.
class LogTest : public ::testing::Test {
 protected:
  // Runs once before the first test, so the keys are derived a single time. The tags 1, 5 and 9
  // give three different seeds.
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

  // A null `by` means the first account key signs. Passing another key or account gives a
  // well-formed certificate that the log's rules should reject.
  static DeviceCert cert(const std::string& device, std::uint64_t serial = 1, const SigningKey* by = nullptr,
                         const std::string& account = kAcct) {
    return device_cert(by ? *by : *aik_, account, device, serial);
  }
  // Account and device are taken from the certificate, so revoking a certificate of another
  // account yields a revocation naming that account.
  static Revocation revoke(const DeviceCert& c, std::uint8_t reason = 1, const SigningKey* by = nullptr) {
    auto r = Revocation::issue(by ? *by : *aik_, c, reason, 1500);
    EXPECT_TRUE(r);
    return *r;
  }
  static IdentityLog genesis() {
    auto l = IdentityLog::genesis(*aik_, kAcct, 100);
    EXPECT_TRUE(l) << l.error().to_string();
    return *l;
  }
  // The timestamp is 200 plus the number of entries before the append: the entry after a genesis
  // gets 201. The function returns void because ASSERT_TRUE needs that.
  static void add(IdentityLog& log, const SigningKey& key, LogEvent ev) {
    auto e = log.append(key, std::move(ev), 200 + static_cast<std::int64_t>(log.entries.size()));
    ASSERT_TRUE(e) << e.error().to_string();
  }
  // Signs the entry again after a field was edited. Without this the edit would break the
  // signature as well, and the error seen would depend on the order of the checks.
  static void resign(LogEntry& e, const SigningKey& key) {
    auto s = key.sign("ovra-idlog-v1", e.tbs());
    ASSERT_TRUE(s);
    e.signature = *s;
  }
  // Genesis, two devices, a revocation, a key rotation, then a new device and
  // a renewed certificate under the new key.
  static IdentityLog full() {
    // Positions matter to the tests that index this log: 0 is the genesis, 1 and 2 add d1 and d2,
    // 3 revokes d1, 4 rotates the key, 5 adds d3 and 6 renews d2.
    IdentityLog log = genesis();
    const DeviceCert d1 = cert("d1");
    add(log, *aik_, LogEvent::device_added(d1));
    add(log, *aik_, LogEvent::device_added(cert("d2")));
    add(log, *aik_, LogEvent::device_revoked(revoke(d1, 2)));
    // Two keys take part in a rotation: the new one signs over the old one's fingerprint inside
    // the event, and the old one signs the entry that carries it.
    auto rot = LogEvent::aik_rotated(*aik2_, aik_->verifying_key());
    EXPECT_TRUE(rot);
    add(log, *aik_, *rot);
    // From here both the entry and the certificate inside it must come from the new key.
    add(log, *aik2_, LogEvent::device_added(cert("d3", 1, aik2_)));
    // The renewal needs a serial above the 1 that d2 already has.
    add(log, *aik2_, LogEvent::device_added(cert("d2", 2, aik2_)));
    return log;
  }

  // The key that opens the logs; the next one is the key rotated to, and the last is never
  // admitted to a log, so its signatures stand for a stranger's.
  static inline SigningKey* aik_ = nullptr;
  static inline SigningKey* aik2_ = nullptr;
  static inline SigningKey* other_ = nullptr;
};

TEST_F(LogTest, AFullHistoryVerifiesAndRoundTrips) {
  const IdentityLog log = full();
  ASSERT_EQ(log.entries.size(), 7u);
  for (std::size_t i = 0; i < log.entries.size(); ++i) {
    EXPECT_EQ(log.entries[i].seq, i);
    if (i > 0) {
      EXPECT_EQ(log.entries[i].prev, log.entries[i - 1].hash());
    }
  }
  // The genesis has no predecessor, so its link is a value-initialised digest.
  EXPECT_EQ(log.entries[0].prev, Digest{});
  // The hash runs over the whole encoding, signature included, under its own label. Replacing only
  // an entry's signature therefore also breaks the link from the next entry.
  EXPECT_EQ(log.entries[0].hash(),
            hash::sha384_parts("ovra/v1/idlog/entry", {std::span<const std::uint8_t>(log.entries[0].encode())}));

  auto st = log.verify();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->account_id, kAcct);
  // The state holds the key in force at the end, here the one rotated to.
  EXPECT_EQ(st->aik, aik2_->verifying_key());
  EXPECT_EQ(st->len, 7u);
  EXPECT_EQ(st->head, log.entries.back().hash());
  // Seven entries leave three devices: d1 stays listed although revoked, and the second d2
  // certificate replaced the first.
  ASSERT_EQ(st->devices.size(), 3u);
  EXPECT_EQ(st->devices.at("d2").serial, 2u);
  EXPECT_EQ(st->devices.at("d2").suite, kSuiteBase);
  ASSERT_EQ(st->revoked.size(), 1u);
  EXPECT_EQ(st->revoked.at("d1").reason, 2);
  EXPECT_TRUE(st->is_revoked("d1"));
  EXPECT_FALSE(st->is_revoked("d2"));
  // A mere prefix of the revoked id "d1" must not match.
  EXPECT_FALSE(st->is_revoked("d"));

  auto back = IdentityLog::decode_entries(log.encode_entries());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(back->entries, log.entries);
  auto st2 = back->verify();
  ASSERT_TRUE(st2);
  // Equal heads show that the hashes come out the same after encoding and decoding.
  EXPECT_EQ(st2->head, st->head);

  // The entry layout: u8 1, u64 seq, fixed 48 prev, i64 time, bytes event.
  const LogEntry& e = log.entries[1];
  Writer w;
  w.u8(1).u64(1).fixed(e.prev).i64(e.timestamp).bytes(e.event.encode());
  EXPECT_EQ(e.tbs(), w.into_bytes());
  Writer g;
  // A genesis event is tag 0, the account, the suite as u16 and the key bytes.
  g.u8(0).str(kAcct).u16(1).bytes(aik_->verifying_key().to_bytes());
  EXPECT_EQ(log.entries[0].event.encode(), g.into_bytes());
}

TEST_F(LogTest, EachBrokenRuleIsRefusedWithItsOwnReason) {
  // Each case pairs a recipe for a log with the exact error it must give. `build` runs in the loop
  // at the end, not when the table is made.
  struct Case {
    const char* what;
    std::function<IdentityLog()> build;
    IdentityError want;
  };
  const std::vector<Case> cases = {
      {"no entries", [] { return IdentityLog{}; }, IdentityError::log_invalid("empty")},
      {"certificate first",
       [] {
         IdentityLog l;
         // Appending to an empty log succeeds; only verification asks for a genesis.
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         return l;
       },
       IdentityError::log_invalid("first entry must be genesis")},
      {"genesis with seq 1",
       [] {
         IdentityLog l = genesis();
         l.entries[0].seq = 1;
         resign(l.entries[0], *aik_);
         return l;
       },
       IdentityError::log_invalid("sequence gap")},
      {"sequence gap",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // The second entry should carry 1. Its link to the genesis stays right, so the number
         // alone is wrong.
         l.entries[1].seq = 2;
         resign(l.entries[1], *aik_);
         return l;
       },
       IdentityError::log_invalid("sequence gap")},
      {"genesis with a previous hash",
       [] {
         IdentityLog l = genesis();
         l.entries[0].prev[5] = 1;
         resign(l.entries[0], *aik_);
         return l;
       },
       IdentityError::log_invalid("hash chain broken")},
      {"bad chain hash",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // One flipped bit in the link is enough, even under a valid signature.
         l.entries[1].prev[0] ^= 1;
         resign(l.entries[1], *aik_);
         return l;
       },
       IdentityError::log_invalid("hash chain broken")},
      {"earlier entry changed",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // The changed genesis is signed again and is valid by itself. Its hash is new, though, so
         // the link stored in the second entry no longer fits.
         l.entries[0].timestamp += 1;
         resign(l.entries[0], *aik_);
         return l;
       },
       IdentityError::log_invalid("hash chain broken")},
      {"bad entry signature",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // Deliberately not signed again, since the signature is what is being tested.
         l.entries[1].signature[100] ^= 1;
         return l;
       },
       IdentityError::bad_signature("identity log entry")},
      {"entry signed by another key",
       [] {
         IdentityLog l = genesis();
         add(l, *other_, LogEvent::device_added(cert("d1")));
         return l;
       },
       IdentityError::bad_signature("identity log entry")},
      {"second genesis",
       [] {
         IdentityLog l = genesis();
         // Signed and chained correctly, so only its position after another genesis is at fault.
         add(l, *aik_, LogEvent::genesis(kAcct, aik_->verifying_key()));
         return l;
       },
       IdentityError::log_invalid("duplicate genesis")},
      {"certificate signed by another key",
       [] {
         IdentityLog l = genesis();
         // The account key signs the entry but not the certificate inside, which shows that the
         // two signatures are checked separately.
         add(l, *aik_, LogEvent::device_added(cert("d1", 1, other_)));
         return l;
       },
       IdentityError::bad_signature("device certificate")},
      {"certificate for another account",
       [] {
         IdentityLog l = genesis();
         // The signature is by the right key; the account written in the certificate is what
         // differs.
         add(l, *aik_, LogEvent::device_added(cert("d1", 1, nullptr, "acct-2")));
         return l;
       },
       IdentityError::log_invalid("cert for another account")},
      {"revoked device re-added",
       [] {
         IdentityLog l = genesis();
         const DeviceCert d1 = cert("d1");
         add(l, *aik_, LogEvent::device_added(d1));
         add(l, *aik_, LogEvent::device_revoked(revoke(d1)));
         // Serial 2 is above the earlier 1, so the refusal comes from the revocation and not from
         // the serial rule.
         add(l, *aik_, LogEvent::device_added(cert("d1", 2)));
         return l;
       },
       IdentityError::log_invalid("revoked device re-added")},
      {"same serial again",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1", 5)));
         // Serials must strictly increase, so an equal one is refused like a smaller one.
         add(l, *aik_, LogEvent::device_added(cert("d1", 5)));
         return l;
       },
       IdentityError::log_invalid("serial not increasing")},
      {"smaller serial",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1", 5)));
         add(l, *aik_, LogEvent::device_added(cert("d1", 4)));
         return l;
       },
       IdentityError::log_invalid("serial not increasing")},
      {"revocation of a device never added",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // The revocation is properly signed, but d9 never entered this log.
         add(l, *aik_, LogEvent::device_revoked(revoke(cert("d9"))));
         return l;
       },
       IdentityError::log_invalid("revocation of unknown device")},
      {"revocation naming another account",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         // Device d1 is known here, yet the revocation carries "acct-2". A mismatch of account is
         // reported with the same reason as an unknown device.
         add(l, *aik_, LogEvent::device_revoked(revoke(cert("d1", 1, nullptr, "acct-2"))));
         return l;
       },
       IdentityError::log_invalid("revocation of unknown device")},
      {"revocation signed by another key",
       [] {
         IdentityLog l = genesis();
         const DeviceCert d1 = cert("d1");
         add(l, *aik_, LogEvent::device_added(d1));
         add(l, *aik_, LogEvent::device_revoked(revoke(d1, 1, other_)));
         return l;
       },
       IdentityError::bad_signature("revocation")},
      {"rotation over another key's fingerprint",
       [] {
         IdentityLog l = genesis();
         // The new key signs over the fingerprint of a key that is not the account's current one,
         // so the proof does not fit this log.
         auto rot = LogEvent::aik_rotated(*aik2_, other_->verifying_key());
         add(l, *aik_, *rot);
         return l;
       },
       IdentityError::bad_signature("aik rotation")},
      {"rotation not signed by the new key",
       [] {
         IdentityLog l = genesis();
         auto rot = LogEvent::aik_rotated(*other_, aik_->verifying_key());
         // The proof was made by one key and the event then names another, so it fails against the
         // key it names.
         std::get<LogEvent::AikRotated>(rot->v).new_aik = aik2_->verifying_key();
         add(l, *aik_, *rot);
         return l;
       },
       IdentityError::bad_signature("aik rotation")},
      {"rotation entry signed by the new key",
       [] {
         IdentityLog l = genesis();
         // A rotation takes effect only after its own entry, which the old key must therefore
         // sign.
         add(l, *aik2_, *LogEvent::aik_rotated(*aik2_, aik_->verifying_key()));
         return l;
       },
       IdentityError::bad_signature("identity log entry")},
      {"old key after rotation",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, *LogEvent::aik_rotated(*aik2_, aik_->verifying_key()));
         add(l, *aik_, LogEvent::device_added(cert("d1")));
         return l;
       },
       IdentityError::bad_signature("identity log entry")},
      {"certificate by the old key after rotation",
       [] {
         IdentityLog l = genesis();
         add(l, *aik_, *LogEvent::aik_rotated(*aik2_, aik_->verifying_key()));
         // The entry has the right signer, but cert() falls back to the old key, so the failure
         // names the certificate and not the entry.
         add(l, *aik2_, LogEvent::device_added(cert("d1")));
         return l;
       },
       IdentityError::bad_signature("device certificate")},
  };
  for (const Case& c : cases) {
    const IdentityLog log = c.build();
    // Comparing the whole error, and not just failure, catches a log refused for the wrong reason.
    // The case's text is printed to tell which one failed.
    expect_error(log.verify(), c.want, c.what);
    // verify_extends reports the log's own error before any pin check.
    expect_error(log.verify_extends(0, Digest{}), c.want, c.what);
  }
}

TEST_F(LogTest, RulesThatAccept) {
  IdentityLog l = genesis();
  // Starting d1 at 5 makes the serial 1 given to d2 lower than one already in the log.
  const DeviceCert d1 = cert("d1", 5);
  add(l, *aik_, LogEvent::device_added(d1));
  add(l, *aik_, LogEvent::device_added(cert("d2", 1)));  // serials are per device
  add(l, *aik_, LogEvent::device_revoked(revoke(d1, 1)));
  add(l, *aik_, LogEvent::device_revoked(revoke(d1, 3)));  // a second revocation replaces the first
  // Serials may skip values: 9 directly after 1 is accepted.
  add(l, *aik_, LogEvent::device_added(device_cert(*aik_, kAcct, "d2", 9)));
  auto st = l.verify();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->revoked.at("d1").reason, 3);
  EXPECT_EQ(st->devices.at("d1").serial, 5u);  // the certificate of a revoked device stays
  EXPECT_EQ(st->devices.at("d2").serial, 9u);
}

TEST_F(LogTest, ActiveDevicesHonourWindowsAndRevocations) {
  IdentityLog l = genesis();
  const DeviceCert d1 = cert("d1");  // window [1000, 2000]
  add(l, *aik_, LogEvent::device_added(d1));
  add(l, *aik_, LogEvent::device_added(cert("d2")));
  add(l, *aik_, LogEvent::device_added(cert("d3")));
  // The window of d3 equals the others', so its absence from the lists below is due to the
  // revocation.
  add(l, *aik_, LogEvent::device_revoked(revoke(cert("d3"))));
  auto st = l.verify();
  ASSERT_TRUE(st);
  // Captures `st` by reference, so the same lambda reads the new state once `st` is assigned again
  // below.
  auto ids = [&](std::int64_t now) {
    std::vector<std::string> out;
    for (const DeviceCert* c : st->active_devices(now)) out.push_back(c->device_id);
    return out;
  };
  EXPECT_EQ(ids(999), std::vector<std::string>{});
  // Both ends of the window are inclusive: 1000 and 2000 count, 999 and 2001 do not.
  EXPECT_EQ(ids(1000), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(ids(2000), (std::vector<std::string>{"d1", "d2"}));
  EXPECT_EQ(ids(2001), std::vector<std::string>{});

  // A renewed certificate's window replaces the old one.
  auto renewed = DeviceCert::issue_with_suites(*aik_, kAcct, "d1", "n", 1, 2, 3000, 4000, 0,
                                               signing_key(1, 50).verifying_key(), kem_key(1, 50), {});
  ASSERT_TRUE(renewed);
  add(l, *aik_, LogEvent::device_added(*renewed));
  st = l.verify();
  ASSERT_TRUE(st);
  // 1500 lies in d1's first window, but only its latest certificate, valid from 3000 to 4000,
  // counts.
  EXPECT_EQ(ids(1500), std::vector<std::string>{"d2"});
  EXPECT_EQ(ids(3500), std::vector<std::string>{"d1"});
}

TEST_F(LogTest, VerifyExtendsAcceptsOnlyThePinnedHistoryExtended) {
  const IdentityLog log = full();
  const Digest head = log.entries.back().hash();
  // A pin of length 0 claims no history, so a valid log extends it.
  EXPECT_TRUE(log.verify_extends(0, Digest{}));
  EXPECT_TRUE(log.verify_extends(7, head));
  // A pin of length n is compared with the hash of entry n - 1: length 3 goes with entries[2].
  EXPECT_TRUE(log.verify_extends(3, log.entries[2].hash()));
  EXPECT_TRUE(log.verify_extends(1, log.entries[0].hash()));
  // The log has 7 entries, so a pin of 8 means that history has been lost.
  expect_error(log.verify_extends(8, head), IdentityError::rollback(), "longer pin");
  // The largest 64-bit length must fail as well, so length arithmetic must not wrap around.
  expect_error(log.verify_extends(~std::uint64_t{0}, head), IdentityError::rollback(), "huge pin");
  // The hash does occur in this log, but as the head at length 7, not at 3.
  expect_error(log.verify_extends(3, head), IdentityError::rollback(), "head at another position");
  Digest wrong = head;
  // Changes the last of the 48 bytes, so a comparison that stops early would miss it.
  wrong[47] ^= 1;
  expect_error(log.verify_extends(7, wrong), IdentityError::rollback(), "another head");
}

TEST_F(LogTest, AContinuationVerifiesLikeTheWholeLog) {
  const IdentityLog log = full();
  auto whole = log.verify();
  ASSERT_TRUE(whole);
  // Cuts 1 to 6 leave both parts non-empty. At cut 4 the rotation is the first entry continued; at
  // cut 5 it is already in the base, which must then hand over the new key.
  for (std::size_t cut = 1; cut < log.entries.size(); ++cut) {
    SCOPED_TRACE(cut);
    IdentityLog prefix;
    prefix.entries.assign(log.entries.begin(), log.entries.begin() + static_cast<std::ptrdiff_t>(cut));
    auto base = prefix.verify();
    ASSERT_TRUE(base);
    // A view into `log`, without copying entries; it stays valid because `log` is const and
    // outlives the loop.
    const std::span<const LogEntry> rest(log.entries.data() + cut, log.entries.size() - cut);
    auto continued = IdentityLog::verify_continuation(*base, rest);
    ASSERT_TRUE(continued) << continued.error().to_string();
    EXPECT_EQ(continued->len, whole->len);
    EXPECT_EQ(continued->head, whole->head);
    EXPECT_EQ(continued->aik, whole->aik);
    EXPECT_EQ(continued->devices.size(), whole->devices.size());
    EXPECT_EQ(continued->revoked.size(), whole->revoked.size());
    // Entries that do not start where the state ends, and a bad signature.
    if (rest.size() > 1) {
      // The first entry given now has number cut + 1 where the state expects cut. At the last cut
      // nothing would be left after skipping, hence the size check.
      expect_error(IdentityLog::verify_continuation(*base, rest.subspan(1)),
                   IdentityError::log_invalid("sequence gap"), "skipped entry");
    }
    IdentityState moved = *base;
    // The first remaining entry still links to the true head, so it does not fit the altered
    // state.
    moved.head[0] ^= 1;
    expect_error(IdentityLog::verify_continuation(moved, rest), IdentityError::log_invalid("hash chain broken"),
                 "another head");
    // `rest` is a read-only view, so the signature is damaged in a copy.
    std::vector<LogEntry> spoilt(rest.begin(), rest.end());
    spoilt.front().signature.back() ^= 1;
    expect_error(IdentityLog::verify_continuation(*base, spoilt), IdentityError::bad_signature("identity log entry"),
                 "bad signature");
  }
}

TEST_F(LogTest, MakeEntryRefusesEventsThatCouldNotBeRead) {
  IdentityLog l = genesis();
  DeviceCert odd = cert("d1");
  // Edited after issuing, so the certificate's signature is stale too, but the error expected is
  // about the kind.
  odd.kind = 9;
  expect_error(l.append(*aik_, LogEvent::device_added(odd), 1), IdentityError::malformed("device kind"));
  Revocation rv = revoke(cert("d1"));
  rv.reason = 9;
  expect_error(l.append(*aik_, LogEvent::device_revoked(rv), 1), IdentityError::malformed("revocation reason"));
  DeviceCert bad_name = cert("d1");
  bad_name.device_name = "\xc0\x80";  // overlong
  expect_error(l.make_entry(*aik_, LogEvent::device_added(bad_name), 1), crypto_malformed("invalid utf-8"));
  // A default-made key has suite 0, which is refused before an entry is made.
  expect_error(l.append(*aik_, LogEvent::genesis("a", VerifyingKey{}), 1), unsupported(0));
  // The byte 0xFF never occurs in UTF-8, so the account name cannot be encoded.
  expect_error(IdentityLog::genesis(*aik_, "\xff", 1), crypto_malformed("invalid utf-8"));
  // Refused events must leave the log untouched, with the genesis alone and still valid.
  EXPECT_EQ(l.entries.size(), 1u);  // nothing was added
  EXPECT_TRUE(l.verify());
}

TEST_F(LogTest, DecodeIsStrict) {
  const IdentityLog log = full();
  // An empty list decodes; that a log needs entries is for verify to say.
  auto empty = IdentityLog::decode_entries({});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->entries.empty());
  expect_error(empty->verify(), IdentityError::log_invalid("empty"));

  const LogEntry& e = log.entries[1];
  // Rebuilds entry 1 around a chosen event and version and keeps its old signature. Decoding is
  // given no key, so a stale signature does not hide the format error under test.
  auto entry_with_event = [&](std::span<const std::uint8_t> event, std::uint8_t version = 1) {
    Writer w;
    w.u8(version).u64(e.seq).fixed(e.prev).i64(e.timestamp).bytes(event);
    return framed(w.into_bytes(), e.signature);
  };
  // The unchanged event must decode first; otherwise the failures below could come from the
  // helper.
  EXPECT_EQ(LogEntry::decode(entry_with_event(e.event.encode()))->event, e.event);
  expect_error(LogEntry::decode(entry_with_event(e.event.encode(), 2)), IdentityError::malformed("log entry version"));
  expect_error(LogEntry::decode(entry_with_event(e.event.encode(), 0)), IdentityError::malformed("log entry version"));
  // Events use the tags 0 to 3, so 4 is the first unknown one and 255 the largest a byte holds.
  for (std::uint8_t tag : std::initializer_list<std::uint8_t>{4, 255}) {
    std::vector<std::uint8_t> ev = e.event.encode();
    ev[0] = tag;
    expect_error(LogEntry::decode(entry_with_event(ev)), IdentityError::malformed("log event type"));
  }
  // An extra byte is refused at three levels: inside the event field, after the signature, and
  // between the event field and the end of the signed part.
  expect_error(LogEntry::decode(entry_with_event(with_byte(e.event.encode()))), crypto_malformed("trailing bytes"),
               "after the event");
  expect_error(LogEntry::decode(with_byte(e.encode())), crypto_malformed("trailing bytes"), "after the signature");
  expect_error(LogEntry::decode(framed(with_byte(e.tbs()), e.signature)), crypto_malformed("trailing bytes"),
               "after the event field");

  // Suites inside genesis and rotation events, and nested decoder errors.
  Writer g0;
  // The key bytes are genuine and only the suite number is changed, so the error is about the
  // suite.
  g0.u8(0).str(kAcct).u16(0).bytes(aik_->verifying_key().to_bytes());
  expect_error(LogEntry::decode(entry_with_event(g0.into_bytes())), unsupported(0));
  Writer r4;
  // Tag 3 is a rotation: suite, new key, then the proof. The one-byte proof plays no part because
  // suite 4 is refused.
  r4.u8(3).u16(4).bytes(aik_->verifying_key().to_bytes()).bytes(std::vector<std::uint8_t>{1});
  expect_error(LogEntry::decode(entry_with_event(r4.into_bytes())), unsupported(4));
  DeviceCert odd = cert("d1");
  odd.kind = 0;
  Writer c0;
  // Tag 1 wraps an encoded certificate. The error of the inner decoder must come through
  // unchanged, as for the revocation under tag 2 below.
  c0.u8(1).bytes(odd.encode());
  expect_error(LogEntry::decode(entry_with_event(c0.into_bytes())), IdentityError::malformed("device kind"));
  Writer rv5;
  Revocation rv = revoke(cert("d1"));
  rv.reason = 5;
  rv5.u8(2).bytes(rv.encode());
  expect_error(LogEntry::decode(entry_with_event(rv5.into_bytes())), IdentityError::malformed("revocation reason"));

  // One bad entry spoils the list.
  auto encoded = log.encode_entries();
  encoded[3].push_back(0);
  expect_error(IdentityLog::decode_entries(encoded), crypto_malformed("trailing bytes"));
}

TEST_F(LogTest, EveryCutIsTruncatedInput) {
  const IdentityLog log = full();
  for (const LogEntry& e : log.entries) {
    expect_every_cut_truncated(e.encode(), [](auto b) { return LogEntry::decode(b); });
  }
  // Cuts inside the signed part and inside the event of a certificate entry
  // and of a rotation entry.
  for (std::size_t i : {std::size_t{1}, std::size_t{4}}) {
    const LogEntry& e = log.entries[i];
    const std::vector<std::uint8_t> tbs = e.tbs();
    for (std::size_t n = 0; n < tbs.size(); n += 3) {
      // The outer fields are written afresh around the shortened signed part, so the outer frame
      // is complete and the missing bytes are noticed only inside it.
      expect_error(LogEntry::decode(framed(std::span(tbs).first(n), e.signature)), crypto_malformed("truncated input"),
                   "tbs cut " + std::to_string(n));
    }
    const std::vector<std::uint8_t> ev = e.event.encode();
    for (std::size_t n = 0; n < ev.size(); n += 3) {
      expect_error(LogEvent::decode(std::span(ev).first(n)), crypto_malformed("truncated input"),
                   "event cut " + std::to_string(n));
    }
  }
}

// Suite 3 (SLH-DSA as a third component): a log whose account key and device
// are of suite 3 verifies, and a change confined to the SLH-DSA part of a
// signature is caught.
TEST(LogSuite3, VerifiesAndDependsOnEveryComponent) {
  const SigningKey aik3 = signing_key(3, 7);
  auto log = IdentityLog::genesis(aik3, kAcct, 1);
  ASSERT_TRUE(log) << log.error().to_string();
  auto c = DeviceCert::issue_with_suites(aik3, kAcct, "d3", "Ultra", 1, 1, 0, 10, 1, signing_key(3, 8).verifying_key(),
                                         kem_key(3, 8), {});
  ASSERT_TRUE(c) << c.error().to_string();
  EXPECT_EQ(c->version(), 1);
  EXPECT_EQ(c->signature.size(), 54547u);
  ASSERT_TRUE(log->append(aik3, LogEvent::device_added(*c), 2));
  // Rotate down to a suite-1 key: the rotation entry is still signed by the
  // suite-3 key it replaces.
  const SigningKey next = signing_key(1, 9);
  auto rot = LogEvent::aik_rotated(next, aik3.verifying_key());
  ASSERT_TRUE(rot);
  ASSERT_TRUE(log->append(aik3, *rot, 3));
  // After the rotation the suite-1 key signs both the entry and the certificate in it.
  ASSERT_TRUE(log->append(next, LogEvent::device_added(device_cert(next, kAcct, "d1")), 4));

  auto back = IdentityLog::decode_entries(log->encode_entries());
  ASSERT_TRUE(back) << back.error().to_string();
  auto st = back->verify();
  ASSERT_TRUE(st) << st.error().to_string();
  EXPECT_EQ(st->aik, next.verifying_key());
  // The suite-3 device stays as it was although the account key is now of suite 1.
  EXPECT_EQ(st->devices.at("d3").sig_pk.suite, kSuiteUltra);

  IdentityLog tampered = *back;
  tampered.entries[0].signature.back() ^= 1;  // inside the SLH-DSA signature
  expect_error(tampered.verify(), IdentityError::bad_signature("identity log entry"));
  // Starts again from the intact log, since the damaged genesis would otherwise fail first.
  tampered = *back;
  std::get<LogEvent::DeviceAdded>(tampered.entries[1].event.v).cert.signature[4000] ^= 1;
  // The entry's own signature covers the certificate, so the entry fails first.
  expect_error(tampered.verify(), IdentityError::bad_signature("identity log entry"));
}

}  // namespace

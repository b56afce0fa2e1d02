// The state file and its records: a full state through the file and back,
// damaged files refused and left alone, the JSON forms and defaults, and
// the bounded security log.
#include <chrono>

#include "ovra/client/clock.h"
#include "ovra/crypto/aead.h"
#include "ovra/crypto/kdf.h"
#include "storage_support.h"

namespace {

using namespace storage_test;
using namespace ovra_client;

// The one message expected for all refusals in DamagedFilesAreRefusedAndLeftAlone, whether a byte
// changed, the file was cut or the key was wrong, so the text does not tell a caller which of
// these happened.
const std::string kLocked = "keystore locked or passphrase incorrect";

// The tests compare this text besides the records themselves, since it also fixes the order of the
// keys, which members are left out and how defaults are spelled. A change of member order
// therefore fails here even when the values still match.
std::string written(const State& s) { return text_of(ovra_json::to_bytes(s)); }

// Seals a JSON text as a state file would, with a chosen label and data.
std::vector<std::uint8_t> seal_with(const Keystore& ks, std::string_view label, std::string_view aad,
                                    std::string_view json) {
  // The sealing key comes from the keystore's master key and the label, so changing either one
  // gives another key and a file that State::load must refuse.
  auto key = ovra_crypto::kdf::derive_key(ks.dmk.bytes(), label, {});
  EXPECT_TRUE(key);
  // The associated data is authenticated but not stored in the output. A reader has to supply the
  // same bytes again, which is why sealing with "ovra/v1/stat" yields a file that does not open.
  auto sealed = ovra_crypto::aead::seal_random_nonce(*key, bytes_of(aad), bytes_of(json));
  EXPECT_TRUE(sealed);
  return *sealed;
}

TEST(StateFile, FullStateRoundTrip) {
  TempDir dir;
  // The test does not create the "profile" directory itself, so the save below succeeds only if it
  // makes the missing parent.
  const fs::path path = dir / "profile/state.bin";
  const Keystore ks = memory_keystore();
  const State s = sample_state(12);
  ASSERT_TRUE(s.save(path, ks));
  const std::string first = read_all(path);
  // The file is the JSON text plus 28 bytes of sealing: the 12-byte nonce at the front, compared
  // further down, and 16 more. The JSON is stored neither padded nor compressed, so its length can
  // be read off the file size.
  EXPECT_EQ(first.size(), written(s).size() + 28);

  auto loaded = State::load(path, ks);
  ASSERT_TRUE(loaded) << loaded.error();
  EXPECT_TRUE(*loaded == s);
  // Equality of the records alone would not show a change in the written form, so the texts are
  // compared too.
  EXPECT_EQ(written(*loaded), written(s));

  // Saved again: same length, a fresh nonce, the same record.
  ASSERT_TRUE(loaded->save(path, ks));
  const std::string second = read_all(path);
  EXPECT_EQ(second.size(), first.size());
  // Both saves use the same key, and an AEAD nonce must not repeat under one key. The first 12
  // bytes are the nonce, so they have to differ although the record is the same.
  EXPECT_NE(second.substr(0, 12), first.substr(0, 12));
  auto again = State::load(path, ks);
  ASSERT_TRUE(again);
  EXPECT_TRUE(*again == s);
  // Checked after the second save, so that replacing an existing file is also shown to leave it
  // readable and writable by its owner alone. The mask drops the bits outside the ordinary
  // permissions before comparing.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST(StateFile, DamagedFilesAreRefusedAndLeftAlone) {
  TempDir dir;
  const fs::path path = dir / "state.bin";
  const Keystore ks = memory_keystore();
  ASSERT_TRUE(sample_state(2).save(path, ks));
  const std::string good = read_all(path);

  // Puts the content in place of the state file and loads it. The lambda returns nothing, so a
  // failing ASSERT_FALSE ends this one check and the loops below go on with the next content.
  auto expect_refused = [&](const std::string& content, const std::string& what) {
    write_all(path, content);
    auto r = State::load(path, ks);
    ASSERT_FALSE(r) << what;
    EXPECT_EQ(r.error().kind(), ClientError::Kind::KeystoreLocked) << what;
    EXPECT_EQ(r.error().to_string(), kLocked) << what;
    EXPECT_EQ(read_all(path), content) << what;  // load never repairs or rewrites
  };
  // Flips a single bit in each byte of the file in turn, moving through the bit positions: byte 0
  // has bit 0 flipped, byte 9 has bit 1. Nonce, ciphertext and tag are all covered this way.
  for (std::size_t i = 0; i < good.size(); ++i) {
    std::string bad = good;
    bad[i] = static_cast<char>(bad[i] ^ (1 << (i % 8)));
    expect_refused(bad, "byte " + std::to_string(i));
  }
  // The short lengths sit on the borders of the sealed form: 12 is a nonce with nothing after it,
  // 27 is one byte less than the sealing adds, and 28 is as long as a sealed empty text. The last
  // two cut an otherwise complete file in the middle and at its final byte.
  for (std::size_t len : {std::size_t{0}, std::size_t{1}, std::size_t{12}, std::size_t{27}, std::size_t{28},
                          good.size() / 2, good.size() - 1}) {
    expect_refused(good.substr(0, len), "truncated to " + std::to_string(len));
  }
  // A reader that took the tail at face value could ignore surplus bytes; here one extra byte must
  // make the whole file fail.
  expect_refused(good + "x", "one byte more");

  // Sealed under another master key, another label or other associated data.
  const Keystore other = memory_keystore();
  // A valid state text, so that the refusals that follow can only come from the sealing and not
  // from the JSON inside.
  const std::string json = written(sample_state(1));
  // This case needs the two memory_keystore() calls to yield different master keys. Were the
  // helper to return a fixed key, the file would open and the check would fail.
  expect_refused(text_of(seal_with(other, "ovra/v1/state-key", "ovra/v1/state", json)), "other master key");
  expect_refused(text_of(seal_with(ks, "ovra/v1/state-key2", "ovra/v1/state", json)), "other label");
  expect_refused(text_of(seal_with(ks, "ovra/v1/state-key", "ovra/v1/stat", json)), "other data");
  // The right sealing of the same text opens.
  write_all(path, text_of(seal_with(ks, "ovra/v1/state-key", "ovra/v1/state", json)));
  // The control for the three cases above: the same JSON with the expected label and data loads,
  // so the label and data strings used in this test are the ones State::load itself uses.
  EXPECT_TRUE(State::load(path, ks));

  // A missing file is the operating system's error.
  auto missing = State::load(dir / "nothing/state.bin", ks);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "i/o: No such file or directory");
  // Loading must not create the directory it looks in, unlike saving, which makes a missing
  // parent.
  EXPECT_FALSE(fs::exists(dir / "nothing"));
}

// These files are sealed correctly, so decryption succeeds and the fault lies in the JSON. The
// error kind must then be InvalidInput and not KeystoreLocked, or a user with the right passphrase
// would be told that it is wrong.
TEST(StateFile, UnreadablePlaintextIsInvalidInputWithReaderText) {
  TempDir dir;
  const fs::path path = dir / "state.bin";
  const Keystore ks = memory_keystore();
  // Each second text is the start of the expected error, not the whole. The first row pins the
  // position too: in {"server":null} the word null fills columns 11 to 14, and the reader reports
  // its last character. 70000 is refused because a u16 ends at 65535. The unfinished array pins
  // only the prefix that State::load puts before the reader's own message.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {R"({"server":null})", "invalid input: state: invalid type: null, expected a string at line 1 column 14"},
      {R"({"default_suite":70000})", "invalid input: state: invalid value: integer `70000`, expected u16"},
      {R"({"server":"a","server":"b"})", "invalid input: state: duplicate field `server`"},
      {R"({} {})", "invalid input: state: trailing characters"},
      {R"([1,2)", "invalid input: state: "},
  };
  for (const auto& [json, text] : rows) {
    SCOPED_TRACE(json);
    write_all(path, text_of(seal_with(ks, "ovra/v1/state-key", "ovra/v1/state", json)));
    auto r = State::load(path, ks);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::InvalidInput);
    // rfind with position 0 can match only at the very start, so this is a prefix test that does
    // not search the rest of the message.
    EXPECT_EQ(r.error().to_string().rfind(text, 0), 0u) << r.error();
  }
}

TEST(StateJson, EmptyObjectReadsAsDefaultsAndWritesAll25Keys) {
  auto s = ovra_json::from_bytes<State>("{}");
  ASSERT_TRUE(s) << s.error().to_string();
  // The one number whose default is not 0. A profile without the key must read as suite 1, while
  // an explicit 0 is kept as 0, as a row of KeysOptionalsMapsAndRanges shows.
  EXPECT_EQ(s->default_suite, 1);
  // Fixes names, order and defaults of the keys that are written even when empty. Later additions
  // such as "pending_rekeys" or "owed_posts" are absent here because they are written only while
  // they hold something; a new member written unconditionally would break this text.
  EXPECT_EQ(written(*s),
            R"({"server":"","account_id":"","username":"","device_id":"","device_name":"","device_kind":"",)"
            R"("own_pin":null,"contacts":{},"conversations":{},"vault":{},"next_prekey_id":0,"spk_created":0,)"
            R"("security_events":[],"pending_enrollment":null,"recovery_acknowledged":false,)"
            R"("recovery_backup_pk":null,"enroll_nonce":null,"enroll_revealed":false,"enroll_aik_fp":null,)"
            R"("manager_nonces":{},"pending_uploads":{},"default_suite":1,"spk_created_by_suite":{},"groups":{},)"
            R"("protected_views":[]})");
  // A state file holding the sealed text {} loads as that state.
  TempDir dir;
  const Keystore ks = memory_keystore();
  write_all(dir / "state.bin", text_of(seal_with(ks, "ovra/v1/state-key", "ovra/v1/state", "{}")));
  auto loaded = State::load(dir / "state.bin", ks);
  ASSERT_TRUE(loaded);
  // Shows that State::load adds nothing of its own to an empty object: the result equals what the
  // JSON reader alone returns.
  EXPECT_TRUE(*loaded == *s);
}

// Each row: a text, and either the error message it fails with or what it
// is written back as.
struct JsonRow {
  std::string in;
  // Empty means that the text must be read successfully. Otherwise it is the beginning of the
  // expected message, so a row may stop at "invalid value" and leave the details open.
  std::string error;
  // Compared in full with the text written back. It is not looked at when an error is expected, so
  // those rows leave it empty.
  std::string out;
};

// Reads each text as a T through the JSON reader alone, with no file or keystore involved. A
// failing ASSERT returns from the function, so the rows after it are not run; the trace names the
// text that failed.
template <class T>
void run_rows(const std::vector<JsonRow>& rows) {
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = ovra_json::from_bytes<T>(row.in);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(text_of(ovra_json::to_bytes(*r)), row.out);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message.rfind(row.error, 0), 0u) << r.error().to_string();
    }
  }
}

TEST(StateJson, KeysOptionalsMapsAndRanges) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  // Builds an expected text from the default one by swapping a single value. For "server" the
  // search finds "server": and replaces the "" behind it up to the next comma. The key must be
  // among those written by default, since a failed search is not checked. The quote and colon in
  // the search text keep "spk_created" from matching "spk_created_by_suite".
  auto with = [&](std::string_view key, std::string_view value) {
    std::string out = empty;
    const std::string k = "\"" + std::string(key) + "\":";
    const std::size_t at = out.find(k) + k.size();
    // The defaults are {}, [], null, numbers, false and "".
    const std::size_t end = out[at] == '{' || out[at] == '[' ? at + 2 : out.find_first_of(",}", at);
    // An empty {} or [] is taken as exactly two characters, because stopping at the first } would
    // leave the closing brace of {} behind. The other defaults contain neither comma nor brace, so
    // the first of these ends the value.
    out.replace(at, end - at, value);
    return out;
  };
  // Unknown keys are skipped, and repeats are treated in two ways: a repeated member of a record
  // is an error, while in a map the last value wins. So "3":30 followed by "3":31 gives 31, and
  // the second contact "b" replaces the first. Maps are written in key order, with "B" before "a"
  // because capitals sort first. Suite keys must themselves be u16 numbers, so "65536", "-1", "x"
  // and "" fail.
  run_rows<State>({
      {R"({"own_pin":null,"extra":{"a":[1]},"server":"s"})", "", with("server", R"("s")")},
      {R"({"spk_created_by_suite":{"3":30,"2":20,"3":31}})", "",
       with("spk_created_by_suite", R"({"2":20,"3":31})")},
      {R"({"spk_created_by_suite":{"65536":1}})", "invalid value", ""},
      {R"({"spk_created_by_suite":{"-1":1}})", "invalid value", ""},
      {R"({"spk_created_by_suite":{"x":1}})", "invalid value", ""},
      {R"({"spk_created_by_suite":{"":1}})", "invalid value", ""},
      {R"({"default_suite":0})", "", with("default_suite", "0")},
      {R"({"default_suite":70000})", "invalid value", ""},
      {R"({"default_suite":-1})", "invalid value", ""},
      {R"({"pending_enrollment":["e","t"]})", "", with("pending_enrollment", R"(["e","t"])")},
      {R"({"pending_enrollment":["e"]})", "invalid length 1, expected a tuple of size 2", ""},
      {R"({"pending_enrollment":["e","t","u"]})", "invalid length 3, expected a tuple of size 2", ""},
      {R"({"pending_enrollment":"e"})", "invalid type", ""},
      {R"({"protected_views":[["/v/a",5],["/v/b",-6]]})", "",
       with("protected_views", R"([["/v/a",5],["/v/b",-6]])")},
      {R"({"protected_views":[["/v/a"]]})", "invalid length 1", ""},
      {R"({"security_events":[{"at":1,"kind":"k"}]})", "missing field `detail`", ""},
      {R"({"contacts":{"b":{"account_id":"b","username":"u","state":"warning","events":[],"added_at":1},"B":{"account_id":"B","username":"u","state":"verified","events":[],"added_at":2},"a":{"account_id":"a","username":"u","state":"unverified","events":[],"added_at":3},"b":{"account_id":"b","username":"v","state":"warning","events":[],"added_at":4}}})",
       "",
       with("contacts",
            R"({"B":{"account_id":"B","username":"u","display_name":null,"pin":null,"state":"verified","events":[],"added_at":2},)"
            R"("a":{"account_id":"a","username":"u","display_name":null,"pin":null,"state":"unverified","events":[],"added_at":3},)"
            R"("b":{"account_id":"b","username":"v","display_name":null,"pin":null,"state":"warning","events":[],"added_at":4}})")},
      {R"({"manager_nonces":{"ab":"x","a":"y"}})", "", with("manager_nonces", R"({"a":"y","ab":"x"})")},
      {R"({"next_prekey_id":-1})", "invalid value", ""},
      {R"({"recovery_acknowledged":null})", "invalid type: null", ""},
      {R"({"enroll_nonce":null,"enroll_aik_fp":null,"recovery_backup_pk":null})", "", empty},
      {R"({"username":"a","username":"a"})", "duplicate field `username`", ""},
  });
}

// An unfinished re-keying is written, last, only while there is one, so a
// state without one keeps its 25 keys; null or an absent key reads as none.
TEST(StateJson, UnfinishedRekeyIsWrittenOnlyWhileThereIsOne) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  const std::string record = R"({"device_id":"d","entries":{"a":"01","b":"02"}})";
  // Drops the closing brace of the default text, adds the new key and closes the object again,
  // which places the key last. The tests below build their expected texts in the same way.
  const std::string with_record = empty.substr(0, empty.size() - 1) + R"(,"pending_rekey":)" + record + "}";
  // run_rows does not go through State::load, so the record stays under "pending_rekey" here.
  // Moving it into "pending_rekeys" is a step of loading the file, tested next.
  run_rows<State>({
      {R"({"pending_rekey":null})", "", empty},
      {R"({"pending_rekey":{"entries":{"b":"02","a":"01"},"device_id":"d"}})", "", with_record},
      {with_record, "", with_record},
      {R"({"pending_rekey":{"device_id":"d"}})", "missing field `entries`", ""},
      {R"({"pending_rekey":{"entries":{}}})", "missing field `device_id`", ""},
      {R"({"pending_rekey":{"device_id":"d","entries":{"a":1}}})", "invalid type", ""},
  });
}

// The unfinished re-keyings are kept each by its kind and subject under
// "pending_rekeys", written only while there is one. A profile written
// while one record was kept at a time holds it under "pending_rekey": the
// state file loads it among the others, oldest first, and never writes
// that key again; a record of the same kind and subject already there
// stands.
TEST(StateFile, TheSingleRekeyRecordOfAnOlderProfileLoadsAmongTheOthers) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  const std::string revocation = R"({"device_id":"d","entries":{"a":"01"}})";
  const std::string approval = R"({"device_id":"e","entries":{},"kind":"approval","new_device":"n"})";
  // An older marking: the prefix "approval:" in the device id stood for the kind. Loading splits
  // it, so "approval:e" becomes device "e" with "kind":"approval".
  const std::string old_approval = R"({"device_id":"approval:e","entries":{}})";
  // Same device and same absent kind as the revocation above but other entries, so the result
  // shows which of the two records was kept.
  const std::string newer_revocation = R"({"device_id":"d","entries":{"b":"02"}})";
  const auto as_kept = [&](const std::string& records) {
    return empty.substr(0, empty.size() - 1) + R"(,"pending_rekeys":[)" + records + "]}";
  };
  // The last two groups of rows fix order and precedence. A single record with no counterpart goes
  // in front of those in the list, and one whose counterpart is already listed is dropped, entries
  // included. The "kept already" row shows that loading the new form changes nothing, so a state
  // can be saved and loaded repeatedly.
  const struct {
    const char* name;
    std::string text;
    std::string loaded;  // as written after loading
  } rows[] = {
      {"none", "{}", empty},
      {"a revocation", R"({"pending_rekey":)" + revocation + "}", as_kept(revocation)},
      {"an approval marked the oldest way", R"({"pending_rekey":)" + old_approval + "}", as_kept(R"({"device_id":"e","entries":{},"kind":"approval"})")},
      {"beside a newer record", R"({"pending_rekey":)" + revocation + R"(,"pending_rekeys":[)" + approval + "]}",
       as_kept(revocation + "," + approval)},
      {"under one kept since", R"({"pending_rekey":)" + revocation + R"(,"pending_rekeys":[)" + newer_revocation + "]}",
       as_kept(newer_revocation)},
      {"kept already", as_kept(revocation + "," + approval), as_kept(revocation + "," + approval)},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir dir;
    const Keystore ks = memory_keystore();
    write_all(dir / "state.bin", text_of(seal_with(ks, "ovra/v1/state-key", "ovra/v1/state", row.text)));
    auto loaded = State::load(dir / "state.bin", ks);
    ASSERT_TRUE(loaded) << loaded.error();
    // The old member must be empty after loading, otherwise the next save would write the record
    // under both keys.
    EXPECT_FALSE(loaded->pending_rekey.has_value());
    EXPECT_EQ(written(*loaded), row.loaded);
  }
}

// What group changes still owe their members is written, last, only while
// something is owed, so a state without it keeps its keys; an empty map or
// an absent key reads as nothing owed.
TEST(StateJson, OwedControlsAreWrittenOnlyWhileSomethingIsOwed) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  const std::string record =
      R"({"g1":{"suite":2,"created":true,"update":"created","update_to":["b","c"],"key_epoch":1},)"
      R"("g2":{"suite":1,"created":false,"update":null,"update_to":[],"key_epoch":4}})";
  const std::string with_record = empty.substr(0, empty.size() - 1) + R"(,"owed_controls":)" + record + "}";
  // Both optional keys together, to fix their order: "pending_rekey" comes before "owed_controls",
  // also when the input has them the other way round.
  const std::string both = empty.substr(0, empty.size() - 1) +
                           R"(,"pending_rekey":{"device_id":"d","entries":{}},"owed_controls":)" + record + "}";
  // The shortened "g2" shows which members may be absent: "created" reads as false, "update" as
  // null and "update_to" as an empty list, and all are written out again. "suite" is required.
  // Null is refused for the map as a whole, whereas "pending_rekey" accepts null as none.
  run_rows<State>({
      {R"({"owed_controls":{}})", "", empty},
      {with_record, "", with_record},
      {R"({"owed_controls":{"g2":{"key_epoch":4,"suite":1},"g1":{"update_to":["b","c"],"update":"created",)"
       R"("created":true,"suite":2,"key_epoch":1}}})",
       "", with_record},
      {R"({"owed_controls":{"g2":{"key_epoch":4,"suite":1},"g1":{"update_to":["b","c"],"update":"created",)"
       R"("created":true,"suite":2,"key_epoch":1}},"pending_rekey":{"device_id":"d","entries":{}}})",
       "", both},
      {R"({"owed_controls":{"g":{"update":"x"}}})", "missing field `suite`", ""},
      {R"({"owed_controls":{"g":{"suite":1,"key_epoch":-1}}})", "invalid value", ""},
      {R"({"owed_controls":null})", "invalid type: null", ""},
  });
}

// Cloud vault work still owed is written, last, only while some is owed,
// so a state without it keeps its keys.
TEST(StateJson, OwedVaultWorkIsWrittenOnlyWhileSomeIsOwed) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  const std::string record =
      R"([{"kind":"cloud_delete","subject":"e1","attempts":{"request":"k","attempts":1,"next_try":5,)"
      R"("last_error":"network: unreachable","refused":false}}])";
  const std::string with_record = empty.substr(0, empty.size() - 1) + R"(,"owed_vault":)" + record + "}";
  // An empty list is read but not written back. The third row leaves out "refused", which reads as
  // false, and gives the members in another order; the writer restores its own.
  run_rows<State>({
      {R"({"owed_vault":[]})", "", empty},
      {with_record, "", with_record},
      {R"({"owed_vault":[{"subject":"e1","kind":"cloud_delete","attempts":{"request":"k","attempts":1,)"
       R"("next_try":5,"last_error":"network: unreachable"}}]})",
       "", with_record},
      {R"({"owed_vault":[{"kind":"cloud_delete"}]})", "missing field `subject`", ""},
  });
}

// A sent message's owed post is written, last, only while one is owed, so a
// state without any keeps its keys; the Attempts inside are written whole.
TEST(StateJson, OwedPostsAreWrittenOnlyWhileAPostIsOwed) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  // A post is kept as a string that holds JSON, not as a nested object, so its inner quotes stay
  // escaped in the written state.
  const std::string record =
      R"({"m1":{"attempts":{"request":"r","attempts":2,"next_try":9,"last_error":"network: x","refused":false},)"
      R"("conv":"c","posts":["{\"to\":[]}"],"expires_at":null}})";
  const std::string with_record = empty.substr(0, empty.size() - 1) + R"(,"owed_posts":)" + record + "}";
  // The third row's expected text is cut from with_record just before "posts":. The opening quote
  // in that search matters, since "owed_posts": comes earlier and would match without it. An
  // absent "expires_at" reads as null here, and "attempts" must be present.
  run_rows<State>({
      {R"({"owed_posts":{}})", "", empty},
      {with_record, "", with_record},
      {R"({"owed_posts":{"m1":{"posts":[],"conv":"c","attempts":{"attempts":2,"request":"r","next_try":9,)"
       R"("last_error":"network: x"}}}})",
       "", with_record.substr(0, with_record.find(R"("posts":)")) + R"("posts":[],"expires_at":null}}})"},
      {R"({"owed_posts":{"m1":{"conv":"c","posts":[]}}})", "missing field `attempts`", ""},
      {R"({"owed_posts":null})", "invalid type: null", ""},
  });
}

// A call end still owed to its peer is written, last, only while one is
// owed, so a state without any keeps its keys; it keeps its sealed posts
// and their deletion time.
TEST(StateJson, OwedCallEndsAreWrittenOnlyWhileAnEndIsOwed) {
  const std::string empty = written(*ovra_json::from_bytes<State>("{}"));
  const std::string record =
      R"({"c1":{"peer":"b","reason":"declined","suite":2,"attempts":{"request":"","attempts":1,"next_try":0,)"
      R"("last_error":"network: x","refused":false},"posts":["{\"to\":[]}"],"expires_at":120}})";
  const std::string with_record = empty.substr(0, empty.size() - 1) + R"(,"owed_call_ends":)" + record + "}";
  // Here "attempts" may be absent, unlike in an owed post: it then reads as zero attempts with an
  // empty request and no error. A missing "expires_at" becomes 0 and not null. Peer, reason and
  // suite are given in the shortest accepted row, and leaving out the reason is an error.
  run_rows<State>({
      {R"({"owed_call_ends":{}})", "", empty},
      {with_record, "", with_record},
      {R"({"owed_call_ends":{"c1":{"reason":"ended","peer":"b","suite":1}}})", "",
       empty.substr(0, empty.size() - 1) +
           R"(,"owed_call_ends":{"c1":{"peer":"b","reason":"ended","suite":1,"attempts":{"request":"","attempts":0,)"
           R"("next_try":0,"last_error":null,"refused":false},"posts":[],"expires_at":0}}})"},
      {R"({"owed_call_ends":{"c1":{"peer":"b","suite":1}}})", "missing field `reason`", ""},
      {R"({"owed_call_ends":null})", "invalid type: null", ""},
  });
}

TEST(ContactJson, Rows) {
  // The members shared by most rows, without braces, so that a row can add, repeat or omit the
  // remaining ones.
  const std::string c = R"("account_id":"a","username":"u","state":"unverified")";
  // "events" is required even when empty, while "display_name" and "pin" may be absent and are
  // written as null. An event is a pair of time and object: one element gives "invalid length 1",
  // but a third gives "trailing characters", not the length error that "pending_enrollment"
  // reports for three. A state outside the known names is refused instead of falling back to a
  // default.
  run_rows<Contact>({
      {"{" + c + R"(,"events":[],"added_at":5})", "",
       R"({"account_id":"a","username":"u","display_name":null,"pin":null,"state":"unverified","events":[],"added_at":5})"},
      {"{" + c + R"(,"added_at":5})", "missing field `events`", ""},
      {"{" + c + R"(,"events":[],"added_at":5,"display_name":null})", "",
       R"({"account_id":"a","username":"u","display_name":null,"pin":null,"state":"unverified","events":[],"added_at":5})"},
      {R"({"account_id":"a","username":null,"state":"unverified","events":[],"added_at":5})", "invalid type: null", ""},
      {"{" + c + R"(,"events":[[5,{"type":"identity_rotated"}]],"added_at":5})", "",
       R"({"account_id":"a","username":"u","display_name":null,"pin":null,"state":"unverified","events":[[5,{"type":"identity_rotated"}]],"added_at":5})"},
      {"{" + c + R"(,"events":[[5]],"added_at":5})", "invalid length 1", ""},
      {"{" + c + R"(,"events":[[5,{"type":"identity_rotated"},6]],"added_at":5})", "trailing characters", ""},
      {"{" + c + R"(,"state":"verified","events":[],"added_at":5})", "duplicate field `state`", ""},
      {"{" + c + R"(,"events":[],"added_at":5,"zzz":[{}]})", "",
       R"({"account_id":"a","username":"u","display_name":null,"pin":null,"state":"unverified","events":[],"added_at":5})"},
      {R"({"account_id":"a","username":"u","state":"trusted","events":[],"added_at":5})", "unknown variant `trusted`", ""},
      {"[1]", "invalid length 1, expected struct Contact with 7 elements", ""},
      {"5", "invalid type: integer `5`, expected struct Contact", ""},
  });
}

TEST(StoredMessageJson, Rows) {
  // A body with only some of its members. Written back it becomes full_body below, with the policy
  // spelled out and the absent members as null.
  const std::string b = R"({"v":1,"id":"i","conv":"c","members":[],"attachments":[],"sent_at":1})";
  const std::string full_body =
      R"({"v":1,"id":"i","conv":"c","members":[],"text":null,"attachments":[],"sent_at":1,)"
      R"("policy":{"read_once":false,"expires_at":null,"expire_after_read_secs":null,"no_forward":false,"no_copy":false,"screen_protect":false},)"
      R"("plenked":null,"group":null,"control":null})";
  // Left open without a closing brace, so each row adds its own members and ends the object.
  const std::string head = R"({"body":)" + b + R"(,"from_account":"a","from_device":"d","outgoing":true,"sender_state":"verified")";
  // "at" is required; the counters, "expired" and "suite" have defaults. An absent suite reads as
  // 1, but a given 0 is stored as 0. A default stands in only for an absent key, so "expired":null
  // is an error and not false. The body is checked as strictly as the message around it, hence the
  // missing "id" inside it.
  run_rows<StoredMessage>({
      {head + R"(,"at":7})", "",
       R"({"body":)" + full_body +
           R"(,"from_account":"a","from_device":"d","outgoing":true,"server_id":null,"sender_state":"verified","at":7,"read_at":null,"expired":false,"plenked_total":0,"plenked_revealed":0,"suite":1,"notice":null})"},
      {head + "}", "missing field `at`", ""},
      {head + R"(,"at":7,"expired":null})", "invalid type: null", ""},
      {head + R"(,"at":7,"suite":70000})", "invalid value", ""},
      {head + R"(,"at":7,"suite":0,"plenked_total":3,"plenked_revealed":2,"read_at":9,"server_id":"s","notice":"n"})", "",
       R"({"body":)" + full_body +
           R"(,"from_account":"a","from_device":"d","outgoing":true,"server_id":"s","sender_state":"verified","at":7,"read_at":9,"expired":false,"plenked_total":3,"plenked_revealed":2,"suite":0,"notice":"n"})"},
      {head + R"(,"at":7,"plenked_total":-1})", "invalid value", ""},
      {R"({"body":{"v":1},"from_account":"a","from_device":"d","outgoing":true,"sender_state":"verified","at":7})",
       "missing field `id`", ""},
      {"[]", "invalid", ""},
  });
}

TEST(ConversationJson, Rows) {
  // The error of a nested record comes through unchanged: an empty message object is reported by
  // its own missing "body", not as a fault of the conversation.
  run_rows<Conversation>({
      {R"({"id":"c","members":["a","b"],"messages":[]})", "", R"({"id":"c","members":["a","b"],"messages":[]})"},
      {R"({"id":"c","messages":[]})", "missing field `members`", ""},
      {R"({"id":"c","members":[],"messages":[{}]})", "missing field `body`", ""},
      {"null", "invalid type: null, expected struct Conversation", ""},
  });
}

TEST(VaultItemJson, Rows) {
  const std::string base =
      R"("id":"i","name":"Report.PDF","folder":"work/2024","tags":[],"favorite":false,"size":0)";
  const std::string tail = R"("added":1,"accessed":2,"file":"i.morvex")";
  // Members may come in any order and are written back in a fixed one, with "mime" between "size"
  // and "added". In the fourth row "favorite" appears twice, the second time as null: the repeat
  // is reported before the value is examined. A negative size is an invalid value, a fractional
  // one an invalid type.
  run_rows<VaultItem>({
      {"{" + base + "," + tail + "}", "", "{" + base + R"(,"mime":null,)" + tail + "}"},
      {"{" + tail + R"(,"mime":"application/pdf",)" + base + "}", "",
       "{" + base + R"(,"mime":"application/pdf",)" + tail + "}"},
      {R"({"id":"i","name":"n","folder":"","tags":[],"size":0,)" + tail + "}", "missing field `favorite`", ""},
      {"{" + base + R"(,"favorite":null,)" + tail + "}", "duplicate field `favorite`", ""},
      {R"({"id":"i","name":"n","folder":"","tags":[],"favorite":null,"size":0,)" + tail + "}", "invalid type: null", ""},
      {R"({"id":"i","name":"n","folder":"","tags":[],"favorite":false,"size":-1,)" + tail + "}", "invalid value", ""},
      {R"({"id":"i","name":"n","folder":"","tags":[],"favorite":false,"size":1.5,)" + tail + "}", "invalid type", ""},
      {R"({"id":"i","name":"n","folder":"a","folder":"b","tags":[],"favorite":false,"size":1,)" + tail + "}",
       "duplicate field `folder`", ""},
      {"true", "invalid type: boolean `true`, expected struct VaultItem", ""},
  });
}

TEST(SecurityLog, KeepsNewest500) {
  State s;
  // One event more than the log holds, so exactly the first must go: 501 added, "event 2" to
  // "event 501" left.
  for (int i = 1; i <= 501; ++i) s.security_event_at(i, "message_rejected", "event " + std::to_string(i));
  ASSERT_EQ(s.security_events.size(), 500u);
  EXPECT_EQ(s.security_events.front().detail, "event 2");
  EXPECT_EQ(s.security_events.back().detail, "event 501");
  EXPECT_EQ(s.security_events.back().at, 501);

  // A log read with more than 500 entries keeps its length: each new event
  // pushes out exactly the oldest one.
  State big;
  // Filled directly and not through security_event_at, which would have kept the log at 500.
  for (int i = 0; i < 600; ++i) big.security_events.push_back({i, "prekey_missing", std::to_string(i)});
  big.security_event("device_revoked", "Device d was revoked.");
  // 600 entries plus one new, less the oldest, is 600 again. Trimming down to 500 at this point
  // would drop a hundred older entries on a single new event.
  ASSERT_EQ(big.security_events.size(), 600u);
  EXPECT_EQ(big.security_events.front().detail, "1");
  EXPECT_EQ(big.security_events.back().kind, "device_revoked");
  EXPECT_EQ(big.security_events.back().detail, "Device d was revoked.");
  // security_event takes the time from the clock itself, so the test can only check a lower bound;
  // security_event_at takes the time as an argument.
  EXPECT_GE(big.security_events.back().at, 1'700'000'000);

  // A clock before 1970 gives 0, stored unchanged.
  State early;
  // One hour before the epoch would be -3600 seconds; unix_seconds returns 0 for it.
  early.security_event_at(ovra_client::unix_seconds(std::chrono::system_clock::time_point{} - std::chrono::hours(1)),
                          "identity_warning", "x");
  EXPECT_EQ(early.security_events.back().at, 0);
}

// Which asked server ids a stored message was received as: a message
// without one, a repeated or unknown id, an empty conversation and an
// empty question each counted right.
TEST(StateHeldServerIds, AnswersForEveryConversationAndOnlyWhatWasAsked) {
  // A message with nothing but the server id set, since that is the member these rows turn on.
  auto received = [](std::optional<std::string> server_id) {
    StoredMessage m;
    m.server_id = std::move(server_id);
    return m;
  };
  State s;
  s.conversations["a"].messages.push_back(received("s1"));
  s.conversations["a"].messages.push_back(received(std::nullopt));
  s.conversations["b"].messages.push_back(received("s2"));
  s.conversations["b"].messages.push_back(received("s1"));
  // Indexing the map is enough to create the conversation, which stays without messages.
  s.conversations["c"];
  struct Row {
    const char* name;
    std::vector<std::string> asked;
    std::set<std::string> held;
  };
  // "s1" is held in both "a" and "b" and must be reported once. Ids are compared exactly, so "S1"
  // does not match "s1". Asking for the empty string must not match the message that has no server
  // id at all.
  const std::vector<Row> rows = {
      {"nothing asked", {}, {}},
      {"one held", {"s2"}, {"s2"}},
      {"held in two conversations", {"s1"}, {"s1"}},
      {"held and not", {"s3", "s1", "s2", ""}, {"s1", "s2"}},
      {"asked twice", {"s2", "s2"}, {"s2"}},
      {"none held", {"s3", "S1"}, {}},
  };
  for (const auto& row : rows) EXPECT_EQ(s.held_server_ids(row.asked), row.held) << row.name;
  // A state without any conversations answers with an empty set, also when something was asked.
  EXPECT_TRUE(State{}.held_server_ids(std::vector<std::string>{"s1"}).empty());
}

}  // namespace

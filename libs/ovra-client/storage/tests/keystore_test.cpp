// The key store: a round trip through the file, the file's exact form, and
// every failure of opening in the order the steps decide it.
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <vector>

#include "ovra/crypto/aead.h"
#include "storage_support.h"

namespace {

using namespace storage_test;
using ovra_client::ClientError;
using ovra_client::Keystore;
using ovra_client::Protector;
using ovra_client::Secrets;
using Json = nlohmann::ordered_json;

// The tests of opening try near misses of this: one character short, one trailing space more, and
// nothing at all. Changing it means changing those strings as well.
constexpr std::string_view kPass = "correct horse battery staple";
// A wrong passphrase, an unfit protector and damaged sealed data share this one text, so a caller
// cannot tell them apart. Comparing the whole string keeps a more telling message from slipping
// in.
const std::string kLocked = "keystore locked or passphrase incorrect";

// Stands in for a random source that has run dry: every draw reports failure and leaves the buffer
// untouched. It takes effect while a ScopedTestSource built on it is alive.
class FailingRandom : public ovra_crypto::rand::TestSource {
 public:
  bool fill(std::span<std::uint8_t>) noexcept override { return false; }
};

// Follows one store through create, change, save and open, comparing the reopened store with the
// one in memory by secrets, master key, file record and path.
TEST(Keystore, CreateSaveReopenWithRightPassphraseOnly) {
  TempDir dir;
  // Nothing here makes the profile directory, so creation has to succeed with a parent directory
  // the test did not prepare.
  const fs::path path = dir / "profile/keystore.json";
  Secrets original = sample_secrets();
  // The clone has to come before the call below, which moves the original away and leaves nothing
  // dependable to compare with.
  const Secrets expected = original.clone();
  auto created = storage_test::create_keystore(path, light(kPass), std::move(original));
  ASSERT_TRUE(created) << created.error();
  EXPECT_TRUE(created->secrets == expected);

  // A change of the secrets, saved, is what the next opening finds.
  created->secrets.prekeys.erase(created->secrets.prekeys.begin());
  ASSERT_TRUE(created->save());

  // The file's parameters decide, not the protector's: the default-cost
  // protector opens a store made with light parameters.
  for (const Protector& p : {light(kPass), Protector::passphrase(kPass)}) {
    auto opened = Keystore::open(path, p);
    ASSERT_TRUE(opened) << opened.error();
    EXPECT_TRUE(opened->secrets == created->secrets);
    // Equal bytes show that opening unwraps the master key made at creation and that saving did
    // not replace it.
    EXPECT_TRUE(std::ranges::equal(opened->dmk.bytes(), created->dmk.bytes()));
    // The opened record was read from disk, so equality means that save() also brought the record
    // held in memory up to date, with the newly sealed secrets in it.
    EXPECT_EQ(opened->file, created->file);
    EXPECT_EQ(opened->path, path);
  }
  // The passphrase counts to the last character: nothing trims the trailing space, and the empty
  // passphrase gets the same answer as any other wrong one.
  for (std::string_view wrong : {"correct horse battery stapl", "correct horse battery staple ", ""}) {
    auto opened = Keystore::open(path, light(wrong));
    ASSERT_FALSE(opened);
    EXPECT_EQ(opened.error().kind(), ClientError::Kind::KeystoreLocked);
    EXPECT_EQ(opened.error().to_string(), kLocked);
  }
}

// Fixes the text character by character: key order, two-space indent, one parameter per line, null
// for the absent account and no newline at the end. Values that change from run to run are read
// out first and put back into the expected text.
TEST(Keystore, FileHasItsExactIndentedForm) {
  TempDir dir;
  const fs::path path = dir / "keystore.json";
  auto ks = storage_test::create_keystore(path, light(kPass), sample_secrets());
  ASSERT_TRUE(ks) << ks.error();
  const std::string text = read_all(path);
  // The three sealed or random values, then the whole text around them.
  const Json j = Json::parse(text);
  // The conversion to std::string throws when the member is not a string, so a wrong type in the
  // file ends the test here.
  const std::string salt = j["salt"];
  const std::string wrapped = j["wrapped_dmk"];
  const std::string sealed = j["secrets"];
  // Checks the alphabet alone. Padding with "=" fails it, but an empty string passes, which is why
  // the lengths of the salt and the wrapped key are checked separately.
  auto base64url = [](const std::string& v) {
    return v.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_") == std::string::npos;
  };
  // 16 bytes are 128 bits; at 6 bits a character that takes 22 characters without padding.
  EXPECT_EQ(salt.size(), 22u);
  // 80 characters at 6 bits each are 60 bytes, so the master key is stored together with the extra
  // bytes of its sealing.
  EXPECT_EQ(wrapped.size(), 80u);
  EXPECT_TRUE(base64url(salt) && base64url(wrapped) && base64url(sealed));
  const std::string expected =
      "{\n"
      "  \"version\": 1,\n"
      "  \"protector\": \"passphrase\",\n"
      "  \"salt\": \"" + salt + "\",\n"
      "  \"params\": [\n"
      "    1024,\n"
      "    1,\n"
      "    1\n"
      "  ],\n"
      "  \"wrapped_dmk\": \"" + wrapped + "\",\n"
      "  \"keychain_account\": null,\n"
      "  \"secrets\": \"" + sealed + "\"\n"
      "}";
  EXPECT_EQ(text, expected);
  // The mask keeps the nine permission bits and drops set-id and sticky bits; what remains must be
  // 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // Another save: a new nonce for the secrets, every other line the same.
  ASSERT_TRUE(ks->save());
  const std::string again = read_all(path);
  // Cuts the text at the quoted key, so everything before the sealed secrets is compared. This
  // relies on "secrets" being the last member of the file.
  auto without_secrets = [](const std::string& t) { return t.substr(0, t.find("\"secrets\"")); };
  EXPECT_EQ(without_secrets(again), without_secrets(text));
  EXPECT_NE(again, text);
  // The secrets did not change, so their sealed form keeps its length, and the closing brace after
  // it is all that the comparison above leaves out.
  EXPECT_EQ(again.size(), text.size());
  // Neither of the two saves may leave a temporary file beside the key store.
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// The light parameters of the other tests are for speed. This one pins the costs a real passphrase
// gets: 65536 KiB, which is 64 MiB, with three passes and one lane.
TEST(Keystore, DefaultProtectorUsesFullCost) {
  const Protector p = Protector::passphrase("x");
  // An assertion that stops the test, because the next lines go through this pointer.
  ASSERT_NE(p.passphrase_form(), nullptr);
  EXPECT_EQ(p.passphrase_form()->params.m_kib, 65536u);
  EXPECT_EQ(p.passphrase_form()->params.t, 3u);
  EXPECT_EQ(p.passphrase_form()->params.p, 1u);
}

// The rows share one path. That works because every refusal must leave it absent, so a file left
// by one row would show at once and also spoil the next.
TEST(Keystore, CreateRefusalsWriteNothing) {
  TempDir dir;
  const fs::path path = dir / "keystore.json";
  // Creation is held as a function so that it runs inside the loop, under the row's trace, and not
  // while the table is being built.
  struct Row {
    std::string name;
    std::function<ovra_client::Result<Keystore>()> create;
    std::string text;
  };
  // Declared before the table, since the last row's function refers to it and runs later.
  FailingRandom failing;
  // The parameters are memory in KiB, passes and lanes. In {4, 3, 1} the memory is below the 8 KiB
  // that Argon2id needs for a lane, so derivation itself refuses.
  const std::vector<Row> rows = {
      {"keychain", [&] { return storage_test::create_keystore(path, Protector::keychain("acct"), sample_secrets()); },
       "invalid input: built without os-keychain support"},
      {"parameters Argon2id refuses",
       [&] { return storage_test::create_keystore(path, Protector::passphrase_with(kPass, {4, 3, 1}), sample_secrets()); },
       "key derivation failure"},
      {"no randomness",
       [&] {
         // The sample secrets draw random bytes too, so they are made before the failing source is
         // put in place. In the other order the failure would come from the sample and not from
         // creation.
         Secrets s = sample_secrets();
         ovra_crypto::rand::ScopedTestSource scoped(failing);
         return storage_test::create_keystore(path, light(kPass), std::move(s));
       },
       "random number generator failure"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = row.create();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.text);
    EXPECT_FALSE(fs::exists(path));
  }
}

// A save that cannot get randomness must stop before it touches the file, and the key store in
// memory must remain usable for another try.
TEST(Keystore, FailedSaveLeavesFileAsItWas) {
  TempDir dir;
  const fs::path path = dir / "keystore.json";
  auto ks = storage_test::create_keystore(path, light(kPass), sample_secrets());
  ASSERT_TRUE(ks);
  const std::string before = read_all(path);
  ks->secrets.aik.reset();
  FailingRandom failing;
  {
    // The inner block ends the failing source's reign; the later save outside it draws from the
    // normal source again.
    ovra_crypto::rand::ScopedTestSource scoped(failing);
    const auto r = ks->save();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Crypto);
  }
  EXPECT_EQ(read_all(path), before);
  // The change stays in memory and reaches the file with the next save.
  ASSERT_TRUE(ks->save());
  auto opened = Keystore::open(path, light(kPass));
  ASSERT_TRUE(opened);
  // Shows that the second save wrote the changed secrets and not those from creation.
  EXPECT_FALSE(opened->secrets.aik.has_value());
}

// Each row changes a good file; the first failing step of opening decides
// the error. Rows with two faults show which step comes first.
TEST(Keystore, OpenFailuresInStepOrder) {
  TempDir dir;
  // The good store has a directory of its own, apart from the case directories, so no row can
  // overwrite it.
  const fs::path good_path = dir / "good/keystore.json";
  auto ks = storage_test::create_keystore(good_path, light(kPass), sample_secrets());
  ASSERT_TRUE(ks) << ks.error();
  const std::string good = read_all(good_path);
  // The ordered JSON type keeps members in file order, so an edited copy differs from the good
  // file in the edited member and not in the order of the rest.
  const Json good_json = Json::parse(good);
  const std::string salt = good_json["salt"];
  const std::string wrapped = good_json["wrapped_dmk"];
  const std::string sealed = good_json["secrets"];

  // Works on a copy, so edits do not add up from row to row, and writes with the file's own indent
  // of two.
  auto edit = [&](std::function<void(Json&)> f) {
    Json j = good_json;
    f(j);
    return j.dump(2);
  };
  // Swaps one character for another of the same alphabet, so the text still decodes as base64 and
  // the fault is left for the authentication check to find. An 'A' becomes 'B', since writing 'A'
  // again would change nothing.
  auto flip_b64 = [](std::string s, std::size_t at) {
    s[at] = s[at] == 'A' ? 'B' : 'A';
    return s;
  };
  // Secrets text that opens but is not a Secrets record, sealed under the
  // store's own master key.
  auto seal_secrets = [&](std::string_view json) {
    // The label must be the one opening uses. With a different label these rows would already fail
    // at decryption, with the same error text, and the parsing step would go untested without
    // notice.
    auto s = ovra_crypto::aead::seal_random_nonce(ks->dmk, bytes_of("ovra/v1/keystore/secrets"), bytes_of(json));
    return ovra_identity::b64::enc(*s);
  };
  // One byte below and one above the 16 a salt must have; both are valid base64, so length is the
  // sole fault.
  const std::string b64_15 = ovra_identity::b64::enc(std::vector<std::uint8_t>(15, 7));
  const std::string b64_17 = ovra_identity::b64::enc(std::vector<std::uint8_t>(17, 7));

  const std::string format = "invalid input: keystore format";
  const std::string version = "invalid input: keystore version";
  const std::string kdf = "key derivation failure";
  // An empty text marks a file that must open; the row's kind is then not looked at, so the value
  // given there has no meaning.
  struct Row {
    std::string name;
    std::optional<std::string> file;  // nothing: no file at all
    std::string text;
    ClientError::Kind kind;
    bool keychain_protector = false;
  };
  using K = ClientError::Kind;
  // Most rows leave a single fault. Version 256 does not fit a byte and is a format error, while 2
  // fits and reaches the version check. Lanes need 8 KiB each: {64, 1, 9} falls short of 72, but
  // {8192, 1, 1024} and {1048576, 6, 131072} meet that exactly, so the lane count is what gets
  // refused. Likewise {8, 4294967295, 1} has just enough memory, leaving the passes at fault.
  const std::vector<Row> rows = {
      // 1. reading
      {"missing file", std::nullopt, "i/o: No such file or directory", K::Io},
      // 2. the record
      {"empty", "", format, K::InvalidInput},
      {"truncated", good.substr(0, good.size() / 2), format, K::InvalidInput},
      {"text after the object", good + "x", format, K::InvalidInput},
      {"white space after the object", good + "\n \t", "", K::KeystoreLocked},  // opens: see below
      {"version twice", "{\"version\": 1," + good.substr(1), format, K::InvalidInput},
      {"no secrets", edit([](Json& j) { j.erase("secrets"); }), format, K::InvalidInput},
      {"no protector", edit([](Json& j) { j.erase("protector"); }), format, K::InvalidInput},
      {"version as text", edit([](Json& j) { j["version"] = "1"; }), format, K::InvalidInput},
      {"version 256", edit([](Json& j) { j["version"] = 256; }), format, K::InvalidInput},
      {"two parameters", edit([](Json& j) { j["params"] = {1024, 1}; }), format, K::InvalidInput},
      {"four parameters", edit([](Json& j) { j["params"] = {1024, 1, 1, 1}; }), format, K::InvalidInput},
      {"parameter over 32 bits", edit([](Json& j) { j["params"] = {4294967296ull, 1, 1}; }), format,
       K::InvalidInput},
      {"negative parameter", edit([](Json& j) { j["params"] = {-1, 1, 1}; }), format, K::InvalidInput},
      {"secrets null", edit([](Json& j) { j["secrets"] = nullptr; }), format, K::InvalidInput},
      // 3. the version
      {"version 2", edit([](Json& j) { j["version"] = 2; }), version, K::InvalidInput},
      {"version 2 and no salt", edit([](Json& j) { j["version"] = 2; j["salt"] = nullptr; }), version,
       K::InvalidInput},
      // 5. other protectors
      {"keychain file", edit([](Json& j) { j["protector"] = "os-keychain:acct"; }), kLocked, K::KeystoreLocked},
      {"keychain file, keychain given", edit([](Json& j) { j["protector"] = "os-keychain:acct"; }), kLocked,
       K::KeystoreLocked, true},
      {"unknown protector and bad parameters",
       edit([](Json& j) { j["protector"] = "Passphrase"; j["params"] = {4, 3, 1}; }), kLocked, K::KeystoreLocked},
      // 4.1 a keychain protector for a passphrase file
      {"keychain given", good, kLocked, K::KeystoreLocked, true},
      {"keychain given and bad parameters", edit([](Json& j) { j["params"] = {4, 3, 1}; }), kLocked,
       K::KeystoreLocked, true},
      // 4.2 the salt
      {"salt null", edit([](Json& j) { j["salt"] = nullptr; }), kLocked, K::KeystoreLocked},
      {"no salt", edit([](Json& j) { j.erase("salt"); }), kLocked, K::KeystoreLocked},
      {"salt of 15 bytes", edit([&](Json& j) { j["salt"] = b64_15; }), kLocked, K::KeystoreLocked},
      {"salt of 17 bytes", edit([&](Json& j) { j["salt"] = b64_17; }), kLocked, K::KeystoreLocked},
      {"salt padded", edit([&](Json& j) { j["salt"] = salt + "=="; }), kLocked, K::KeystoreLocked},
      {"bad salt and bad parameters", edit([&](Json& j) { j["salt"] = b64_15; j["params"] = {4, 3, 1}; }),
       kLocked, K::KeystoreLocked},
      // 4.3 the parameters
      {"params null", edit([](Json& j) { j["params"] = nullptr; }), kLocked, K::KeystoreLocked},
      {"no params", edit([](Json& j) { j.erase("params"); }), kLocked, K::KeystoreLocked},
      // 4.4 parameters Argon2id refuses
      {"memory 4 KiB", edit([](Json& j) { j["params"] = {4, 3, 1}; }), kdf, K::Crypto},
      {"no passes", edit([](Json& j) { j["params"] = {1024, 0, 1}; }), kdf, K::Crypto},
      {"no lanes", edit([](Json& j) { j["params"] = {1024, 1, 0}; }), kdf, K::Crypto},
      {"memory under 8 per lane", edit([](Json& j) { j["params"] = {64, 1, 9}; }), kdf, K::Crypto},
      // Costs no file of this system asks for: refused before any memory is
      // taken, so that a damaged file cannot exhaust the machine.
      {"memory 4 TiB", edit([](Json& j) { j["params"] = {4294967295ull, 1, 1}; }), kdf, K::Crypto},
      {"memory 2 GiB", edit([](Json& j) { j["params"] = {2097152, 1, 1}; }), kdf, K::Crypto},
      {"four billion passes", edit([](Json& j) { j["params"] = {8, 4294967295ull, 1}; }), kdf, K::Crypto},
      {"1 GiB and 200 passes", edit([](Json& j) { j["params"] = {1048576, 200, 1}; }), kdf, K::Crypto},
      // Argon2id runs a thread per lane.
      {"17 lanes", edit([](Json& j) { j["params"] = {1024, 1, 17}; }), kdf, K::Crypto},
      {"a thousand lanes", edit([](Json& j) { j["params"] = {8192, 1, 1024}; }), kdf, K::Crypto},
      {"1 GiB, 6 passes, 131072 lanes", edit([](Json& j) { j["params"] = {1048576, 6, 131072}; }), kdf, K::Crypto},
      {"bad parameters and no wrapped key",
       edit([](Json& j) { j["params"] = {4, 3, 1}; j["wrapped_dmk"] = nullptr; }), kdf, K::Crypto},
      // 4.6, 4.7, 4.8 the wrapped master key
      {"wrapped key null", edit([](Json& j) { j["wrapped_dmk"] = nullptr; }), kLocked, K::KeystoreLocked},
      {"no wrapped key", edit([](Json& j) { j.erase("wrapped_dmk"); }), kLocked, K::KeystoreLocked},
      {"wrapped key not base64", edit([&](Json& j) { j["wrapped_dmk"] = wrapped + "="; }), kLocked,
       K::KeystoreLocked},
      {"wrapped key changed", edit([&](Json& j) { j["wrapped_dmk"] = flip_b64(wrapped, 40); }), kLocked,
       K::KeystoreLocked},
      {"wrapped key cut", edit([&](Json& j) { j["wrapped_dmk"] = wrapped.substr(0, 36); }), kLocked,
       K::KeystoreLocked},
      {"wrapped key and bad secrets", edit([&](Json& j) { j["wrapped_dmk"] = ""; j["secrets"] = "!"; }),
       kLocked, K::KeystoreLocked},
      // 4.9, 4.10, 4.11 the secrets
      {"secrets not base64", edit([](Json& j) { j["secrets"] = "a+b"; }), kLocked, K::KeystoreLocked},
      {"secrets empty", edit([](Json& j) { j["secrets"] = ""; }), kLocked, K::KeystoreLocked},
      {"secrets changed", edit([&](Json& j) { j["secrets"] = flip_b64(sealed, sealed.size() / 2); }), kLocked,
       K::KeystoreLocked},
      {"secrets of another store", edit([&](Json& j) { j["secrets"] = seal_secrets("{}").substr(0, 40) + sealed.substr(40); }),
       kLocked, K::KeystoreLocked},
      {"secrets not a record",
       edit([&](Json& j) { j["secrets"] = seal_secrets("{\"device_sig\":\"a\",\"device_kem\":\"b\"}"); }), kLocked,
       K::KeystoreLocked},
      {"secrets not JSON", edit([&](Json& j) { j["secrets"] = seal_secrets("not json"); }), kLocked,
       K::KeystoreLocked},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    // A directory per row, numbered by index, keeps a file of one case from being found by the
    // next, above all by the missing-file row.
    const fs::path path = dir / ("case" + std::to_string(i)) / "keystore.json";
    fs::create_directories(path.parent_path());
    if (row.file) write_all(path, *row.file);
    const std::string before = row.file ? read_all(path) : "";
    // The passphrase is the right one in every row without a keychain protector, so those failures
    // come from the file.
    const Protector p = row.keychain_protector ? Protector::keychain("acct") : light(kPass);
    auto r = Keystore::open(path, p);
    if (row.text.empty()) {
      EXPECT_TRUE(r) << r.error();
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), row.kind);
    // Kind and text are both compared, because several kinds of fault share InvalidInput and
    // differ in the text alone.
    EXPECT_EQ(r.error().to_string(), row.text);
    // No failure of opening changes anything on disk.
    if (row.file) {
      EXPECT_EQ(read_all(path), before);
    }
    // Covers the row without a file as well: opening a missing key store must not create one.
    EXPECT_EQ(fs::exists(path), row.file.has_value());
  }
}

// Reading the file again with the master key held: the same key store as
// saved since opens, anything else fails as opening would or is another
// key store, which only the passphrase opens.
TEST(Keystore, RereadOpensOnlyTheSameStore) {
  TempDir dir;
  const fs::path path = dir / "keystore.json";
  // This handle keeps the secrets from creation for the whole test, while a second handle on the
  // same file changes and saves them. It plays a process whose copy has gone stale.
  auto ks = storage_test::create_keystore(path, light(kPass), sample_secrets());
  ASSERT_TRUE(ks) << ks.error();
  auto saved = Keystore::open(path, light(kPass));
  ASSERT_TRUE(saved) << saved.error();
  saved->secrets.prekeys.erase(saved->secrets.prekeys.begin());
  ASSERT_TRUE(saved->save());
  // Taken after the second handle's save, so the good text holds one prekey fewer than the stale
  // handle does.
  const std::string good = read_all(path);
  const Json good_json = Json::parse(good);
  auto edit = [&](std::function<void(Json&)> f) {
    Json j = good_json;
    f(j);
    return j.dump(2);
  };
  // Same passphrase and same parameters, but its own salt and master key: a store must be told
  // apart by those, not by the passphrase.
  auto other = storage_test::create_keystore(dir / "other/keystore.json", light(kPass), sample_secrets());
  ASSERT_TRUE(other) << other.error();
  const std::string sealed = good_json["secrets"];
  // The same single-character change as in the opening test: still valid base64, but no longer
  // authentic.
  std::string flipped = sealed;
  flipped[sealed.size() / 2] = flipped[sealed.size() / 2] == 'A' ? 'B' : 'A';

  struct Row {
    std::string name;
    std::optional<std::string> file;  // nothing: no file at all
    std::string text;                 // empty: opens as saved
  };
  // In the rows with another salt, other parameters, another sealed master key or another
  // protector, the secrets are still sealed under the key already held and would decrypt. Refusing
  // them therefore takes a comparison of those fields with the held record. {2048, 1, 1} shows
  // this well: Argon2id would accept it.
  const std::vector<Row> rows = {
      {"saved since", good, ""},
      {"missing file", std::nullopt, "i/o: No such file or directory"},
      {"truncated", good.substr(0, good.size() / 2), "invalid input: keystore format"},
      {"version 2", edit([](Json& j) { j["version"] = 2; }), "invalid input: keystore version"},
      {"another key store", read_all(dir / "other/keystore.json"), kLocked},
      {"another salt", edit([&](Json& j) { j["salt"] = Json::parse(read_all(dir / "other/keystore.json"))["salt"]; }),
       kLocked},
      {"other parameters", edit([](Json& j) { j["params"] = {2048, 1, 1}; }), kLocked},
      {"another sealed master key",
       edit([&](Json& j) { j["wrapped_dmk"] = Json::parse(read_all(dir / "other/keystore.json"))["wrapped_dmk"]; }),
       kLocked},
      {"another protector", edit([](Json& j) { j["protector"] = "os-keychain:acct"; }), kLocked},
      {"secrets changed", edit([&](Json& j) { j["secrets"] = flipped; }), kLocked},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // Without this the missing-file row would find the file of the row before it.
    fs::remove(path);
    if (row.file) write_all(path, *row.file);
    // All rows use the same handle, so a failed reread must leave it fit for the next one. Success
    // gives a separate key store and does not refresh this one.
    auto r = ks->reread();
    if (row.text.empty()) {
      ASSERT_TRUE(r) << r.error();
      EXPECT_TRUE(r->secrets == saved->secrets);
      // The secrets differ between the two at this point, so being the same store cannot depend on
      // them.
      EXPECT_TRUE(r->same_store(*ks));
      EXPECT_EQ(r->file, saved->file);
      EXPECT_EQ(r->path, path);
      continue;
    }
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), row.text);
  }
  // The key store read again keeps what it held; the same store is known
  // by its master key.
  EXPECT_FALSE(ks->secrets == saved->secrets);
  EXPECT_TRUE(ks->same_store(*saved));
  EXPECT_FALSE(other->same_store(*ks));
}

// A file with members this code does not know must stay usable, but they do not survive a save,
// since the file is written from the known fields.
TEST(Keystore, UnknownKeysAreReadPastAndDroppedBySave) {
  TempDir dir;
  const fs::path path = dir / "keystore.json";
  ASSERT_TRUE(storage_test::create_keystore(path, light(kPass), sample_secrets()));
  Json j = Json::parse(read_all(path));
  // The nested braces build an object holding an array, so the reader has to skip a whole subtree
  // and not just a plain value.
  j["comment"] = {{"nested", {1, 2, 3}}};
  write_all(path, j.dump(2));
  auto ks = Keystore::open(path, light(kPass));
  ASSERT_TRUE(ks) << ks.error();
  ASSERT_TRUE(ks->save());
  const std::string text = read_all(path);
  EXPECT_EQ(text.find("comment"), std::string::npos);
  // Dropping the unknown member must leave a file that still opens with the same passphrase.
  EXPECT_TRUE(Keystore::open(path, light(kPass)));
}

// The JSON form of the secrets record.
TEST(SecretsJson, ReadingRules) {
  // The first string is read as a Secrets record; a row that reads is also written again, which
  // shows the defaults filled in and the order of the fields.
  struct Row {
    std::string in;
    std::string error;     // empty: reads
    std::string written;   // when it reads: its text written again
  };
  // The start shared by most rows, in the order of writing. All three fields are required, as is
  // prekeys, and removing one is an error that names it.
  const std::string base = R"("device_sig":"s","device_kem":"k","old_device_kem":[])";
  // What the writer puts out for optional fields that were absent: zero and empty lists, not
  // omitted members. The aik field goes before this part and prekeys after it.
  const std::string tail = R"("aik_suite":0,"suite_keys":[],"channel_keys":[])";
  // Duplicates are treated in two ways: a repeated field of the record is an error, while a
  // repeated key within prekeys replaces the earlier entry. Absent and null differ as well: aik
  // may be either, but aik_suite may be left out and not be null. Integers must fit their type, so
  // kind 256 is over the 255 of a u8 and epoch -1 is below a u64.
  const std::vector<Row> rows = {
      {"{" + base + R"(,"prekeys":{}})", "",
       "{" + base + R"(,"aik":null,)" + tail + R"(,"prekeys":{}})"},
      {"{" + base + R"(,"aik":null,"prekeys":{}})", "",
       "{" + base + R"(,"aik":null,)" + tail + R"(,"prekeys":{}})"},
      {R"({"device_kem":"k","old_device_kem":[],"prekeys":{}})", "missing field `device_sig`", ""},
      {R"({"device_sig":"s","old_device_kem":[],"prekeys":{}})", "missing field `device_kem`", ""},
      {R"({"device_sig":"s","device_kem":"k","prekeys":{}})", "missing field `old_device_kem`", ""},
      {"{" + base + "}", "missing field `prekeys`", ""},
      {"{" + base + R"(,"device_sig":"t","prekeys":{}})", "duplicate field `device_sig`", ""},
      // A prekey without "suite" is suite 1; prekeys are written in key order.
      {"{" + base + R"(,"prekeys":{"bb":{"kind":2,"prekey_id":7,"seed":"q","created":9},"aa":{"kind":1,"suite":3,"prekey_id":8,"seed":"r","created":-1}}})",
       "",
       "{" + base + R"(,"aik":null,)" + tail +
           R"(,"prekeys":{"aa":{"kind":1,"suite":3,"prekey_id":8,"seed":"r","created":-1},"bb":{"kind":2,"suite":1,"prekey_id":7,"seed":"q","created":9}}})"},
      // The same prekey key twice: the later entry stands.
      {"{" + base + R"(,"prekeys":{"aa":{"kind":1,"prekey_id":1,"seed":"old","created":1},"aa":{"kind":2,"prekey_id":2,"seed":"new","created":2}}})",
       "",
       "{" + base + R"(,"aik":null,)" + tail +
           R"(,"prekeys":{"aa":{"kind":2,"suite":1,"prekey_id":2,"seed":"new","created":2}}})"},
      // Unknown keys, anywhere, are skipped and not written again.
      {"{" + base + R"(,"x":[1,{"y":null}],"aik":"A","aik_suite":3,"suite_keys":[{"suite":2,"sig":"s2","kem":"k2","z":1}],"channel_keys":[{"group":"g","epoch":3,"suite":2,"seed":"c","w":"v"}],"prekeys":{}})",
       "",
       "{" + base +
           R"(,"aik":"A","aik_suite":3,"suite_keys":[{"suite":2,"sig":"s2","kem":"k2"}],"channel_keys":[{"group":"g","epoch":3,"suite":2,"seed":"c"}],"prekeys":{}})"},
      {"{" + base + R"(,"suite_keys":[{"suite":2,"sig":"s2"}],"prekeys":{}})", "missing field `kem`", ""},
      {"{" + base + R"(,"channel_keys":[{"group":"g","epoch":3,"suite":2}],"prekeys":{}})", "missing field `seed`",
       ""},
      {"{" + base + R"(,"channel_keys":[{"group":"g","epoch":-1,"suite":2,"seed":"c"}],"prekeys":{}})",
       "invalid value: integer `-1`, expected u64", ""},
      {"{" + base + R"(,"prekeys":{"aa":{"kind":256,"prekey_id":1,"seed":"s","created":1}}})",
       "invalid value: integer `256`, expected u8", ""},
      {"{" + base + R"(,"aik_suite":null,"prekeys":{}})", "invalid type: null, expected u16", ""},
      {"{" + base + R"(,"prekeys":{}} x)", "trailing characters", ""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.in);
    auto r = ovra_json::from_bytes<Secrets>(row.in);
    if (row.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      // Compared as text, so field order, spacing and written defaults count, not just equal
      // values.
      EXPECT_EQ(text_of(ovra_json::to_bytes(*r)), row.written);
    } else {
      ASSERT_FALSE(r);
      // Searching backwards from position 0 can match at the start alone, so this is a prefix
      // test; the message may carry more after the expected words.
      EXPECT_EQ(r.error().message.rfind(row.error, 0), 0u) << r.error().to_string();
    }
  }
}

}  // namespace

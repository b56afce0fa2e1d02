// The client object and its profile directory: recognising a profile,
// opening it, writing state and keys back, working-file names, the envelope
// metadata of this device, and the UUIDs they use.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "client_access.h"
#include "ovra/client/client.h"
#include "ovra/client/clock.h"
#include "ovra/client/uuid.h"
#include "storage_support.h"

namespace {

using namespace ovra_client;
using storage_test::TempDir;
using Kind = ClientError::Kind;
namespace fs = std::filesystem;

constexpr const char* kAccount = "11111111-1111-4111-8111-111111111111";
constexpr const char* kDevice = "22222222-2222-4222-8222-222222222222";

// A profile made the way account creation makes one: the key store, then
// the first state file.
State make_profile(const fs::path& dir, std::string_view passphrase) {
  fs::create_directories(dir);
  auto ks = storage_test::create_keystore(dir / "keystore.json", storage_test::light(passphrase), storage_test::sample_secrets());
  EXPECT_TRUE(ks) << ks.error();
  State s;
  s.server = "https://accounts.example.org//";
  s.account_id = kAccount;
  s.device_id = kDevice;
  s.username = "alice";
  s.device_name = "Laptop";
  s.device_kind = "desktop";
  s.next_prekey_id = 1;
  s.default_suite = 0;
  EXPECT_TRUE(s.save(dir / "state.bin", *ks));
  return s;
}

TEST(ClientProfile, PathsNameTheTwoFiles) {
  const auto [keys, state] = Client::paths("/p/profile");
  EXPECT_EQ(keys, fs::path("/p/profile/keystore.json"));
  EXPECT_EQ(state, fs::path("/p/profile/state.bin"));
}

TEST(ClientProfile, ExistsOnlyWhenTheKeyStoreIsThere) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  EXPECT_FALSE(Client::exists(dir));  // no directory at all
  fs::create_directories(dir);
  storage_test::write_all(dir / "state.bin", "x");
  EXPECT_FALSE(Client::exists(dir));  // the state file does not count
  storage_test::write_all(dir / "keystore.json", "{}");
  EXPECT_TRUE(Client::exists(dir));

  const fs::path other = t.path() / "other";
  fs::create_directories(other / "keystore.json");  // a directory of that name
  EXPECT_TRUE(Client::exists(other));

  const fs::path linked = t.path() / "linked";
  fs::create_directories(linked);
  fs::create_symlink(t.path() / "nowhere", linked / "keystore.json");
  EXPECT_FALSE(Client::exists(linked));  // links are followed
  fs::create_symlink(dir / "keystore.json", t.path() / "target");
  fs::remove(linked / "keystore.json");
  fs::create_symlink(t.path() / "target", linked / "keystore.json");
  EXPECT_TRUE(Client::exists(linked));
}

// An empty key store is what a creation stopped while it derived the
// passphrase key left in older builds: no profile, so a creation may start
// again there.
TEST(ClientProfile, AnEmptyKeyStoreIsNoProfile) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  fs::create_directories(dir);
  storage_test::write_all(dir / "keystore.json", "");
  storage_test::write_all(dir / "state.bin", "x");
  EXPECT_FALSE(Client::exists(dir));
  storage_test::write_all(dir / "keystore.json", " ");
  EXPECT_TRUE(Client::exists(dir));
}

TEST(ClientProfile, OpenBuildsTheClientFromItsFiles) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  const State saved = make_profile(dir, "correct horse");
  auto c = Client::open(dir, storage_test::light("correct horse"));
  ASSERT_TRUE(c) << c.error();
  EXPECT_EQ(c->dir(), dir);
  EXPECT_TRUE(c->state() == saved);
  EXPECT_EQ(c->api().base(), "https://accounts.example.org");
  EXPECT_FALSE(c->api().has_token());  // opening makes no request and holds no session
  ASSERT_EQ(c->policy().accepted.size(), 3u);
  EXPECT_EQ(c->policy().accepted[0], ovra_crypto::kSuiteBase);
  EXPECT_EQ(c->policy().accepted[2], ovra_crypto::kSuiteUltra);
  EXPECT_EQ(ClientTestAccess::upper_memory(*c), nullptr);  // nothing kept for the modules above yet
}

TEST(ClientProfile, WrongPassphraseIsKeystoreLockedAndChangesNothing) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "right");
  const std::string keys_before = storage_test::read_all(dir / "keystore.json");
  const std::string state_before = storage_test::read_all(dir / "state.bin");
  auto c = Client::open(dir, storage_test::light("wrong"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::KeystoreLocked);
  EXPECT_EQ(c.error().to_string(), "keystore locked or passphrase incorrect");
  EXPECT_EQ(storage_test::read_all(dir / "keystore.json"), keys_before);
  EXPECT_EQ(storage_test::read_all(dir / "state.bin"), state_before);
  EXPECT_FALSE(fs::exists(dir / "tmp"));
}

// Reading the profile again with the master key a client holds: what was
// saved since, with no passphrase; another key store in its place is
// KeystoreLocked, a missing one what opening reports.
TEST(ClientProfile, RereadFindsWhatWasSavedSinceInTheSameKeyStoreOnly) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "right");
  auto c = Client::open(dir, storage_test::light("right"));
  ASSERT_TRUE(c) << c.error();
  auto writer = Client::open(dir, storage_test::light("right"));
  ASSERT_TRUE(writer) << writer.error();
  writer->state().device_name = "Desk";
  ASSERT_TRUE(writer->save());

  auto again = c->reread();
  ASSERT_TRUE(again) << again.error();
  EXPECT_TRUE(again->state() == writer->state());
  EXPECT_EQ(c->state().device_name, "Laptop");
  EXPECT_TRUE(again->keystore().same_store(c->keystore()));
  EXPECT_EQ(again->dir(), dir);
  EXPECT_EQ(again->api().base(), "https://accounts.example.org");

  make_profile(dir, "right");
  auto other = c->reread();
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().kind(), Kind::KeystoreLocked);
  fs::remove(dir / "keystore.json");
  auto missing = c->reread();
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().to_string(), "i/o: No such file or directory");
}

TEST(ClientProfile, OpeningRemovesTemporaryFilesThatInterruptedSavesLeft) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  const auto old = fs::file_time_type::clock::now() - Client::kStaleTemporaryAge - std::chrono::seconds(5);
  struct Row {
    std::string name;
    bool old;
    bool removed;
  };
  const std::vector<Row> rows = {
      {".tmpAb3xZ9", true, true},     // what a killed save leaves
      {".tmp000000", true, true},
      {".tmpQwErTy", false, true},    // no save runs while no client of the profile lives
      {".tmpAb3xZ", true, false},     // not the temporary name form
      {".tmpAb3xZ9x", true, false},
      {".tmpAb-xZ9", true, false},
      {"tmpAb3xZ9", true, false},
      {"notes.txt", true, false},
  };
  for (const auto& r : rows) {
    storage_test::write_all(dir / r.name, "sealed");
    if (r.old) fs::last_write_time(dir / r.name, old);
  }
  fs::create_directories(dir / ".tmpDirect");
  fs::last_write_time(dir / ".tmpDirect", old);

  // A wrong passphrase removes nothing.
  ASSERT_FALSE(Client::open(dir, storage_test::light("wrong")));
  for (const auto& r : rows) EXPECT_TRUE(fs::exists(dir / r.name)) << r.name;

  auto c = Client::open(dir, storage_test::light("pw"));
  ASSERT_TRUE(c);
  for (const auto& r : rows) EXPECT_EQ(fs::exists(dir / r.name), !r.removed) << r.name;
  EXPECT_TRUE(fs::is_directory(dir / ".tmpDirect"));
  EXPECT_TRUE(fs::exists(dir / "keystore.json"));
  EXPECT_TRUE(fs::exists(dir / "state.bin"));

  // While a client of the profile lives, a young one may be its save under
  // way: another opening leaves it.
  storage_test::write_all(dir / ".tmpYoung1", "sealed");
  storage_test::write_all(dir / ".tmpOlder1", "sealed");
  fs::last_write_time(dir / ".tmpOlder1", old);
  ASSERT_TRUE(Client::open(dir, storage_test::light("pw")));
  EXPECT_TRUE(fs::exists(dir / ".tmpYoung1"));
  EXPECT_FALSE(fs::exists(dir / ".tmpOlder1"));
}

TEST(ClientProfile, MissingStateFileFailsWithIoAfterTheRightPassphrase) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  fs::remove(dir / "state.bin");
  EXPECT_TRUE(Client::exists(dir));
  auto c = Client::open(dir, storage_test::light("pw"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::Io);
}

TEST(ClientProfile, MissingKeyStoreFails) {
  TempDir t;
  auto c = Client::open(t.path() / "none", storage_test::light("pw"));
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().kind(), Kind::Io);
}

TEST(ClientProfile, SaveAndSaveKeysWriteTheirOwnFileOnly) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  std::string seed_after;
  {
    auto c = Client::open(dir, storage_test::light("pw"));
    ASSERT_TRUE(c) << c.error();
    const std::string keys_before = storage_test::read_all(dir / "keystore.json");
    c->state().username = "alice2";
    c->state().security_event_at(5, "message_rejected", "detail");
    ASSERT_TRUE(c->save());
    EXPECT_EQ(storage_test::read_all(dir / "keystore.json"), keys_before);

    const std::string state_before = storage_test::read_all(dir / "state.bin");
    c->keystore().secrets.device_sig = storage_test::random_seed(64);
    seed_after = storage_test::text_of(c->keystore().secrets.device_sig.bytes());
    ASSERT_TRUE(c->save_keys());
    EXPECT_EQ(storage_test::read_all(dir / "state.bin"), state_before);
  }
  auto again = Client::open(dir, storage_test::light("pw"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state().username, "alice2");
  ASSERT_EQ(again->state().security_events.size(), 1u);
  EXPECT_EQ(storage_test::text_of(again->keystore().secrets.device_sig.bytes()), seed_after);
}

// What identifies one version of a file: a replacement is a new file.
struct FileVersion {
  ino_t inode = 0;
  std::int64_t mtime_ns = 0;
  std::string bytes;
  friend bool operator==(const FileVersion&, const FileVersion&) = default;
};

FileVersion version_of(const fs::path& file) {
  struct stat st{};
  EXPECT_EQ(::stat(file.c_str(), &st), 0);
  return {st.st_ino, std::int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec, storage_test::read_all(file)};
}

// A save writes the state only when the file does not hold it already: after
// opening and after its own writes alike; what it writes reads back.
TEST(ClientSaves, WriteOnlyWhatTheFileDoesNotHold) {
  struct Row {
    const char* name;
    void (*change)(State&);
    bool written;
  };
  const Row rows[] = {
      {"nothing", [](State&) {}, false},
      {"a change undone before the save", [](State& s) { s.username = "bob"; s.username = "alice"; }, false},
      {"a message appended",
       [](State& s) {
         Conversation& conv = s.conversations["c1"];
         conv.id = "c1";
         conv.messages.emplace_back().body.text = "hello";
       },
       true},
      {"a secret member", [](State& s) { s.enroll_nonce = storage_test::random_seed(32); }, true},
      {"a member written only when set", [](State& s) { s.owed_posts["m1"].conv = "c1"; }, true},
      {"the security log", [](State& s) { s.security_event_at(7, "message_rejected", "detail"); }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    TempDir t;
    const fs::path dir = t.path() / "profile";
    make_profile(dir, "pw");
    const fs::path file = dir / "state.bin";
    State expected;
    {
      auto c = Client::open(dir, storage_test::light("pw"));
      ASSERT_TRUE(c) << c.error();
      const FileVersion before = version_of(file);
      row.change(c->state());
      ASSERT_TRUE(c->save());
      const FileVersion after = version_of(file);
      EXPECT_EQ(after != before, row.written);
      ASSERT_TRUE(c->save());  // nothing new since that save
      EXPECT_TRUE(version_of(file) == after);
      expected = c->state();
    }
    auto again = Client::open(dir, storage_test::light("pw"));
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(again->state() == expected);
  }
}

// A save that failed leaves the file's content unknown: the next save
// writes, even with nothing new.
TEST(ClientSaves, AFailedSaveIsNotTakenAsWritten) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  const fs::path file = dir / "state.bin";
  {
    auto c = Client::open(dir, storage_test::light("pw"));
    ASSERT_TRUE(c) << c.error();
    c->state().username = "alice2";
    // A directory in the file's place: the replacement fails.
    fs::rename(file, dir / "kept");
    fs::create_directories(file / "inside");
    EXPECT_FALSE(c->save());
    EXPECT_TRUE(c->unsaved());
    fs::remove_all(file);
    fs::rename(dir / "kept", file);
    ASSERT_TRUE(c->save());
    EXPECT_FALSE(c->unsaved());
  }
  auto again = Client::open(dir, storage_test::light("pw"));
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->state().username, "alice2");
}

TEST(ClientProfile, TmpPathGivesFreshNamesInTheWorkDirectory) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  auto c = Client::open(dir, storage_test::light("pw"));
  ASSERT_TRUE(c) << c.error();
  auto a = c->tmp_path("att");
  auto b = c->tmp_path("att");
  ASSERT_TRUE(a);
  ASSERT_TRUE(b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(a->parent_path(), dir / "tmp");
  EXPECT_EQ(b->parent_path(), dir / "tmp");
  EXPECT_TRUE(fs::is_directory(dir / "tmp"));
  EXPECT_FALSE(fs::exists(*a));  // the file itself is the caller's
  const std::string name = a->filename().string();
  ASSERT_EQ(name.rfind("att-", 0), 0u);
  EXPECT_TRUE(uuid::is_canonical(name.substr(4)));
  // An existing "tmp" is fine; a file in its place shows only later.
  EXPECT_TRUE(c->tmp_path("rw-in"));
  EXPECT_EQ(c->view_dir(), dir / "tmp" / "view");
  EXPECT_FALSE(fs::exists(c->view_dir()));
}

TEST(ClientProfile, MetadataNamesThisAccountAndDevice) {
  TempDir t;
  const fs::path dir = t.path() / "profile";
  make_profile(dir, "pw");
  auto c = Client::open(dir, storage_test::light("pw"));
  ASSERT_TRUE(c) << c.error();
  const std::int64_t before = now();
  const ovra_envelope::Metadata m = c->metadata(3);
  const std::int64_t after = now();
  EXPECT_EQ(m.kind, 3);
  EXPECT_EQ(m.sender_account, kAccount);
  EXPECT_EQ(m.sender_device, kDevice);
  EXPECT_GE(m.created, static_cast<std::uint64_t>(before));
  EXPECT_LE(m.created, static_cast<std::uint64_t>(after));
  EXPECT_FALSE(m.name);
  EXPECT_FALSE(m.mime);
  EXPECT_FALSE(m.size);
  EXPECT_TRUE(m.extra.empty());
}

TEST(ClientUuid, VersionFourInCanonicalText) {
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    auto id = uuid::v4();
    ASSERT_TRUE(id);
    ASSERT_TRUE(uuid::is_canonical(*id)) << *id;
    EXPECT_EQ((*id)[14], '4');
    EXPECT_NE(std::string("89ab").find((*id)[19]), std::string::npos);
    seen.insert(*id);
  }
  EXPECT_EQ(seen.size(), 64u);
  EXPECT_FALSE(uuid::is_canonical("11111111-1111-4111-8111-11111111111"));
  EXPECT_FALSE(uuid::is_canonical("11111111-1111-4111-8111-11111111111A"));
  EXPECT_FALSE(uuid::is_canonical("111111111-111-4111-8111-111111111111"));
  EXPECT_FALSE(uuid::is_canonical("../11111-1111-4111-8111-111111111111"));
}

}  // namespace

// The updater against releases signed by Debian's minisign with keys made
// for the test: both signature forms install and restart; every forgery,
// downgrade and plain-HTTP address is refused with the executable unchanged.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <thread>

#include "morvex/shell/updater.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace morvex_shell;
using morvex_test::read_file;

namespace {

// These tests run the update path against real files: a release is signed with the minisign tool,
// described as JSON, served by an in-memory fetcher, and then checked, verified and moved over an
// executable in a temporary directory. The fixture builds a fresh directory and two key pairs for
// each test, and its helpers sign files, serve bodies and confirm that a refused install changed
// nothing. The tests on the fixture go through download_and_install, mostly with hand-built
// offers. The plain tests below them feed text straight to the description, version and key
// parsers, with no files or keys made.
void write_file(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
std::vector<std::uint8_t> bytes_of(const std::string& s) { return {s.begin(), s.end()}; }

// Encodes through the shell into a sibling file ending in .b64 and reads that back. The -w0 option
// turns off line wrapping, so the result is one unbroken string.
std::string base64_of_file(const fs::path& p) {
  std::string cmd = "base64 -w0 '" + p.string() + "' > '" + p.string() + ".b64'";
  EXPECT_EQ(std::system(cmd.c_str()), 0);
  return read_file(p.string() + ".b64");
}

class Releases : public ::testing::Test {
 protected:
  fs::path dir;
  std::string pubkey;        // base64 of the trusted key's file, as the configuration holds it
  const std::string old_exe = "#!/bin/sh\necho old\n";
  std::string new_exe;

  void SetUp() override {
    std::string t = (fs::temp_directory_path() / "morvex-updater-XXXXXX").string();
    // mkdtemp overwrites the six X characters in place, which is why it gets the writable buffer
    // of a named string.
    dir = mkdtemp(t.data());
    // -W makes a key without a password. Signing can then run unattended, with standard input at
    // /dev/null.
    minisign("-G -W -p '" + (dir / "trusted.pub").string() + "' -s '" + (dir / "trusted.key").string() + "'");
    minisign("-G -W -p '" + (dir / "other.pub").string() + "' -s '" + (dir / "other.key").string() + "'");
    // The whole two-line key file is encoded, so the key line inside it, itself base64, ends up
    // encoded twice.
    pubkey = base64_of_file(dir / "trusted.pub");
    // The new release is a working script that leaves a marker file in this test's own directory,
    // so a restart can be proved by its effect.
    new_exe = "#!/bin/sh\necho restarted > '" + (dir / "restarted").string() + "'\n";
    write_file(dir / "release", new_exe);
    // The executable gets a directory to itself, because expect_unchanged counts the entries
    // there.
    fs::create_directory(dir / "bin");
    write_file(dir / "bin" / "morvex", old_exe);
    fs::permissions(dir / "bin" / "morvex", fs::perms::owner_all);
  }
  void TearDown() override {
    // One test takes write permission away from bin. Without it the files inside could not be
    // deleted by an ordinary user.
    fs::permissions(dir / "bin", fs::perms::owner_all);
    fs::remove_all(dir);
  }

  // ASSERT_EQ needs a function returning void. On failure it leaves only this helper, so the
  // caller goes on, with the test already marked as failed.
  static void minisign(const std::string& args) {
    std::string cmd = std::string(MORVEX_MINISIGN) + " " + args + " > /dev/null 2>&1 < /dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  }
  // Signs `file` and answers the signature file's text.
  std::string sign(const fs::path& file, const std::string& key, const std::string& comment,
                   bool legacy) {
    // The suffix keeps the two forms of one file's signature apart. Signing the same file in the
    // same form with another key reuses the path, which does no harm as the earlier text has
    // already been returned.
    fs::path sig = file.string() + (legacy ? ".legacy" : ".ed") + ".minisig";
    minisign(std::string("-S ") + (legacy ? "-l " : "") + "-s '" + (dir / (key + ".key")).string() +
             "' -m '" + file.string() + "' -x '" + sig.string() + "' -t '" + comment + "'");
    return read_file(sig);
  }
  fs::path exe() const { return dir / "bin" / "morvex"; }
  void expect_unchanged() const {
    EXPECT_EQ(read_file(exe()), old_exe);
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir / "bin")) ++entries;
    EXPECT_EQ(entries, 1u);  // no temporary file left beside it
  }
  // A fetcher serving fixed bodies by address.
  static Fetcher serving(std::map<std::string, std::string> bodies) {
    // The map moves into the closure, so the fetcher owns its bodies and can outlive the call.
    // Addresses must match exactly; an unknown one answers kDownload. Progress is reported once,
    // for the whole body.
    return [bodies = std::move(bodies)](const std::string& url, const DownloadEvents& ev)
               -> UpdateResult<std::vector<std::uint8_t>> {
      auto it = bodies.find(url);
      if (it == bodies.end()) return std::unexpected(std::string(update_error::kDownload));
      if (ev.started) ev.started(it->second.size());
      if (ev.progress) ev.progress(it->second.size());
      return bytes_of(it->second);
    };
  }
};

}  // namespace

TEST_F(Releases, BothSignatureFormsInstallAndRestart) {
  for (bool legacy : {false, true}) {
    SCOPED_TRACE(legacy ? "legacy Ed" : "prehashed ED");
    // The second round must start from the old program again, since the first one installed the
    // new release.
    write_file(exe(), old_exe);
    // A marker left by the first round would otherwise pass for the second round's restart.
    fs::remove(dir / "restarted");
    std::string sig = sign(dir / "release", "trusted", "timestamp:1 version:0.1.5 file:morvex", legacy);
    std::string description =
        R"({"version":"0.1.5","url":"https://updates.example/morvex","signature":)" +
        std::string("\"") + [&] {
          // Signature text spans several lines, and a raw line break is not allowed inside a JSON
          // string, so each one becomes a backslash followed by n.
          std::string e;
          for (char c : sig) e += c == '\n' ? std::string("\\n") : std::string(1, c);
          return e;
        }() + "\"}";
    Fetcher fetch = serving({{"https://updates.example/latest.json", description},
                             {"https://updates.example/morvex", new_exe}});

    auto offer = check_for_update("https://updates.example/latest.json", "0.1.4", fetch);
    ASSERT_TRUE(offer.has_value()) << offer.error();
    // The outer result tells whether the check worked, the inner optional whether there is a newer
    // release. Both must hold before the double dereference below.
    ASSERT_TRUE(offer->has_value());
    std::uint64_t announced = 0, received = 0;
    // The size is assigned and the progress is summed, so progress values count as the bytes of
    // each step, not as running totals.
    DownloadEvents events{[&](std::optional<std::uint64_t> n) { announced = n.value_or(0); },
                          [&](std::uint64_t n) { received += n; }};
    auto installed = download_and_install(**offer, pubkey, "0.1.4", exe(), fetch, events);
    ASSERT_TRUE(installed.has_value()) << installed.error();
    EXPECT_EQ(read_file(exe()), new_exe);
    EXPECT_EQ(announced, new_exe.size());
    EXPECT_EQ(received, new_exe.size());
    // In the first round the old file has mode 0700 from SetUp, so the expected 0755 has to come
    // from the install.
    EXPECT_EQ(fs::status(exe()).permissions() & fs::perms::all,
              fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                  fs::perms::others_read | fs::perms::others_exec);

    // A successful restart replaces the calling process, so it happens in a child and the test
    // itself survives.
    pid_t child = fork();
    if (child == 0) {
      restart_process(exe());
      // Reached only if the restart returns. _exit skips the rest of the test in the child,
      // including the TearDown that would delete the directory under the parent; status 3 then
      // fails the check below.
      _exit(3);
    }
    int status = 0;
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(read_file(dir / "restarted"), "restarted\n");
  }
}

TEST_F(Releases, ForgeriesAndDowngradesAreRefusedAndNothingIsWritten) {
  std::string good = sign(dir / "release", "trusted", "version:0.1.5", false);
  std::string good_legacy = sign(dir / "release", "trusted", "version:0.1.5", true);
  std::string other = sign(dir / "release", "other", "version:0.1.5", false);
  // Works on its own copy, so the good signature stays usable for other rows. The text to replace
  // must occur in it: otherwise find gives npos and replace throws.
  auto changed_comment = [](std::string sig, const std::string& from, const std::string& to) {
    sig.replace(sig.find(from), from.size(), to);
    return sig;
  };
  std::string flipped = new_exe;
  // Index 5 is the n of "#!/bin/sh"; flipping its lowest bit turns it into o (0x6e to 0x6f),
  // leaving the length the same.
  flipped[5] ^= 1;
  write_file(dir / "old-release", old_exe);
  // A genuine signature by the trusted key over the old program, so the rows using it can be
  // refused only for their version.
  std::string signed_old = sign(dir / "old-release", "trusted", "version:0.1.4", false);

  // Each row names the exact error, which also pins the order of checks. A comment altered to
  // 0.1.6 under an offer of 0.1.5 must give kBadSignature, not kSignedVersion, so the comment's
  // signature is judged before its version is believed.
  struct Row {
    const char* what;
    std::string version, signature, bytes;
    std::string_view error;
  } rows[] = {
      {"another key", "0.1.5", other, new_exe, update_error::kOtherKey},
      {"a flipped byte (ED)", "0.1.5", good, flipped, update_error::kBadSignature},
      {"a flipped byte (Ed)", "0.1.5", good_legacy, flipped, update_error::kBadSignature},
      {"a changed trusted comment", "0.1.5", changed_comment(good, "version:0.1.5", "version:0.1.6"),
       new_exe, update_error::kBadSignature},
      {"a changed legacy trusted comment", "0.1.5",
       changed_comment(good_legacy, "version:0.1.5", "version:0.1.7"), new_exe,
       update_error::kBadSignature},
      {"an offered version the signature does not name", "0.1.6", good, new_exe,
       update_error::kSignedVersion},
      {"an older signed build offered as newer", "0.1.5", signed_old, old_exe,
       update_error::kSignedVersion},
      {"a signed build that is not newer", "0.1.4", signed_old, old_exe, update_error::kNotNewer},
      {"a garbled signature", "0.1.5", "untrusted comment: x\nAAAA\n", new_exe,
       update_error::kSignatureFormat},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    // The offer is built by hand, bypassing read_offer, so the install step has to refuse a build
    // that is not newer by itself.
    ReleaseOffer offer{r.version, "https://updates.example/morvex", r.signature};
    auto result = download_and_install(offer, pubkey, "0.1.4", exe(),
                                       serving({{offer.url, r.bytes}}), DownloadEvents{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), r.error);
    // Checked after each row, as all rows share one executable and a later row relies on it being
    // untouched.
    expect_unchanged();
  }
}

TEST_F(Releases, OnlyHttpsAddressesAreUsed) {
  std::string sig = sign(dir / "release", "trusted", "version:0.1.5", false);
  // Any call to this fetcher fails the test, so the address has to be refused before a request is
  // made.
  Fetcher never = [](const std::string&, const DownloadEvents&) -> UpdateResult<std::vector<std::uint8_t>> {
    ADD_FAILURE() << "fetched";
    return std::unexpected(std::string(update_error::kDownload));
  };
  auto check = check_for_update("http://updates.example/latest.json", "0.1.4", never);
  ASSERT_FALSE(check.has_value());
  EXPECT_EQ(check.error(), update_error::kNotHttps);

  auto offer = read_offer(R"({"version":"0.1.5","url":"http://updates.example/m","signature":"x"})", "0.1.4");
  ASSERT_FALSE(offer.has_value());
  EXPECT_EQ(offer.error(), update_error::kNotHttps);

  // Version and signature are both good here, which leaves the address as the only ground for
  // refusal.
  ReleaseOffer plain{"0.1.5", "http://updates.example/morvex", sig};
  auto install = download_and_install(plain, pubkey, "0.1.4", exe(), never, DownloadEvents{});
  ASSERT_FALSE(install.has_value());
  EXPECT_EQ(install.error(), update_error::kNotHttps);
  expect_unchanged();

  // The last address has the right scheme but no host, and is refused with the same error as the
  // others.
  for (const char* url : {"http://127.0.0.1:9/x", "ftp://x/y", "file:///etc/passwd", "https://"}) {
    auto got = https_get(url, DownloadEvents{});
    ASSERT_FALSE(got.has_value()) << url;
    EXPECT_EQ(got.error(), update_error::kNotHttps) << url;
  }
}

TEST_F(Releases, AnExecutableThatCannotBeWrittenFailsTheInstall) {
  std::string sig = sign(dir / "release", "trusted", "version:0.1.5", false);
  ReleaseOffer offer{"0.1.5", "https://updates.example/morvex", sig};
  // A directory where nobody may create a file, root included.
  auto in_sysfs = download_and_install(offer, pubkey, "0.1.4", "/sys/kernel/morvex",
                                       serving({{offer.url, new_exe}}), DownloadEvents{});
  ASSERT_FALSE(in_sysfs.has_value());
  EXPECT_EQ(in_sysfs.error(), update_error::kInstall);

  EXPECT_FALSE(can_replace("/sys/kernel/morvex"));
  EXPECT_FALSE(can_replace(""));
  EXPECT_TRUE(can_replace(exe()));

  // A directory the program's user may not write to (installed by the package
  // manager); root may write anywhere, so this half needs another user.
  fs::permissions(dir / "bin", fs::perms::owner_read | fs::perms::owner_exec);
  // Asks the system whether the removed permission really binds this user. Mode 0500 still allows
  // reading, so the old program can be compared afterwards.
  if (access((dir / "bin").c_str(), W_OK) != 0) {
    EXPECT_FALSE(can_replace(exe()));
    auto result = download_and_install(offer, pubkey, "0.1.4", exe(),
                                       serving({{offer.url, new_exe}}), DownloadEvents{});
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(result.error(), update_error::kInstall);
    EXPECT_EQ(read_file(exe()), old_exe);
  }
}

// Version parts compare as numbers: 0.1.9 is older than 0.1.10, though as text it would sort after
// it. A release that is not newer is a successful read with an empty offer, not an error.
TEST(UpdateOffer, OnlyNewerReleasesAreOffered) {
  struct Row {
    const char* current;
    const char* offered;
    bool offer;
  } rows[] = {{"0.1.4", "0.1.5", true},  {"0.1.4", "0.2.0", true},  {"0.1.4", "1.0.0", true},
              {"0.1.4", "0.1.4", false}, {"0.1.4", "0.1.3", false}, {"0.1.10", "0.1.9", false}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.offered);
    auto o = read_offer(std::string(R"({"version":")") + r.offered +
                            R"(","url":"https://u.example/m","signature":"s"})",
                        r.current);
    ASSERT_TRUE(o.has_value());
    EXPECT_EQ(o->has_value(), r.offer);
  }
  // A version is exactly three plain numbers: a missing or extra part, a leading zero, a sign, a
  // letter or a suffix makes it unreadable.
  for (const char* bad : {"1.2", "1.2.3.4", "01.2.3", "1.2.x", "-1.2.3", "1.2.3-rc1", ""}) {
    EXPECT_FALSE(parse_version(bad).has_value()) << bad;
  }
  // A missing field is a fault of the description, while a complete description whose version
  // cannot be parsed has its own error.
  EXPECT_EQ(read_offer("{}", "0.1.4").error(), update_error::kDescription);
  EXPECT_EQ(read_offer(R"({"version":"new","url":"https://u/m","signature":""})", "0.1.4").error(),
            update_error::kVersion);
}

// The release description's reading rules: an object by key (unknown keys
// skipped, any order) or an array by position; everything else refused.
TEST(UpdateOffer, DescriptionReadingRules) {
  const std::string want = "1.0.0|https://u.example/m|s";
  // In the second row the "url" nested under the unknown key x must neither be taken as the
  // address nor count as a duplicate. A key repeated at the top level is refused even when both
  // values agree.
  struct Row {
    const char* text;
    bool reads;
  } rows[] = {
      {R"({"version":"1.0.0","url":"https://u.example/m","signature":"s"})", true},
      {R"({"signature":"s","x":[1,{"url":2}],"url":"https://u.example/m","version":"1.0.0"})", true},
      {R"(["1.0.0","https://u.example/m","s"])", true},
      {R"({"version":"1.0.0","url":"https://u.example/m"})", false},
      {R"({"version":"1.0.0","url":"https://u.example/m","url":"https://u.example/m","signature":"s"})", false},
      {R"({"version":1,"url":"https://u.example/m","signature":"s"})", false},
      {R"({"version":"1.0.0","url":null,"signature":"s"})", false},
      {R"(["1.0.0","https://u.example/m"])", false},
      {R"(["1.0.0","https://u.example/m","s","t"])", false},
      {R"("1.0.0")", false},
      {R"({"version":"1.0.0","url":"https://u.example/m","signature":"s"} x)", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto o = read_offer(r.text, "0.1.4");
    if (!r.reads) {
      ASSERT_FALSE(o.has_value());
      EXPECT_EQ(o.error(), update_error::kDescription);
      continue;
    }
    ASSERT_TRUE(o.has_value()) << o.error();
    // 1.0.0 is newer than the 0.1.4 passed in, so each description that reads must also yield an
    // offer to compare.
    ASSERT_TRUE(o->has_value());
    EXPECT_EQ((*o)->version + "|" + (*o)->url + "|" + (*o)->signature, want);
  }
}

// A key may be given as the bare base64 line or as the whole file with its comment line. Both must
// give the same key and id, so the comment line has no influence on the result.
TEST(UpdateKey, TheConfiguredFormsOfAPublicKeyAreRead) {
  const std::string line = "RWTW9es+EOLEr1b6Mox5DC4Qt2qaIenStnvUhaU0fVK12bncKHvL/SXN";
  const std::string file = "untrusted comment: minisign public key AFC4E2103EEBF5D6\n" + line + "\n";
  auto a = parse_public_key(line);
  auto b = parse_public_key(file);
  ASSERT_TRUE(a.has_value());
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(a->public_key, b->public_key);
  EXPECT_EQ(a->key_id, b->key_id);
  // "RWTW" is valid base64 but decodes to three bytes, too few for a key, so the length matters as
  // well as the encoding.
  for (const char* bad : {"", "RWTW", "untrusted comment: x\n", "not base64 at all!"}) {
    EXPECT_FALSE(parse_public_key(bad).has_value()) << bad;
  }
}

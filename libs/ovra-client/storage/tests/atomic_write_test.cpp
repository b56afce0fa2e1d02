// Atomic file replacement: what lands on disk, what is left after each kind
// of failure, the flush of the directory after the rename, and saves killed
// at random moments.
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <climits>
#include <mutex>
#include <random>
#include <thread>

#include "storage_support.h"

namespace {

using namespace storage_test;
using ovra_client::ClientError;
using ovra_client::State;
namespace keystore = ovra_client::keystore;

// ----- a record of every fsync made by this process ---------------------------------

struct SyncRecord {
  std::string path;
  bool directory = false;
  std::string target_then;  // the watched target's content at that moment
};

std::mutex g_sync_mutex;
bool g_sync_trace = false;
fs::path g_sync_target;
std::vector<SyncRecord> g_syncs;

// When not zero, every writev of the process writes at most this many bytes,
// as a kernel may that is interrupted or short of room.
std::atomic<std::size_t> g_writev_cap{0};

}  // namespace

extern "C" ssize_t writev(int fd, const struct iovec* iov, int count) {
  const std::size_t cap = g_writev_cap.load();
  if (cap == 0) return ::syscall(SYS_writev, fd, iov, count);
  std::vector<iovec> cut;
  std::size_t total = 0;
  for (int i = 0; i < count && total < cap; ++i) {
    const std::size_t n = std::min(iov[i].iov_len, cap - total);
    cut.push_back(iovec{iov[i].iov_base, n});
    total += n;
  }
  return ::syscall(SYS_writev, fd, cut.data(), static_cast<int>(cut.size()));
}

// Every fsync of the process comes through here (the test executable's
// definition comes before the C library's); it notes what was flushed and
// then makes the real call.
extern "C" int fsync(int fd) {
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    if (g_sync_trace) {
      SyncRecord r;
      std::array<char, PATH_MAX> buf{};
      const std::string link = "/proc/self/fd/" + std::to_string(fd);
      const ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size() - 1);
      if (n > 0) r.path.assign(buf.data(), static_cast<std::size_t>(n));
      struct stat st {};
      r.directory = ::fstat(fd, &st) == 0 && S_ISDIR(st.st_mode);
      r.target_then = fs::exists(g_sync_target) ? read_all(g_sync_target) : "<missing>";
      g_syncs.push_back(std::move(r));
    }
  }
  return static_cast<int>(::syscall(SYS_fsync, fd));
}

namespace {

TEST(AtomicWrite, WritesOwnerOnlyFileAndMakesMissingDirectories) {
  TempDir dir;
  const fs::path target = dir / "a/b/c/file.bin";
  ASSERT_TRUE(keystore::atomic_write(target, bytes_of("first")));
  EXPECT_EQ(read_all(target), "first");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  // Replacing a file that others could read leaves an owner-only one.
  fs::permissions(target, fs::perms::all);
  ASSERT_TRUE(keystore::atomic_write(target, bytes_of("")));
  EXPECT_EQ(read_all(target), "");
  EXPECT_EQ(fs::status(target).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(temp_files(target.parent_path()).empty());
}

// Content given in parts lands as the parts one after another, however it
// is split (empty parts, one part, more parts than one system call takes)
// and however little each system call writes.
TEST(AtomicWrite, PartsLandInOrder) {
  TempDir dir;
  const fs::path target = dir / "state.bin";
  std::string large(3'000'000, 'l');
  for (std::size_t i = 0; i < large.size(); i += 4096) large[i] = static_cast<char>('a' + i % 26);
  struct Row {
    const char* name;
    std::vector<std::string> parts;
  };
  std::vector<Row> rows = {
      {"no part", {}},
      {"one part", {"whole"}},
      {"empty parts around and between", {"", "nonce", "", "", "text", "tag", ""}},
      {"a large part between small ones", {"123456789012", large, "0123456789abcdef"}},
      {"more parts than one call takes", {}},
  };
  for (int i = 0; i < 2500; ++i) rows.back().parts.push_back(std::to_string(i % 10));
  for (std::size_t cap : {std::size_t{0}, std::size_t{1000}, std::size_t{7}}) {
    for (const Row& row : rows) {
      SCOPED_TRACE(std::string(row.name) + ", at most " + std::to_string(cap) + " bytes a call");
      std::vector<std::span<const std::uint8_t>> parts;
      std::string want;
      for (const auto& p : row.parts) {
        parts.push_back({reinterpret_cast<const std::uint8_t*>(p.data()), p.size()});
        want += p;
      }
      if (cap == 7 && want.size() > 100'000) continue;  // megabytes 7 bytes a call take too long
      g_writev_cap = cap;
      const auto written = keystore::atomic_write(target, parts);
      g_writev_cap = 0;
      ASSERT_TRUE(written) << written.error();
      EXPECT_EQ(read_all(target), want);
    }
  }
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

TEST(AtomicWrite, FailuresLeaveTargetAndNoTemporaryFile) {
  TempDir dir;
  // A path without a directory.
  auto r = keystore::atomic_write("file.bin", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "invalid input: path");
  EXPECT_FALSE(fs::exists("file.bin"));

  // The rename fails: the target is a directory that is not empty.
  const fs::path busy = dir / "busy";
  fs::create_directories(busy / "inside");
  r = keystore::atomic_write(busy, bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_TRUE(fs::is_directory(busy / "inside"));
  EXPECT_TRUE(temp_files(dir.path()).empty());

  // The directory cannot be made: a file stands where it should be.
  write_all(dir / "plain", "p");
  r = keystore::atomic_write(dir / "plain/sub/file.bin", bytes_of("x"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(read_all(dir / "plain"), "p");
}

// The disk fills while the new content is written (a file-size limit stands
// in for it, in a child process so that the limit stays there): the old
// content stays and the temporary file is gone; the error names that file.
TEST(AtomicWrite, ShortWriteKeepsOldContent) {
  TempDir dir;
  const fs::path target = dir / "keystore.json";
  const std::string old_content(1000, 'o');
  ASSERT_TRUE(keystore::atomic_write(target, bytes_of(old_content)));
  int pipe_fds[2];
  ASSERT_EQ(::pipe(pipe_fds), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::signal(SIGXFSZ, SIG_IGN);
    const struct rlimit lim {4096, 4096};
    ::setrlimit(RLIMIT_FSIZE, &lim);
    const std::string big(100'000, 'n');
    const auto res = keystore::atomic_write(target, bytes_of(big));
    const std::string msg = res ? std::string("succeeded") : res.error().to_string();
    (void)!::write(pipe_fds[1], msg.data(), msg.size());
    ::_exit(0);
  }
  ::close(pipe_fds[1]);
  std::string msg;
  std::array<char, 512> buf{};
  for (ssize_t n; (n = ::read(pipe_fds[0], buf.data(), buf.size())) > 0;) msg.append(buf.data(), static_cast<std::size_t>(n));
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_EQ(msg.rfind("i/o: File too large at path \"" + dir.path().string() + "/.tmp", 0), 0u) << msg;
  EXPECT_EQ(read_all(target), old_content);
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// After the rename the directory itself is flushed, so that the replaced
// entry survives a power loss. The flush of the file comes first, and the
// directory's flush comes once the target already holds the new content.
TEST(AtomicWrite, FlushesFileThenDirectoryAfterRename) {
  TempDir dir;
  const fs::path target = dir / "state.bin";
  ASSERT_TRUE(keystore::atomic_write(target, bytes_of("old")));
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_syncs.clear();
    g_sync_target = target;
    g_sync_trace = true;
  }
  const auto r = keystore::atomic_write(target, bytes_of("new"));
  std::vector<SyncRecord> syncs;
  {
    std::lock_guard<std::mutex> lock(g_sync_mutex);
    g_sync_trace = false;
    syncs = g_syncs;
  }
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(syncs.size(), 2u);
  EXPECT_FALSE(syncs[0].directory);
  EXPECT_EQ(fs::path(syncs[0].path).parent_path(), fs::canonical(dir.path()));
  EXPECT_EQ(fs::path(syncs[0].path).filename().string().rfind(".tmp", 0), 0u);
  EXPECT_EQ(syncs[0].target_then, "old");
  EXPECT_TRUE(syncs[1].directory);
  EXPECT_EQ(fs::path(syncs[1].path), fs::canonical(dir.path()));
  EXPECT_EQ(syncs[1].target_then, "new");
}

TEST(AtomicWrite, TemporaryNamesAreFreshAndExclusive) {
  TempDir dir;
  // Two targets in one directory written from two threads never collide.
  std::vector<std::thread> threads;
  std::array<bool, 2> ok{true, true};
  for (int t = 0; t < 2; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        const std::string content = std::to_string(t) + ":" + std::to_string(i);
        ok[static_cast<std::size_t>(t)] &= keystore::atomic_write(dir / ("f" + std::to_string(t)), bytes_of(content)).has_value();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_TRUE(ok[0] && ok[1]);
  EXPECT_EQ(read_all(dir / "f0"), "0:199");
  EXPECT_EQ(read_all(dir / "f1"), "1:199");
  EXPECT_TRUE(temp_files(dir.path()).empty());
}

// A child saves the state over and over, alternating a large and a small
// state, and is killed at a random moment. What is left under "state.bin"
// is always a whole state, the one before or after a save.
TEST(AtomicWrite, KilledSavesLeaveOldOrNewState) {
  TempDir dir;
  const fs::path path = dir / "state.bin";
  const ovra_client::Keystore ks = memory_keystore();
  State big = sample_state(100);
  State small = sample_state(1);
  ASSERT_TRUE(big.save(path, ks));

  std::random_device rd;
  const unsigned seed = rd();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  std::uniform_int_distribution<int> delay_us(0, 120'000);  // a save takes some 10 to 40 ms
  std::uint64_t last_seen = big.next_prekey_id;
  int saves_seen = 0;
  int cut_mid_save = 0;
  for (int round = 0; round < 30; ++round) {
    const std::uint64_t base = static_cast<std::uint64_t>(round + 1) * 1'000'000;
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::uint64_t i = 0;; ++i) {
        State& s = i % 2 == 0 ? big : small;
        s.next_prekey_id = base + i;
        if (!s.save(path, ks)) ::_exit(3);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(delay_us(rng)));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status)) << "the saving child stopped by itself";

    const auto loaded = State::load(path, ks);
    ASSERT_TRUE(loaded) << "round " << round << ": " << loaded.error();
    const std::uint64_t n = loaded->next_prekey_id;
    // Either the last state of an earlier round or one this child wrote.
    EXPECT_TRUE(n == last_seen || (n >= base && n < base + 1'000'000)) << n;
    if (n >= base) {
      ++saves_seen;
      State expect = (n - base) % 2 == 0 ? big : small;
      expect.next_prekey_id = n;
      EXPECT_TRUE(*loaded == expect) << "round " << round;
    }
    last_seen = n;
    // A temporary file left by the killed child: the kill came mid-save.
    const auto left = temp_files(dir.path());
    if (!left.empty()) ++cut_mid_save;
    for (const auto& name : left) fs::remove(dir / name);
  }
  EXPECT_GT(saves_seen, 0);
  RecordProperty("rounds_with_new_state", saves_seen);
  RecordProperty("rounds_cut_mid_save", cut_mid_save);
}

}  // namespace

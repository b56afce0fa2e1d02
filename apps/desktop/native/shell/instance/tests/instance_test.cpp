// The application data directory and the single-instance lock.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "morvex/shell/instance.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using namespace morvex_shell;
using morvex_test::TempDir;

namespace {

// The returned pointers refer to strings in the lambda's own map, so they are good only while the
// lookup object lives. An absent name gives null, a name set to "" gives an empty string.
EnvLookup env_of(std::map<std::string, std::string> vars) {
  return [vars = std::move(vars)](const char* name) -> const char* {
    auto it = vars.find(name);
    return it == vars.end() ? nullptr : it->second.c_str();
  };
}

}  // namespace

// A relative or empty XDG_DATA_HOME is passed over in favour of HOME, and is not an error by
// itself. The second loop shows that HOME is held to the same rule.
TEST(AppDataDir, FromXdgDataHomeElseHome) {
  struct Row {
    std::map<std::string, std::string> env;
    std::string dir;
  } rows[] = {
      {{{"XDG_DATA_HOME", "/x/data"}, {"HOME", "/home/u"}}, "/x/data/app.id"},
      {{{"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
      {{{"XDG_DATA_HOME", ""}, {"HOME", "/home/u"}}, "/home/u/.local/share/app.id"},
  };
  for (const auto& r : rows) {
    auto d = app_data_dir("app.id", env_of(r.env));
    ASSERT_TRUE(d.has_value());
    EXPECT_EQ(*d, fs::path(r.dir));
  }
  for (const auto& env : {std::map<std::string, std::string>{},
                          std::map<std::string, std::string>{{"HOME", ""}},
                          std::map<std::string, std::string>{{"XDG_DATA_HOME", "rel"}, {"HOME", "rel"}}}) {
    auto d = app_data_dir("app.id", env_of(env));
    ASSERT_FALSE(d.has_value());
    EXPECT_EQ(d.error(), "no home directory found");
  }
}

TEST(InstanceLock, ASecondHolderIsRefusedUntilTheFirstGoes) {
  TempDir tmp;
  // Neither "data" nor "app.id" exists yet, so `acquire` has to make both.
  fs::path app = tmp.path / "data" / "app.id";
  {
    auto first = InstanceLock::acquire(app);
    ASSERT_TRUE(first.has_value()) << first.error();
    EXPECT_EQ(fs::status(app).permissions() & fs::perms::all, fs::perms::owner_all);
    EXPECT_FALSE(fs::exists(app / "profile"));

    // Another process over the same directory.
    pid_t child = fork();
    // The child reports through its exit status and leaves with `_exit`, so that it runs neither
    // the `TempDir` destructor nor the rest of the test program.
    if (child == 0) {
      auto second = InstanceLock::acquire(app);
      _exit(!second.has_value() && second.error() == kAlreadyRunning ? 0 : 1);
    }
    int status = 0;
    // Collected before the block ends: the child inherits the first lock's descriptor, and that
    // copy would keep the lock alive.
    waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    // Refused within one process too, because a `flock` belongs to the open file description and
    // each `acquire` opens the file anew.
    auto same_process = InstanceLock::acquire(app);
    ASSERT_FALSE(same_process.has_value());
    EXPECT_EQ(same_process.error(), kAlreadyRunning);
  }
  EXPECT_TRUE(InstanceLock::acquire(app).has_value());
}

// With a regular file at the path, `mkdir` fails with EEXIST, which is tolerated; it is opening
// "file/instance.lock" that fails and yields the error.
TEST(InstanceLock, AnUnusableDirectoryIsReported) {
  TempDir tmp;
  std::ofstream(tmp.path / "file") << "x";
  auto lock = InstanceLock::acquire(tmp.path / "file");
  ASSERT_FALSE(lock.has_value());
  EXPECT_EQ(lock.error(), "the app data directory cannot be used");
}

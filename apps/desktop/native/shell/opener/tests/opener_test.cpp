// The opener hands one path to "xdg-open" as one argument, through no shell,
// and leaves no child to be collected.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "morvex/shell/opener.h"
#include "support/test_support.h"

namespace fs = std::filesystem;
using morvex_test::read_file;
using morvex_test::TempDir;

namespace {

struct PathOverride {
  std::string saved;
  explicit PathOverride(const std::string& value) {
    if (const char* p = std::getenv("PATH")) saved = p;
    setenv("PATH", value.c_str(), 1);
  }
  ~PathOverride() { setenv("PATH", saved.c_str(), 1); }
};

// Children of this process that have ended and not been collected.
int zombie_children() {
  int count = 0;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = read_file(e.path() / "stat");
    auto close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size()) continue;
    char state = stat[close + 2];
    long ppid = std::strtol(stat.c_str() + close + 4, nullptr, 10);
    if (ppid == getpid() && state == 'Z') ++count;
  }
  return count;
}

bool wait_for(const fs::path& p) {
  for (int i = 0; i < 400 && !fs::exists(p); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  return fs::exists(p);
}

}  // namespace

TEST(Opener, APathWithShellCharactersArrivesAsOneArgument) {
  TempDir dir;
  fs::path out = dir.path / "args";
  fs::path stub = dir.path / "xdg-open";
  {
    std::ofstream s(stub);
    // Writes the argument count, then each argument ended by a NUL byte; the
    // file appears complete through a rename.
    s << "#!/bin/sh\n{ printf '%s\\n' \"$#\"; printf '%s\\0' \"$@\"; } > '" << out.string()
      << ".tmp'\nmv '" << out.string() << ".tmp' '" << out.string() << "'\n";
  }
  fs::permissions(stub, fs::perms::owner_all);
  PathOverride path(dir.path.string() + ":/usr/bin:/bin");

  const std::string file = "/tmp/a b;$(x) \"c\".pdf";
  ovra_desktop::open_with_os(file);
  ASSERT_TRUE(wait_for(out));
  EXPECT_EQ(read_file(out), "1\n" + file + std::string(1, '\0'));
  EXPECT_EQ(zombie_children(), 0);
  EXPECT_EQ(ovra_desktop::open_for_bridge("/x"), std::nullopt);
}

TEST(Opener, AMissingProgramIsIgnored) {
  TempDir dir;
  PathOverride path(dir.path.string());
  ovra_desktop::open_with_os("/tmp/file.pdf");
  EXPECT_EQ(ovra_desktop::open_for_bridge("/tmp/file.pdf"), std::nullopt);
  EXPECT_EQ(zombie_children(), 0);
}

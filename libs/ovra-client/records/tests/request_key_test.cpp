// The first look of the rule for "the same request": every value the person
// gave, and every file by its name and size; anything else changed makes
// another request.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ovra/client/request_key.h"

namespace {

namespace fs = std::filesystem;
using ovra_client::request_key;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

TEST(RequestKey, EverythingGivenCountsAndNothingElse) {
  const fs::path dir = fs::temp_directory_path() / ("request-key-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path f = dir / "notes.txt";
  write(f, "version one");
  const std::vector<std::string> values{"conv", "hello"};
  const std::vector<fs::path> files{f};
  const std::string key = request_key("upload", values, files);
  EXPECT_EQ(key.size(), 96u);
  // The same input is the same request, also through another spelling of
  // the file's path.
  EXPECT_EQ(request_key("upload", values, std::vector<fs::path>{dir / "." / "notes.txt"}), key);
  EXPECT_EQ(request_key("upload", values, files), key);

  const fs::path g = dir / "other.txt";
  write(g, "version one");
  const std::vector<std::pair<const char*, std::string>> others = {
      {"another command", request_key("backup", values, files)},
      {"another value", request_key("upload", std::vector<std::string>{"conv", "hello!"}, files)},
      {"values split otherwise", request_key("upload", std::vector<std::string>{"con", "vhello"}, files)},
      {"a value more", request_key("upload", std::vector<std::string>{"conv", "hello", ""}, files)},
      {"another file", request_key("upload", values, std::vector<fs::path>{g})},
      {"no file", request_key("upload", values)},
  };
  for (const auto& [what, other] : others) EXPECT_NE(other, key) << what;

  // Another size is another request. A file of the same size is only
  // maybe the same: its bytes decide (messaging/tests/file_bytes_test.cpp),
  // whatever its times or inode, which some file systems and kernels do
  // not move.
  write(f, "version two!");
  EXPECT_NE(request_key("upload", values, files), key);
  write(f, "version ONE");
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_EQ(request_key("upload", values, files), key);
  fs::remove_all(dir);
}

}  // namespace

// The rule for "the same request": every value the person gave and every
// file as it is now count; anything else changed makes another request.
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

  // The file changed: another size, or the same size written later.
  write(f, "version two!");
  const std::string grown = request_key("upload", values, files);
  EXPECT_NE(grown, key);
  write(f, "version one");
  fs::last_write_time(f, fs::last_write_time(f) + std::chrono::seconds(5));
  EXPECT_NE(request_key("upload", values, files), key);

  // Other bytes of the same size with the modification time set back, as
  // `cp -p`, `tar x` or `rsync -t` leave them: another file.
  const std::string before = request_key("upload", values, files);
  const auto modified = fs::last_write_time(f);
  write(f, "version ONE");
  fs::last_write_time(f, modified);
  EXPECT_EQ(fs::file_size(f), 11u);
  EXPECT_NE(request_key("upload", values, files), before);
  // The same bytes in a new file at the old name: another file too (a rare
  // second copy, never the first request's answer to other bytes).
  const std::string rewritten = request_key("upload", values, files);
  fs::remove(f);
  write(f, "version ONE");
  fs::last_write_time(f, modified);
  EXPECT_NE(request_key("upload", values, files), rewritten);
  fs::remove_all(dir);
}

}  // namespace

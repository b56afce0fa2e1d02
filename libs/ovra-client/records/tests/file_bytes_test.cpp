// A file is the same argument of a request only when its bytes are: the
// request key's first look (name and size) and the digest of its bytes
// together, whatever the file system keeps of its times and inodes.
#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "ovra/client/file_bytes.h"
#include "ovra/client/request_key.h"

namespace {

namespace fs = std::filesystem;
using ovra_client::BytesDigest;
using ovra_client::file_bytes;
using ovra_client::files_digest;
using ovra_client::FilesNow;
using ovra_client::kBytesBlock;
using ovra_client::request_key;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

class FileBytes : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  const fs::path dir_ = fs::temp_directory_path() / ("file-bytes-" + std::to_string(::getpid()));
};

// What a person may do to a file between a request and its repeat, and
// whether the repeat is then the same request. Times are set back where a
// tool would (`cp -p`, `tar x`, `rsync -t`), so that nothing the file
// system stamps can tell the rewrite apart: on FAT media and on kernels
// before 6.13 it could not.
TEST_F(FileBytes, AFileIsTheSameArgumentOnlyWhileItHoldsTheSameBytes) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> change;
    bool same;
  };
  const auto keep_time = [](const fs::path& f, const std::function<void()>& act) {
    const auto t = fs::last_write_time(f);
    act();
    fs::last_write_time(f, t);
  };
  const std::vector<Row> rows = {
      {"unchanged", [](const fs::path&) {}, true},
      {"touched", [](const fs::path& f) { fs::last_write_time(f, fs::last_write_time(f) + std::chrono::hours(1)); },
       true},
      {"rewritten with the same bytes", [](const fs::path& f) { write(f, "version one"); }, true},
      {"the same bytes in a new file at the old name",
       [&](const fs::path& f) { keep_time(f, [&] { fs::remove(f); write(f, "version one"); }); }, true},
      {"other bytes of the same size, times set back",
       [&](const fs::path& f) { keep_time(f, [&] { write(f, "version ONE"); }); }, false},
      {"one byte changed at the end, times set back",
       [&](const fs::path& f) { keep_time(f, [&] { write(f, "version onf"); }); }, false},
      {"another size", [](const fs::path& f) { write(f, "version one!"); }, false},
      {"removed", [](const fs::path& f) { fs::remove(f); }, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    const fs::path f = dir_ / "notes.txt";
    write(f, "version one");
    const std::vector<fs::path> files{f};
    const std::vector<std::string> values{"conv"};
    // The first attempt: its key, and the digest of what it read.
    const std::string key = request_key("send", values, files);
    const auto first = file_bytes(f);
    ASSERT_TRUE(first.has_value());
    const std::string bytes = files_digest(std::vector<std::string>{*first});

    row.change(f);
    FilesNow now(files);
    const bool same = request_key("send", values, files) == key && now.hold(bytes);
    EXPECT_EQ(same, row.same);
  }
}

TEST_F(FileBytes, WhatRecordsKeepAndHowTheyAreCompared) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  write(a, "alpha");
  write(b, "beta");
  const std::string da = *file_bytes(a);
  const std::string db = *file_bytes(b);
  EXPECT_EQ(da.size(), 96u);
  EXPECT_NE(da, db);
  const std::string both = files_digest(std::vector<std::string>{da, db});
  EXPECT_NE(files_digest(std::vector<std::string>{db, da}), both) << "order counts";
  EXPECT_EQ(files_digest({}), "");

  const std::vector<fs::path> ab{a, b};
  const std::vector<fs::path> none;
  EXPECT_TRUE(FilesNow(ab).hold(both));
  EXPECT_FALSE(FilesNow(ab).hold("")) << "work whose bytes were never taken answers nothing";
  EXPECT_FALSE(FilesNow(ab).hold(both.substr(0, 95)));
  EXPECT_TRUE(FilesNow(none).hold(""));
  EXPECT_FALSE(FilesNow(none).hold(both));

  // The files are read once, at the first record that asks.
  FilesNow once(ab);
  EXPECT_FALSE(once.hold(std::string(96, '0')));
  write(a, "ALPHA");
  EXPECT_TRUE(once.hold(both));
}

// Fed in pieces of any size, the digest is the file's, at every block
// boundary; any byte moved or added changes it.
TEST_F(FileBytes, FedInPiecesTheDigestIsTheFilesAtEveryBlockBoundary) {
  const std::vector<std::size_t> sizes = {0, 1, kBytesBlock - 1, kBytesBlock, kBytesBlock + 1, 4 * kBytesBlock + 7,
                                          9 * kBytesBlock};
  const std::vector<std::size_t> pieces = {1'000'003, 65'536, 7};
  std::vector<std::string> seen;
  for (const std::size_t size : sizes) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    const fs::path f = dir_ / "data";
    write(f, text);
    const auto whole = file_bytes(f);
    ASSERT_TRUE(whole.has_value()) << size;
    for (const std::size_t piece : pieces) {
      if (size > 2 * kBytesBlock && piece < 1000) continue;  // slow, and says nothing more
      BytesDigest d;
      const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
      for (std::size_t at = 0; at < size; at += piece) d.update(std::span(p + at, std::min(piece, size - at)));
      EXPECT_EQ(d.finish(), *whole) << size << " in pieces of " << piece;
    }
    for (const auto& earlier : seen) EXPECT_NE(earlier, *whole) << size;
    seen.push_back(*whole);
    if (size > 0) {
      text[size - 1] = static_cast<char>(text[size - 1] ^ 1);
      write(f, text);
      EXPECT_NE(*file_bytes(f), *whole) << size;
    }
  }
  EXPECT_FALSE(file_bytes(dir_ / "missing").has_value());
}

}  // namespace

// A file is the same argument of a request only when its bytes are: the
// request key's first look (name and size) and the tag of its bytes
// together, whatever the file system keeps of its times and inodes.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovra/client/file_bytes.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/request_key.h"

namespace {

namespace fs = std::filesystem;
using ovra_client::BytesDigest;
using ovra_client::FilesNow;
using ovra_client::files::digest_files;
using ovra_client::request_key;
using ovra_crypto::SecretKey32;

void write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }

SecretKey32 master(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return SecretKey32(k);
}

// What a first attempt keeps of its files: each announced with its length
// and fed in pieces of `piece` bytes, as a sealing reads it.
std::string first_attempt(const SecretKey32& key, std::span<const fs::path> files, std::size_t piece = 65'536) {
  auto d = BytesDigest::begin(key);
  EXPECT_TRUE(d.has_value());
  for (const auto& f : files) {
    std::ifstream in(f, std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    d->file(text.size());
    const auto* p = reinterpret_cast<const std::uint8_t*>(text.data());
    for (std::size_t at = 0; at < text.size(); at += piece)
      d->update(std::span(p + at, std::min(piece, text.size() - at)));
  }
  return d->finish();
}

class FileBytes : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(dir_); }
  void TearDown() override { fs::remove_all(dir_); }
  const fs::path dir_ = fs::temp_directory_path() / ("file-bytes-" + std::to_string(::getpid()));
  const SecretKey32 key_ = master(7);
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
    // The first attempt: its key, and the tag of what it read.
    const std::string key = request_key("send", values, files);
    const std::string bytes = first_attempt(key_, files);
    ASSERT_EQ(bytes.size(), 64u);

    row.change(f);
    FilesNow now(files, key_, digest_files);
    const bool same = request_key("send", values, files) == key && now.hold(bytes);
    EXPECT_EQ(same, row.same);
  }
}

TEST_F(FileBytes, WhatRecordsKeepAndHowTheyAreCompared) {
  const fs::path a = dir_ / "a";
  const fs::path b = dir_ / "b";
  write(a, "alpha");
  write(b, "beta");
  const std::vector<fs::path> ab{a, b};
  const std::vector<fs::path> ba{b, a};
  const std::vector<fs::path> none;
  const std::string both = first_attempt(key_, ab);
  ASSERT_EQ(both.size(), 64u);
  EXPECT_NE(first_attempt(key_, ab).substr(0, 32), both.substr(0, 32)) << "a fresh salt for each request";

  struct Row {
    const char* what;
    std::span<const fs::path> files;
    const SecretKey32* key;
    std::string bytes;
    bool hold;
  };
  const SecretKey32 other = master(8);
  std::string flipped = both;
  flipped.back() = flipped.back() == '0' ? '1' : '0';
  std::string other_salt = both;
  other_salt[0] = other_salt[0] == '0' ? '1' : '0';
  const std::vector<Row> rows = {
      {"the same files", ab, &key_, both, true},
      {"the files in another order", ba, &key_, both, false},
      {"one file only", std::span(ab).first(1), &key_, both, false},
      {"another profile's master key", ab, &other, both, false},
      {"a tag changed", ab, &key_, flipped, false},
      {"a salt changed", ab, &key_, other_salt, false},
      {"cut short", ab, &key_, both.substr(0, 63), false},
      {"not hex", ab, &key_, std::string(64, 'z'), false},
      {"work whose bytes were never taken", ab, &key_, "", false},
      {"no files, no bytes", none, &key_, "", true},
      {"no files, bytes", none, &key_, both, false},
  };
  for (const Row& row : rows) {
    FilesNow now(row.files, *row.key, digest_files);
    EXPECT_EQ(now.hold(row.bytes), row.hold) << row.what;
  }

  // The files are read once for a salt, at the first record that asks.
  FilesNow once(ab, key_, digest_files);
  EXPECT_FALSE(once.hold(both.substr(0, 32) + std::string(32, '0')));
  write(a, "ALPHA");
  EXPECT_TRUE(once.hold(both));
  EXPECT_FALSE(FilesNow(ab, key_, digest_files).hold(both));
}

// Fed in pieces of any size, the tag is that of the file read whole, at
// sizes around the reader's own pieces; any byte changed changes it.
TEST_F(FileBytes, FedInPiecesTheTagIsTheFilesWhole) {
  constexpr std::size_t kMiB = std::size_t{1} << 20;
  const std::vector<std::size_t> sizes = {0, 1, kMiB - 1, kMiB, kMiB + 1, 3 * kMiB + 7};
  const std::vector<std::size_t> pieces = {1'000'003, 65'536, 4'093};
  const fs::path f = dir_ / "data";
  const std::vector<fs::path> files{f};
  for (const std::size_t size : sizes) {
    std::string text(size, '\0');
    for (std::size_t i = 0; i < size; ++i) text[i] = static_cast<char>((i * 131 + i / 977) & 0xff);
    write(f, text);
    for (const std::size_t piece : pieces) {
      const std::string bytes = first_attempt(key_, files, piece);
      EXPECT_TRUE(FilesNow(files, key_, digest_files).hold(bytes)) << size << " in pieces of " << piece;
      if (size == 0) continue;
      text[size / 2] = static_cast<char>(text[size / 2] ^ 1);
      write(f, text);
      EXPECT_FALSE(FilesNow(files, key_, digest_files).hold(bytes)) << size << " in pieces of " << piece;
      text[size / 2] = static_cast<char>(text[size / 2] ^ 1);
      write(f, text);
    }
  }
}

// What may stand at an empty file's name when a repeat reads it again: the
// first look (name and size) cannot tell any of them from the file, so the
// bytes decide, read as a sealing reads them. Nothing but a regular file
// is read, and nothing waits: a pipe with no writer, or a device that never
// ends, holds nothing at once.
TEST_F(FileBytes, OnlyARegularFileIsReadAgain) {
  struct Row {
    const char* what;
    std::function<void(const fs::path&)> put;
    // Whether the first look alone cannot tell it from the empty file;
    // nothing where the file system decides (a directory's size is a block
    // on ext4 and 0 on a ramfs).
    std::optional<bool> same_key;
  };
  const std::vector<Row> rows = {
      {"a pipe with no writer", [](const fs::path& f) { ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); }, true},
      {"a link to a device without end", [](const fs::path& f) { fs::create_symlink("/dev/zero", f); }, true},
      {"a link to a pipe", [this](const fs::path& f) {
         ASSERT_EQ(::mkfifo((dir_ / "pipe").c_str(), 0600), 0);
         fs::create_symlink(dir_ / "pipe", f);
       }, true},
      {"a directory", [](const fs::path& f) { fs::create_directory(f); }, std::nullopt},
      {"a socket", [](const fs::path& f) {
         const int s = ::socket(AF_UNIX, SOCK_STREAM, 0);
         ASSERT_GE(s, 0);
         sockaddr_un addr{};
         addr.sun_family = AF_UNIX;
         ASSERT_LT(f.native().size(), sizeof(addr.sun_path));
         f.native().copy(addr.sun_path, f.native().size());
         ASSERT_EQ(::bind(s, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)), 0);
         ::close(s);
       }, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    const fs::path f = dir_ / "empty";
    write(f, "");
    const std::vector<fs::path> files{f};
    const std::vector<std::string> values{"conv"};
    const std::string key = request_key("send", values, files);
    const std::string bytes = first_attempt(key_, files);
    ASSERT_TRUE(FilesNow(files, key_, digest_files).hold(bytes));

    fs::remove(f);
    row.put(f);
    if (row.same_key) {
      EXPECT_EQ(request_key("send", values, files) == key, *row.same_key);
    }
    EXPECT_FALSE(FilesNow(files, key_, digest_files).hold(bytes));
  }
}

}  // namespace

// Record texts: what a record's reader and writer make of fixed texts, kept
// in a data file under a library's tests/data so that a change to either
// side shows as a changed outcome. One case a line or two:
//
//   # a comment; blank lines are skipped too
//   ok <text>           reads, and the record read gives <text> back
//   text <text>         reads, and the record read gives ...
//   gives <text>        ... this text
//   text <text>         fails to read, and the error's to_string() is ...
//   error <error text>  ... this
//
// What a record "gives" is its written text, or for a record without a
// writer what its test shows of it. The texts are compact JSON, one line
// each. The files are made by running the code they describe, never by
// hand, and kept in the test's tests/data/records.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/json/read.h"
#include "ovra/json/write.h"

namespace ovra_testing {

struct RecordText {
  std::size_t line = 0;  // of its first line in the file
  std::string text;
  std::optional<std::string> gives;  // when it reads
  std::optional<std::string> error;  // when it fails
};

// The cases of a file; a line of another form fails the test.
inline std::vector<RecordText> read_record_texts(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing record texts " << file;
  std::vector<RecordText> cases;
  std::string line;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.starts_with("#")) continue;
    const std::size_t space = line.find(' ');
    const std::string word = line.substr(0, space);
    const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
    const bool follows = !cases.empty() && !cases.back().gives && !cases.back().error;
    if (word == "ok") {
      cases.push_back({n, rest, rest, std::nullopt});
    } else if (word == "text") {
      cases.push_back({n, rest, std::nullopt, std::nullopt});
    } else if (word == "gives" && follows) {
      cases.back().gives = rest;
    } else if (word == "error" && follows) {
      cases.back().error = rest;
    } else {
      ADD_FAILURE() << file << ":" << n << ": not a record text line";
    }
  }
  if (!cases.empty() && !cases.back().gives && !cases.back().error)
    ADD_FAILURE() << file << ": the last text has no outcome";
  return cases;
}

// What a text reads as: what the record gives, or the error's text.
using ReadText = std::function<std::expected<std::string, std::string>(std::string_view)>;

// The outcome of a record that reads from a whole text and writes itself.
template <class T>
std::expected<std::string, std::string> read_and_write(std::string_view text) {
  auto r = ovra_json::from_bytes<T>(text);
  if (!r) return std::unexpected(r.error().to_string());
  const auto bytes = ovra_json::to_bytes(*r);
  return std::string(bytes.bytes().begin(), bytes.bytes().end());
}

// Checks every case of the file `name` in the test's tests/data/records
// against `read`.
inline void expect_record_texts(std::string_view name, const ReadText& read) {
  const std::filesystem::path file = std::filesystem::path(OVRA_TEST_DATA_DIR) / "records" / name;
  const auto cases = read_record_texts(file);
  EXPECT_FALSE(cases.empty()) << file;
  for (const RecordText& c : cases) {
    SCOPED_TRACE(std::string(name) + ":" + std::to_string(c.line));
    const auto got = read(c.text);
    if (c.gives) {
      ASSERT_TRUE(got.has_value()) << got.error();
      EXPECT_EQ(*got, *c.gives);
    } else {
      ASSERT_FALSE(got.has_value()) << *got;
      EXPECT_EQ(got.error(), *c.error);
    }
  }
}

}  // namespace ovra_testing

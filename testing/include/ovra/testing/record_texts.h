// Record texts kept as data: what the JSON records' readers and writers did
// with a set of texts when the file was made, checked again on every run, so
// that rewriting a reader or a writer cannot change a byte or an error text
// unnoticed.
//
// The file holds one case a line, its fields separated by tabs:
//   good <Type> <text>             reads, and writes back to the same bytes
//   read <Type> <text> <written>   reads, and writes as <written>
//   bad  <Type> <text> <error>     fails with exactly <error> (to_string())
// Empty lines and lines starting with '#' are skipped. <Type> names an entry
// of the table the test passes (round_trip<T> for each record type it
// covers). The texts are made by running the code, never written by hand.
//
// Header-only like the rest of ovra-testing; a test using it links ovra-json.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <expected>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"
#include "ovra/testing/bytes.h"

namespace ovra_testing {

// What a type makes of one whole text: the text it writes back, or the
// error it fails with.
using RoundTrip = std::function<std::expected<std::string, std::string>(std::string_view)>;

// Reads a T from a whole text as from_bytes does (the parse, then the
// value's reader, errors with line and column), then writes it compactly.
// T is any type read_value and write_value know, found also by ADL.
template <class T>
std::expected<std::string, std::string> round_trip(std::string_view text) {
  using ovra_json::read_value;
  using ovra_json::write_value;
  auto tree = ovra_json::parse(text);
  if (!tree) return std::unexpected(tree.error().to_string());
  T value{};
  if (auto ok = read_value(*tree, value); !ok)
    return std::unexpected(ovra_json::locate(ok.error(), bytes_of(text)).to_string());
  ovra_json::Writer w;
  write_value(w, value);
  return text_of(w.bytes());
}

struct RecordText {
  std::size_t line = 0;
  std::string kind;  // "good", "read" or "bad"
  std::string type;
  std::string text;
  std::string want;  // the written text or the error; empty for "good"
};

// The cases of a record text file; a malformed line fails the test.
inline std::vector<RecordText> read_record_texts(const std::filesystem::path& file) {
  std::ifstream in(file, std::ios::binary);
  EXPECT_TRUE(in.good()) << "missing record texts " << file;
  std::vector<RecordText> cases;
  std::string line;
  for (std::size_t n = 1; std::getline(in, line); ++n) {
    if (line.empty() || line.front() == '#') continue;
    std::vector<std::string> fields;
    for (std::size_t start = 0;;) {
      const std::size_t tab = line.find('\t', start);
      fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
      if (tab == std::string::npos) break;
      start = tab + 1;
    }
    const bool good = fields.size() == 3 && fields[0] == "good";
    const bool other = fields.size() == 4 && (fields[0] == "read" || fields[0] == "bad");
    EXPECT_TRUE(good || other) << file << ":" << n << ": malformed line";
    if (good || other) cases.push_back({n, fields[0], fields[1], fields[2], other ? fields[3] : ""});
  }
  return cases;
}

// Checks every case of `file` with the round trip its type names; every
// type of `types` must have at least one case. Returns how many cases of
// each kind were checked.
inline std::map<std::string, std::size_t> expect_record_texts(const std::filesystem::path& file,
                                                               const std::map<std::string, RoundTrip>& types) {
  std::map<std::string, int> seen;
  std::map<std::string, std::size_t> kinds;
  for (const RecordText& c : read_record_texts(file)) {
    SCOPED_TRACE(testing::Message() << file.filename() << ":" << c.line << " " << c.type << " " << c.text);
    const auto it = types.find(c.type);
    if (it == types.end()) {
      ADD_FAILURE() << "unknown type";
      continue;
    }
    ++seen[c.type];
    ++kinds[c.kind];
    const auto got = it->second(c.text);
    if (c.kind == "bad") {
      if (got) ADD_FAILURE() << "read, written as " << *got;
      else EXPECT_EQ(got.error(), c.want);
    } else {
      if (!got) ADD_FAILURE() << "failed: " << got.error();
      else EXPECT_EQ(*got, c.kind == "good" ? c.text : c.want);
    }
  }
  for (const auto& [type, run] : types) EXPECT_GT(seen[type], 0) << type << " has no case";
  return kinds;
}

}  // namespace ovra_testing

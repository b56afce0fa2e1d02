// Test support for the third-party suites in tests/data/suites: reading an
// xz-compressed file whole, its SHA-256 against the upstream digest in
// manifest.json, and the two text layouts the suites use besides JSON
// ("key = value" records of NIST .rsp files, one hex string a line).
#pragma once

#include <lzma.h>
#include <openssl/evp.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "vectors.h"

namespace pqc::test {

inline std::string suite_path(std::string_view file) {
  return std::string(OVRA_TEST_DATA_DIR) + "/suites/" + std::string(file);
}

inline std::string read_file(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The decompressed content of suites/<file> (an .xz file).
inline std::string read_xz(std::string_view file) {
  const std::string packed = read_file(suite_path(file));
  lzma_stream s = LZMA_STREAM_INIT;
  if (lzma_stream_decoder(&s, UINT64_MAX, 0) != LZMA_OK) throw std::runtime_error("lzma init");
  std::string out;
  std::vector<std::uint8_t> buf(1 << 20);
  s.next_in = reinterpret_cast<const std::uint8_t*>(packed.data());
  s.avail_in = packed.size();
  lzma_ret r = LZMA_OK;
  while (r == LZMA_OK) {
    s.next_out = buf.data();
    s.avail_out = buf.size();
    r = lzma_code(&s, LZMA_FINISH);
    out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - s.avail_out);
  }
  lzma_end(&s);
  if (r != LZMA_STREAM_END) throw std::runtime_error("corrupt xz file " + std::string(file));
  return out;
}

inline std::string sha256_hex(std::string_view data) {
  std::uint8_t d[32];
  unsigned n = 0;
  if (EVP_Digest(data.data(), data.size(), d, &n, EVP_sha256(), nullptr) != 1) throw std::runtime_error("sha256");
  return hex(d, n);
}

// One "key = value" record of a NIST-style .rsp file.
using Record = std::map<std::string, std::string>;

// The records of an .rsp text: a line "count = ..." starts a new one; lines
// starting with '#' and empty lines are skipped.
inline std::vector<Record> parse_rsp(const std::string& text) {
  std::vector<Record> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view line(text.data() + pos, end - pos);
    pos = end + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const std::size_t eq = line.find(" = ");
    if (line.empty() || line[0] == '#' || eq == std::string_view::npos) continue;
    const std::string key(line.substr(0, eq));
    if (key == "count" || out.empty()) out.emplace_back();
    out.back()[key] = std::string(line.substr(eq + 3));
  }
  return out;
}

inline std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    if (end > pos) out.emplace_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

}  // namespace pqc::test

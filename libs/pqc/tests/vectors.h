// Test support: loading the known-answer files in tests/data and hex decoding.
#pragma once

#include <array>
#include <cstdint>
#include <fstream>
#include <span>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "pqc/keccak.h"

namespace pqc::test {

inline nlohmann::json load_vectors(std::string_view file) {
  std::ifstream in(std::string(OVRA_TEST_DATA_DIR) + "/" + std::string(file), std::ios::binary);
  if (!in) throw std::runtime_error("cannot open test data " + std::string(file));
  std::stringstream ss;
  ss << in.rdbuf();
  return nlohmann::json::parse(ss.str());
}

inline std::vector<std::uint8_t> unhex(std::string_view h) {
  auto nib = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    throw std::runtime_error("bad hex digit");
  };
  if (h.size() % 2 != 0) throw std::runtime_error("odd hex length");
  std::vector<std::uint8_t> out(h.size() / 2);
  for (std::size_t i = 0; i < out.size(); ++i) {
    out[i] = static_cast<std::uint8_t>(nib(h[2 * i]) << 4 | nib(h[2 * i + 1]));
  }
  return out;
}

inline std::string hex(const std::uint8_t* p, std::size_t n) {
  static const char* d = "0123456789abcdef";
  std::string s(2 * n, '0');
  for (std::size_t i = 0; i < n; ++i) {
    s[2 * i] = d[p[i] >> 4];
    s[2 * i + 1] = d[p[i] & 15];
  }
  return s;
}
template <class C>
std::string hex(const C& c) {
  return hex(c.data(), c.size());
}

// The HQC reference KAT generator's inputs for one record: SHAKE256 of the
// record's 48-byte seed and a zero byte, read as seed_kem, then m, then salt.
struct HqcKatInputs {
  std::array<std::uint8_t, 32> seed_kem{}, m{};
  std::array<std::uint8_t, 16> salt{};
};
inline HqcKatInputs hqc_kat_inputs(std::span<const std::uint8_t> kat_seed) {
  HqcKatInputs in;
  pqc::Shake256 prng;
  prng.absorb(kat_seed);
  const std::uint8_t domain = 0;
  prng.absorb(std::span<const std::uint8_t>(&domain, 1));
  prng.squeeze(in.seed_kem);
  prng.squeeze(in.m);
  prng.squeeze(in.salt);
  return in;
}

}  // namespace pqc::test

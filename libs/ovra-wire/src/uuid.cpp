/*
 * Checks, parses and writes UUID text. The canonical checks accept one spelling only, while
 * parse_uuid strips any wrapper and then reads digit pairs into bytes; uuid_text turns those bytes
 * into text that is_canonical accepts.
 */
#include "ovra/wire/uuid.h"

#include <array>
#include <cstdint>

#include "ovra/crypto/hex.h"

namespace ovra_client::uuid {

bool is_canonical(std::string_view text) {
  if (text.size() != 36) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return true;
}

bool is_canonical_v4(std::string_view text) {
  // The length check in is_canonical must come first, as it makes these indexes valid. Index 14
  // holds the version digit; 8, 9, a and b at index 19 are the digits whose top two bits are 10.
  return is_canonical(text) && text[14] == '4' &&
         (text[19] == '8' || text[19] == '9' || text[19] == 'a' || text[19] == 'b');
}

}  // namespace ovra_client::uuid

namespace ovra_client::client {

std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view t) {
  constexpr std::string_view kUrn = "urn:uuid:";
  // Length alone picks the form: 45 is the prefix plus 36, 38 is braces plus 36. Wrapped text must
  // therefore be hyphenated.
  if (t.size() == kUrn.size() + 36) {
    bool urn = true;
    for (std::size_t i = 0; i < kUrn.size(); ++i) {
      char c = t[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
      if (c != kUrn[i]) urn = false;
    }
    if (!urn) return std::nullopt;
    t.remove_prefix(kUrn.size());
  } else if (t.size() == 38) {
    if (t.front() != '{' || t.back() != '}') return std::nullopt;
    t = t.substr(1, 36);
  }
  std::array<std::uint8_t, 16> out{};
  if (t.size() == 36) {
    if (t[8] != '-' || t[13] != '-' || t[18] != '-' || t[23] != '-') return std::nullopt;
  } else if (t.size() != 32) {
    return std::nullopt;
  }
  std::size_t n = 0;
  int hi = -1;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (t.size() == 36 && (i == 8 || i == 13 || i == 18 || i == 23)) continue;
    const int v = ovra_crypto::hex_value(t[i]);
    if (v < 0) return std::nullopt;
    // hi holds the first digit of a pair, or -1 between pairs: "4f" gives 4 * 16 + 15 = 79.
    if (hi < 0) {
      hi = v;
    } else {
      out[n++] = static_cast<std::uint8_t>((hi << 4) | v);
      hi = -1;
    }
  }
  if (n != 16) return std::nullopt;
  return out;
}

std::string uuid_text(std::span<const std::uint8_t, 16> b) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (std::size_t i = 0; i < 16; ++i) {
    // Hyphens before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits.
    if (i == 4 || i == 6 || i == 8 || i == 10) s.push_back('-');
    s.push_back(kHex[b[i] >> 4]);
    s.push_back(kHex[b[i] & 15]);
  }
  return s;
}

}  // namespace ovra_client::client

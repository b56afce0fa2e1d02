/*
 * Converts between the forms the account server stores, compares and answers with: error JSON,
 * version-4 UUIDs, user names, token digests, hex and device-kind codes. The functions keep no
 * state between calls, so they can run in any order. User-name clean-up walks the text with a
 * private UTF-8 decoder and a white-space test, then admits ASCII only. New ids come from the
 * random source and are spelled out through the hex helper; when that source fails, the caller
 * sees an HttpError 500.
 */
#include "util.h"

#include <array>

#include "ovra/crypto/rand.h"
#include "ovra/json/write.h"
#include "ovra/wire/server_records.h"
#include "ovra/wire/uuid.h"

namespace ovra_account_server {

namespace {
// The code point starting at s[i] and its length in bytes; 0 length for
// bytes that do not start a valid sequence (the JSON reader has already
// refused invalid UTF-8, so this only guards).
std::pair<char32_t, std::size_t> decode_at(std::string_view s, std::size_t i) {
  // Needs i < s.size(). The lead byte gives the length and the top bits, and each following byte
  // adds six: C2 A0 gives 2, then (2 << 6) | 0x20 = 0xA0.
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  std::size_t n = 0;
  char32_t cp = 0;
  if ((b0 & 0xE0) == 0xC0) {
    n = 2;
    cp = b0 & 0x1Fu;
  } else if ((b0 & 0xF0) == 0xE0) {
    n = 3;
    cp = b0 & 0x0Fu;
  } else if ((b0 & 0xF8) == 0xF0) {
    n = 4;
    cp = b0 & 0x07u;
  } else {
    return {0, 0};
  }
  if (i + n > s.size()) return {0, 0};
  for (std::size_t k = 1; k < n; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0, 0};
    cp = (cp << 6) | (b & 0x3Fu);
  }
  return {cp, n};
}

// Takes code points, not bytes: 0x85 and 0xA0 also occur as continuation bytes inside other
// characters.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}
}  // namespace

std::string error_text(std::string_view text) {
  const ovra_crypto::SecretBytes written = ovra_json::to_bytes(ovra_client::ErrorAnswer{std::string(text)});
  return {written.bytes().begin(), written.bytes().end()};
}

bool is_uuid_v4(std::string_view s) { return ovra_client::uuid::is_canonical_v4(s); }

std::string new_uuid() {
  auto b = random_bytes(16);
  // The high half of byte 6 becomes the version, so 0xAB turns into 0x4B; the next line forces the
  // top bits of byte 8 to 10, so 0xFF turns into 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::optional<std::string> normalise_username(std::string_view typed) {
  // Trim white space code points at both ends.
  std::size_t begin = 0;
  while (begin < typed.size()) {
    auto [cp, n] = decode_at(typed, begin);
    if (n == 0 || !is_white_space(cp)) break;
    begin += n;
  }
  std::size_t end = typed.size();
  while (end > begin) {
    // Step back to the start of the last code point.
    std::size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(typed[start]) & 0xC0) == 0x80) --start;
    auto [cp, n] = decode_at(typed, start);
    // The decoded sequence must end exactly at end, or stray continuation bytes would be cut off
    // along with a space.
    if (n == 0 || start + n != end || !is_white_space(cp)) break;
    end = start;
  }
  std::string out;
  for (std::size_t i = begin; i < end; ++i) {
    char c = typed[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    const bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
    if (!ok) return std::nullopt;
    out.push_back(c);
  }
  // Only one-byte characters got this far, so the byte count is the character count.
  if (out.size() < 3 || out.size() > 64) return std::nullopt;
  return out;
}

std::vector<std::uint8_t> random_bytes(std::size_t n) {
  std::vector<std::uint8_t> out(n);
  if (!ovra_crypto::rand::fill(out)) fail(500, "randomness unavailable");
  return out;
}

ovra_crypto::Digest token_hash(std::string_view label, std::string_view token) {
  return ovra_crypto::hash::sha384_parts(label, {as_bytes(token)});
}

std::vector<std::uint8_t> digest_bytes(const ovra_crypto::Digest& d) { return {d.begin(), d.end()}; }

std::string hex(std::span<const std::uint8_t> bytes) { return ovra_crypto::hash::to_hex(bytes); }

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  // The span borrows the caller's memory and must not outlive it.
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string_view as_text(const ovra_crypto::SecretBytes& s) {
  return {reinterpret_cast<const char*>(s.data()), s.size()};
}

namespace {
// The position sets the code ("mobile" at index 1 is 2), so inserting a word anywhere but at the
// end renumbers those after it.
constexpr std::array<std::string_view, 5> kKinds = {"desktop", "mobile", "tablet", "web", "cli"};
}

std::uint8_t kind_code(std::string_view word) {
  for (std::size_t i = 0; i < kKinds.size(); ++i) {
    if (kKinds[i] == word) return static_cast<std::uint8_t>(i + 1);
  }
  return 0;
}

std::string_view kind_word(std::uint8_t code) {
  if (code >= 1 && code <= kKinds.size()) return kKinds[code - 1u];
  return "";
}

}  // namespace ovra_account_server

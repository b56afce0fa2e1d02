#include "ovra/json/write.h"

#include <array>
#include <charconv>

namespace ovra_json {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Length of the valid UTF-8 sequence at the start of `s`, or 0 when it is
// not valid; `bad` then gets the length of the invalid part to replace (the
// longest prefix that could have begun a valid sequence, at least 1).
std::size_t utf8_sequence(std::span<const std::uint8_t> s, std::size_t& bad) {
  const std::uint8_t b0 = s[0];
  std::size_t len = 0;
  std::uint8_t lo = 0x80;
  std::uint8_t hi = 0xBF;
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    len = 2;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    len = 3;
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;  // no surrogates
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    len = 4;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;  // nothing above U+10FFFF
  } else {
    bad = 1;
    return 0;
  }
  for (std::size_t k = 1; k < len; ++k) {
    const bool ok = k < s.size() && s[k] >= (k == 1 ? lo : 0x80) && s[k] <= (k == 1 ? hi : 0xBF);
    if (!ok) {
      bad = k;
      return 0;
    }
  }
  return len;
}

}  // namespace

Writer::Writer(std::size_t capacity) { out_.reserve(capacity); }

void Writer::raw(std::string_view s) { out_.append(as_bytes(s)); }
void Writer::null() { raw("null"); }
void Writer::boolean(bool b) { raw(b ? "true" : "false"); }

void Writer::number(std::uint64_t u) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), u);
  raw(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void Writer::number(std::int64_t i) {
  std::array<char, 24> buf{};
  const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), i);
  raw(std::string_view(buf.data(), static_cast<std::size_t>(r.ptr - buf.data())));
}

void Writer::string(std::string_view s) { string(as_bytes(s)); }

void Writer::string(std::span<const std::uint8_t> s) {
  static constexpr char kHex[] = "0123456789abcdef";
  static constexpr std::array<std::uint8_t, 3> kReplacement{0xEF, 0xBF, 0xBD};  // U+FFFD
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.subspan(run, i - run)); };
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c >= 0x80) {
      std::size_t bad = 0;
      const std::size_t len = utf8_sequence(s.subspan(i), bad);
      if (len != 0) {
        i += len;
        continue;
      }
      flush();
      out_.append(kReplacement);
      replaced_ = true;
      i += bad;
      run = i;
      continue;
    }
    if (c >= 0x20 && c != '"' && c != '\\') {
      ++i;
      continue;
    }
    flush();
    switch (c) {
      case '"': raw("\\\""); break;
      case '\\': raw("\\\\"); break;
      case 0x08: raw("\\b"); break;
      case 0x09: raw("\\t"); break;
      case 0x0A: raw("\\n"); break;
      case 0x0C: raw("\\f"); break;
      case 0x0D: raw("\\r"); break;
      default: {
        const std::array<char, 6> esc{'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0x0F]};
        raw(std::string_view(esc.data(), esc.size()));
      }
    }
    ++i;
    run = i;
  }
  flush();
  out_.push_back('"');
}

ovra_crypto::SecretBytes Writer::take() noexcept {
  ovra_crypto::SecretBytes taken = std::move(out_);
  out_ = ovra_crypto::SecretBytes();
  replaced_ = false;
  return taken;
}

void write_value(Writer& w, bool b) { w.boolean(b); }
void write_value(Writer& w, std::string_view s) { w.string(s); }
void write_value(Writer& w, const std::string& s) { w.string(std::string_view(s)); }
void write_value(Writer& w, const char* s) { w.string(std::string_view(s)); }
void write_value(Writer& w, const ovra_crypto::SecretBytes& s) { w.string(s.bytes()); }

void ObjectWriter::key_only(std::string_view key) {
  if (!first_) w_.raw(",");
  first_ = false;
  w_.string(key);
  w_.raw(":");
}

}  // namespace ovra_json

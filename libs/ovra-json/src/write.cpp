/*
 * Builds JSON text by appending to one byte buffer, out_, in the order of the calls. Writer emits
 * single values and puts no comma or colon between them, so the caller, or ObjectWriter for the
 * keys of an object, supplies the separators. The write_value overloads map C++ types onto those
 * calls. take() hands over the buffer and leaves the Writer ready for a new text.
 */
#include "ovra/json/write.h"

#include <array>
#include <charconv>

#include "ovra/text/utf8.h"

namespace ovra_json {
namespace {

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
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

// Copies unchanged stretches whole: i scans ahead, run marks where copying stopped, and flush()
// appends what lies between before a substitute goes out. For a"b that is a, then \", then b.
void Writer::string(std::span<const std::uint8_t> s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out_.push_back('"');
  std::size_t run = 0;  // start of the bytes not yet copied
  std::size_t i = 0;
  auto flush = [&] { out_.append(s.subspan(run, i - run)); };
  while (i < s.size()) {
    const std::uint8_t c = s[i];
    if (c >= 0x80) {
      const ovra_text::Utf8Step step = ovra_text::utf8_step(s.subspan(i));
      if (step.valid) {
        i += step.length;
        continue;
      }
      flush();
      raw(ovra_text::kReplacementCharacter);
      replaced_ = true;
      // The bad bytes are skipped, not copied. The step's length must be at least 1, or the loop
      // would stay on the same byte.
      i += step.length;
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

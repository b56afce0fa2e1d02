/*
 * Answers a request in one pass: the address becomes a path, the path finds a table entry through
 * the fallbacks, and the entry's stream is decompressed in full. An HTML body then goes through
 * the policy step, which edits the text and builds the header together, because the nonces written
 * into the body must be the ones the header names. No state is kept between calls; table entries
 * are only pointed to, so the table must outlive the lookup's result.
 */
#include "morvex/shell/assets.h"

#include <brotli/decode.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstring>

#include "ovra/text/utf8.h"

namespace morvex_shell {
namespace {

constexpr std::size_t kWindow = 4096;  // input and output steps of the decoder

// Gives -1 for a character that is not a hex digit, which lets percent_decode tell a real escape
// from a stray "%".
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Works on bytes, so the result need not be UTF-8. An incomplete or malformed escape is kept as it
// stands: "%zz" and a final "%4" come out unchanged, while "%41" gives 4 * 16 + 1 = 65, "A".
std::string percent_decode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = hex_digit(s[i + 1]);
      int lo = hex_digit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::uint64_t random_u64() {
  std::uint64_t v = 0;
  auto* p = reinterpret_cast<unsigned char*>(&v);
  std::size_t got = 0;
  while (got < sizeof v) {
    // getrandom may deliver fewer bytes than asked or fail when interrupted; only a positive count
    // moves the position, and the loop asks again for the rest.
    ssize_t n = getrandom(p + got, sizeof v - got, 0);
    if (n > 0) got += static_cast<std::size_t>(n);
  }
  return v;
}

// Replaces every occurrence of `placeholder` by one fresh nonce; the nonce,
// or nothing when the body holds no placeholder.
std::optional<std::string> fill_nonce(std::string& body, std::string_view placeholder) {
  if (body.find(placeholder) == std::string::npos) return std::nullopt;
  std::string nonce = std::to_string(random_u64());
  // The search resumes behind the number just written, so replaced text is not scanned again. All
  // occurrences get the same nonce, since the header names one nonce per placeholder kind.
  for (std::size_t at = body.find(placeholder); at != std::string::npos;
       at = body.find(placeholder, at + nonce.size())) {
    body.replace(at, placeholder.size(), nonce);
  }
  return nonce;
}

void add_source(std::vector<PolicyDirective>& ds, std::string_view name, std::string source) {
  auto it = std::find_if(ds.begin(), ds.end(), [&](const auto& d) { return d.name == name; });
  // A policy without this directive gains it at the end, so the source is not lost.
  if (it == ds.end()) {
    ds.push_back({std::string(name), {}});
    it = std::prev(ds.end());
  }
  auto& sources = it->sources;
  if (std::find(sources.begin(), sources.end(), "'self'") == sources.end()) {
    sources.emplace_back("'self'");
    // Moves the "'self'" just appended to the front and keeps the order of the others: a, b,
    // 'self' becomes 'self', a, b.
    std::rotate(sources.begin(), std::prev(sources.end()), sources.end());
  }
  sources.push_back(std::move(source));
}

}  // namespace

std::string asset_path(std::string_view address) {
  // Cutting comes before decoding, so an escaped "%3F" or "%23" stays part of the path instead of
  // starting a query or fragment.
  address = address.substr(0, address.find_first_of("?#"));
  if (auto scheme = address.find("://"); scheme != std::string_view::npos) {
    auto slash = address.find('/', scheme + 3);
    address = slash == std::string_view::npos ? std::string_view{} : address.substr(slash);
  }
  if (!address.empty() && address.back() == '/') address.remove_suffix(1);
  std::string path = ovra_text::utf8_lossy(percent_decode(address), ovra_text::Replace::kMaximalSubpart);
  if (path.empty()) return "index.html";
  if (path.front() == '/') path.erase(0, 1);
  return path;
}

const EmbeddedFile* find_asset(std::span<const EmbeddedFile> table, std::string_view path) {
  auto lookup = [&](const std::string& key) -> const EmbeddedFile* {
    for (const auto& f : table) {
      if (f.key == key) return &f;
    }
    return nullptr;
  };
  std::string base = "/" + std::string(path);
  // The order decides which entry wins: for "settings" an exact "/settings" comes before
  // "/settings.html". The last key makes any unknown path answer with the start page when the
  // table has one.
  for (const std::string& key : {base, base + ".html", base + "/index.html", std::string("/index.html")}) {
    if (const auto* f = lookup(key)) return f;
  }
  return nullptr;
}

std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored) {
  BrotliDecoderState* st = BrotliDecoderCreateInstance(nullptr, nullptr, nullptr);
  if (st == nullptr) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(stored.size());
  std::array<std::uint8_t, kWindow> window{};
  const std::uint8_t* next_in = stored.data();
  std::size_t avail_in = 0;
  std::size_t fed = 0;
  BrotliDecoderResult r = BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT;
  while (true) {
    // Input is refilled only once the decoder has used up the previous step; 10000 stored bytes go
    // in as 4096, 4096 and 1808.
    if (avail_in == 0 && fed < stored.size()) {
      avail_in = std::min(kWindow, stored.size() - fed);
      next_in = stored.data() + fed;
      fed += avail_in;
    }
    std::uint8_t* next_out = window.data();
    std::size_t avail_out = window.size();
    r = BrotliDecoderDecompressStream(st, &avail_in, &next_in, &avail_out, &next_out, nullptr);
    // The decoder advances next_out past what it wrote, so only that part of the window is copied.
    out.insert(out.end(), window.data(), next_out);
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT) continue;
    if (r == BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT && fed < stored.size()) continue;
    break;
  }
  BrotliDecoderDestroyInstance(st);
  // Success alone is not enough. Bytes left in the current step or steps never fed mean data after
  // the stream's end; a request for more input with everything fed means a truncated or empty
  // stream.
  if (r != BROTLI_DECODER_RESULT_SUCCESS || avail_in != 0 || fed != stored.size()) {
    return std::nullopt;
  }
  return out;
}

std::string_view content_type_for(std::string_view key) {
  struct Kind {
    std::string_view ext, type;
  };
  static constexpr Kind kinds[] = {
      {".html", "text/html"},       {".css", "text/css"},           {".js", "text/javascript"},
      {".mjs", "text/javascript"},  {".json", "application/json"},  {".svg", "image/svg+xml"},
      {".png", "image/png"},        {".ico", "image/x-icon"},       {".woff2", "font/woff2"},
      {".wasm", "application/wasm"}, {".txt", "text/plain"},
  };
  for (const auto& k : kinds) {
    if (ends_with(key, k.ext)) return k.type;
  }
  return "application/octet-stream";
}

std::string write_policy(std::span<const PolicyDirective> directives) {
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += ' ';
    out += d.name;
    for (const auto& s : d.sources) {
      out += ' ';
      out += s;
    }
    out += ';';
  }
  return out;
}

std::string policy_for_html(const PolicySettings& settings, std::string& body) {
  // A copy is extended, so one answer's nonces do not pile up in the shared settings.
  std::vector<PolicyDirective> ds = settings.directives;
  if (auto n = fill_nonce(body, kScriptNoncePlaceholder)) add_source(ds, "script-src", "'nonce-" + *n + "'");
  if (auto n = fill_nonce(body, kStyleNoncePlaceholder)) add_source(ds, "style-src", "'nonce-" + *n + "'");
  for (const auto& h : settings.global_script_hashes) add_source(ds, "script-src", h);
  return write_policy(ds);
}

AssetAnswer serve_asset(std::span<const EmbeddedFile> table, const PolicySettings& settings,
                        std::string_view address) {
  std::string path = asset_path(address);
  const EmbeddedFile* file = find_asset(table, path);
  std::optional<std::vector<std::uint8_t>> bytes;
  if (file != nullptr) bytes = brotli_decompress(file->stored);
  // A missing entry and a stream that fails to decompress end in the same answer.
  if (!bytes) {
    std::string text = "asset not found: " + path;
    return {500, "text/plain", {text.begin(), text.end()}, std::nullopt};
  }
  AssetAnswer a;
  // The type follows the entry found, not the path asked for: "assets/x.js" that falls back to
  // "/index.html" is sent as "text/html".
  a.content_type = std::string(content_type_for(file->key));
  if (ends_with(file->key, ".html")) {
    std::string body(bytes->begin(), bytes->end());
    // This must run before the body is stored in the answer, because it replaces placeholders in
    // the text and may change its length.
    a.policy = policy_for_html(settings, body);
    a.body.assign(body.begin(), body.end());
  } else {
    a.body = std::move(*bytes);
  }
  return a;
}

}  // namespace morvex_shell

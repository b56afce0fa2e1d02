// The minisign signature format: "Ed" signs the file itself, "ED" its
// BLAKE2b-512 digest; the global signature covers the file signature and the
// trusted comment (Ed25519, RFC 8032).
#include <sodium.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "morvex/shell/updater.h"

namespace morvex_shell {
namespace {

constexpr std::string_view kUntrusted = "untrusted comment:";
constexpr std::string_view kTrusted = "trusted comment: ";

// The views point into `text`, which must outlive them. Trailing empty lines are dropped but inner
// ones are kept, so "a\r\n\r\nb\n\n" gives "a", "" and "b", and a stray blank line changes the
// count that callers check.
std::vector<std::string_view> lines_of(std::string_view text) {
  std::vector<std::string_view> out;
  while (!text.empty()) {
    auto nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    out.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

// Decodes strictly, with no characters skipped. Base64 yields at most three bytes for four
// characters, so a buffer as long as the text is large enough.
std::optional<std::vector<std::uint8_t>> base64(std::string_view text) {
  if (text.empty()) return std::nullopt;  // nothing here is ever empty
  std::vector<std::uint8_t> out(text.size());
  std::size_t len = 0;
  const char* end = nullptr;
  // Given an end pointer, libsodium reports success even when it stops early at a foreign
  // character, so the end must also be compared with the end of the text.
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(len);
  return out;
}

struct Signature {
  bool prehashed = false;
  std::array<std::uint8_t, 8> key_id{};
  std::array<std::uint8_t, 64> signature{};
  std::string trusted_comment;
  std::array<std::uint8_t, 64> global_signature{};
};

// Expects exactly four lines: untrusted comment, file signature, trusted comment, global
// signature. The second decodes to 74 bytes: 2 for the algorithm, 8 for the key id and 64 for the
// signature.
std::optional<Signature> parse_signature(std::string_view file) {
  auto lines = lines_of(file);
  if (lines.size() != 4 || !lines[0].starts_with(kUntrusted) || !lines[2].starts_with(kTrusted)) {
    return std::nullopt;
  }
  auto sig = base64(lines[1]);
  auto global = base64(lines[3]);
  if (!sig || sig->size() != 74 || !global || global->size() != 64) return std::nullopt;
  Signature s;
  if ((*sig)[0] != 'E') return std::nullopt;
  if ((*sig)[1] == 'D') {
    s.prehashed = true;
  } else if ((*sig)[1] != 'd') {
    return std::nullopt;
  }
  std::copy_n(sig->begin() + 2, 8, s.key_id.begin());
  std::copy_n(sig->begin() + 10, 64, s.signature.begin());
  // The prefix is cut off because the global signature covers just the text after it.
  s.trusted_comment = std::string(lines[2].substr(kTrusted.size()));
  std::copy_n(global->begin(), 64, s.global_signature.begin());
  return s;
}

bool ed25519_ok(const std::array<std::uint8_t, 64>& sig, std::span<const std::uint8_t> msg,
                const MinisignKey& key) {
  return crypto_sign_verify_detached(sig.data(), msg.data(), msg.size(), key.public_key.data()) == 0;
}

}  // namespace

// Reduces the accepted forms to one key line, which must decode to 42 bytes: "Ed", 8 of key id and
// 32 of key. A bare key line is valid base64 too, but its decoded bytes do not start with the
// comment prefix, so `text` is left as it was.
UpdateResult<MinisignKey> parse_public_key(std::string_view text) {
  std::string decoded;
  if (!text.starts_with(kUntrusted)) {
    if (auto whole = base64(text); whole) {
      decoded.assign(whole->begin(), whole->end());
      // From here `text` may view `decoded`, which is why that string is declared outside this
      // block.
      if (std::string_view(decoded).starts_with(kUntrusted)) text = decoded;
    }
  }
  std::string_view key_line = text;
  if (text.starts_with(kUntrusted)) {
    auto lines = lines_of(text);
    if (lines.size() != 2) return std::unexpected(std::string(update_error::kPublicKey));
    key_line = lines[1];
  }
  auto raw = base64(key_line);
  if (!raw || raw->size() != 42 || (*raw)[0] != 'E' || (*raw)[1] != 'd') {
    return std::unexpected(std::string(update_error::kPublicKey));
  }
  MinisignKey k;
  std::copy_n(raw->begin() + 2, 8, k.key_id.begin());
  std::copy_n(raw->begin() + 10, 32, k.public_key.begin());
  return k;
}

UpdateResult<std::string> verify_minisign(const MinisignKey& key, std::string_view signature_file,
                                          std::span<const std::uint8_t> message) {
  // libsodium returns 1 when it is already initialised, so repeated calls pass and just a negative
  // result is a failure.
  if (sodium_init() < 0) return std::unexpected(std::string(update_error::kBadSignature));
  auto sig = parse_signature(signature_file);
  if (!sig) return std::unexpected(std::string(update_error::kSignatureFormat));
  // Comparing ids first gives a wrong key its own error; the id is a label, and the signature
  // checks below decide.
  if (sig->key_id != key.key_id) return std::unexpected(std::string(update_error::kOtherKey));

  bool ok = false;
  if (sig->prehashed) {
    std::array<std::uint8_t, crypto_generichash_BYTES_MAX> digest{};
    crypto_generichash(digest.data(), digest.size(), message.data(), message.size(), nullptr, 0);
    ok = ed25519_ok(sig->signature, digest, key);
  } else {
    ok = ed25519_ok(sig->signature, message, key);
  }
  // Rebuilds the bytes the global signature covers: the 64 signature bytes, then the comment. With
  // "version:0.1.5" that makes 64 + 13 = 77 bytes. This ties the comment to this file signature,
  // so neither can be swapped alone.
  std::vector<std::uint8_t> global(sig->signature.begin(), sig->signature.end());
  global.insert(global.end(), sig->trusted_comment.begin(), sig->trusted_comment.end());
  if (!ok || !ed25519_ok(sig->global_signature, global, key)) {
    return std::unexpected(std::string(update_error::kBadSignature));
  }
  return sig->trusted_comment;
}

}  // namespace morvex_shell

#include "ovra/identity/b64.h"

#include <sodium.h>

namespace ovra_identity::b64 {

namespace {

constexpr int kVariant = sodium_base64_VARIANT_URLSAFE_NO_PADDING;

// Writes the text of `bytes` (and a terminating zero) into `out`, which the
// caller sized with sodium_base64_ENCODED_LEN.
void encode_into(std::span<const std::uint8_t> bytes, char* out, std::size_t out_len) {
  sodium_bin2base64(out, out_len, bytes.data(), bytes.size(), kVariant);
}

bool in_alphabet(char ch) noexcept {
  const auto c = static_cast<unsigned char>(ch);
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// Decodes into `out` (sized for the longest result); the decoded length, or
// nothing. Bytes outside the alphabet are refused here first: libsodium
// maps some bytes above 0x7f to digits. libsodium then refuses a dangling
// single character and unused bits that are not zero; with no end pointer
// it also refuses any text it did not consume whole.
std::optional<std::size_t> decode_into(std::string_view text, std::uint8_t* out, std::size_t out_cap) {
  for (char c : text) {
    if (!in_alphabet(c)) return std::nullopt;
  }
  std::size_t len = 0;
  if (sodium_base642bin(out, out_cap, text.data(), text.size(), nullptr, &len, nullptr, kVariant) != 0) {
    return std::nullopt;
  }
  return len;
}

std::size_t decoded_cap(std::size_t text_len) { return text_len / 4 * 3 + 3; }

}  // namespace

std::string enc(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), kVariant);
  std::string out(cap, '\0');
  encode_into(bytes, out.data(), cap);
  out.resize(cap - 1);
  return out;
}

std::optional<std::vector<std::uint8_t>> dec(std::string_view text) {
  std::vector<std::uint8_t> out(decoded_cap(text.size()));
  auto len = decode_into(text, out.data(), out.size());
  if (!len) return std::nullopt;
  out.resize(*len);
  return out;
}

ovra_crypto::SecretBytes enc_secret(std::span<const std::uint8_t> bytes) {
  const std::size_t cap = sodium_base64_ENCODED_LEN(bytes.size(), kVariant);
  ovra_crypto::SecretBytes out(cap);
  encode_into(bytes, reinterpret_cast<char*>(out.data()), cap);
  out.resize(cap - 1);
  return out;
}

std::optional<ovra_crypto::SecretBytes> dec_secret(std::span<const std::uint8_t> text) {
  ovra_crypto::SecretBytes out(decoded_cap(text.size()));
  const std::string_view t(reinterpret_cast<const char*>(text.data()), text.size());
  auto len = decode_into(t, out.data(), out.size());
  if (!len) return std::nullopt;
  out.resize(*len);
  return out;
}

}  // namespace ovra_identity::b64

// URL-safe base64 without padding (RFC 4648 section 5: A-Z a-z 0-9 - _):
// the form of keys, signatures, envelopes and other opaque bytes in JSON.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/secret.h"

namespace ovra_identity::b64 {

// 3 bytes become 4 characters; a final 1 or 2 bytes become 2 or 3; no "=".
std::string enc(std::span<const std::uint8_t> bytes);

// The bytes, or nothing when the text holds any character outside the
// alphabet ("=", "+", "/" and white space included), has a length of 4n+1,
// or has non-zero unused low bits in its last character. Every byte string
// therefore has exactly one accepted text. "" gives the empty string.
std::optional<std::vector<std::uint8_t>> dec(std::string_view text);

// The same for secrets: the text and the bytes stay in wiping buffers.
ovra_crypto::SecretBytes enc_secret(std::span<const std::uint8_t> bytes);
std::optional<ovra_crypto::SecretBytes> dec_secret(std::span<const std::uint8_t> text);

}  // namespace ovra_identity::b64

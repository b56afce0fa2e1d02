// Small helpers of the server: errors that become HTTP answers, ids, user
// names, token hashing and constant-time comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/secret.h"

namespace ovra_account_server {

// An error answer: the status and the text of {"error": text}. Handlers
// throw it; the dispatcher turns it into the answer.
struct HttpError : std::runtime_error {
  int status;
  HttpError(int s, const std::string& text) : std::runtime_error(text), status(s) {}
};

[[noreturn]] inline void fail(int status, const std::string& text) { throw HttpError(status, text); }

// The compact JSON text of the error answer {"error": text}, written from
// its wire record.
std::string error_text(std::string_view text);

// Canonical lower-case hyphenated version-4 UUID text.
bool is_uuid_v4(std::string_view s);
// A new random version-4 UUID.
std::string new_uuid();

// User names: white space (Unicode White_Space) removed at both ends, ASCII
// letters lower-cased. A name is accepted only when what remains is 3 to 64
// characters of a-z, 0-9, ".", "_" and "-" (so no look-alike letters and
// nothing that needs escaping in a path); nothing otherwise.
std::optional<std::string> normalise_username(std::string_view typed);

// n random bytes from the operating system; throws HttpError 500 on failure.
std::vector<std::uint8_t> random_bytes(std::size_t n);

// A token's stored form: the labelled hash of its text.
ovra_crypto::Digest token_hash(std::string_view label, std::string_view token);
std::vector<std::uint8_t> digest_bytes(const ovra_crypto::Digest& d);

std::string hex(std::span<const std::uint8_t> bytes);
std::span<const std::uint8_t> as_bytes(std::string_view s);
// The text held in a wiping buffer (a password read from a request).
std::string_view as_text(const ovra_crypto::SecretBytes& s);

// Device kinds: 1 "desktop" ... 5 "cli"; 0 / "" for anything else.
std::uint8_t kind_code(std::string_view word);
std::string_view kind_word(std::uint8_t code);

}  // namespace ovra_account_server

// The written forms of UUIDs that ids take on the wire. Account, device,
// message, blob and vault entry ids are UUIDs; the account server gives its
// own in canonical text (lower-case hex digits in groups of 8, 4, 4, 4 and
// 12 joined by hyphens), and ids read from peers and servers may come in any
// of the accepted forms and are read back to their 16 bytes.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace ovra_client::uuid {

// True for exactly the canonical form: 36 characters, hyphens at 8, 13, 18
// and 23, lower-case hex digits elsewhere (any version and variant).
bool is_canonical(std::string_view text);

// The canonical form of a random (version 4, RFC 4122 variant) UUID: the
// form the account server gives its entries, blobs and accounts.
bool is_canonical_v4(std::string_view text);

}  // namespace ovra_client::uuid

namespace ovra_client::client {

// A UUID in any of the accepted forms (hyphenated, 32 plain hex digits, in
// braces, "urn:uuid:" prefix; either letter case) as its 16 bytes; nullopt
// for any other text.
std::optional<std::array<std::uint8_t, 16>> parse_uuid(std::string_view text);
// The canonical lower-case hyphenated text of 16 bytes.
std::string uuid_text(std::span<const std::uint8_t, 16> bytes);

}  // namespace ovra_client::client

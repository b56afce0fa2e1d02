// Safety numbers and verification links: the two ways people confirm that
// they see each other's true account identity key.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "ovra/crypto/hash.h"

namespace ovra_identity {

// The safety number of a pair of account key fingerprints: 12 groups of 5
// digits (71 characters) of sha384_parts("ovra/v1/safety-number", [smaller,
// larger]), the fingerprints ordered bytewise. The same for either order.
std::string safety_number(const ovra_crypto::Digest& a, const ovra_crypto::Digest& b);

// "ovra://verify?v=1&acct={account_id}&fp={96 lower-case hex}&u={user}",
// the texts inserted as they are.
std::string verification_uri(std::string_view account_id, const ovra_crypto::Digest& aik_fp, std::string_view u);

struct VerificationLink {
  std::string account_id;
  ovra_crypto::Digest aik_fp{};
  std::optional<std::string> user;  // absent when the link has no "u" piece
  friend bool operator==(const VerificationLink&, const VerificationLink&) = default;
};

// The link's account, fingerprint and user name, or nothing. The text must
// start with "ovra://verify?"; the rest is split at every "&" into pieces of
// the form key=value (a piece without "=", an empty one included, spoils the
// link); the last "v", "acct", "fp" and "u" win, other keys are ignored; "v"
// must be "1", "acct" present and the last "fp" 48 bytes of hex (either
// letter case). Values are taken as they are, without decoding.
std::optional<VerificationLink> parse_verification_uri(std::string_view text);

// 48 bytes from an even number of hex digits (0-9, a-f, A-F), or nothing for
// any other text: how pins and links carry fingerprints and hashes.
std::optional<ovra_crypto::Digest> digest_from_hex(std::string_view text) noexcept;

}  // namespace ovra_identity

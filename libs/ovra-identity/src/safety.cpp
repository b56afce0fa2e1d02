/*
 * Turns account key digests into forms two people can compare: a number that comes out the same on
 * both sides, and a link that carries an account id and a digest as text. The link writer and the
 * link parser agree on the prefix and on the v, acct and fp keys, so a change to one needs the
 * same change in the other. The parser leaves the fp text to digest_from_hex, and an empty result
 * from there refuses the whole link.
 */
#include "ovra/identity/safety.h"

#include <algorithm>
#include <span>

#include "ovra/crypto/hex.h"

namespace ovra_identity {

using ovra_crypto::Digest;

namespace {

constexpr std::string_view kSafetyLabel = "ovra/v1/safety-number";
constexpr std::string_view kLinkPrefix = "ovra://verify?";

}  // namespace

std::optional<Digest> digest_from_hex(std::string_view text) noexcept {
  // Checked first so that the loop can read text[2 * i + 1] without a bounds test of its own.
  if (text.size() != 2 * ovra_crypto::kDigestBytes) return std::nullopt;
  Digest d{};
  for (std::size_t i = 0; i < d.size(); ++i) {
    const int hi = ovra_crypto::hex_value(text[2 * i]);
    const int lo = ovra_crypto::hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // The first digit is the high half: "a7" gives hi 10 and lo 7, so 0xa7.
    d[i] = static_cast<std::uint8_t>((hi << 4) | lo);
  }
  return d;
}

std::string safety_number(const Digest& a, const Digest& b) {
  // Bytewise comparison of unsigned bytes; equal inputs keep their order.
  const bool swap = std::lexicographical_compare(b.begin(), b.end(), a.begin(), a.end());
  // The smaller digest is hashed first. With a = 02... and b = 01..., both (a, b) and (b, a) hash
  // 01... then 02..., which makes the number independent of the caller's side.
  const Digest& first = swap ? b : a;
  const Digest& second = swap ? a : b;
  const Digest d = ovra_crypto::hash::sha384_parts(
      kSafetyLabel, {std::span<const std::uint8_t>(first), std::span<const std::uint8_t>(second)});
  return ovra_crypto::hash::safety_number(d);
}

std::string verification_uri(std::string_view account_id, const Digest& aik_fp, std::string_view u) {
  std::string out;
  // The 20 covers the 16 fixed characters after the prefix, and 96 is the digest in hex.
  out.reserve(kLinkPrefix.size() + 20 + account_id.size() + 96 + u.size());
  out += "ovra://verify?v=1&acct=";
  out += account_id;
  out += "&fp=";
  out += ovra_crypto::hash::to_hex(aik_fp);
  out += "&u=";
  out += u;
  return out;
}

std::optional<VerificationLink> parse_verification_uri(std::string_view text) {
  if (!text.starts_with(kLinkPrefix)) return std::nullopt;
  std::string_view rest = text.substr(kLinkPrefix.size());

  std::optional<std::string_view> version;
  std::optional<std::string_view> account;
  std::optional<Digest> fp;
  std::optional<std::string_view> user;
  while (true) {
    const std::size_t amp = rest.find('&');
    const std::string_view piece = rest.substr(0, amp);
    const std::size_t eq = piece.find('=');
    // A piece without '=' refuses the link, and so does an empty piece, such as the one after a
    // trailing '&'. Unknown keys are skipped, and a repeated key takes its last value.
    if (eq == std::string_view::npos) return std::nullopt;
    const std::string_view key = piece.substr(0, eq);
    const std::string_view value = piece.substr(eq + 1);
    if (key == "v") {
      version = value;
    } else if (key == "acct") {
      account = value;
    } else if (key == "fp") {
      fp = digest_from_hex(value);  // an invalid later piece clears an earlier one
    } else if (key == "u") {
      user = value;
    }
    if (amp == std::string_view::npos) break;
    rest = rest.substr(amp + 1);
  }
  // An absent version also compares unequal to "1", so it is refused here; a missing u is
  // accepted.
  if (version != "1" || !account || !fp) return std::nullopt;
  VerificationLink link;
  link.account_id.assign(*account);
  link.aik_fp = *fp;
  if (user) link.user.emplace(*user);
  return link;
}

}  // namespace ovra_identity

// Contact verification: safety numbers, verification links and local
// display names.
#include "ovra/client/verify.h"

#include "ovra/client/account.h"
#include "ovra/client/keys.h"
#include "ovra/client/text.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/safety.h"

namespace ovra_client {

namespace {

constexpr std::size_t kMaxDisplayName = 64;

// Keeps ASCII digits only, so the grouping of a typed number does not matter: "123 45" and "12345"
// compare equal.
std::string digits(std::string_view text) {
  std::string d;
  for (char c : text)
    if (c >= '0' && c <= '9') d.push_back(c);
  return d;
}

// States that a matching code does not lift: verify_contact leaves them as they are.
bool needs_reverification(TrustState s) noexcept {
  return s == TrustState::CredentialChanged || s == TrustState::Warning;
}

}  // namespace

// Combines this account's own fingerprint with the contact's pinned one. A pin whose hex cannot be
// read fails with the same "no pin" error as a missing pin.
Result<std::string> safety_number(const Client& c, std::string_view account_id) {
  auto it = c.state().contacts.find(std::string(account_id));
  if (it == c.state().contacts.end()) return std::unexpected(ClientError::not_found(std::string(account_id)));
  if (!it->second.pin) return std::unexpected(ClientError::invalid_input("no pin"));
  auto theirs = ovra_identity::digest_from_hex(it->second.pin->aik_fp);
  if (!theirs) return std::unexpected(ClientError::invalid_input("no pin"));
  auto mine = own_aik_fp(c);
  if (!mine) return std::unexpected(std::move(mine.error()));
  return ovra_identity::safety_number(*mine, *theirs);
}

// The short fingerprint comes first, the link second; both are made from the same own fingerprint.
Result<std::pair<std::string, std::string>> my_verification(const Client& c) {
  auto mine = own_aik_fp(c);
  if (!mine) return std::unexpected(std::move(mine.error()));
  return std::pair<std::string, std::string>(ovra_crypto::hash::short_fingerprint(*mine),
                                             ovra_identity::verification_uri(c.state().account_id, *mine, c.state().username));
}

// Takes a verification link or a typed safety number. False means that the code was checked and
// did not match; an unknown contact, a missing pin or a failed save is an error instead.
Result<bool> verify_contact(Client& c, std::string_view account_id, std::string_view code) {
  auto it = c.state().contacts.find(std::string(account_id));
  if (it == c.state().contacts.end()) return std::unexpected(ClientError::not_found(std::string(account_id)));
  if (!it->second.pin) return std::unexpected(ClientError::invalid_input("no pin"));

  bool match = false;
  std::optional<std::string> link_name;
  if (auto link = ovra_identity::parse_verification_uri(code)) {
    // The fingerprint comes from whoever wrote the link: compared as bytes,
    // in constant time, against the pinned one.
    const auto pinned = ovra_identity::digest_from_hex(it->second.pin->aik_fp);
    const bool fp_ok = pinned && ovra_crypto::ct::equal(*pinned, link->aik_fp);
    // The link must name this contact as well as carry the pinned fingerprint. An unreadable pin
    // counts as a mismatch here, while the number path below returns an error.
    match = link->account_id == account_id && fp_ok;
    link_name = link->user;
  } else {
    auto number = safety_number(c, account_id);
    if (!number) return std::unexpected(std::move(number.error()));
    match = digits(code) == digits(*number);
  }

  Contact& contact = it->second;
  if (!match) {
    std::string detail = "Verification code for ";
    detail.append(contact.username).append(" did not match.");
    c.state().security_event(security_kind::kVerificationMismatch, std::move(detail));
    // The recorded event has to be saved before false is reported; the contact's state and pin
    // stay untouched.
    if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
    return false;
  }
  // The code matched, but the state is kept and nothing is saved: a true result does not by itself
  // mean that the contact is now Verified.
  if (needs_reverification(contact.state)) return true;
  contact.state = TrustState::Verified;
  contact.pin->verified = true;
  if (link_name) {
    const std::string name = client::normalise_username(*link_name);
    // The link's name is used only after a match and replaces only a placeholder, so a username
    // already known is kept.
    if (!name.empty() && client::is_placeholder_username(contact.username)) contact.username = name;
  }
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return true;
}

Result<void> rename_contact(Client& c, std::string_view account_id, std::optional<std::string_view> name) {
  auto it = c.state().contacts.find(std::string(account_id));
  if (it == c.state().contacts.end()) return std::unexpected(ClientError::not_found(std::string(account_id)));
  std::string trimmed = name ? client::trim_unicode(*name) : std::string();
  // No name and a name of nothing but spaces both remove the display name.
  if (trimmed.empty()) {
    it->second.display_name.reset();
  } else {
    // Cut after trimming, so leading spaces do not use up the limit.
    it->second.display_name = client::first_chars(trimmed, kMaxDisplayName);
  }
  return c.save();
}

}  // namespace ovra_client

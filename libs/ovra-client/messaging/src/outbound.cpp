/*
 * Works out which devices a message goes to, seals the plaintext for their keys and posts the
 * envelopes to the server. Accounts become targets and recipient keys first, sealing then cuts
 * them into parts of limited size, and posting cuts each part again into batches. The target list
 * and the key list run in step, and sealing relies on that. Posts are sent at once, or built as
 * finished request bodies that can be sent again unchanged. The first failure ends a run, and what
 * was posted before it stays posted.
 */
#include "ovra/client/messaging/outbound.h"

#include <algorithm>


#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/uuid.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/prekey.h"

namespace ovra_client {

using ovra_envelope::Recipient;

namespace {

bool is_this_device(const Client& c, std::string_view account, std::string_view device) {
  return account == c.state().account_id && device == c.state().device_id;
}

// The verified prekey key of one device from its bundles, or nothing.
std::optional<ovra_crypto::KemPublicKey> prekey_of(const ovra_identity::DeviceCert& cert,
                                                   const std::vector<DeviceBundle>& bundles, std::uint16_t suite,
                                                   std::int64_t now) {
  // A device whose certificate has no keys for this suite counts as having no prekey, whatever its
  // bundle holds.
  auto keys = cert.keys_for(suite);
  if (!keys) return std::nullopt;
  auto b = std::find_if(bundles.begin(), bundles.end(),
                        [&](const DeviceBundle& x) { return x.device_id == cert.device_id; });
  if (b == bundles.end() || !b->prekey) return std::nullopt;
  auto bytes = ovra_identity::b64::dec(*b->prekey);
  if (!bytes) return std::nullopt;
  auto pk = ovra_identity::SignedPrekey::decode(*bytes);
  // The suite is read from the decoded prekey itself, so a bundle that carries a key of another
  // suite is dropped before it can join the recipients.
  if (!pk || pk->kem_pk.suite.value() != suite) return std::nullopt;
  // The signature is checked with the signing key from the device's certificate, not with anything
  // from the bundle, so a prekey put there by someone else is not used.
  if (!pk->verify(keys->sig_pk, cert.device_id, now)) return std::nullopt;
  return std::move(pk->kem_pk);
}

ClientError unreachable(std::string_view account, std::uint16_t suite) {
  const std::string level(client::level_name(suite));
  return ClientError::invalid_input("no reachable device for " + std::string(account) + " at the " + level +
                                    " level (no valid " + level + " prekeys); try again later");
}

}  // namespace

namespace {

// Adds the reachable devices of one account to `out` (see
// message_recipients); gives how many were added.
Result<std::size_t> add_recipients(Client& c, const std::string& account, std::uint16_t suite, std::int64_t t,
                                   MessageTargets& out) {
  // The device list comes from the identity; bundles only supply prekeys. A bundle for a device
  // that is not active there is never looked up.
  auto identity = identity_for(c, account);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const bool own = account == c.state().account_id;
  auto bundles = c.api().bundle(account, suite);
  if (!bundles) {
    const auto& e = bundles.error();
    // Only the own account may have no bundles, as when this is its one device. A 404 for another
    // account, or a different failure, ends the whole call.
    if (!(own && e.kind() == ClientError::Kind::Server && e.status() == 404))
      return std::unexpected(std::move(bundles.error()));
    bundles = std::vector<DeviceBundle>{};
  }
  const std::size_t before = out.targets.size();
  for (const auto* cert : identity->active_devices(t)) {
    // Skipped before the prekey lookup, so that this device is not counted in left_out.
    if (is_this_device(c, account, cert->device_id)) continue;
    auto key = prekey_of(*cert, *bundles, suite, t);
    if (!key) {
      ++out.left_out;
      continue;
    }
    // Both lists grow together: recipient i is the key of target i. Adding to one alone would make
    // seal_message address envelopes to devices that cannot open them.
    out.recipients.push_back(Recipient{std::move(*key)});
    out.targets.push_back(To{account, cert->device_id});
  }
  // With 3 targets already in `out` and an account of 4 other active devices, one without a valid
  // prekey, this gives 6 - 3 = 3, and left_out grows by 1.
  return out.targets.size() - before;
}

// The recipients of a control: as message_recipients, but an account in
// `may_miss` that has no reachable device is left out as an unreachable
// device is.
Result<MessageTargets> control_recipients(Client& c, std::span<const std::string> accounts,
                                          std::span<const std::string> may_miss, std::uint16_t suite) {
  // One instant is used for all accounts, so certificates and prekeys are judged by the same time
  // however long the requests take.
  const std::int64_t t = now();
  MessageTargets out;
  for (const std::string& account : accounts) {
    auto added = add_recipients(c, account, suite, t, out);
    if (!added) return std::unexpected(std::move(added.error()));
    const bool optional = std::find(may_miss.begin(), may_miss.end(), account) != may_miss.end();
    // The own account may add nothing, since its only device may be this one. For the others, zero
    // devices is an error unless they are listed in `may_miss`.
    if (*added == 0 && account != c.state().account_id && !optional)
      return std::unexpected(unreachable(account, suite));
  }
  return out;
}

}  // namespace

// No account may be missed here. The result can still be empty when `accounts` names only the own
// account; seal_message refuses that.
Result<MessageTargets> message_recipients(Client& c, std::span<const std::string> accounts, std::uint16_t suite) {
  return control_recipients(c, accounts, {}, suite);
}

// Goes by certificates alone and fetches no bundles, so a device without a valid prekey is listed
// here though message_recipients would leave it out. A member with no active device adds nothing
// and is no error.
Result<std::vector<To>> routing_devices(Client& c, std::span<const std::string> members) {
  const std::int64_t t = now();
  std::vector<To> out;
  for (const std::string& member : members) {
    auto identity = identity_for(c, member);
    if (!identity) return std::unexpected(std::move(identity.error()));
    for (const auto* cert : identity->active_devices(t))
      if (!is_this_device(c, member, cert->device_id)) out.push_back(To{member, cert->device_id});
  }
  return out;
}

// Uses the keys in the certificates instead of prekeys, and keeps this device in the list, unlike
// add_recipients. Devices without the suite are passed over as long as their account has one that
// supports it.
Result<std::vector<Recipient>> persistent_recipients(Client& c, std::span<const std::string> accounts,
                                                     std::uint16_t suite) {
  const std::int64_t t = now();
  std::vector<std::string> list(accounts.begin(), accounts.end());
  if (std::find(list.begin(), list.end(), c.state().account_id) == list.end()) list.push_back(c.state().account_id);
  const std::string level(client::level_name(suite));
  std::vector<Recipient> out;
  for (const std::string& account : list) {
    auto identity = identity_for(c, account);
    if (!identity) return std::unexpected(std::move(identity.error()));
    const std::size_t before = out.size();
    for (const auto* cert : identity->active_devices(t))
      if (auto keys = cert->keys_for(suite)) out.push_back(Recipient{std::move(keys->kem_pk)});
    if (out.size() == before && account != c.state().account_id)
      return std::unexpected(
          ClientError::invalid_input(account + " has no device that supports " + level + " encryption"));
  }
  // Reached with an empty list when only the own account was asked for and none of its devices has
  // the suite.
  if (out.empty()) return std::unexpected(ClientError::invalid_input("no device supports " + level + " encryption"));
  return out;
}

Result<ovra_json::Value> post_envelope_waking(Client& c, std::span<const To> targets,
                                              std::span<const std::uint8_t> envelope,
                                              std::optional<std::int64_t> expires_at, std::string_view wake,
                                              std::optional<std::string_view> post_id) {
  // Also guarantees that the loop runs at least once, so `first` is set when it is read at the
  // end.
  if (targets.empty()) return std::unexpected(ClientError::invalid_input(std::string(kNoRecipients)));
  const std::string text = ovra_identity::b64::enc(envelope);
  std::optional<ovra_json::Value> first;
  // If kPostBatch were 2, five targets would go out as 2, 2 and 1, with n = 0, 1, 2 and, for a
  // post_id "p", the ids "p.0", "p.1" and "p.2".
  for (std::size_t at = 0, n = 0; at < targets.size(); at += kPostBatch, ++n) {
    const auto batch = targets.subspan(at, std::min(kPostBatch, targets.size() - at));
    std::optional<std::string> id;
    if (post_id) id = std::string(*post_id) + "." + std::to_string(n);
    const MessagePost post{{batch.begin(), batch.end()}, text, std::string(wake), expires_at, std::move(id)};
    auto answer = c.api().post("/messages", to_body(post));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!first) first = std::move(*answer);
  }
  return std::move(*first);
}

// Makes a single envelope: recipients are not split at kMaxRecipients as in seal_message. The
// suite is taken from the first recipient, and the others are not compared with it here.
Result<std::vector<std::uint8_t>> seal_small(Client& c, std::uint8_t kind, std::span<const Recipient> recipients,
                                             std::span<const std::uint8_t> plaintext) {
  const std::uint16_t suite = recipients.empty() ? 1 : recipients.front().key.suite.value();
  auto keys = device_keys(c, suite);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ovra_envelope::Metadata meta = c.metadata(kind);
  auto sealed = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{recipients, keys->first, meta, kMessageChunk, suite}, plaintext);
  if (!sealed) return std::unexpected(ClientError(std::move(sealed.error())));
  return std::move(*sealed);
}

Result<SealedMessage> seal_message(Client& c, const MessageTargets& to, std::span<const std::uint8_t> plaintext,
                                   std::uint16_t suite) {
  // Without this test an empty target list would give a message with no parts, which looks like
  // success.
  if (to.targets.empty()) return std::unexpected(ClientError::invalid_input(std::string(kNoRecipients)));
  auto keys = device_keys(c, suite);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ovra_envelope::Metadata meta = c.metadata(ovra_envelope::meta::kMessage);
  const std::span<const Recipient> all(to.recipients);
  SealedMessage out;
  // If kMaxRecipients were 10, 25 recipients would give parts of 10, 10 and 5, each an envelope of
  // its own over the same plaintext and metadata.
  for (std::size_t at = 0; at < all.size(); at += ovra_envelope::format::kMaxRecipients) {
    const std::size_t n = std::min(ovra_envelope::format::kMaxRecipients, all.size() - at);
    auto sealed = ovra_envelope::format::encrypt_bytes(
        ovra_envelope::EncryptSettings{all.subspan(at, n), keys->first, meta, kMessageChunk, suite}, plaintext);
    if (!sealed) return std::unexpected(ClientError(std::move(sealed.error())));
    // The same offset is applied to the targets, so `to.targets` must be at least as long as
    // `to.recipients`.
    const auto first = to.targets.begin() + static_cast<std::ptrdiff_t>(at);
    out.parts.push_back(SealedMessage::Part{{first, first + static_cast<std::ptrdiff_t>(n)}, std::move(*sealed)});
  }
  return out;
}

// A part with more than kPostBatch targets takes several posts. They carry no post id; post_bodies
// is the variant that numbers them.
Result<ovra_json::Value> post_sealed(Client& c, const SealedMessage& sealed, std::optional<std::int64_t> expires_at,
                                     std::string_view wake) {
  if (sealed.parts.empty()) return std::unexpected(ClientError::invalid_input(std::string(kNoRecipients)));
  std::optional<ovra_json::Value> first;
  for (const auto& part : sealed.parts) {
    auto answer = post_envelope_waking(c, part.targets, part.envelope, expires_at, wake);
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!first) first = std::move(*answer);
  }
  return std::move(*first);
}

// Splits as post_sealed does but sends nothing: each body is complete, id included, and
// post_bodies_again sends it as it stands. A message without parts gives an empty list, which
// post_bodies_again refuses.
std::vector<std::string> post_bodies(const SealedMessage& sealed, std::optional<std::int64_t> expires_at,
                                     std::string_view wake, std::string_view post_id) {
  std::vector<std::string> out;
  for (const auto& part : sealed.parts) {
    const std::string text = ovra_identity::b64::enc(part.envelope);
    const std::span<const To> targets(part.targets);
    for (std::size_t at = 0; at < targets.size(); at += kPostBatch) {
      const auto batch = targets.subspan(at, std::min(kPostBatch, targets.size() - at));
      // The number is the count of bodies made so far, across parts. If the first part makes two
      // bodies and the second one, the ids end in .0, .1 and .2; counting per part would use .0
      // twice.
      const MessagePost post{{batch.begin(), batch.end()}, text, std::string(wake), expires_at,
                             std::string(post_id) + "." + std::to_string(out.size())};
      const RequestBody body = to_body(post);
      const auto bytes = body.bytes();
      out.emplace_back(bytes.begin(), bytes.end());
    }
  }
  return out;
}

// Starts from the first body on every call, even if an earlier run got past it; such a body goes
// out again with the same id.
Result<ovra_json::Value> post_bodies_again(Client& c, std::span<const std::string> bodies) {
  if (bodies.empty()) return std::unexpected(ClientError::invalid_input(std::string(kNoRecipients)));
  std::optional<ovra_json::Value> first;
  for (const std::string& body : bodies) {
    auto answer = c.api().post("/messages", RequestBody(std::string(body)));
    if (!answer) return std::unexpected(std::move(answer.error()));
    if (!first) first = std::move(*answer);
  }
  return std::move(*first);
}

Result<ovra_json::Value> seal_and_post(Client& c, const MessageTargets& to, std::span<const std::uint8_t> plaintext,
                                       std::uint16_t suite, std::optional<std::int64_t> expires_at,
                                       std::string_view wake) {
  auto sealed = seal_message(c, to, plaintext, suite);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return post_sealed(c, *sealed, expires_at, wake);
}

Result<SealedMessage> seal_control(Client& c, Control control, const GroupMeta& group,
                                   std::span<const std::string> accounts, std::span<const std::string> may_miss,
                                   std::uint16_t suite) {
  std::vector<std::string> list(accounts.begin(), accounts.end());
  // The own account is added so that the owner's other devices receive the control too.
  if (std::find(list.begin(), list.end(), c.state().account_id) == list.end()) list.push_back(c.state().account_id);
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  MessageBody body;
  body.id = std::move(*id);
  body.conv = group.id;
  body.members = group.members;
  body.sent_at = now();
  // The receiving side chooses the group path by this field; without it a channel key or group
  // update is refused as a control outside a group.
  body.group = group.clone();
  body.control = std::move(control);
  const ovra_crypto::SecretBytes json = body.to_bytes();
  auto to = control_recipients(c, list, may_miss, suite);
  if (!to) return std::unexpected(std::move(to.error()));
  // Nobody to reach is no failure here: the caller gets a message without parts and must test for
  // that before posting.
  if (to->targets.empty()) return SealedMessage{};
  return seal_message(c, *to, json.bytes(), suite);
}

Result<void> send_control(Client& c, Control control, const GroupMeta& group, std::span<const std::string> accounts,
                          std::uint16_t suite) {
  auto sealed = seal_control(c, std::move(control), group, accounts, {}, suite);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // post_sealed would turn the empty message into an error, though a group with no other device to
  // tell is a normal case.
  if (sealed->parts.empty()) return {};
  auto posted = post_sealed(c, *sealed, std::nullopt, "sync");
  if (!posted) return std::unexpected(std::move(posted.error()));
  return {};
}

}  // namespace ovra_client

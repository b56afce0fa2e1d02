// Recipients, envelope posting and control messages: what an envelope
// needs on its way out (recipient keys and the server's routing targets),
// posting a sealed message envelope to "/messages", sealing small records,
// and sending group control messages.
//
// None of these saves the state itself; identity refreshes made on the way
// (Client identity_for) save as they always do.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/message.h"
#include "ovra/envelope/format.h"
#include "ovra/json/value.h"
#include "ovra/wire/message_limits.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

// The refusal of a message or item with no one to send it to.
inline constexpr std::string_view kNoRecipients = "no recipients";

class Client;

// Targets per post to "/messages" (kPostBatch) and the chunk size of
// message envelopes (kMessageChunk): message_limits.h.

// Recipients and targets of one message: entry i of each belongs to the
// same device; in account order, then device-id order.
struct MessageTargets {
  std::vector<ovra_envelope::Recipient> recipients;
  std::vector<To> targets;
  std::uint64_t left_out = 0;  // active devices without a valid signed prekey at the suite
};

// One freshly fetched, verified signed prekey per reachable active device
// of each account at the suite (this device itself skipped). A device
// whose certificate has no keys of the suite, that has no bundle (the
// first bundle with its id decides) or whose prekey does not decode, is of
// another suite, expired, or is signed by another key or for another device
// is left out and counted. Errors: the identity's (ContactChanged for a
// contact whose trust needs re-verification); the bundle request's (a 404
// counts as no bundles for the own account only); InvalidInput "no
// reachable device for {} at the {} level (no valid {} prekeys); try again
// later" when an account other than the own ends with no target.
[[nodiscard]] Result<MessageTargets> message_recipients(Client& c, std::span<const std::string> accounts,
                                                        std::uint16_t suite);

// Every active device of every member except this device, for a channel
// post. No key or bundle is looked at. Errors: the identity's.
[[nodiscard]] Result<std::vector<To>> routing_devices(Client& c, std::span<const std::string> members);

// The long-term KEM keys of the suite of every active device of the
// accounts and of the own account (appended when missing), this device
// included. Errors: InvalidInput "{} has no device that supports {}
// encryption" for an account other than the own without one; InvalidInput
// "no device supports {} encryption" when nothing was collected.
[[nodiscard]] Result<std::vector<ovra_envelope::Recipient>> persistent_recipients(Client& c,
                                                                                  std::span<const std::string> accounts,
                                                                                  std::uint16_t suite);

// Posts one envelope for the targets in batches of at most 1,000, in order,
// with the same base64 text in every batch. Returns the first batch's
// answer. InvalidInput "no recipients" without targets (nothing posted); a
// failed batch ends the operation (earlier batches stay accepted). With
// `post_id`, batch n carries the sender's own id "{post_id}.{n}", so that
// posting the same envelope again under the same id queues nothing twice.
[[nodiscard]] Result<ovra_json::Value> post_envelope_waking(Client& c, std::span<const To> targets,
                                                            std::span<const std::uint8_t> envelope,
                                                            std::optional<std::int64_t> expires_at,
                                                            std::string_view wake,
                                                            std::optional<std::string_view> post_id = std::nullopt);

// Seals a small record in memory for the recipients (the first one's
// suite, 1 for none), signed by this device, chunk size 65,536, metadata of
// the kind from this account and device, created now. Errors: the device
// keys'; Envelope (an empty list fails here).
[[nodiscard]] Result<std::vector<std::uint8_t>> seal_small(Client& c, std::uint8_t kind,
                                                           std::span<const ovra_envelope::Recipient> recipients,
                                                           std::span<const std::uint8_t> plaintext);

// A message sealed and not yet posted: each part is one envelope and the
// targets it is posted to, in order.
struct SealedMessage {
  struct Part {
    std::vector<To> targets;
    std::vector<std::uint8_t> envelope;
  };
  std::vector<Part> parts;
};

// The sealing half of seal_and_post: the plaintext sealed once per run of at
// most 1,024 recipients, each with its targets. InvalidInput "no recipients"
// without targets; the device keys' error; Envelope.
[[nodiscard]] Result<SealedMessage> seal_message(Client& c, const MessageTargets& to,
                                                 std::span<const std::uint8_t> plaintext, std::uint16_t suite);

// The posting half: each part through post_envelope_waking, in order; the
// first failure ends it (earlier parts stay accepted). Returns the first
// post's answer. InvalidInput "no recipients" for a message without parts.
[[nodiscard]] Result<ovra_json::Value> post_sealed(Client& c, const SealedMessage& sealed,
                                                   std::optional<std::int64_t> expires_at, std::string_view wake);

// The bodies of the posts of a sealed message, in the order post_sealed
// makes them, each with its own post id: `post_id`, a dot and its index.
// Kept and posted again as they are (post_bodies_again), a repeated post
// is the same bytes, which the server knows by the id. An envelope whose
// text is not writable gives a body the server refuses.
[[nodiscard]] std::vector<std::string> post_bodies(const SealedMessage& sealed,
                                                   std::optional<std::int64_t> expires_at, std::string_view wake,
                                                   std::string_view post_id);

// Posts bodies made by post_bodies, in order; the first failure ends it
// (earlier posts stay accepted). Returns the first post's answer.
// InvalidInput "no recipients" for no bodies.
[[nodiscard]] Result<ovra_json::Value> post_bodies_again(Client& c, std::span<const std::string> bodies);

// Seals one message plaintext (metadata kind 1, this device's key of the
// suite) for a list of recipients with parallel targets and posts it. An
// envelope takes at most 1,024 recipients, so a longer list is sealed into
// one envelope per 1,024 recipients (the same plaintext) and each is posted
// to its own targets. Returns the first post's answer.
[[nodiscard]] Result<ovra_json::Value> seal_and_post(Client& c, const MessageTargets& to,
                                                     std::span<const std::uint8_t> plaintext,
                                                     std::uint16_t suite, std::optional<std::int64_t> expires_at,
                                                     std::string_view wake);

// The sealing half of send_control: the control's body sealed for the
// accounts' reachable devices and this account's other devices, the same
// way. An account among `may_miss` with no reachable device is left out
// instead of failing (a removed member told of the removal). No part when
// no device is reachable. Nothing is posted, stored or saved.
[[nodiscard]] Result<SealedMessage> seal_control(Client& c, Control control, const GroupMeta& group,
                                                 std::span<const std::string> accounts,
                                                 std::span<const std::string> may_miss, std::uint16_t suite);

// Sends a group control ("group_update", "channel_key") inside a message
// body of the group's conversation to the accounts' reachable devices and
// this account's other devices, wake "sync". Nothing is sent, and it
// succeeds, when no device is reachable. Nothing is stored or saved.
[[nodiscard]] Result<void> send_control(Client& c, Control control, const GroupMeta& group,
                                        std::span<const std::string> accounts,
                                        std::uint16_t suite);

}  // namespace ovra_client

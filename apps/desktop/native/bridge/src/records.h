// The JSON records the bridge builds from the loaded client's memory. They
// decide what the page may read: the text of a protected message is
// withheld until it is opened. Building a record never fails and never
// touches a file or the network.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <string_view>

#include "ovra/bridge/json_out.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/records.h"
#include "ovra/client/state.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {
class Client;
struct CallKeys;
}

namespace ovra_bridge {

// The account record: "account_id", "device_fingerprint", "device_id",
// "device_kind", "device_name", "fingerprint", "manager",
// "pending_enrollment", "recovery_acknowledged", "server", "username",
// "verification_uri". "fingerprint" and "verification_uri" come from one
// call and are both "" while the own identity has no pin.
Json account_json(const ovra_client::Client& c);

// The contact record of the contact list: the fingerprint shortened to its
// first 32 hex digits (null without a pin) and the last five trust events,
// newest first.
Json contact_json(const ovra_client::Contact& c);
// Every contact, sorted by user name in ascending byte order (stable, so
// equal names keep ascending account id order).
Json contacts_json(const ovra_client::State& state);
// A contact written whole, as the state file keeps it.
Json stored_contact_json(const ovra_client::Contact& c);

// The newest 100 security events, newest first.
Json security_events_json(const ovra_client::State& state);

// The suites, levels and envelope version in use: the default level from
// the stored default suite (2 and 3 as they are, else 1), the device's
// levels in the order given.
Json crypto_details_json(std::uint16_t default_suite, std::span<const std::uint16_t> device_suites);

// Whether a stored message's text stays withheld in the message list.
bool hidden(const ovra_client::StoredMessage& m) noexcept;
// The label that stands for a withheld text in the conversation list.
std::string_view preview_label(const ovra_client::StoredMessage& m) noexcept;
// The message record; `reveal` decides whether text and attachments of an
// incoming message are shown. Seventeen keys, always present; the sender's
// copy whose post is still owed, or was refused for good, carries an
// eighteenth, "unsent": true (the message was not sent). No other record
// has "unsent".
Json message_json(const ovra_client::State& state, const ovra_client::StoredMessage& m, bool reveal);
// The conversation list, most recently active first.
Json conversations_json(const ovra_client::State& state);
// One conversation's message records, in sending order.
Json messages_json(const ovra_client::State& state, const ovra_client::Conversation& conv);

// A group's description with its member records. A member that is not a
// contact (other than the own account) is shown as "unverified": nothing
// has checked its identity.
Json group_json(const ovra_client::State& state, const ovra_client::GroupMeta& g);

// The call record of a live call: "peer_name" is the peer contact's user
// name (not its display name) and "peer_state" its trust word; a peer that
// is not a contact is shown by the start of its account id with a null
// state. The offer is shown for an incoming call only, the answer for an
// outgoing one only.
Json call_json(const ovra_client::State& state, const ovra_client::LiveCall& call);
// The media keys of a call: both keys in URL-safe base64 without padding,
// and the comparison code as the client holds it.
Json call_keys_json(const ovra_client::CallKeys& keys);

// A device of the account as the client reports it, written whole: twelve
// keys, absent times as null.
Json device_json(const ovra_client::DeviceInfo& device);
// An enrollment request waiting for approval with its comparison code (null
// until both nonces are known).
Json pending_enrollment_json(const ovra_client::Pending& request, const std::optional<std::string>& code);

// A local vault entry written whole.
Json vault_item_json(const ovra_client::VaultItem& item);

}  // namespace ovra_bridge

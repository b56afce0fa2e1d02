// Receiving: the inbox synchronisation and the handling of one queued
// envelope.
//
// sync fetches up to kInboxFetchCount queued items (more only to catch up
// on items a passing failure left at the head of the queue), handles each
// (a second pass retries the items that were not addressed to any key of
// this device yet: a channel key may arrive later in the same batch), saves
// the state once (senders' identities are refreshed in memory, each
// sender's log fetched once per sync and judged through the client's
// VerifiedLogs), and only
// then acknowledges to the server what is finished: stored messages,
// signalling and items refused for good (each recorded as a
// "message_rejected" security event: "A message could not be authenticated
// and was discarded ({the error's text})." or, for a body too long to
// accept, kRejectedTooLong). Items that failed for a passing
// reason (the network, a 5xx, 429 or 401 answer, a local i/o failure) are
// not acknowledged and come again with the next sync, which asks for as
// many items more, so that they never hide newer ones; they are never
// dropped. An item finished once in this session (its server id
// remembered) is finished again, unopened, when its acknowledgement was
// lost. Because saving comes
// first, a failed save acknowledges nothing; a re-delivered item is
// recognised by its server id or its body id and is not stored twice. A
// sync with nothing to acknowledge writes no file, unless an earlier save
// failed and the state holds changes not written yet (Client::unsaved): the
// purge of expired messages and the prekey upkeep after it save only what
// they changed. Last, the controls a cut delivery left owed to the members
// of groups this account owns go out again (deliver_all_owed_controls); a
// failure there leaves them owed and is not the sync's.
//
// A one-time prekey that opened an envelope is out of use at once for any
// other item, but it leaves the key store only after the state holding the
// item was saved and the item acknowledged, so that a process ended in
// between, or an item left queued by a passing failure after it was
// opened, can still be opened when it comes again. When an answer of that many
// items is too long to read, sync asks for half as many, down to one, so
// large items never block the queue.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/api.h"
#include "ovra/client/error.h"
#include "ovra/client/fetched_logs.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/records.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/log.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

class Client;

// At most this many members in a direct conversation.
inline constexpr std::size_t kMaxDirectMembers = 256;
// The detail of the "message_rejected" event of a received body longer than
// a sender may send (ClientError::body_too_long()): its signature was
// valid, so it is not called unauthenticated.
inline constexpr std::string_view kRejectedTooLong =
    "A message was discarded because it was longer than a sender may send.";

// Which of this device's secret keys opens an envelope, and the prekey
// map's key when it is a prekey.
struct KeyMatch {
  ovra_crypto::KemSecretKey key;
  std::optional<std::string> prekey;
};

// Looks, in order, at this device's keys of every suite it holds, the
// prekeys (the first key id found in the map decides), the channel keys and
// the earlier suite-1 device keys. Errors: Envelope "this device is not a
// recipient of the object" when nothing matches; Crypto unsupported suite,
// KeystoreLocked or Crypto for a stored key that cannot be used.
[[nodiscard]] Result<KeyMatch> find_key(const Client& c, std::span<const ovra_crypto::Digest> key_ids);

// find_key for a run of many items: the keys it derives from stored seeds
// (the device keys, the channel keys, the earlier device keys) are derived
// once, with their fingerprints, and kept for the rest of the run, since a
// derivation costs about as much as opening an item. They are derived in
// find_key's order as it first needs them, so a seed that cannot be used
// fails the same items; channel keys that arrive during the run are taken
// in as they are met. Prekeys are derived for the item they open only. The
// keys are wiped when the object goes; it lives for one run.
class DerivedKeys {
 public:
  // `item` is the server id of the queued item being opened: a one-time
  // prekey spent by that item opens it again (find_key: spent prekeys open
  // nothing).
  [[nodiscard]] Result<KeyMatch> find(const Client& c, std::span<const ovra_crypto::Digest> key_ids,
                                      std::string_view item = {});

 private:
  struct Held {
    ovra_crypto::KemSecretKey key;
    ovra_crypto::Digest fp;
  };
  // The key at position i of `held`, derived by `derive` when not held yet.
  template <class Derive>
  [[nodiscard]] static Result<const Held*> held_at(std::vector<Held>& held, std::size_t i, Derive derive);

  std::vector<Held> device_;   // by the position of the suite in device_suites
  std::vector<Held> channel_;  // by the position in the stored channel keys
  std::vector<Held> old_;      // by the position in the earlier device keys
};

struct Signer {
  ovra_crypto::VerifyingKey key;
  std::string account;
  std::string device;
};
// Signing-key fingerprint -> (key, account, device) of every device
// certificate that is not revoked and valid now, or of every certificate
// with include_inactive.
using SignerMap = std::map<ovra_crypto::Digest, Signer>;
SignerMap signer_map(std::span<const ovra_identity::IdentityState> identities, bool include_inactive);

// Whether an error is a passing one (network, 5xx/429/401, i/o), after
// which an item stays queued. An answer too long to read is not.
bool is_transient(const ClientError& e) noexcept;

// Handles one item: finds the key, checks the sender's identity log, opens
// and authenticates the envelope (the signer must be a current device of
// the sender, named by the sealed metadata), consumes a one-time prekey,
// then applies the direct or group rules and stores the message (memory
// only). A body longer than a sender may send (kMaxBodyBytes) is refused:
// ClientError::body_too_long(). A sender that is no contact becomes one
// ("unknown-" and the first 8 characters of its id) once its log was
// fetched, before the envelope is opened, and stays one also when a later
// step refuses the item. Returns the stored message or nothing new.
[[nodiscard]] Result<std::optional<StoredMessage>> process_inbound(Client& c, const InboxItem& item);

// What one sync works out once for all of its items, dropped when it ends:
// each sender's identity log (fetched once, judged for every item as if
// fetched for it), this device's keys, which of its items were finished
// before, and the body ids each conversation holds.
class SyncContext {
 public:
  // For one item alone: none was finished before.
  SyncContext() = default;
  // For the items of one fetch: the state is asked once which of them it
  // holds a message of (State::held_server_ids); none is read when no item
  // came.
  SyncContext(const State& s, std::span<const InboxItem> items);

  // Whether `item` was finished before: the state held a message received
  // as it when the sync began, or it was finished (stored, applied or
  // refused) since the profile was opened, in this sync too
  // (InboxMemory::finished). Such an item is finished again unopened.
  [[nodiscard]] bool finished_before(const Client& c, const InboxItem& item) const;
  FetchedLogs& logs() noexcept { return logs_; }
  DerivedKeys& keys() noexcept { return keys_; }
  StoredBodyIds& bodies() noexcept { return bodies_; }

 private:
  FetchedLogs logs_;
  DerivedKeys keys_;
  StoredBodyIds bodies_;
  std::set<std::string> stored_;  // server ids of the items the state held
};
// process_inbound with the logs, keys and body ids of `context` shared by
// every item of a sync.
[[nodiscard]] Result<std::optional<StoredMessage>> process_inbound(Client& c, const InboxItem& item,
                                                                   SyncContext& context);

struct SyncOutcome {
  std::vector<StoredMessage> messages;  // new messages, redacted
  std::size_t left_queued = 0;          // items kept on the server for the next sync
};
[[nodiscard]] Result<SyncOutcome> sync(Client& c);

}  // namespace ovra_client

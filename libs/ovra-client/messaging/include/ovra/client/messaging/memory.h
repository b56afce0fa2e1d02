// What messaging keeps in an unlocked client's memory and nowhere else: the
// table of live calls and the opened copies of read-once messages. Nothing
// of either is ever written to disk; both go with the client (or when the
// profile is locked). The tables ride in the client's memory for the
// modules above it, in a slot of messaging's own type (module_memory.h), so
// the account module knows nothing of them.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/records.h"
#include "ovra/client/state.h"
#include "ovra/crypto/secret.h"

namespace ovra_client {

// LiveCall: a call in progress, kept by call id. The two 32-byte secrets
// are wiped when the record is released.
struct LiveCall {
  std::string id;                                         // the call id, a version-4 UUID
  std::string peer;                                       // the other account
  std::string status;                                     // "ringing", "active"; "declined" or "ended" just before removal
  std::string offer_sdp;                                  // the caller's session description
  std::optional<std::string> peer_device;                 // the device that offered (incoming) or answered (outgoing)
  std::optional<std::string> answer_sdp;                  // the callee's session description, once answered
  ovra_crypto::SecretKey32 own_secret;                    // this side's random 32 bytes
  std::int64_t started = 0;                               // Unix seconds
  std::uint16_t suite = 1;                                // the level of every signalling envelope of the call
  bool outgoing = false;                                  // true on the caller's side
  bool video = false;                                     // the offer's video flag
  std::optional<ovra_crypto::SecretKey32> peer_secret;    // the peer's 32 bytes, once known
  // Incoming calls: this side's answer is recorded but no post of it was
  // answered yet: a repeated call_answer posts it again.
  bool signal_owed = false;
  // Incoming calls: the order in which their offers were taken (1, 2, ...),
  // which tells the oldest of calls started in one second.
  std::uint64_t arrival = 0;
};

// The content of a read-once message as its one reading handed it out, so
// that each of its attachments can still be opened once until `until` or
// the lock, although the stored message was erased at that reading.
struct OpenedCopy {
  StoredMessage message;
  std::int64_t until = 0;  // Unix seconds
};
// Keyed by (conversation id, message id).
using OpenedCopies = std::map<std::pair<std::string, std::string>, OpenedCopy>;

// The live calls of the client, by call id; empty until the first call.
std::map<std::string, LiveCall>& live_calls(Client& c);
// The opened copies of the client; empty until the first reading.
OpenedCopies& opened_copies(Client& c);

}  // namespace ovra_client

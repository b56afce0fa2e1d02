// LiveCall: a call in progress, kept only in the client's in-memory table of
// live calls (by call id); nothing of it is ever written to disk. The two
// 32-byte secrets are wiped when the record is released.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "ovra/crypto/secret.h"

namespace ovra_client {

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
};

}  // namespace ovra_client

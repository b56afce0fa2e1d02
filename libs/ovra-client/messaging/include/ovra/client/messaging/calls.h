// Calls: signalling of one-to-one audio and video calls, and the keys with
// which the page encrypts the call's media frames.
//
// The session descriptions (SDP texts) are opaque here; they travel to the
// peer inside end-to-end encrypted "call_offer" and "call_answer" controls
// of the two accounts' direct conversation, with each side's random 32-byte
// secret. Both sides derive the same two directional media keys and a
// six-digit verification code from the two secrets and a transcript of the
// call. Calls live only in the client's table of live calls; when one ends,
// a call-log line is stored in the direct conversation and the call is
// removed (its secrets wiped). An outgoing call rings until it is answered
// or ended. An incoming call rings until the caller ends it, this side
// answers or declines it, or its offer is kSignalLifetime old: then no
// signal of the call can reach this device any more (another device of this
// account may have answered or declined it, or the caller gone away), and
// each device ends it as missed by its own clock (expire_calls). Only an end
// this side still owes its peer is kept on disk (State::owed_call_ends).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/message.h"
#include "ovra/wire/server_records.h"
#include "ovra/crypto/secret.h"

namespace ovra_client {

class Client;

// The largest session description taken or sent, in bytes.
inline constexpr std::size_t kMaxSdpBytes = 65'536;
// An offer older than this when it arrives (now - sent_at > 90) is
// recorded as missed at once; a younger one rings.
inline constexpr std::int64_t kMissedAfter = 90;
// Signalling envelopes ask the server to drop them this long after posting;
// an incoming call rings until its offer is this old (now - started > 120
// ends it as missed).
inline constexpr std::int64_t kSignalLifetime = 120;
// The table of live calls holds at most this many calls, and at most
// kMaxRingingPerPeer incoming calls of one peer ring at once, so that no
// sender can fill memory with calls. A new offer of a peer whose share is
// full, or that rings any call while the table is full, ends the peer's
// oldest ringing call as missed and rings in its place; in a full table, an
// offer of a peer that rings nothing is dropped.
inline constexpr std::size_t kMaxLiveCalls = 64;
inline constexpr std::size_t kMaxRingingPerPeer = 4;

struct CallKeys {
  ovra_crypto::SecretKey32 send_key;
  ovra_crypto::SecretKey32 recv_key;
  std::string sas;  // "ddd ddd"
};

// The keys of an answered call. The transcript is, big-endian: u32 length
// and the call id, u32 length and the caller's account id, the same for the
// callee, u32 2 and the u16 suite, SHA-384 of the offer, SHA-384 of the
// answer. master = HKDF-SHA-384(salt "ovra/v1/call/master", caller secret ||
// callee secret, transcript, 32 bytes); the caller-to-callee key, the
// callee-to-caller key and the code's 32 bytes are derive_key(master,
// "ovra/v1/call/caller-to-callee" | "callee-to-caller" | "sas"). The code
// is the first four bytes as a big-endian u32 modulo 1,000,000. The caller
// sends with caller-to-callee; the callee with callee-to-caller.
// Errors: InvalidInput "call not answered" without the peer's secret or
// the answer; Crypto when a derivation fails.
[[nodiscard]] Result<CallKeys> derive_call_keys(const LiveCall& call, std::string_view own_account);

// "m:ss" up to 3,599 seconds, else "h:mm:ss"; a negative time is 0:00.
std::string call_duration_text(std::int64_t seconds);
// The call-log line of a call ending now: "Missed {kind} call" (incoming,
// unanswered), "{kind} call not answered" (outgoing, unanswered), else
// "{Incoming|Outgoing} {kind} call · {duration}"; kind "voice" or "video".
std::string call_log_text(const LiveCall& call, std::int64_t now);

// Starts a call: signs in when needed, checks that the peer is a contact
// (NotFound "contact {id}") and the description's size (InvalidInput
// "session description too large"), seals the offer at the suite under a
// new call id and posts it (wake "call"); only then is the ringing call
// recorded. Any error records no call, so a call_start done again is a new
// call with its own offer. When the failed post may still have reached the
// server (api::Failure::MaybeDone), the offer may ring at the callee:
// its end ("ended") is owed (State::owed_call_ends, saved) until a sync
// posts it.
[[nodiscard]] Result<std::string> call_start(Client& c, std::string_view peer, std::string sdp, bool video,
                                             std::uint16_t suite);
// Answers a ringing incoming call: NotFound "call" (also for one that rang
// out, expire_calls); InvalidInput "call is not ringing"; InvalidInput
// "session description too large". The answer is stored and the call made
// active before sending; the keys come back.
// An active incoming call whose answer post failed is answered again: the
// stored answer is posted once more (the new description is not used).
[[nodiscard]] Result<CallKeys> call_answer(Client& c, std::string_view id, std::string sdp);
// Ends a call: tells the peer ("declined" for a ringing incoming call, else
// "ended"), then logs and removes the call whatever the send returned, and
// returns the send's result. The end is owed (State::owed_call_ends) from
// before its first post until posted or refused for good, and saved with
// its sealed posts, so that it outlives a lock or a restart: call_end of
// its id posts it again at once (signing in first) and settle_calls does
// once it is due; an end settle_calls posted answers that call_end. Either
// answers a repeat only within the time of owed.h (answers_repeat,
// take_finished), and only once: finished work a repeat took is saved as
// gone. NotFound "call" for an id neither live nor answered so.
[[nodiscard]] Result<void> call_end(Client& c, std::string_view id);
// The keys of a call once both secrets and the answer are known, else
// nothing yet. NotFound "call" for an unknown id.
[[nodiscard]] Result<std::optional<CallKeys>> call_keys(Client& c, std::string_view id);
// Posts every call end still owed (State::owed_call_ends) whose next try
// is due (owed.h). What a failure means decides what follows
// (api::failure_of): one refused for good is dropped and never tried
// again; any other is noted, waits for its next try and ends the run.
// Returns the number posted. Sync runs it.
[[nodiscard]] Result<std::size_t> settle_calls(Client& c);
// Copies of the live calls in call-id order, once the incoming calls that
// rang out are gone (expire_calls).
std::vector<LiveCall> calls(Client& c);
// Incoming calls still ringing when their offer is more than
// kSignalLifetime old (by `started`, the offer's time or its arrival,
// whichever is earlier) end as missed: each is logged ("Missed {kind}
// call") and removed, and the state saved (finish_call). Outgoing and
// answered calls go on. Returns how many ended. Listing the calls,
// answering one, each received signal and each sync run it.
std::size_t expire_calls(Client& c);
// The same at a given clock reading.
std::size_t expire_calls_at(Client& c, std::int64_t now);

// Applies a received signal from the direct conversation's member list;
// every failing check drops it silently. Offers need a 32-byte secret, a
// description within the limit, a UUID call id and a new id, and room in
// the table (made as kMaxRingingPerPeer says); an offer more than 90
// seconds old is logged as missed at once. Calls that rang out are ended
// first (expire_calls), so a late end of one finds nothing.
// Answers must come from the outgoing call's peer, at its suite, while it
// rings. Ends must come from the call's peer. Signals from this account's
// other devices are ignored.
void handle_call_control(Client& c, Control control, std::string_view sender, std::string_view sender_device,
                         std::int64_t sent_at, std::uint16_t suite, const std::vector<std::string>& members);
// The same at a given clock reading.
void handle_call_control_at(Client& c, Control control, std::string_view sender, std::string_view sender_device,
                            std::int64_t sent_at, std::uint16_t suite, const std::vector<std::string>& members,
                            std::int64_t now);

// GET "/calls/ice": the connection settings for calls, with the session
// token the client holds and no sign-in first. The answer is handed on
// whole whatever its shape; one that repeats a key anywhere is refused
// (Network).
[[nodiscard]] Result<IceAnswer> ice_servers(Client& c);

// Seals a signalling control for the peer's reachable devices at the suite
// (this account's other devices are not addressed) and posts it with wake
// "call" for an offer, else "sync", to be dropped 120 s after posting.
[[nodiscard]] Result<void> send_call_control(Client& c, std::string_view peer, Control control, std::uint16_t suite);

// Removes a call, stores its call-log line in the direct conversation
// (created when missing, members sorted) and saves, ignoring a failed save.
void finish_call(Client& c, std::string_view id);
void finish_call_at(Client& c, std::string_view id, std::int64_t now);

}  // namespace ovra_client

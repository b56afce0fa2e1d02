// Sending a message the user composed (text, files or both) into a direct
// conversation, a group or a channel, under the sender's rules, and keeping
// the sender's own copy.
//
// Each file is sealed as a file envelope to a key made for that file alone
// (its seed travels in the message), uploaded as a blob of purpose
// "transfer" and granted to the other members until the message's deletion
// time. The body is then sealed once for every recipient device, signed by
// this device, and posted with the wake kind "message".
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/records.h"
#include "ovra/wire/message_limits.h"

namespace ovra_client {

class Client;

// The largest body, as compact JSON, that goes into a message envelope:
// kMaxBodyBytes (message_limits.h).

// Sends one message and returns the stored copy. The checks run in this
// order, each error ending the send before anything further happens:
//   1. sign-in;
//   2. the rules (effective_policy: the deletion time, then the delay);
//   3. InvalidInput "this device has no {} keys" (level name) when the
//      level is not among this device's suites;
//   4. InvalidInput "an Ultra-Plenked message is text only" for a plenk
//      message with a file, without text or with white space only
//      (client::has_text); any other message may have neither text nor
//      files, and is sent with no text and no attachment;
//   5. InvalidInput "this file was shared with forwarding disabled" for the
//      first file inside the profile directory;
//   6. the conversation: a group named by `conv` held in the state
//      (InvalidInput "you are no longer a member of this group"; for a
//      channel InvalidInput "only channel owners can post", then
//      "Ultra-Plenked messages are for direct and group chats"; the group's
//      contacts), else the direct members `to` (NotFound "contact {}" for
//      the first that is no contact; InvalidInput "conversation does not
//      match its members" when `conv` names another conversation), else
//      InvalidInput "no recipients"; for a group or channel, what its
//      last change still owes its members goes out first
//      (deliver_owed_controls), its failure ending the send;
//   7. a channel's current key;
//   8. each attachment sealed (Crypto, Io, Envelope), uploaded and granted
//      (Server, Network, Io);
//   9. the plenk lines; InvalidInput "message too long; send as a file"
//      above kMaxBodyBytes;
//  10. the recipients; InvalidInput "recipients have no active devices"
//      when no target, or only this account's devices, remain;
//  11. sealing (Envelope); the sender's copy recorded, marked unsent, and
//      saved (the save's error ends the send with the copy taken out
//      again); posting; the copy marked sent with the server's id, and the
//      save, whose error is returned although the message went out.
// A failed post leaves the copy in the conversation, unsent. A send of the
// same request (the conversation, the text, the files by name, size and
// change time, the options but the deletion time) while such a copy is held
// posts that message again instead of a new one: its body, with its body id
// and attachments, sealed for the current recipients, as receivers holding
// that id already drop it. An Ultra-Plenked copy is known so only within the
// session that made it (see unsent_plenk_requests).
// Attachments uploaded before a later failure stay on the server.
[[nodiscard]] Result<StoredMessage> send_message_with(Client& c, std::optional<std::string> conv,
                                                      std::span<const std::string> to,
                                                      std::optional<std::string> text,
                                                      std::span<const std::filesystem::path> files,
                                                      const SendOptions& options,
                                                      const TransferProgress& progress);

// Posts each unsent copy but Ultra-Plenked ones (whose lines the sender does
// not keep) again as send_message_with repeats it, oldest conversation id
// first, and returns how many went out. A copy whose conversation or rules
// refuse it now stays unsent and is passed over; the first transient error
// (is_transient) ends the run and is returned.
[[nodiscard]] Result<std::size_t> resend_unsent(Client& c);

}  // namespace ovra_client

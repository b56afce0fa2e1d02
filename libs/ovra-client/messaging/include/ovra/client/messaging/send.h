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
//      (deliver_before_post), its failure ending the send only while a
//      channel key is still owed;
//   7. a channel's current key;
//   8. each attachment sealed (Crypto, Io, Envelope), uploaded and granted
//      (Server, Network, Io);
//   9. the plenk lines; InvalidInput "message too long; send as a file"
//      above kMaxBodyBytes;
//  10. the recipients; InvalidInput "recipients have no active devices"
//      when no target, or only this account's devices, remain;
//  11. sealing (Envelope); the sender's copy recorded, marked unsent, with
//      the posts it owes (State::owed_posts), and saved (the save's error
//      ends the send with both taken out again); posting; the copy marked
//      sent with the server's id, and the save, whose error is returned
//      although the message went out. A send that answered leaves nothing
//      behind: a send of the same request after it is a new message.
// A failed post leaves the copy in the conversation, unsent, and its owed
// posts kept with the failure noted (ovra/client/owed.h). A send of the
// same request (the conversation, the text, the files by name, size and
// change time, every option with its value, the deletion time as the
// lifetime asked for) made while that message is still the newest of its
// conversation then answers, once, with the message a sync posted for it
// meanwhile (within kRepeatWithinSecs); or, while the post is still owed
// (not refused for good: then the repeat is a new message), makes that post
// again as the same bytes (the same envelope, so no recipient's one-time
// prekey is taken again, and the same post id, which the server answers
// without queueing another copy). A copy left unsent by an earlier version,
// which kept no owed post, is sealed once more for the current recipients
// with its body id and attachments. Once any message followed it in the
// conversation, the same request is a new message.
// Attachments uploaded before a later failure stay on the server.
[[nodiscard]] Result<StoredMessage> send_message_with(Client& c, std::optional<std::string> conv,
                                                      std::span<const std::string> to,
                                                      std::optional<std::string> text,
                                                      std::span<const std::filesystem::path> files,
                                                      const SendOptions& options,
                                                      const TransferProgress& progress);

// Makes each owed post that is due (not refused, its wait over) again as it
// was first made, oldest message id first, and returns how many went out.
// A post it finishes is remembered as the finished work of its send request
// (remember_finished), so that the person's prompt repeat answers with it
// once. A
// refused post is noted so and passed over; any other failure ends the run
// and is returned. Copies left unsent by an earlier version are first given
// the post they owe (sealed now, except Ultra-Plenked ones, whose lines
// the sender does not keep), and a group's owed controls go before a post
// to it.
[[nodiscard]] Result<std::size_t> resend_unsent(Client& c);

}  // namespace ovra_client

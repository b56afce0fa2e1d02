// Protected attachment views and attachment download.
//
// An attachment is a blob holding a file envelope sealed to a key that
// exists only for that file; the key's seed travels in the message. It is
// opened with that key while it downloads, and accepted only when signed
// by the very device that sent the message.
//
// A view writes the plaintext to tmp/view/{uuid}/{name} (the directory
// 0700, the name made safe from the peer's text) and lists it in the
// protected views with a deadline: the message's deadline, at most an
// hour. The purge and the lock delete it (rules.h).
//
// A read-once message is erased with its attachments at its one reading
// (open_message); the copy that reading handed out is kept in memory
// (opened_copies, memory.h) so that each of its attachments can still be
// opened once, until its view deadline or the lock.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "ovra/client/error.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/records.h"

namespace ovra_client {

class Client;

// The longest a view lives.
inline constexpr std::int64_t kMaxViewSeconds = 3'600;
// The longest file name written into a view directory, in bytes.
inline constexpr std::size_t kMaxViewName = 255;

// The file name a view gets for an attachment name: "/", ":", "\" and NUL
// become "_"; an empty name, or one beginning with ".", gets "file" in
// front; a name over kMaxViewName bytes is shortened on a character
// boundary, keeping an extension of up to 16 bytes.
std::string view_name(std::string_view attachment_name);

// The view deadline of a message opened at `now`: its message deadline
// (now + kMaxViewSeconds when it has none), at most now + kMaxViewSeconds.
std::int64_t view_deadline(const StoredMessage& m, std::int64_t now) noexcept;

// The message whose attachments the attachment commands open: the stored
// one, or, once a read-once reading erased it, the copy kept in memory
// (until its deadline). NotFound "message" when neither exists.
[[nodiscard]] Result<StoredMessage> attachment_message(Client& c, std::string_view conv, std::string_view id);

// Opens attachment `index` of a message into a new view and returns the
// file's path. Errors: NotFound "attachment"; Io for the view directory;
// download_attachment_inner's (the new directory stays until the lock);
// the save's (the listed view stays in memory).
[[nodiscard]] Result<std::filesystem::path> open_attachment_view(Client& c, const StoredMessage& m, std::size_t index);

// Saves attachment `index` where the user chose. Error first: InvalidInput
// "the sender does not allow saving this file; open it to view" for an
// incoming no_copy message (before any request); the destination's check
// (files::check_destination: its nearest existing directory outside the
// profile, missing directories made by the opening, no
// entry there but a regular file), also before any request; then as below.
[[nodiscard]] Result<std::uint64_t> download_attachment(Client& c, const StoredMessage& m,
                                                        const std::filesystem::path& destination,
                                                        std::size_t index);

// Fetches and opens one attachment into `destination` and returns the
// plaintext length. In order: sign-in; NotFound "attachment"; the blob's
// location (locate_blob: InvalidInput "blob id" for an id not in the
// server's form, the address request's errors); Crypto unsupported suite;
// InvalidInput "key"; Crypto for the key; the sender's identity
// (ContactChanged for a sender awaiting re-verification); the download and
// the opening, which run together (stream_blob: the download's error when
// it failed; Envelope: another signer than the sending device is unknown);
// InvalidInput "unexpected content kind" for an envelope that is not a
// file (found before the rename: the destination stays as it was). No work file is written: the plaintext
// goes into a temporary file beside the destination, renamed into place
// only after the whole envelope verified and removed on every failure.
[[nodiscard]] Result<std::uint64_t> download_attachment_inner(Client& c, const StoredMessage& m, std::size_t index,
                                                              const std::filesystem::path& destination,
                                                              OutputCaching caching = OutputCaching::DropBehind);

// The attachment commands by conversation and message id: the message as
// attachment_message finds it; an attachment of a kept read-once copy can
// be opened (viewed or saved) once, after which it is NotFound
// "attachment".
[[nodiscard]] Result<std::filesystem::path> open_attachment(Client& c, std::string_view conv, std::string_view id,
                                                            std::size_t index);
[[nodiscard]] Result<std::uint64_t> save_attachment(Client& c, std::string_view conv, std::string_view id,
                                                    const std::filesystem::path& destination, std::size_t index);

}  // namespace ovra_client

// File envelopes: a local file sealed into the envelope format as metadata
// kind 2, in chunks of 1 MiB, signed by this device, and opened again.
//
// Both directions stream through 8 KiB buffers; the plaintext is never held
// whole. Both write into a temporary file beside the destination (".tmp"
// and six random letters or digits, owner-only) and rename it over the
// destination only when everything succeeded, so a destination is either
// untouched or complete, and opened plaintext never stands under the
// destination's name before the signature was verified. After any failure
// the temporary file is gone. Sealing creates no directory; an opening
// creates its output's missing directories (which stay after a failure).
//
// Inputs are read only when they are regular files (InvalidInput "not a
// regular file" otherwise, without waiting on a pipe). The operations that
// write where the user chose (encrypt_file_at, decrypt_file, and the
// vault, cloud vault and attachment saves) first check the destination
// (files::check_destination): the nearest existing directory on the way
// to it must lie outside the profile, links resolved and judged by the
// identity of each directory on its way up (a bind mount of the profile
// is inside it), and an entry already
// there must be a regular file; sealing also needs the destination's
// directory to exist.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/client/file_bytes.h"
#include "ovra/crypto/kem.h"
#include "ovra/envelope/format.h"

namespace ovra_client {

// The refusal of a file whose sender turned saving off, wherever it would
// be written out.
inline constexpr std::string_view kSavingDisabled = "this file was shared with saving disabled";

class Client;

// Chunk size of file envelopes.
inline constexpr std::uint32_t kFileChunk = 1'048'576;

namespace client {

// A path as text: its bytes, with every sequence that is not valid UTF-8
// replaced by U+FFFD.
std::string path_text(const std::filesystem::path& p);

// The last component of a path as text (path_text's replacement), or
// "file" when there is none (empty, ending in "..", a root). A trailing
// separator is ignored: "docs/" gives "docs".
std::string file_name(const std::filesystem::path& p);

// The MIME type of a name by the part after its last "." (the whole name
// without a "."), ASCII letters lower-cased; nothing for keys outside the
// table (jpg jpeg png gif heic mp4 mov mp3 m4a wav pdf txt zip docx xlsx).
std::optional<std::string> guess_mime(std::string_view name);

}  // namespace client

// The level used where none is given: "default_suite" when it is 2 or 3,
// else 1.
std::uint16_t default_level(const Client& c) noexcept;

// The metadata of a file envelope for `input`: kind 2, the name and type
// from the path, the length from the file system (Io when it cannot be
// read), created now, this account and device.
[[nodiscard]] Result<ovra_envelope::Metadata> file_metadata(const Client& c, const std::filesystem::path& input);

// What a sealing reports.
struct FileSealed {
  std::array<std::uint8_t, 16> envelope_id{};
  std::uint64_t plaintext_len = 0;
  std::uint64_t envelope_len = 0;
};

// The head of an envelope (fixed header and stanzas) under the client's
// accepted suites. Error: Envelope.
[[nodiscard]] Result<ovra_envelope::Head> head_of(const Client& c, ovra_envelope::ByteSource& src);
[[nodiscard]] Result<ovra_envelope::Head> head_of(const Client& c, std::span<const std::uint8_t> bytes);

// Seals `input` into `output` for the recipients (all of the level's
// suite), signed by this device's key of the level, with file metadata
// (kind 2, name and type from the input path, the length read before
// sealing, created now, this account and device). Errors, in order: Io for
// the input's length; the device keys' ("this device has no {} keys"); Io
// for the temporary file or the input; Envelope; Io for the flush or the
// rename. The output's directory is not created. With `input_bytes`,
// every byte sealed is fed to it as it is read (its digest is whole only
// once the sealing succeeded).
[[nodiscard]] Result<FileSealed> encrypt_file_to(const Client& c, const std::filesystem::path& input,
                                                 const std::filesystem::path& output,
                                                 std::span<const ovra_envelope::Recipient> recipients,
                                                 std::uint16_t level, BytesDigest* input_bytes = nullptr);

// Seals for this device alone (its KEM key of the default level).
[[nodiscard]] Result<FileSealed> encrypt_file_offline(const Client& c, const std::filesystem::path& input,
                                                      const std::filesystem::path& output);

// Opens an envelope file into `output` with this device's secret key and
// the signer lookup. The output's directory is created first with its
// missing parents. Errors: Io for the directory, the temporary file, the
// input, the flush or the rename;
// InvalidInput for an input or an existing output that is not a regular
// file; Envelope for everything the opening refuses.
[[nodiscard]] Result<ovra_envelope::Opened> decrypt_to(const Client& c, const std::filesystem::path& input,
                                                       const std::filesystem::path& output,
                                                       const ovra_crypto::KemSecretKey& key,
                                                       const ovra_envelope::SignerLookup& lookup);

// What an opened output leaves in the page cache.
enum class OutputCaching {
  // Past its first 32 MiB, written out to the disk as it goes and dropped
  // from the cache 16 MiB behind the end, so that opening a file of
  // gigabytes does not push out what the user works with (saved files).
  DropBehind,
  // Left to the system as written (views, which a viewer reads at once
  // and which are deleted soon, and so are not hurried to the disk).
  Keep,
};

// decrypt_to over an envelope read from a source rather than a file (the
// same temporary file and rename; Io for the source's failure comes as the
// opening's Envelope error). With `kind`, an envelope whose metadata is of
// another kind is InvalidInput "unexpected content kind", found before the
// rename: the destination stays as it was.
[[nodiscard]] Result<ovra_envelope::Opened> decrypt_source_to(const Client& c, ovra_envelope::ByteSource& src,
                                                              const std::filesystem::path& output,
                                                              const ovra_crypto::KemSecretKey& key,
                                                              const ovra_envelope::SignerLookup& lookup,
                                                              OutputCaching caching = OutputCaching::DropBehind,
                                                              std::optional<std::uint8_t> kind = std::nullopt);

// Seals a file for every active device of the listed accounts and of this
// account, at the level (encrypt_file: the default level). Errors, in
// order: InvalidInput "this file was shared with saving disabled" for an
// input inside the profile directory; check_destination's; the sign-in's; the recipients'
// (persistent_recipients); encrypt_file_to's.
[[nodiscard]] Result<FileSealed> encrypt_file_at(Client& c, const std::filesystem::path& input,
                                                 const std::filesystem::path& output,
                                                 std::span<const std::string> accounts, std::uint16_t level);
[[nodiscard]] Result<FileSealed> encrypt_file(Client& c, const std::filesystem::path& input,
                                              const std::filesystem::path& output,
                                              std::span<const std::string> accounts);

struct DecryptedFile {
  std::optional<std::string> name;  // the metadata's
  std::string signed_by;            // "you", a contact's user name, or an account id
  std::optional<std::uint64_t> size;
};

// Opens an envelope file addressed to this device. Signers: the devices
// (current, not revoked) of this account and of every contact whose log
// verifies as "verified" or "unverified", plus this device's own keys; when
// no session can be had, only this device's own keys. Errors:
// check_destination's; Io or InvalidInput for the input; Envelope
// for the head; find_key's ("this device is not a recipient of the
// object"); the own identity's; the device keys'; decrypt_to's, except
// that a signer none of these knows, when the sign-in or a contact's log
// failed to reach the server (Network, Server), gives that first failure
// instead of Envelope UnknownSigner: the signer may be that contact's.
[[nodiscard]] Result<DecryptedFile> decrypt_file(Client& c, const std::filesystem::path& input,
                                                 const std::filesystem::path& output);

}  // namespace ovra_client

// Blob transfer: sealed files moved between the profile's disk and the
// server's blob store. Only ciphertext travels this way.
//
// An upload is cut into parts of kPartSize bytes (the last holds the rest;
// an empty file has none), each with its SHA-384, sent one after the other
// through the account server or to the storage addresses the server hands
// out, and closed with a completion call carrying the digests. A download
// reads the blob from storage addresses or streams it through the account
// server, asking only for the bytes the destination does not hold yet.
// Nothing is retried: the first failure ends the operation.
//
// Blob ids are the server's opaque text. One goes into a request path only
// as one percent-encoded segment (api::escape) and only when it is safe
// there (is_server_id); any other id, from a server answer or from a
// peer's message, is refused before any request.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/client/error.h"
#include "ovra/envelope/stream.h"

namespace ovra_client {

class Client;

inline constexpr std::uint64_t kPartSize = 8'388'608;

// Called with (bytes done, bytes in total).
using TransferProgress = std::function<void(std::uint64_t done, std::uint64_t total)>;

// Purpose texts of a new blob.
namespace blob_purpose {
inline constexpr std::string_view kTransfer = "transfer";  // a sealed message attachment
inline constexpr std::string_view kVault = "vault";        // a sealed cloud vault file
inline constexpr std::string_view kBackup = "backup";      // a sealed backup
}  // namespace blob_purpose

// True for an id of the server's (a blob's, a cloud vault entry's) that is
// safe as one path segment once percent-encoded: 1 to kMaxServerId bytes,
// not "." or "..", no control character (below 0x20, or 0x7f).
inline constexpr std::size_t kMaxServerId = 256;
bool is_server_id(std::string_view id) noexcept;
// is_server_id for a blob id.
bool is_blob_id(std::string_view id) noexcept;

// The number of parts of a file of `size` bytes.
constexpr std::uint64_t part_count(std::uint64_t size) noexcept { return size / kPartSize + (size % kPartSize != 0); }

// Uploads a local file as a new blob (or continues `earlier`, an upload of
// the same file whose blob id "pending_uploads" recorded) and returns the
// blob id. In order: sign-in; the file's length; POST "/blobs" (or GET
// "/blobs/{earlier}", whose "parts_received" are not sent again); the
// "pending_uploads" entry path -> blob id, saved; each part read, digested
// and sent, progress reported after each; POST "/blobs/{}/complete"; the
// entry removed and saved. Errors: the sign-in's; Io for the file; Network
// "blob id" for an answer without a blob id in the server's form;
// InvalidInput "blob id" for an `earlier` id not in that form; Network
// "upload urls" when the server names fewer storage addresses than there
// are parts (checked before anything is recorded or sent); Server/Network
// of any request (Server "upload_failed" for a storage address answering
// outside 2xx); the save's. A failure after the entry was saved leaves it.
[[nodiscard]] Result<std::string> upload_file_with(Client& c, const std::filesystem::path& path,
                                                   std::string_view purpose,
                                                   std::optional<std::int64_t> expires_in,
                                                   std::optional<std::string> earlier,
                                                   const TransferProgress& progress);
// upload_file_with without a lifetime.
[[nodiscard]] Result<std::string> upload_file(Client& c, const std::filesystem::path& path, std::string_view purpose,
                                              std::optional<std::string> earlier, const TransferProgress& progress);
// upload_file of a new blob, except that the "pending_uploads" entry stays
// after the completion: the caller removes it once the blob is registered
// where it belongs (a cloud vault entry), so that a retry after a lost
// answer to that registration still knows which blob it made.
[[nodiscard]] Result<std::string> upload_file_kept(Client& c, const std::filesystem::path& path,
                                                   std::string_view purpose, const TransferProgress& progress);

// Writes a whole blob into the sink it is given; its error ends the upload.
using BlobProducer = std::function<Result<void>(ovra_envelope::ByteSink& sink)>;

// Uploads a new blob of exactly `size` bytes while `produce` writes them,
// with no work file: the parts are cut as the bytes arrive and each is
// digested and sent while the next is produced, up to five at once on
// connections of their own (the client's, and copies of it holding the
// same session token), at most kQueuedParts more waiting, so memory stays
// a few parts whatever the size. In order: sign-in; POST "/blobs"
// (Network "blob id" as above); Network "upload urls" for a short address
// list (before anything is produced or sent); the producing and sending,
// where the first failure of either side stops both and is returned (a
// part's request error as upload_file_with's; otherwise the producer's,
// which is also what writing more than `size` bytes gives); Io (EIO) when
// the producer wrote fewer (a file that shrank while it was read); POST
// "/blobs/{}/complete". Progress (bytes sent, size) is reported on the
// calling thread. No "pending_uploads" entry is kept, as the bytes exist
// nowhere to continue from; a failed upload leaves an incomplete blob,
// which the server never hands out.
inline constexpr std::size_t kQueuedParts = 2;
[[nodiscard]] Result<std::string> upload_produced(Client& c, std::uint64_t size, std::string_view purpose,
                                                  std::optional<std::int64_t> expires_in, const BlobProducer& produce,
                                                  const TransferProgress& progress);

// Reads a whole blob from the source it is given; its error ends the
// download.
using BlobConsumer = std::function<Result<void>(ovra_envelope::ByteSource& src)>;

// Where a blob's bytes come from: its storage addresses or, when there are
// none, the account server; and how long the server said it is (the
// answer's "size" when it is a non-negative integer, else 0).
struct BlobLocation {
  std::string blob_id;
  std::optional<std::vector<std::string>> urls;
  std::uint64_t size = 0;
};

// The first steps of a download: InvalidInput "blob id" for an id not in
// the server's form (before any request); the sign-in's; the address
// request's; Network "url" for an address that is not text.
[[nodiscard]] Result<BlobLocation> locate_blob(Client& c, std::string_view blob_id);

// Streams a located blob into `consume`, which runs on the calling thread
// while a second thread downloads into a bounded queue (a few MiB at most)
// and returns the bytes downloaded. A consumer that fails stops the
// download. No more than the located size is taken: a longer answer ends
// the download with Network "download longer than announced". Errors: the
// download's when it failed on its own (Server "download_failed" for an
// answer outside 2xx, Network for a broken or cut stream, or one longer
// than announced), else the consumer's.
[[nodiscard]] Result<std::uint64_t> stream_blob(Client& c, const BlobLocation& where, const BlobConsumer& consume);

// Downloads a blob into `destination` and returns the bytes it then holds.
// From storage addresses the destination is written afresh; through the
// server, bytes already in it are kept and only the rest is asked for
// ("range: bytes=N-"). The destination never grows past the length the
// address answer announced ("size"; 0 when it is not a non-negative
// integer) nor past `expected`, when the caller knows the blob's length
// from elsewhere (a cloud vault entry's size): bytes beyond end the
// download. Errors: InvalidInput "blob id" for an id not in the server's
// form (before any request); the sign-in's; the address request's; Network
// "url" for an address that is not text; Server "download_failed" for a
// download answered outside 2xx; Network for a broken stream; Network
// "download longer than announced"; Io for the destination. A failed
// download leaves what was written.
[[nodiscard]] Result<std::uint64_t> download_blob(Client& c, std::string_view blob_id,
                                                  const std::filesystem::path& destination,
                                                  const TransferProgress& progress,
                                                  std::optional<std::uint64_t> expected = std::nullopt);

}  // namespace ovra_client

// The cloud vault: files of the account kept on the server, each entry a
// blob holding a file envelope sealed to the account's active devices and
// a sealed CloudMeta (metadata kind 3) that names the file and binds the
// entry to that envelope by its object id.
//
// Entry ids come from the server and from the page; every one must be in
// the server's id form (canonical version-4 UUID text, InvalidInput "vault
// id" otherwise) and is percent-encoded into request paths.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <set>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/client/file_bytes.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/crypto/hash.h"
#include "ovra/envelope/format.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// The cloud vault seals its entries' metadata as vault entries.
inline constexpr std::uint8_t kCloudMetaKind = ovra_envelope::meta::kVaultEntry;
// The refusals of an entry whose sealed metadata cannot be read, is of
// another kind or holds no record, or whose content is not what that
// metadata describes.
inline constexpr std::string_view kUnreadableMeta = "meta";
inline constexpr std::string_view kMetaKindMismatch = "vault metadata kind";
inline constexpr std::string_view kMetaRecord = "vault metadata";
inline constexpr std::string_view kMetaMismatch = "vault content does not match its metadata";

// The sealed metadata of an entry, compact JSON in this key order.
struct CloudMeta {
  std::string name;               // "name"
  std::string folder;             // "folder", no leading or trailing "/"
  std::vector<std::string> tags;  // "tags"
  std::uint64_t size = 0;         // "size": plaintext bytes
  std::optional<std::string> mime;  // "mime", written as null when none
  std::string object_id;          // "object_id": 32 lower-case hex digits

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<CloudMeta>("CloudMeta", required("name", &CloudMeta::name),
                                        required("folder", &CloudMeta::folder), required("tags", &CloudMeta::tags),
                                        required("size", &CloudMeta::size), optional("mime", &CloudMeta::mime),
                                        required("object_id", &CloudMeta::object_id));
  }
  friend bool operator==(const CloudMeta&, const CloudMeta&) = default;
};

// An entry as the page sees it.
struct CloudItem {
  std::string id;
  std::string name;
  std::string folder;
  std::vector<std::string> tags;
  std::uint64_t size = 0;        // CloudMeta size
  std::int64_t stored_size = 0;  // what the server stores
  std::int64_t updated_at = 0;
};

// "/vault/{id}" with the id as one percent-encoded segment, for an id safe
// there (is_server_id); InvalidInput "vault id" for any other text.
[[nodiscard]] Result<std::string> vault_entry_path(std::string_view id);

// The length of an entry's blob as the entry gives it (the server's size
// of what it stores), or none for a negative size. A download of the blob
// stops there.
std::optional<std::uint64_t> entry_size(const VaultObject& o);

// The signer lookup of a signer set: a copy of the verifying key under a
// fingerprint found in it, else none.
ovra_envelope::SignerLookup lookup_of(const SignerMap& signers);

// The head of an envelope file (Io, Envelope).
[[nodiscard]] Result<ovra_envelope::Head> file_head(const Client& c, const std::filesystem::path& path);

// Seals the metadata (kind 3) for the recipients and creates the entry of
// an uploaded blob: POST "/vault"; the answer's id ("" when it has none).
[[nodiscard]] Result<std::string> create_entry(Client& c, std::string_view blob_id, const CloudMeta& meta,
                                               std::span<const ovra_envelope::Recipient> recipients);

// Creating an entry is repeated safely. A cloud upload or a backup is
// owed work (OwedVaultWork, of the command's kind) from before anything is
// sent until the entry naming its blob exists. It seals into a work file
// named after what it stores (retry_work_path), so that every attempt for
// the same thing keeps its records under the same name: the owed work, whose
// attempts hold the person's request key, and the "pending_uploads" record
// that names the attempt's blob from the moment the blob exists
// (upload_file_kept). A repeat of the same request first looks for the
// vault entry that an earlier attempt created although its answer never
// came back (earlier_entry), and answers with it instead of making a second
// one. Another request for the same thing (the file changed since, the
// backup would hold other messages) is new work: once its work began, the
// earlier attempt's records are replaced by its own, and an entry the
// earlier one may have created stays what it is, an upload the person made,
// never the answer to the new request. A request that fails before its
// work began (its file missing or no regular file) replaces nothing.

// dir/"tmp"/"{prefix}-{32 hex digits}", the digits from the labelled
// SHA-384 of the parts (each framed, so no two lists give the same name).
// "tmp" is created when missing (a failure there shows in the caller's own
// file operation).
[[nodiscard]] std::filesystem::path retry_work_path(const Client& c, std::string_view prefix,
                                                    std::span<const std::string> parts);

// The entry an earlier attempt of the request `request` of `kind` with
// this work file created. None when the work owed for the work file is of
// another request, or of a request whose `files` no longer hold the bytes
// it sealed (owed.h; none given for work without files), or there is none:
// its records, and the work file's "pending_uploads" record, are then left
// as they are, for begin_owed_entry to replace once the new attempt's work
// began. None, too, when no blob was recorded. Otherwise GET "/vault"
// (its error is returned) and, when an entry names the recorded blob, that
// entry's id, with both records removed and saved (the save's error is
// returned and the records kept).
[[nodiscard]] Result<std::optional<std::string>> earlier_entry(Client& c, std::string_view kind,
                                                               const std::filesystem::path& work,
                                                               std::string_view request,
                                                               FilesNow* files = nullptr);

// Records the work of `kind` for the work file as owed to the request
// `request`, its files read as `bytes` (BytesDigest::finish; empty without
// files), replacing any earlier attempt's record and "pending_uploads"
// record for the work file, and saves (on failure memory is as before).
// Called once the attempt's work began, before its first request: a
// command that fails before leaves the earlier attempt's records.
[[nodiscard]] Result<void> begin_owed_entry(Client& c, std::string_view kind, const std::filesystem::path& work,
                                            std::string request, std::string bytes = {});

// How owed entry work ended: done (its id), the work's records are removed
// and saved (a failing save returns its error with the records back in
// memory, so that a retry still finds the entry); failed, the failure is
// noted in the work's attempts (note_failure) and saved, and the records go
// when it was refused for good: a repeat then starts afresh. Returns
// `done`, or the save's error after success.
[[nodiscard]] Result<std::string> settle_owed_entry(Client& c, std::string_view kind, const std::filesystem::path& work,
                                                    Result<std::string> done);

// Opens sealed metadata (base64 text): InvalidInput "meta"; Envelope for
// the head; find_key's; Envelope for the opening (a signer outside the set
// is an unknown signer); InvalidInput "vault metadata kind" and "vault
// metadata". Returns the record and the signer's fingerprint.
[[nodiscard]] Result<std::pair<CloudMeta, ovra_crypto::Digest>> open_cloud_meta(const Client& c,
                                                                                std::string_view enc_meta,
                                                                   const SignerMap& signers);

// The one rule for whom a listed entry is authenticated against, in
// listing, downloading and re-keying alike: the account's active devices,
// and each device the own log revokes whose signed revocation is timed
// after the server's last change of the entry (VaultObject updated_at
// earlier than the revocation's time). An entry that existed before a
// revocation thus keeps opening under the revoked device's key until some
// manager device re-keys it (the change the re-keying makes takes that
// leniency away together with the revoked device's stanzas), and one added
// or changed after it never does. Any device of the account checks it
// from the own log and the listing, trusting the server's times no more
// than a revocation trusts the server's listing of the entries before it:
// the revocation is timed after every change it was shown (revoke_in_log).
class EntrySigners {
 public:
  // The signer sets of the entries of `listed`, from the verified own log.
  EntrySigners(const ovra_identity::IdentityState& identity, std::span<const VaultObject> listed);
  // The signers of a listed entry; the active devices alone for one that
  // was not listed.
  [[nodiscard]] const SignerMap& of(const VaultObject& o) const;
  // The active devices.
  [[nodiscard]] const SignerMap& current() const noexcept { return current_; }

 private:
  std::set<std::string> trusted_for(const VaultObject& o) const;
  std::vector<std::pair<std::string, std::int64_t>> revoked_;  // device id, time of its revocation
  SignerMap current_;
  std::map<std::set<std::string>, SignerMap> with_revoked_;    // by the revoked devices trusted
};

// Whether the failure of the listed entry `o` is still to be told: true
// once for the entry as listed (listing_digest), which is then remembered
// in State::told_entries. Changes memory only; the caller saves.
[[nodiscard]] bool tell_once(State& s, const VaultObject& o);
// Keeps in State::told_entries only the entries of `listed`.
void keep_told(State& s, std::span<const VaultObject> listed);

// The cloud commands below first try to finish a re-keying that an earlier
// revocation or approval left unfinished (resume_rekey), when its next
// automatic try is due (owed.h); its failure does not fail them. Every
// entry is authenticated by EntrySigners.

// The entries this device can read, in the server's order. One it is not a
// recipient of is left out silently; one that fails otherwise is left out
// with a "vault_meta_rejected" event (recorded, not saved), told once for
// the entry as listed (State::told_entries). After the listing, a manager
// device takes up the re-keying of each revocation whose device an entry
// it reads is still sealed to (follow_revocations), and the re-keyings due
// are tried (resume_rekey_when_due); neither fails the listing.
[[nodiscard]] Result<std::vector<CloudItem>> cloud_list(Client& c);

// Seals a file for the account's active devices at the level, uploads it
// (purpose "vault") and creates the entry; returns the server's id ("" when
// the answer has none). cloud_upload uses the default level. The same
// source, folder (as stored), tags and level, the source holding the same
// bytes (request_key and the bytes sealed, owed.h), make the same request: after
// the sign-in, an entry an earlier attempt of it created is answered
// (earlier_entry) before anything is sealed. Another request for the same
// source, folder and tags replaces the earlier attempt's records once its
// file is sealed; one that fails before (the source missing, or no regular
// file) leaves them, so that the repeat made with the file back is still
// answered with that entry.
[[nodiscard]] Result<std::string> cloud_upload_at(Client& c, const std::filesystem::path& source,
                                                  std::string_view folder,
                                                  const std::vector<std::string>& tags, std::uint16_t level,
                                                  const TransferProgress& progress = {});
[[nodiscard]] Result<std::string> cloud_upload(Client& c, const std::filesystem::path& source, std::string_view folder,
                                               const std::vector<std::string>& tags);

// Downloads an entry into the destination, which is replaced only once the
// whole envelope and its signature verified; InvalidInput "vault content
// does not match its metadata" for a blob of another envelope. The
// destination is checked before any request (its nearest existing
// directory outside the profile, no entry there but a regular file); its
// missing directories are created when it is opened. Returns the
// plaintext length.
[[nodiscard]] Result<std::uint64_t> cloud_download(Client& c, std::string_view id,
                                                   const std::filesystem::path& destination,
                                                   const TransferProgress& progress = {});

// Deletes an entry: the delete recorded as owed work (kind "cloud_delete",
// the entry id) and saved, then DELETE "/vault/{id}", its answer dropped;
// errors are returned. A delete that fails may have been done there unless
// it was refused for good: the record stays, with the failure noted, until
// a delete of the id succeeds or is answered 404, on this run of the
// program or a later one. Such a later delete answered 404 is success (the
// entry is gone, as asked); a 404 without an unanswered delete before it
// stays the server's error.
[[nodiscard]] Result<void> cloud_delete(Client& c, std::string_view id);

// GET "/storage/usage" as the server answers it, handed on whole whatever
// its shape; one that repeats a key anywhere is refused (Network).
[[nodiscard]] Result<ovra_json::Value> storage_usage(Client& c);

}  // namespace ovra_client

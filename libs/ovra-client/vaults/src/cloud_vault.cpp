#include "ovra/client/vaults/cloud_vault.h"

#include <algorithm>
#include <map>
#include <set>

#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/client/vaults/local_vault.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

namespace fs = std::filesystem;
namespace format = ovra_envelope::format;
using ovra_crypto::Digest;

Result<std::string> vault_entry_path(std::string_view id) {
  if (!is_server_id(id)) return std::unexpected(ClientError::invalid_input("vault id"));
  return "/vault/" + api::escape(id);
}

std::optional<std::uint64_t> entry_size(const VaultObject& o) {
  if (o.size < 0) return std::nullopt;
  return static_cast<std::uint64_t>(o.size);
}

ovra_envelope::SignerLookup lookup_of(const SignerMap& signers) {
  return [&signers](const Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    if (auto it = signers.find(fp); it != signers.end()) return it->second.key;
    return std::nullopt;
  };
}

Result<std::pair<CloudMeta, Digest>> open_cloud_meta(const Client& c, std::string_view enc_meta,
                                                     const SignerMap& signers) {
  auto bytes = ovra_identity::b64::dec(enc_meta);
  if (!bytes) return std::unexpected(ClientError::invalid_input(std::string(kUnreadableMeta)));
  auto head = head_of(c, *bytes);
  if (!head) return std::unexpected(std::move(head.error()));
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  auto opened = format::decrypt_bytes(*bytes, key->key, c.policy(), lookup_of(signers));
  if (!opened) return std::unexpected(ClientError(std::move(opened.error())));
  if (opened->opened.meta.kind != kCloudMetaKind)
    return std::unexpected(ClientError::invalid_input(std::string(kMetaKindMismatch)));
  auto meta = ovra_json::from_bytes<CloudMeta>(opened->plaintext.bytes());
  if (!meta) return std::unexpected(ClientError::invalid_input(std::string(kMetaRecord)));
  return std::pair<CloudMeta, Digest>(std::move(*meta), opened->opened.signer_fp);
}

namespace {

bool not_recipient(const ClientError& e) {
  return e.kind() == ClientError::Kind::Envelope && e.envelope() == ovra_envelope::EnvelopeError::not_recipient();
}

}  // namespace

bool tell_once(State& s, const VaultObject& o) {
  std::string digest = listing_digest(o.blob_id, o.enc_meta);
  if (std::ranges::find(s.told_entries, digest) != s.told_entries.end()) return false;
  s.told_entries.push_back(std::move(digest));
  return true;
}

void keep_told(State& s, std::span<const VaultObject> listed) {
  std::set<std::string> now;
  for (const VaultObject& o : listed) now.insert(listing_digest(o.blob_id, o.enc_meta));
  std::erase_if(s.told_entries, [&](const std::string& d) { return !now.contains(d); });
}

EntrySigners::EntrySigners(const ovra_identity::IdentityState& identity, std::span<const VaultObject> listed) {
  const std::span<const ovra_identity::IdentityState> ids(&identity, 1);
  current_ = signer_map(ids, false);
  for (const auto& [device, revocation] : identity.revoked) revoked_.emplace_back(device, revocation.time);
  if (revoked_.empty()) return;
  const SignerMap all = signer_map(ids, true);
  for (const VaultObject& o : listed) {
    std::set<std::string> devices = trusted_for(o);
    if (devices.empty()) continue;
    auto [it, made] = with_revoked_.try_emplace(std::move(devices), current_);
    if (!made) continue;
    for (const auto& [fp, signer] : all)
      if (it->first.contains(signer.device)) it->second.emplace(fp, signer);
  }
}

std::set<std::string> EntrySigners::trusted_for(const VaultObject& o) const {
  std::set<std::string> out;
  for (const auto& [device, at] : revoked_)
    if (o.updated_at < at) out.insert(device);
  return out;
}

const SignerMap& EntrySigners::of(const VaultObject& o) const {
  if (with_revoked_.empty()) return current_;
  const auto it = with_revoked_.find(trusted_for(o));
  return it == with_revoked_.end() ? current_ : it->second;
}

namespace {

// Cloud commands first finish a re-keying an earlier revocation or approval
// left unfinished, once its next automatic try is due (never when it was
// refused for good). Its failure is not theirs: resume_rekey notes it, the
// record stays for the next try, and the entries it names stay readable
// meanwhile.
void try_finishing_rekey(Client& c) { resume_rekey_when_due(c); }

}  // namespace

Result<std::string> create_entry(Client& c, std::string_view blob_id, const CloudMeta& meta,
                                 std::span<const ovra_envelope::Recipient> recipients) {
  const auto json = ovra_json::to_bytes(meta);
  auto enc = seal_small(c, kCloudMetaKind, recipients, json.bytes());
  if (!enc) return std::unexpected(std::move(enc.error()));
  auto answer = c.api().post<answers::VaultCreated>(
      "/vault", to_body(VaultEntryRequest{std::string(blob_id), ovra_identity::b64::enc(*enc)}));
  if (!answer) return std::unexpected(std::move(answer.error()));
  return answer->id.value.value_or("");
}

fs::path retry_work_path(const Client& c, std::string_view prefix, std::span<const std::string> parts) {
  const fs::path tmp = c.dir() / Client::kTmpDir;
  std::error_code ec;
  fs::create_directories(tmp, ec);  // a failure shows in the caller's own file operation
  std::vector<std::span<const std::uint8_t>> framed;
  framed.reserve(parts.size());
  for (const std::string& p : parts)
    framed.emplace_back(reinterpret_cast<const std::uint8_t*>(p.data()), p.size());
  const Digest d = ovra_crypto::hash::sha384_parts("ovra/v1/client/retry-work-file", framed);
  std::string name(prefix);
  name.push_back('-');
  name.append(ovra_crypto::hash::to_hex(std::span(d).first(16)));
  return tmp / name;
}

namespace {

// The owed work of `kind` about `subject`, or none.
OwedVaultWork* owed_of(State& s, std::string_view kind, std::string_view subject) {
  const auto it = std::find_if(s.owed_vault.begin(), s.owed_vault.end(), [&](const OwedVaultWork& w) {
    return w.kind == kind && w.subject == subject;
  });
  return it == s.owed_vault.end() ? nullptr : &*it;
}

void drop_owed(State& s, std::string_view kind, std::string_view subject) {
  std::erase_if(s.owed_vault, [&](const OwedVaultWork& w) { return w.kind == kind && w.subject == subject; });
}

// The mark of the entry that owed entry work makes or deletes: named by
// its work file or its id; its content is the server's until the work is
// answered.
std::string work_mark(std::string_view subject) { return entry_mark(subject, {}); }

// Removes the work file's records and saves; after a failed save the
// records are back in memory as they are on disk.
Result<void> drop_records(Client& c, std::string_view kind, const fs::path& work) {
  const std::string key = client::path_text(work);
  const std::vector<OwedVaultWork> owed = c.state().owed_vault;
  const auto blob = c.state().pending_uploads.find(key);
  const std::optional<std::string> blob_id =
      blob == c.state().pending_uploads.end() ? std::nullopt : std::optional<std::string>(blob->second);
  c.state().pending_uploads.erase(key);
  drop_owed(c.state(), kind, key);
  if (auto saved = c.save(); !saved) {
    c.state().owed_vault = owed;
    if (blob_id) c.state().pending_uploads.insert_or_assign(key, *blob_id);
    return std::unexpected(std::move(saved.error()));
  }
  return {};
}

// Notes the failure in the owed work's attempts; work refused for good is
// no longer owed. Saved when it can be: the failure is what the caller
// reports either way.
void note_owed_failure(Client& c, std::string_view kind, std::string_view subject, const ClientError& e,
                       std::string_view blob_key = {}) {
  OwedVaultWork* owed = owed_of(c.state(), kind, subject);
  if (!owed) return;
  if (note_failure(owed->attempts, e, now()) == api::Failure::Refused) {
    drop_owed(c.state(), kind, subject);
    if (!blob_key.empty()) c.state().pending_uploads.erase(std::string(blob_key));
  }
  static_cast<void>(c.save());
}

}  // namespace

Result<std::optional<std::string>> earlier_entry(Client& c, std::string_view kind, const fs::path& work,
                                                 std::string_view request, FilesNow* files) {
  const std::string key = client::path_text(work);
  const OwedVaultWork* owed = owed_of(c.state(), kind, key);
  // Another request's attempt, one whose request is unknown, one asked too
  // long ago, or one whose files hold other bytes now is not this one's to
  // answer with; its records stay until this attempt's own replace them
  // (begin_owed_entry), so that a repeat failing before then drops nothing.
  if (!owed || !answers_repeat(owed->attempts, request, work_mark(key), files)) return std::nullopt;
  const auto it = c.state().pending_uploads.find(key);
  if (it == c.state().pending_uploads.end()) return std::nullopt;
  const std::string blob_id = it->second;
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const auto found = std::find_if(entries->begin(), entries->end(),
                                  [&blob_id](const VaultObject& o) { return o.blob_id == blob_id; });
  if (found == entries->end()) return std::nullopt;
  if (auto dropped = drop_records(c, kind, work); !dropped) return std::unexpected(std::move(dropped.error()));
  return found->id;
}

Result<void> begin_owed_entry(Client& c, std::string_view kind, const fs::path& work, std::string request,
                              std::string bytes) {
  const std::string key = client::path_text(work);
  const std::vector<OwedVaultWork> before = c.state().owed_vault;
  const auto blob = c.state().pending_uploads.find(key);
  const std::optional<std::string> blob_id =
      blob == c.state().pending_uploads.end() ? std::nullopt : std::optional<std::string>(blob->second);
  drop_owed(c.state(), kind, key);
  c.state().pending_uploads.erase(key);
  OwedVaultWork owed{std::string(kind), key, {}};
  stamp(owed.attempts, std::move(request), work_mark(key));
  owed.attempts.bytes = std::move(bytes);
  c.state().owed_vault.push_back(std::move(owed));
  if (auto saved = c.save(); !saved) {
    c.state().owed_vault = before;
    if (blob_id) c.state().pending_uploads.insert_or_assign(key, *blob_id);
    return std::unexpected(std::move(saved.error()));
  }
  return {};
}

Result<std::string> settle_owed_entry(Client& c, std::string_view kind, const fs::path& work,
                                      Result<std::string> done) {
  if (!done) {
    note_owed_failure(c, kind, client::path_text(work), done.error(), client::path_text(work));
    return done;
  }
  if (auto dropped = drop_records(c, kind, work); !dropped) return std::unexpected(std::move(dropped.error()));
  return done;
}

Result<ovra_envelope::Head> file_head(const Client& c, const fs::path& path) {
  auto in = files::File::open_read(path);
  if (!in) return std::unexpected(std::move(in.error()));
  files::BufferedSource src(*in);
  return head_of(c, src);
}

Result<std::vector<CloudItem>> cloud_list(Client& c) {
  try_finishing_rekey(c);
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const EntrySigners signers(*identity, *entries);
  keep_told(c.state(), *entries);
  std::vector<CloudItem> out;
  for (const VaultObject& o : *entries) {
    auto meta = open_cloud_meta(c, o.enc_meta, signers.of(o));
    if (!meta) {
      if (!not_recipient(meta.error()) && tell_once(c.state(), o))
        c.state().security_event(security_kind::kVaultMetaRejected,
                                 "A cloud vault entry failed authentication and is hidden.");
      continue;
    }
    CloudMeta& m = meta->first;
    out.push_back(CloudItem{o.id, std::move(m.name), std::move(m.folder), std::move(m.tags), m.size, o.size,
                            o.updated_at});
  }
  follow_revocations(c, *identity, *entries, signers);
  resume_rekey_when_due(c);
  return out;
}

namespace {

constexpr std::string_view kUploadKind = "cloud_upload";
constexpr std::string_view kDeleteKind = "cloud_delete";

// A file sealed into an upload's work file, and the tag of the bytes
// sealed (empty when it could not be taken).
struct SealedUpload {
  std::vector<ovra_envelope::Recipient> recipients;
  FileSealed sealed;
  std::string bytes;
};

Result<SealedUpload> seal_upload(Client& c, const fs::path& source, std::uint16_t level, const fs::path& work) {
  auto recipients = persistent_recipients(c, {}, level);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  auto read = BytesDigest::begin(c.keystore().dmk);
  auto sealed = encrypt_file_to(c, source, work, *recipients, level, read ? &*read : nullptr);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return SealedUpload{std::move(*recipients), *sealed, read ? read->finish() : std::string()};
}

// The upload and entry of a sealed cloud upload, through its work file.
Result<std::string> send_upload(Client& c, const SealedUpload& up, const fs::path& source, std::string_view folder,
                                const std::vector<std::string>& tags, const fs::path& work,
                                const TransferProgress& progress) {
  auto blob = upload_file_kept(c, work, blob_purpose::kVault, progress);
  files::remove_quietly(work);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto size = files::file_size(source);
  if (!size) return std::unexpected(std::move(size.error()));
  CloudMeta meta{client::file_name(source), vault_folder(folder), tags, *size, std::nullopt,
                 ovra_crypto::hash::to_hex(up.sealed.envelope_id)};
  meta.mime = client::guess_mime(meta.name);
  return create_entry(c, *blob, meta, up.recipients);
}

}  // namespace

Result<std::string> cloud_upload_at(Client& c, const fs::path& source, std::string_view folder,
                                    const std::vector<std::string>& tags, std::uint16_t level,
                                    const TransferProgress& progress) {
  if (is_protected_path(c, source))
    return std::unexpected(ClientError::invalid_input(std::string(kSavingDisabled)));
  try_finishing_rekey(c);
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  // The same file into the same folder with the same tags is the same
  // upload, kept under one work file; as a request, the file must also be
  // unchanged.
  std::vector<std::string> what{client::path_text(source), vault_folder(folder)};
  what.insert(what.end(), tags.begin(), tags.end());
  const fs::path work = retry_work_path(c, "vault", what);
  std::vector<std::string> given{vault_folder(folder), std::to_string(level)};
  given.insert(given.end(), tags.begin(), tags.end());
  std::string request = request_key(kUploadKind, given, std::span<const fs::path>(&source, 1));
  FilesNow now(std::span<const fs::path>(&source, 1), c.keystore().dmk, files::digest_files);
  auto earlier = earlier_entry(c, kUploadKind, work, request, &now);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return std::move(**earlier);
  // The attempt's work begins once its file is sealed: a file that is
  // missing or cannot be read fails before, and leaves an earlier
  // attempt's records for the repeat made with the file back.
  auto up = seal_upload(c, source, level, work);
  if (!up) return std::unexpected(std::move(up.error()));
  if (auto begun = begin_owed_entry(c, kUploadKind, work, std::move(request), std::move(up->bytes)); !begun) {
    files::remove_quietly(work);
    return std::unexpected(std::move(begun.error()));
  }
  return settle_owed_entry(c, kUploadKind, work, send_upload(c, *up, source, folder, tags, work, progress));
}

Result<std::string> cloud_upload(Client& c, const fs::path& source, std::string_view folder,
                                 const std::vector<std::string>& tags) {
  return cloud_upload_at(c, source, folder, tags, default_level(c));
}

namespace {

// Opens a downloaded envelope into the destination once its object id is
// the one the metadata names.
Result<std::uint64_t> open_download(Client& c, const fs::path& work, const CloudMeta& meta, const SignerMap& signers,
                                    const fs::path& destination) {
  auto head = file_head(c, work);
  if (!head) return std::unexpected(std::move(head.error()));
  if (ovra_crypto::hash::to_hex(head->fixed.envelope_id) != meta.object_id)
    return std::unexpected(ClientError::invalid_input(std::string(kMetaMismatch)));
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  auto opened = decrypt_to(c, work, destination, key->key, lookup_of(signers));
  if (!opened) return std::unexpected(std::move(opened.error()));
  return opened->plaintext_len;
}

}  // namespace

Result<std::uint64_t> cloud_download(Client& c, std::string_view id, const fs::path& destination,
                                     const TransferProgress& progress) {
  auto path = vault_entry_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  if (auto ok = files::check_destination(c.dir(), destination, files::DestinationDir::MayBeMade); !ok) return std::unexpected(std::move(ok.error()));
  try_finishing_rekey(c);
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto entry = c.api().get<VaultObject>(*path);
  if (!entry) return std::unexpected(std::move(entry.error()));
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const EntrySigners signers(*identity, std::span<const VaultObject>(&*entry, 1));
  const SignerMap& accepted = signers.of(*entry);
  auto meta = open_cloud_meta(c, entry->enc_meta, accepted);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto work = c.tmp_path("vdl");
  if (!work) return std::unexpected(std::move(work.error()));
  auto got = download_blob(c, entry->blob_id, *work, progress, entry_size(*entry));
  if (!got) {
    files::remove_quietly(*work);
    return std::unexpected(std::move(got.error()));
  }
  auto opened = open_download(c, *work, meta->first, accepted, destination);
  files::remove_quietly(*work);
  return opened;
}

namespace {

bool is_gone(const ClientError& e) { return e.kind() == ClientError::Kind::Server && e.status() == 404; }

}  // namespace

Result<void> cloud_delete(Client& c, std::string_view id) {
  auto path = vault_entry_path(id);
  if (!path) return std::unexpected(std::move(path.error()));
  try_finishing_rekey(c);
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  // Recorded and saved before the request, so that a failure after it,
  // whatever it was, and a later run of the program still know of it.
  // An earlier delete of the id counts only while this one can be its
  // repeat; one asked too long ago is replaced by this one.
  const std::string one(id);
  std::string request = request_key(kDeleteKind, std::span(&one, 1));
  const OwedVaultWork* earlier = owed_of(c.state(), kDeleteKind, id);
  const bool sent_before = earlier && answers_repeat(earlier->attempts, request, work_mark(id));
  if (!sent_before) {
    const std::vector<OwedVaultWork> before = c.state().owed_vault;
    drop_owed(c.state(), kDeleteKind, id);
    OwedVaultWork owed{std::string(kDeleteKind), one, {}};
    stamp(owed.attempts, std::move(request), work_mark(id));
    c.state().owed_vault.push_back(std::move(owed));
    if (auto saved = c.save(); !saved) {
      c.state().owed_vault = before;
      return std::unexpected(std::move(saved.error()));
    }
  }
  auto answer = c.api().delete_(*path);
  const bool gone = !answer && is_gone(answer.error());
  if (!answer && !gone) {
    // Whether the server did it is unknown unless it refused for good.
    note_owed_failure(c, kDeleteKind, id, answer.error());
    return std::unexpected(std::move(answer.error()));
  }
  drop_owed(c.state(), kDeleteKind, id);
  auto saved = c.save();
  // An earlier delete that was never answered may have done it: finding
  // nothing to delete after it is done.
  if (gone && !sent_before) return std::unexpected(std::move(answer.error()));
  if (!saved) return std::unexpected(std::move(saved.error()));
  return {};
}

Result<ovra_json::Value> storage_usage(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto answer = c.api().get<StorageUsageAnswer>("/storage/usage");
  if (!answer) return std::unexpected(std::move(answer.error()));
  return std::move(answer->usage);
}

}  // namespace ovra_client

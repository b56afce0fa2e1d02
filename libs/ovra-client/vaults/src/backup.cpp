#include "ovra/client/vaults/backup.h"

#include "ovra/client/account.h"
#include "ovra/client/clock.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/request_key.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace format = ovra_envelope::format;
using ovra_envelope::Recipient;

namespace {
constexpr std::uint32_t kBackupChunk = 1'048'576;
}  // namespace

ovra_json::Result<void> read_value(const ovra_json::Value& v, Backup::NoVaultIndex&) {
  std::map<std::string, VaultItem> dropped;
  return ovra_json::read_value(v, dropped);
}

void write_value(ovra_json::Writer& w, const Backup::NoVaultIndex&) { w.raw("{}"); }

bool disappears(const StoredMessage& m) noexcept {
  const MessagePolicy& p = m.body.policy;
  return p.read_once || p.expires_at.has_value() || p.expire_after_read_secs.has_value() ||
         m.body.plenked.has_value() || m.plenked_total > 0;
}

Backup backup_of(const State& s, std::int64_t now) {
  Backup b;
  b.created_at = now;
  for (const auto& [id, contact] : s.contacts) b.contacts.emplace(id, contact.clone());
  for (const auto& [id, conv] : s.conversations) {
    Conversation copy;
    copy.id = conv.id;
    copy.members = conv.members;
    for (const StoredMessage& m : conv.messages)
      if (!disappears(m)) copy.messages.push_back(m.clone());
    b.conversations.emplace(id, std::move(copy));
  }
  return b;
}

namespace {

Result<Recipient> backup_key(const Client& c) {
  if (!c.state().recovery_backup_pk) return std::unexpected(ClientError::invalid_input("no recovery key configured"));
  auto bytes = ovra_identity::b64::dec(*c.state().recovery_backup_pk);
  if (!bytes) return std::unexpected(ClientError::invalid_input("backup key"));
  auto pk = client::kem_pk_any(*bytes);
  if (!pk) return std::unexpected(std::move(pk.error()));
  return Recipient{std::move(*pk)};
}

// The sealed backup envelope of the state, for the recipients.
Result<std::vector<std::uint8_t>> seal_backup(const Client& c, std::span<const Recipient> recipients,
                                              std::uint16_t suite, std::uint64_t& json_len) {
  const ovra_crypto::SecretBytes json = ovra_json::to_bytes(backup_of(c.state(), now()));
  json_len = json.size();
  ovra_envelope::Metadata meta = c.metadata(ovra_envelope::meta::kBackup);
  meta.name = "ovra-backup";
  auto signer = device_keys(c, suite);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto sealed = format::encrypt_bytes(
      ovra_envelope::EncryptSettings{recipients, signer->first, meta, kBackupChunk, suite}, json.bytes());
  if (!sealed) return std::unexpected(ClientError(std::move(sealed.error())));
  return std::move(*sealed);
}

Result<std::string> upload_sealed(Client& c, const std::filesystem::path& work, std::span<const std::uint8_t> sealed) {
  {
    auto f = files::File::create(work);
    if (!f) return std::unexpected(std::move(f.error()));
    if (auto w = f->write_all(sealed); !w) {
      files::remove_quietly(work);
      return std::unexpected(std::move(w.error()));
    }
  }
  auto blob = upload_file_kept(c, work, blob_purpose::kBackup, {});
  files::remove_quietly(work);
  return blob;
}

}  // namespace

namespace {

constexpr std::string_view kBackupKind = "backup_create";

// The request a backup is: what it would hold and whom it is sealed for.
// The backup's time is left out, so that a repeat with nothing changed is
// the same request, and every message or contact changed since is another.
std::string backup_request(const Client& c) {
  const ovra_crypto::SecretBytes json = ovra_json::to_bytes(backup_of(c.state(), 0));
  const std::span<const std::uint8_t> parts[] = {json.bytes()};
  const ovra_crypto::Digest d = ovra_crypto::hash::sha384_parts("ovra/v1/client/backup-content", parts);
  const std::string values[] = {ovra_crypto::hash::to_hex(d), c.state().recovery_backup_pk.value_or("")};
  return request_key(kBackupKind, values);
}

// A backup sealed for its recipients, before anything of it is sent.
struct SealedBackup {
  std::vector<Recipient> recipients;
  std::vector<std::uint8_t> envelope;
  std::uint64_t json_len = 0;
};

Result<SealedBackup> seal_backup_for(Client& c, Recipient backup) {
  const std::uint16_t suite = backup.key.suite.value();
  auto recipients = persistent_recipients(c, {}, suite);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  recipients->push_back(std::move(backup));
  SealedBackup out{std::move(*recipients), {}, 0};
  auto sealed = seal_backup(c, out.recipients, suite, out.json_len);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  out.envelope = std::move(*sealed);
  return out;
}

// The upload and entry of a sealed backup, through its work file.
Result<std::string> send_backup(Client& c, const SealedBackup& b, const std::filesystem::path& work) {
  auto blob = upload_sealed(c, work, b.envelope);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto head = head_of(c, b.envelope);
  if (!head) return std::unexpected(std::move(head.error()));
  CloudMeta meta{"Morvex backup " + std::to_string(now()), ".morvex-backups", {"backup"}, b.json_len, std::nullopt,
                 ovra_crypto::hash::to_hex(head->fixed.envelope_id)};
  return create_entry(c, *blob, meta, b.recipients);
}

}  // namespace

Result<std::string> backup_create(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto backup = backup_key(c);
  if (!backup) return std::unexpected(std::move(backup.error()));
  // Every backup is kept under one work file; the one an earlier attempt
  // made and was never told about is this one's when it holds what this
  // one would.
  const std::filesystem::path work = retry_work_path(c, "backup", {});
  std::string request = backup_request(c);
  auto earlier = earlier_entry(c, kBackupKind, work, request);
  if (!earlier) return std::unexpected(std::move(earlier.error()));
  if (*earlier) return std::move(**earlier);
  // The attempt's work begins once the backup is sealed: a failure before
  // leaves an earlier attempt's records.
  auto sealed = seal_backup_for(c, std::move(*backup));
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto begun = begin_owed_entry(c, kBackupKind, work, std::move(request)); !begun)
    return std::unexpected(std::move(begun.error()));
  return settle_owed_entry(c, kBackupKind, work, send_backup(c, *sealed, work));
}

}  // namespace ovra_client

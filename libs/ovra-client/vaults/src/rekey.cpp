#include "ovra/client/vaults/rekey.h"

#include <cerrno>
#include <map>
#include <system_error>
#include <thread>

#include "ovra/client/account.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/owed.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/channel.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/identity/b64.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

namespace fs = std::filesystem;
namespace format = ovra_envelope::format;
using ovra_crypto::Digest;
using ovra_envelope::Recipient;

namespace {

// A read or a write of the files that failed inside an envelope call is the
// file system's error, not a fault of the envelope.
ClientError file_error(ClientError e) {
  if (e.kind() != ClientError::Kind::Envelope || e.envelope().kind != ovra_envelope::EnvelopeError::Kind::Io) return e;
  const ovra_envelope::IoError& io = e.envelope().io;
  if (io.code != 0) return ClientError::from_errno(io.code);
  return ClientError::io(std::error_code(EIO, std::generic_category()), io.message);
}

// The worker's side: the whole envelope decrypted into the channel, with
// copies of everything it needs, so nothing of the client crosses threads.
struct WorkerInput {
  fs::path input;
  ovra_crypto::SuitePolicy policy;
  ovra_crypto::KemSecretKey key;
  std::map<Digest, ovra_crypto::VerifyingKey> signers;
};

Result<void> decrypt_into(const WorkerInput& w, ChanWriter& out) {
  auto in = files::File::open_read(w.input);
  if (!in) return std::unexpected(std::move(in.error()));
  files::BufferedSource src(*in);
  const ovra_envelope::SignerLookup lookup = [&](const Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    if (auto it = w.signers.find(fp); it != w.signers.end()) return it->second;
    return std::nullopt;
  };
  auto opened = format::decrypt_stream(src, out, w.key, w.policy, lookup);
  if (!opened) return std::unexpected(file_error(std::move(opened.error())));
  return {};
}

// Seals the plaintext read from the channel into `output`, signed by this
// device, with the opened metadata under this account's and device's name.
Result<ovra_envelope::Sealed> encrypt_from(Client& c, ChanReader& in, const fs::path& output,
                                           const ovra_envelope::Opened& opened, std::span<const Recipient> recipients) {
  ovra_envelope::Metadata meta = opened.meta;
  meta.sender_account = c.state().account_id;
  meta.sender_device = c.state().device_id;
  const std::uint16_t suite = opened.header.suite.value();
  auto signer = device_keys(c, suite);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto out = files::File::create(output);
  if (!out) return std::unexpected(std::move(out.error()));
  files::BufferedSink sink(*out);
  const ovra_envelope::EncryptSettings settings{recipients, signer->first, meta, opened.header.chunk_size, suite};
  auto sealed = format::encrypt_stream(settings, in, sink);
  if (!sealed) return std::unexpected(file_error(std::move(sealed.error())));
  return std::move(*sealed);
}

// A fault of the decrypting worker thread itself (it could not be started,
// or it ended abnormally): a failure on this side, never one of the
// envelope, so that no caller takes it for an entry that fails its checks.
ClientError worker_fault(std::error_code code) { return ClientError::io(code, code.message() + ": re-encrypt worker"); }
ClientError worker_fault() { return worker_fault(std::make_error_code(std::errc::io_error)); }

Result<std::string> reencrypt(Client& c, const fs::path& output, WorkerInput work,
                              const ovra_envelope::Opened& opened, std::span<const Recipient> recipients) {
  auto [writer, reader] = make_channel();
  std::optional<Result<void>> worker_result;
  std::thread worker;
  try {
    worker = std::thread([&worker_result, work = std::move(work), w = std::move(writer)]() mutable {
      try {
        worker_result = decrypt_into(work, w);
      } catch (...) {
        worker_result = std::unexpected(worker_fault());
      }
    });
  } catch (const std::system_error& e) {
    return std::unexpected(worker_fault(e.code()));
  } catch (...) {
    return std::unexpected(worker_fault());
  }
  auto sealed = encrypt_from(c, reader, output, opened, recipients);
  // Closing the reading end first lets a worker still writing end at once.
  reader.close();
  worker.join();
  if (!worker_result) return std::unexpected(worker_fault());
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  // A stream the worker cut short never counts, however well it was sealed.
  if (!*worker_result) return std::unexpected(std::move(worker_result->error()));
  return ovra_crypto::hash::to_hex(sealed->envelope_id);
}

Result<void> rewrap_file(const Client& c, const fs::path& input, const fs::path& output,
                         const ovra_crypto::KemSecretKey& key, std::span<const Recipient> recipients) {
  auto in = files::File::open_read(input);
  if (!in) return std::unexpected(std::move(in.error()));
  auto out = files::File::create(output);
  if (!out) return std::unexpected(std::move(out.error()));
  files::BufferedSource src(*in);
  files::BufferedSink sink(*out);
  auto done = format::rewrap_stream(src, sink, key, c.policy(), recipients);
  if (!done) return std::unexpected(file_error(std::move(done.error())));
  return {};
}

// An envelope that passed its checks: the key that opens it and what its
// opening found.
struct Checked {
  ovra_crypto::KemSecretKey key;
  ovra_envelope::Opened opened;
};

// The checks of rekey_object: the head, the object id, the key, then a
// pass over every chunk and the signature.
Result<Checked> check_object(Client& c, const fs::path& input, std::string_view expected_id,
                             const SignerMap& accepted) {
  auto head = file_head(c, input);
  if (!head) return std::unexpected(file_error(std::move(head.error())));
  if (ovra_crypto::hash::to_hex(head->fixed.envelope_id) != expected_id)
    return std::unexpected(ClientError::invalid_input(std::string(kMetaMismatch)));
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  auto in = files::File::open_read(input);
  if (!in) return std::unexpected(std::move(in.error()));
  files::BufferedSource src(*in);
  ovra_envelope::DiscardSink discard;
  auto opened = format::decrypt_stream(src, discard, key->key, c.policy(), lookup_of(accepted));
  if (!opened) return std::unexpected(file_error(std::move(opened.error())));
  return Checked{std::move(key->key), std::move(*opened)};
}

// The rewriting of rekey_object, once the envelope passed its checks.
Result<std::optional<std::string>> rewrite_object(Client& c, const fs::path& input, const fs::path& output,
                                                  const Checked& checked, const SignerMap& accepted,
                                                  const SignerMap& current, std::span<const Recipient> recipients) {
  if (current.contains(checked.opened.signer_fp)) {
    if (auto r = rewrap_file(c, input, output, checked.key, recipients); !r) return std::unexpected(std::move(r.error()));
    return std::optional<std::string>();
  }
  WorkerInput work{input, c.policy(), checked.key, {}};
  for (const auto& [fp, signer] : accepted) work.signers.emplace(fp, signer.key);
  auto id = reencrypt(c, output, std::move(work), checked.opened, recipients);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

}  // namespace

Result<std::optional<std::string>> rekey_object(Client& c, const fs::path& input, const fs::path& output,
                                                std::string_view expected_id, const SignerMap& accepted,
                                                const SignerMap& current, std::span<const Recipient> recipients) {
  auto checked = check_object(c, input, expected_id, accepted);
  if (!checked) return std::unexpected(std::move(checked.error()));
  return rewrite_object(c, input, output, *checked, accepted, current, recipients);
}

// ----- the whole vault -------------------------------------------------------------------

namespace {

constexpr std::string_view kRewrapSkipped = security_kind::kVaultRewrapSkipped;

struct Tables {
  std::map<std::uint16_t, std::vector<Recipient>> rows;  // suite -> the account's active devices
  std::optional<Recipient> backup;                       // the recovery backup key, when set up
  ovra_identity::IdentityState identity;                 // the verified own log's
  SignerMap current;
};

std::string item_detail(const CloudMeta& m, std::string_view tail) {
  return "Cloud vault item \"" + m.name + "\"" + std::string(tail);
}

// The row of a head's suite, with the recovery backup key kept when the
// head was sealed to it.
std::optional<std::vector<Recipient>> recipients_for(const Tables& t, const ovra_envelope::Head& head) {
  auto row = t.rows.find(head.fixed.suite.value());
  if (row == t.rows.end()) return std::nullopt;
  std::vector<Recipient> out = row->second;
  if (t.backup && t.backup->key.suite == head.fixed.suite) {
    const Digest id = t.backup->key.fingerprint();
    const auto ids = head.recipient_key_ids();
    if (std::find(ids.begin(), ids.end(), id) != ids.end()) out.push_back(*t.backup);
  }
  return out;
}

// The rows come from the one own identity the signer sets are built from:
// a failed lookup fails the whole re-keying, and a level has no row only
// when no active device of the account holds keys of it.
Result<Tables> build_tables(Client& c) {
  Tables t;
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::int64_t at = now();
  for (std::uint16_t suite : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) {
    std::vector<Recipient> row;
    for (const auto* cert : identity->active_devices(at))
      if (auto keys = cert->keys_for(suite)) row.push_back(Recipient{std::move(keys->kem_pk)});
    if (!row.empty()) t.rows.emplace(suite, std::move(row));
  }
  if (c.state().recovery_backup_pk) {
    auto bytes = ovra_identity::b64::dec(*c.state().recovery_backup_pk);
    if (bytes) {
      if (auto pk = client::kem_pk_any(*bytes)) t.backup = Recipient{std::move(*pk)};
    }
  }
  t.current = signer_map(std::span<const ovra_identity::IdentityState>(&*identity, 1), false);
  t.identity = std::move(*identity);
  return t;
}

// The new sealed metadata of an entry.
Result<std::vector<std::uint8_t>> new_meta(Client& c, const Tables& t, const VaultObject& o, CloudMeta meta,
                                           const Digest& meta_signer, const std::optional<std::string>& new_id,
                                           std::span<const Recipient> blob_recipients) {
  if (!new_id && t.current.contains(meta_signer)) {
    auto bytes = ovra_identity::b64::dec(o.enc_meta);
    if (!bytes) return std::unexpected(ClientError::invalid_input(std::string(kUnreadableMeta)));
    auto head = head_of(c, *bytes);
    if (!head) return std::unexpected(std::move(head.error()));
    auto key = find_key(c, head->recipient_key_ids());
    if (!key) return std::unexpected(std::move(key.error()));
    const auto row = recipients_for(t, *head).value_or(std::vector<Recipient>{});
    auto out = format::rewrap_bytes(*bytes, key->key, c.policy(), row);
    if (!out) return std::unexpected(ClientError(std::move(out.error())));
    return std::move(*out);
  }
  if (new_id) meta.object_id = *new_id;
  const auto json = ovra_json::to_bytes(meta);
  return seal_small(c, kCloudMetaKind, blob_recipients, json.bytes());
}

// Whether an error met while opening an entry's metadata or checking its
// blob means that the entry itself fails its checks (damaged, forged,
// signed by a device not accepted, not what its metadata describes), rather
// than a failure on this side (the disk, the key store) that says nothing
// of the entry. On these paths an envelope refusal other than i/o, and an
// invalid input (the metadata's kind, record or object id), can only come
// from the entry's own bytes; i/o errors were turned into Io by
// file_error().
bool fails_its_checks(const ClientError& e) {
  if (e.kind() == ClientError::Kind::Envelope) return e.envelope().kind != ovra_envelope::EnvelopeError::Kind::Io;
  return e.kind() == ClientError::Kind::InvalidInput;
}

// A blob re-keyed into a working copy: the copy, the new object id when
// the content was sealed again, and the recipients it was sealed for.
struct Rekeyed {
  fs::path copy;
  std::optional<std::string> new_id;
  std::vector<Recipient> recipients;
};

// Tells the person once of an entry the re-keying leaves as it is.
void skip_told(Client& c, const VaultObject& o, std::string detail) {
  if (tell_once(c.state(), o)) c.state().security_event(kRewrapSkipped, std::move(detail));
}

// An entry whose blob fails its checks is skipped with an event; any other
// failure is the re-keying's own.
Result<std::optional<Rekeyed>> skip_failed(Client& c, const VaultObject& o, const CloudMeta& m, ClientError e) {
  if (!fails_its_checks(e)) return std::unexpected(std::move(e));
  skip_told(c, o, item_detail(m, " failed verification during re-keying."));
  return std::nullopt;
}

// Re-keys the downloaded blob `in` of an entry into the working copy `out`;
// none when the entry is skipped, with its event.
Result<std::optional<Rekeyed>> rekey_blob(Client& c, const Tables& t, const VaultObject& o, const CloudMeta& m,
                                          const SignerMap& signers, const fs::path& in, const fs::path& out) {
  auto head = file_head(c, in);
  if (!head) return skip_failed(c, o, m, file_error(std::move(head.error())));
  auto recipients = recipients_for(t, *head);
  if (!recipients) {
    const std::string level(client::level_name(head->fixed.suite.value()));
    skip_told(c, o, item_detail(m, " could not be re-keyed: no active device supports its " + level + " level."));
    return std::nullopt;
  }
  auto checked = check_object(c, in, m.object_id, signers);
  if (!checked) return skip_failed(c, o, m, std::move(checked.error()));
  auto id = rewrite_object(c, in, out, *checked, signers, t.current, *recipients);
  if (!id) {
    files::remove_quietly(out);
    return std::unexpected(std::move(id.error()));
  }
  return std::optional<Rekeyed>(Rekeyed{out, std::move(*id), std::move(*recipients)});
}

// Uploads the re-keyed copy and puts it in place of the entry's blob, with
// the new sealed metadata.
Result<void> replace_entry(Client& c, const Tables& t, const VaultObject& o, std::pair<CloudMeta, Digest> meta,
                           const Rekeyed& r) {
  auto enc = new_meta(c, t, o, std::move(meta.first), meta.second, r.new_id, r.recipients);
  if (!enc) return std::unexpected(std::move(enc.error()));
  auto blob = upload_file(c, r.copy, blob_purpose::kVault, std::nullopt, {});
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto path = vault_entry_path(o.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto put = c.api().put(*path, to_body(VaultEntryRequest{*blob, ovra_identity::b64::enc(*enc)}));
  if (!put) return std::unexpected(std::move(put.error()));
  return {};
}

// What became of one entry.
enum class EntryOutcome : std::uint8_t {
  Replaced,
  Skipped,    // with its event, told once
  NotOpened,  // not sealed to this device: counted for one event at the end
  Gone,       // deleted since it was listed: nothing is left to re-key
};

// The server's answer for an entry, or its blob, deleted since the listing.
bool is_gone(const ClientError& e) { return e.kind() == ClientError::Kind::Server && e.status() == 404; }

// The working copy of an entry's re-keyed blob, named after the entry and
// the blob it replaces, so that the upload record a cut attempt leaves
// ("pending_uploads") is the one the next attempt at the same entry
// replaces, and no other attempt ever makes another.
constexpr std::string_view kRekeyWork = "rw-out";
fs::path rekey_work_path(const Client& c, const VaultObject& o) {
  const std::string parts[] = {o.id, o.blob_id};
  return retry_work_path(c, kRekeyWork, parts);
}

// Drops the upload records of re-keyed copies once every entry was gone
// through: an entry whose attempt left one has been re-keyed since, or is
// no longer listed.
void drop_rekey_uploads(Client& c) {
  const fs::path tmp = c.dir() / Client::kTmpDir;
  const std::string prefix = std::string(kRekeyWork) + "-";
  std::erase_if(c.state().pending_uploads, [&](const auto& record) {
    const fs::path p(record.first);
    return p.parent_path() == tmp && p.filename().native().starts_with(prefix);
  });
}

// One entry, authenticated against `signers`.
Result<EntryOutcome> rekey_entry(Client& c, const Tables& t, const VaultObject& o, const SignerMap& signers) {
  auto meta = open_cloud_meta(c, o.enc_meta, signers);
  if (!meta) {
    const auto& e = meta.error();
    if (e.kind() == ClientError::Kind::Envelope && e.envelope() == ovra_envelope::EnvelopeError::not_recipient())
      return EntryOutcome::NotOpened;
    if (!fails_its_checks(e)) return std::unexpected(e);
    skip_told(c, o, "A cloud vault entry failed authentication during re-keying.");
    return EntryOutcome::Skipped;
  }
  auto in = c.tmp_path("rw-in");
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto got = download_blob(c, o.blob_id, *in, {}, entry_size(o)); !got) {
    files::remove_quietly(*in);
    if (is_gone(got.error())) return EntryOutcome::Gone;
    return std::unexpected(std::move(got.error()));
  }
  auto blob = rekey_blob(c, t, o, meta->first, signers, *in, rekey_work_path(c, o));
  files::remove_quietly(*in);
  if (!blob) return std::unexpected(std::move(blob.error()));
  if (!*blob) return EntryOutcome::Skipped;
  auto replaced = replace_entry(c, t, o, std::move(*meta), **blob);
  files::remove_quietly((*blob)->copy);
  if (!replaced) {
    if (is_gone(replaced.error())) return EntryOutcome::Gone;
    return std::unexpected(std::move(replaced.error()));
  }
  return EntryOutcome::Replaced;
}

// The event of the entries a re-keying left as they were because this
// device is not among their recipients: nobody re-keys them for the
// devices now current, so they may be out of everyone's reach.
void note_not_opened(Client& c, std::uint64_t count) {
  if (count == 0) return;
  const bool one = count == 1;
  c.state().security_event(kRewrapSkipped, std::to_string(count) + (one ? " cloud vault entry" : " cloud vault entries") +
                                               " could not be re-keyed: this device cannot open " +
                                               (one ? "it." : "them."));
}

}  // namespace

Result<std::uint64_t> cloud_rewrap_with(Client& c) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto tables = build_tables(c);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  const EntrySigners signers(tables->identity, *entries);
  keep_told(c.state(), *entries);
  std::uint64_t count = 0;
  std::uint64_t not_opened = 0;
  for (const VaultObject& o : *entries) {
    auto done = rekey_entry(c, *tables, o, signers.of(o));
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done == EntryOutcome::Replaced) ++count;
    if (*done == EntryOutcome::NotOpened) ++not_opened;
  }
  note_not_opened(c, not_opened);
  drop_rekey_uploads(c);
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return count;
}

namespace {

Result<std::uint64_t> resume_once(Client& c, const RekeyOf& which) {
  auto pending = pending_revocation(c, which);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return std::uint64_t{0};
  auto count = cloud_rewrap_with(c);
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto f = finish_rekey_record(c, which, *count); !f) return std::unexpected(std::move(f.error()));
  return *count;
}

// What the person is told when a re-keying ends for good: the device it
// was for and what finishes it.
std::string ended_detail(const PendingRekey& record) {
  if (record.is_approval())
    return "The cloud vault could not be re-keyed for the approved device " + record.new_device +
           ": its entries may not open there. Approving or revoking a device finishes it.";
  return "The cloud vault could not be re-keyed after device " + record.device_id +
         " was revoked: its entries may still open there. Revoking the device again finishes it.";
}

// One record's attempt, its failure noted in the record.
Result<std::uint64_t> resume_noted(Client& c, const RekeyOf& which) {
  auto done = resume_once(c, which);
  if (!done) note_rekey_failure(c, which, done.error());
  return done;
}

}  // namespace

void note_rekey_failure(Client& c, const RekeyOf& which, const ClientError& e) {
  PendingRekey* record = rekey_record(c.state(), which);
  if (!record) return;
  const bool ended_before = record->attempts.refused;
  if (note_failure(record->attempts, e, now()) == api::Failure::Refused && !ended_before)
    c.state().security_event(kRewrapSkipped, ended_detail(*record));
  static_cast<void>(c.save());  // the failure is what is reported either way
}

Result<std::uint64_t> resume_rekey(Client& c, const std::optional<RekeyOf>& except) {
  std::uint64_t count = 0;
  std::optional<ClientError> first;
  for (const RekeyOf& which : rekey_order(c.state())) {
    if (except && which == *except) continue;
    auto done = resume_noted(c, which);
    if (done) count += *done;
    else if (!first) first = std::move(done.error());
  }
  if (first) return std::unexpected(std::move(*first));
  return count;
}

void resume_rekey_when_due(Client& c) {
  for (const RekeyOf& which : rekey_order(c.state())) {
    const PendingRekey* record = rekey_record(c.state(), which);
    if (record && due(record->attempts, now())) static_cast<void>(resume_noted(c, which));
  }
}

namespace {

// The revoked devices whose keys stanzas of sealed metadata are for, by the
// fingerprint of each key.
std::map<Digest, std::string> revoked_keys(const ovra_identity::IdentityState& identity) {
  std::map<Digest, std::string> out;
  for (const auto& [device, revocation] : identity.revoked) {
    const auto cert = identity.devices.find(device);
    if (cert == identity.devices.end()) continue;
    for (std::uint16_t suite : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}})
      if (auto keys = cert->second.keys_for(suite)) out.emplace(keys->kem_pk.fingerprint(), device);
  }
  return out;
}

// The revoked devices among the recipients of an entry's sealed metadata.
std::set<std::string> sealed_to(const Client& c, const VaultObject& o, const std::map<Digest, std::string>& keys) {
  std::set<std::string> out;
  auto bytes = ovra_identity::b64::dec(o.enc_meta);
  if (!bytes) return out;
  auto head = head_of(c, *bytes);
  if (!head) return out;
  for (const Digest& id : head->recipient_key_ids())
    if (auto it = keys.find(id); it != keys.end()) out.insert(it->second);
  return out;
}

}  // namespace

void follow_revocations(Client& c, const ovra_identity::IdentityState& identity, std::span<const VaultObject> listed,
                        const EntrySigners& signers) {
  if (!c.keystore().secrets.aik || identity.revoked.empty()) return;
  const auto keys = revoked_keys(identity);
  bool added = false;
  for (const VaultObject& o : listed) {
    if (std::ranges::find(c.state().told_entries, listing_digest(o.blob_id, o.enc_meta)) != c.state().told_entries.end())
      continue;
    const std::set<std::string> devices = sealed_to(c, o, keys);
    if (devices.empty() || !open_cloud_meta(c, o.enc_meta, signers.of(o))) continue;
    for (const std::string& device : devices) added = follow_revocation(c.state(), device) || added;
  }
  if (added) static_cast<void>(c.save());  // a record not saved is found again by the next look
}

void rekey_after_sync(Client& c) {
  if (c.keystore().secrets.aik && ensure_session(c)) {
    auto identity = own_identity(c);
    if (identity && !identity->revoked.empty()) {
      auto entries = c.api().get<std::vector<VaultObject>>("/vault");
      if (entries) follow_revocations(c, *identity, *entries, EntrySigners(*identity, *entries));
    }
  }
  resume_rekey_when_due(c);
}

}  // namespace ovra_client

#include "ovra/client/vaults/rekey.h"

#include <map>
#include <thread>


#include "ovra/client/account.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/outbound.h"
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
  if (!opened) return std::unexpected(ClientError(std::move(opened.error())));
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
  if (!sealed) return std::unexpected(ClientError(std::move(sealed.error())));
  return std::move(*sealed);
}

// The one detail of every fault of the decrypting worker thread.
constexpr std::string_view kReencryptWorker = "re-encrypt worker";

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
        worker_result = std::unexpected(ClientError::invalid_input(std::string(kReencryptWorker)));
      }
    });
  } catch (...) {
    return std::unexpected(ClientError::invalid_input(std::string(kReencryptWorker)));
  }
  auto sealed = encrypt_from(c, reader, output, opened, recipients);
  // Closing the reading end first lets a worker still writing end at once.
  reader.close();
  worker.join();
  if (!worker_result) return std::unexpected(ClientError::invalid_input(std::string(kReencryptWorker)));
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
  if (!done) return std::unexpected(ClientError(std::move(done.error())));
  return {};
}

}  // namespace

Result<std::optional<std::string>> rekey_object(Client& c, const fs::path& input, const fs::path& output,
                                                std::string_view expected_id, const SignerMap& accepted,
                                                const SignerMap& current, std::span<const Recipient> recipients) {
  auto head = file_head(c, input);
  if (!head) return std::unexpected(std::move(head.error()));
  if (ovra_crypto::hash::to_hex(head->fixed.envelope_id) != expected_id)
    return std::unexpected(ClientError::invalid_input(std::string(kMetaMismatch)));
  auto key = find_key(c, head->recipient_key_ids());
  if (!key) return std::unexpected(std::move(key.error()));
  std::optional<ovra_envelope::Opened> opened;
  {
    auto in = files::File::open_read(input);
    if (!in) return std::unexpected(std::move(in.error()));
    files::BufferedSource src(*in);
    ovra_envelope::DiscardSink discard;
    auto checked = format::decrypt_stream(src, discard, key->key, c.policy(), lookup_of(accepted));
    if (!checked) return std::unexpected(ClientError(std::move(checked.error())));
    opened = std::move(*checked);
  }
  if (current.contains(opened->signer_fp)) {
    if (auto r = rewrap_file(c, input, output, key->key, recipients); !r) return std::unexpected(std::move(r.error()));
    return std::optional<std::string>();
  }
  WorkerInput work{input, c.policy(), key->key, {}};
  for (const auto& [fp, signer] : accepted) work.signers.emplace(fp, signer.key);
  auto id = reencrypt(c, output, std::move(work), *opened, recipients);
  if (!id) return std::unexpected(std::move(id.error()));
  return std::optional<std::string>(std::move(*id));
}

// ----- the whole vault -------------------------------------------------------------------

namespace {

constexpr std::string_view kRewrapSkipped = security_kind::kVaultRewrapSkipped;

struct Tables {
  std::map<std::uint16_t, std::vector<Recipient>> rows;  // suite -> the account's active devices
  std::optional<Recipient> backup;                       // the recovery backup key, when set up
  SignerMap current, lenient;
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

Result<Tables> build_tables(Client& c) {
  Tables t;
  for (std::uint16_t suite : {std::uint16_t{1}, std::uint16_t{2}, std::uint16_t{3}}) {
    auto row = persistent_recipients(c, {}, suite);
    if (row) t.rows.emplace(suite, std::move(*row));
  }
  if (c.state().recovery_backup_pk) {
    auto bytes = ovra_identity::b64::dec(*c.state().recovery_backup_pk);
    if (bytes) {
      if (auto pk = client::kem_pk_any(*bytes)) t.backup = Recipient{std::move(*pk)};
    }
  }
  auto identity = own_identity(c);
  if (!identity) return std::unexpected(std::move(identity.error()));
  const std::span<const ovra_identity::IdentityState> ids(&*identity, 1);
  t.current = signer_map(ids, false);
  t.lenient = signer_map(ids, true);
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

// One entry: true when replaced, false when skipped.
Result<bool> rekey_entry(Client& c, const Tables& t, const VaultObject& o, bool lenient) {
  const SignerMap& signers = lenient ? t.lenient : t.current;
  auto meta = open_cloud_meta(c, o.enc_meta, signers);
  if (!meta) {
    const auto& e = meta.error();
    if (e.kind() == ClientError::Kind::Envelope && e.envelope() == ovra_envelope::EnvelopeError::not_recipient())
      return false;
    c.state().security_event(kRewrapSkipped, "A cloud vault entry failed authentication during re-keying.");
    return false;
  }
  auto in = c.tmp_path("rw-in");
  if (!in) return std::unexpected(std::move(in.error()));
  if (auto got = download_blob(c, o.blob_id, *in, {}, entry_size(o)); !got) {
    files::remove_quietly(*in);
    return std::unexpected(std::move(got.error()));
  }
  auto head = file_head(c, *in);
  auto recipients = head ? recipients_for(t, *head) : std::nullopt;
  if (!recipients) {
    files::remove_quietly(*in);
    const std::uint16_t suite = head ? head->fixed.suite.value() : 1;
    c.state().security_event(kRewrapSkipped, item_detail(meta->first, " could not be re-keyed: no active device supports its " +
                                                                          std::string(client::level_name(suite)) + " level."));
    return false;
  }
  auto out = c.tmp_path("rw-out");
  if (!out) return std::unexpected(std::move(out.error()));
  auto id = rekey_object(c, *in, *out, meta->first.object_id, signers, t.current, *recipients);
  files::remove_quietly(*in);
  if (!id) {
    files::remove_quietly(*out);
    c.state().security_event(kRewrapSkipped, item_detail(meta->first, " failed verification during re-keying."));
    return false;
  }
  auto enc = new_meta(c, t, o, std::move(meta->first), meta->second, *id, *recipients);
  if (!enc) {
    files::remove_quietly(*out);
    return std::unexpected(std::move(enc.error()));
  }
  auto blob = upload_file(c, *out, blob_purpose::kVault, std::nullopt, {});
  files::remove_quietly(*out);
  if (!blob) return std::unexpected(std::move(blob.error()));
  auto path = vault_entry_path(o.id);
  if (!path) return std::unexpected(std::move(path.error()));
  auto put = c.api().put(*path, to_body(VaultEntryRequest{*blob, ovra_identity::b64::enc(*enc)}));
  if (!put) return std::unexpected(std::move(put.error()));
  return true;
}

}  // namespace

Result<std::uint64_t> cloud_rewrap_with(Client& c, const std::optional<std::set<std::string>>& trusted) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  auto tables = build_tables(c);
  if (!tables) return std::unexpected(std::move(tables.error()));
  auto entries = c.api().get<std::vector<VaultObject>>("/vault");
  if (!entries) return std::unexpected(std::move(entries.error()));
  std::uint64_t count = 0;
  for (const VaultObject& o : *entries) {
    const bool lenient = trusted && trusted->contains(o.id);
    auto done = rekey_entry(c, *tables, o, lenient);
    if (!done) return std::unexpected(std::move(done.error()));
    if (*done) ++count;
  }
  if (auto s = c.save(); !s) return std::unexpected(std::move(s.error()));
  return count;
}

Result<std::uint64_t> resume_rekey(Client& c) {
  auto pending = pending_revocation(c);
  if (!pending) return std::unexpected(std::move(pending.error()));
  if (!*pending) return std::uint64_t{0};
  auto count = cloud_rewrap_with(c, std::move((*pending)->trusted_ids));
  if (!count) return std::unexpected(std::move(count.error()));
  if (auto f = finish_rekey_record(c); !f) return std::unexpected(std::move(f.error()));
  return *count;
}

}  // namespace ovra_client

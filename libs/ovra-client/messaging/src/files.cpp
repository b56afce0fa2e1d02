#include "ovra/client/messaging/files.h"

#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>
#include <memory>
#include <utility>

#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/session.h"
#include "ovra/text/utf8.h"

namespace ovra_client {

namespace fs = std::filesystem;
namespace format = ovra_envelope::format;

namespace client {

namespace {

struct MimeEntry {
  std::string_view key;
  std::string_view type;
};
constexpr std::array<MimeEntry, 15> kMime = {{
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"png", "image/png"},
    {"gif", "image/gif"},
    {"heic", "image/heic"},
    {"mp4", "video/mp4"},
    {"mov", "video/quicktime"},
    {"mp3", "audio/mpeg"},
    {"m4a", "audio/mp4"},
    {"wav", "audio/wav"},
    {"pdf", "application/pdf"},
    {"txt", "text/plain"},
    {"zip", "application/zip"},
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
}};

}  // namespace

std::string path_text(const fs::path& p) {
  // One U+FFFD for each byte, not for each maximal subpart: the texts made
  // here are stored (pending uploads, protected views) and must stay as
  // older versions wrote them.
  return ovra_text::utf8_lossy(p.native(), ovra_text::Replace::kEachByte);
}

std::string file_name(const fs::path& p) {
  fs::path name = p.filename();
  if (name.empty() && p.has_relative_path()) name = p.parent_path().filename();  // "docs/" names "docs"
  if (name.empty() || name == ".." || name == "." || name == "/") return "file";
  return path_text(name);
}

std::optional<std::string> guess_mime(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  std::string key(dot == std::string_view::npos ? name : name.substr(dot + 1));
  for (char& ch : key)
    if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
  for (const auto& e : kMime)
    if (e.key == key) return std::string(e.type);
  return std::nullopt;
}

}  // namespace client

namespace {

// The temporary output beside `output` (created first) and the input, each
// behind its 8 KiB buffer. The temporary file goes with the object unless
// committed.
struct Streams {
  files::TempOutput tmp;
  files::File in;
  files::BufferedSource src;
  files::BufferedSink sink;

  Streams(files::TempOutput t, files::File i) : tmp(std::move(t)), in(std::move(i)), src(in), sink(tmp.file()) {}
  Streams(const Streams&) = delete;
  Streams& operator=(const Streams&) = delete;

  static Result<std::unique_ptr<Streams>> open(const fs::path& input, const fs::path& output, fs::path record) {
    auto tmp = files::TempOutput::beside(output, std::move(record));
    if (!tmp) return std::unexpected(std::move(tmp.error()));
    auto in = files::File::open_read(input);
    if (!in) return std::unexpected(std::move(in.error()));
    return std::make_unique<Streams>(std::move(*tmp), std::move(*in));
  }
};

// A temporary output beside `output`, recorded in the profile's work
// directory for as long as it exists.
Result<files::TempOutput> recorded_output(const Client& c, const fs::path& output) {
  auto record = c.tmp_path("out");
  if (!record) return std::unexpected(std::move(record.error()));
  return files::TempOutput::beside(output, std::move(*record));
}

// A file that changed while it was read is the caller's to know; a read
// of the input or a write of the output that failed is the file system's
// error, not a fault of the envelope.
ClientError sealing_error(ovra_envelope::EnvelopeError e, const files::SizedSource& src) {
  if (src.changed()) return files::changed_error();
  if (e.kind != ovra_envelope::EnvelopeError::Kind::Io) return ClientError(std::move(e));
  if (e.io.code != 0) return ClientError::from_errno(e.io.code);
  return ClientError::io(std::error_code(EIO, std::generic_category()), std::move(e.io.message));
}

}  // namespace

std::uint16_t default_level(const Client& c) noexcept {
  return ovra_crypto::SuiteId::default_or_base(c.state().default_suite).value();
}

Result<ovra_envelope::Head> head_of(const Client& c, ovra_envelope::ByteSource& src) {
  auto head = format::read_head(src, c.policy());
  if (!head) return std::unexpected(ClientError(std::move(head.error())));
  return std::move(*head);
}

Result<ovra_envelope::Head> head_of(const Client& c, std::span<const std::uint8_t> bytes) {
  ovra_envelope::SpanSource src(bytes);
  return head_of(c, src);
}

Result<ovra_envelope::Metadata> file_metadata(const Client& c, const fs::path& input) {
  ovra_envelope::Metadata meta = c.metadata(ovra_envelope::meta::kFile);
  meta.name = client::file_name(input);
  meta.mime = client::guess_mime(*meta.name);
  auto size = files::file_size(input);
  if (!size) return std::unexpected(std::move(size.error()));
  meta.size = *size;
  return meta;
}

Result<FileSealed> encrypt_file_to(const Client& c, const fs::path& input, const fs::path& output,
                                   std::span<const ovra_envelope::Recipient> recipients, std::uint16_t level,
                                   BytesDigest* input_bytes) {
  auto meta = file_metadata(c, input);
  if (!meta) return std::unexpected(std::move(meta.error()));
  auto keys = device_keys(c, level);
  if (!keys) return std::unexpected(std::move(keys.error()));
  auto record = c.tmp_path("out");
  if (!record) return std::unexpected(std::move(record.error()));
  auto io = Streams::open(input, output, std::move(*record));
  if (!io) return std::unexpected(std::move(io.error()));
  const ovra_envelope::EncryptSettings settings{recipients, keys->first, *meta, kFileChunk, level};
  files::SizedSource src((*io)->src, *meta->size, (*io)->in);
  files::DigestingSource read(src, input_bytes, *meta->size);
  auto sealed = format::encrypt_stream(settings, read, (*io)->sink);
  if (!sealed) return std::unexpected(sealing_error(std::move(sealed.error()), src));
  // encrypt_stream flushed the writer; a failure there was its error.
  if (auto ok = (*io)->tmp.commit(); !ok) return std::unexpected(std::move(ok.error()));
  return FileSealed{sealed->envelope_id, sealed->plaintext_len, sealed->envelope_len};
}

Result<FileSealed> encrypt_file_offline(const Client& c, const fs::path& input, const fs::path& output) {
  const std::uint16_t level = default_level(c);
  auto keys = device_keys(c, level);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ovra_envelope::Recipient self{keys->second.public_key()};
  return encrypt_file_to(c, input, output, std::span(&self, 1), level);
}

namespace {

// Opens into the temporary file and renames it into place on success. On
// failure the temporary file, which may hold unauthenticated plaintext,
// goes with `tmp`.
Result<ovra_envelope::Opened> open_into(const Client& c, ovra_envelope::ByteSource& src, files::TempOutput tmp,
                                        const ovra_crypto::KemSecretKey& key,
                                        const ovra_envelope::SignerLookup& lookup, OutputCaching caching,
                                        std::optional<std::uint8_t> kind = std::nullopt) {
  files::WriteBehindSink sink(tmp.file(), caching == OutputCaching::DropBehind);
  auto opened = format::decrypt_stream(src, sink, key, c.policy(), lookup);
  if (!opened) return std::unexpected(ClientError(std::move(opened.error())));
  // Checked before the rename, so that what was at the destination stays.
  if (kind && opened->meta.kind != *kind) return std::unexpected(ClientError::invalid_input("unexpected content kind"));
  if (auto ok = tmp.commit(); !ok) return std::unexpected(std::move(ok.error()));
  return std::move(*opened);
}

}  // namespace

Result<ovra_envelope::Opened> decrypt_to(const Client& c, const fs::path& input, const fs::path& output,
                                         const ovra_crypto::KemSecretKey& key,
                                         const ovra_envelope::SignerLookup& lookup) {
  if (auto ok = files::make_parent(output); !ok) return std::unexpected(std::move(ok.error()));
  auto tmp = recorded_output(c, output);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  auto in = files::File::open_read(input);
  if (!in) return std::unexpected(std::move(in.error()));
  files::BufferedSource src(*in);
  return open_into(c, src, std::move(*tmp), key, lookup, OutputCaching::DropBehind);
}

Result<ovra_envelope::Opened> decrypt_source_to(const Client& c, ovra_envelope::ByteSource& src,
                                                const fs::path& output, const ovra_crypto::KemSecretKey& key,
                                                const ovra_envelope::SignerLookup& lookup, OutputCaching caching,
                                                std::optional<std::uint8_t> kind) {
  if (auto ok = files::make_parent(output); !ok) return std::unexpected(std::move(ok.error()));
  auto tmp = recorded_output(c, output);
  if (!tmp) return std::unexpected(std::move(tmp.error()));
  return open_into(c, src, std::move(*tmp), key, lookup, caching, kind);
}

Result<FileSealed> encrypt_file_at(Client& c, const fs::path& input, const fs::path& output,
                                   std::span<const std::string> accounts, std::uint16_t level) {
  if (is_protected_path(c, input))
    return std::unexpected(ClientError::invalid_input(std::string(kSavingDisabled)));
  if (auto ok = files::check_destination(c.dir(), output); !ok) return std::unexpected(std::move(ok.error()));
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto recipients = persistent_recipients(c, accounts, level);
  if (!recipients) return std::unexpected(std::move(recipients.error()));
  return encrypt_file_to(c, input, output, *recipients, level);
}

Result<FileSealed> encrypt_file(Client& c, const fs::path& input, const fs::path& output,
                                std::span<const std::string> accounts) {
  return encrypt_file_at(c, input, output, accounts, default_level(c));
}

namespace {

// The identities whose current devices may sign a file for this device:
// this account's and those of contacts in good standing. Without a
// session none (only this device's own keys then vouch). A contact whose
// log cannot be had is left out, and the first such failure to reach the
// server (or the sign-in's) is kept in `unreached`: a signer that none of
// the identities knows may be that contact's device, so that failure, not
// an unknown signer, is the answer then.
struct Vouching {
  std::vector<ovra_identity::IdentityState> identities;
  std::optional<ClientError> unreached;

  void note(ClientError e) {
    const bool transport = e.kind() == ClientError::Kind::Network || e.kind() == ClientError::Kind::Server;
    if (transport && !unreached) unreached = std::move(e);
  }
};

Result<Vouching> vouching_identities(Client& c) {
  Vouching out;
  if (auto session = ensure_session(c); !session) {
    out.note(std::move(session.error()));
    return out;
  }
  auto own = own_identity(c);
  if (!own) return std::unexpected(std::move(own.error()));
  out.identities.push_back(std::move(*own));
  std::vector<std::string> ids;
  for (const auto& [id, contact] : c.state().contacts) ids.push_back(id);
  for (const auto& id : ids) {
    auto r = refresh_contact(c, id);
    if (!r) out.note(std::move(r.error()));
    if (!r || !r->second) continue;
    if (r->first == TrustState::Verified || r->first == TrustState::Unverified)
      out.identities.push_back(std::move(*r->second));
  }
  return out;
}

std::string signer_label(const Client& c, const std::string& account) {
  if (account == c.state().account_id) return "you";
  if (auto it = c.state().contacts.find(account); it != c.state().contacts.end()) return it->second.username;
  return account;
}

}  // namespace

Result<DecryptedFile> decrypt_file(Client& c, const fs::path& input, const fs::path& output) {
  if (auto ok = files::check_destination(c.dir(), output, files::DestinationDir::MayBeMade); !ok) return std::unexpected(std::move(ok.error()));
  std::vector<ovra_crypto::Digest> key_ids;
  {
    auto in = files::File::open_read(input);
    if (!in) return std::unexpected(std::move(in.error()));
    files::BufferedSource src(*in);
    auto head = head_of(c, src);
    if (!head) return std::unexpected(std::move(head.error()));
    key_ids = head->recipient_key_ids();
  }
  auto match = find_key(c, key_ids);
  if (!match) return std::unexpected(std::move(match.error()));
  auto vouching = vouching_identities(c);
  if (!vouching) return std::unexpected(std::move(vouching.error()));
  SignerMap signers = signer_map(vouching->identities, false);
  for (const std::uint16_t suite : device_suites(c)) {
    auto keys = device_keys(c, suite);
    if (!keys) return std::unexpected(std::move(keys.error()));
    ovra_crypto::VerifyingKey vk = keys->first.verifying_key();
    const ovra_crypto::Digest fp = vk.fingerprint();
    signers.try_emplace(fp, Signer{std::move(vk), c.state().account_id, c.state().device_id});
  }
  bool unknown = false;
  const auto lookup = [&signers, &unknown](const ovra_crypto::Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    auto it = signers.find(fp);
    if (it == signers.end()) {
      unknown = true;
      return std::nullopt;
    }
    return it->second.key;
  };
  auto opened = decrypt_to(c, input, output, match->key, lookup);
  // A signer nobody vouched for while a log could not be had is a failure
  // to reach the server, not a signature to warn of.
  if (!opened && unknown && vouching->unreached) return std::unexpected(std::move(*vouching->unreached));
  if (!opened) return std::unexpected(std::move(opened.error()));
  const auto who = signers.find(opened->signer_fp);
  return DecryptedFile{opened->meta.name, who == signers.end() ? std::string() : signer_label(c, who->second.account),
                       opened->meta.size};
}

}  // namespace ovra_client

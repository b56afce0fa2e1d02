/*
 * Fetches a message's attachment, decrypts it and checks its signer, writing the plaintext either
 * to a destination the caller names or to a fresh view directory with a recorded deadline. Both
 * public entry points pass through `once`, which finds the message among the stored conversations
 * or the kept opened copies, and wipes a kept copy's key after success. The two routes then meet
 * in `download_attachment_inner`; the limits on saving are applied before it, on the save route
 * alone.
 */
#include "ovra/client/messaging/attachments.h"

#include <sys/stat.h>

#include <algorithm>

#include "ovra/client/client.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace fs = std::filesystem;

namespace {

// Counted with the dot: ".jpeg" takes 6 of these bytes.
constexpr std::size_t kKeptExtension = 16;

// The longest prefix of `s` of at most `n` bytes that ends on a character
// boundary.
std::string_view cut_utf8(std::string_view s, std::size_t n) {
  // This return also keeps `s[n]` below in range. There `s[n]` is the first byte dropped, and
  // while it is a continuation byte the cut moves back: "aé" (3 bytes) with n = 2 steps to 1 and
  // gives "a".
  if (s.size() <= n) return s;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xC0) == 0x80) --n;
  return s.substr(0, n);
}

}  // namespace

std::string view_name(std::string_view attachment_name) {
  std::string name(attachment_name);
  for (char& ch : name)
    if (ch == '/' || ch == ':' || ch == '\\' || ch == '\0') ch = '_';
  // An empty name becomes "file" and ".profile" becomes "file.profile", so the result is never
  // empty, hidden, "." or "..".
  if (name.empty() || name.front() == '.') name.insert(0, "file");
  if (name.size() <= kMaxViewName) return name;
  const std::size_t dot = name.rfind('.');
  // A longer tail after the last dot counts as part of the stem and may be cut like the rest.
  const std::string_view ext =
      dot != std::string::npos && dot > 0 && name.size() - dot <= kKeptExtension ? std::string_view(name).substr(dot)
                                                                                 : std::string_view();
  const std::string_view stem = std::string_view(name).substr(0, name.size() - ext.size());
  // The stem gets what the extension leaves, so the whole stays within kMaxViewName bytes and
  // keeps its ending.
  return std::string(cut_utf8(stem, kMaxViewName - ext.size())) + std::string(ext);
}

// The earlier of the message's own deadline and kMaxViewSeconds from now; a message without a
// deadline gets the latter. The sum is held at INT64_MAX instead of overflowing.
std::int64_t view_deadline(const StoredMessage& m, std::int64_t now) noexcept {
  const std::int64_t cap = now > INT64_MAX - kMaxViewSeconds ? INT64_MAX : now + kMaxViewSeconds;
  return std::min(message_deadline(m).value_or(cap), cap);
}

Result<std::uint64_t> download_attachment_inner(Client& c, const StoredMessage& m, std::size_t index,
                                                const fs::path& destination, OutputCaching caching) {
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  if (index >= m.body.attachments.size()) return std::unexpected(ClientError::not_found("attachment"));
  const Attachment a = m.body.attachments[index].clone();
  auto where = locate_blob(c, a.blob_id);
  if (!where) return std::unexpected(std::move(where.error()));
  if (auto s = ovra_crypto::SuiteId::from_number(a.suite); !s) return std::unexpected(ClientError(s.error()));
  // The message carries the file key as base64 text of a seed; the KEM secret key is rebuilt from
  // it below.
  auto seed = ovra_identity::b64::dec_secret(a.key.bytes());
  if (!seed) return std::unexpected(ClientError::invalid_input("key"));
  auto key = ovra_crypto::KemSecretKey::from_seed_bytes(a.suite, seed->bytes());
  if (!key) return std::unexpected(ClientError(key.error()));
  std::optional<ovra_identity::IdentityState> identity;
  // The signer's certificates come from this account's own identity for a message it sent itself,
  // otherwise from the contact, refreshed first.
  if (m.from_account == c.state().account_id) {
    auto own = own_identity(c);
    if (!own) return std::unexpected(std::move(own.error()));
    identity = std::move(*own);
  } else {
    auto r = refresh_contact(c, m.from_account);
    if (!r) return std::unexpected(std::move(r.error()));
    // A missing identity is refused like a changed one, which also makes the dereference below
    // valid.
    if (r->first == TrustState::CredentialChanged || r->first == TrustState::Warning || !r->second)
      return std::unexpected(ClientError::contact_changed(m.from_account));
    identity = std::move(*r->second);
  }
  // Every certificate the sender's log ever held, revoked or retired ones
  // too: an attachment stays readable after the device that sent it left.
  // The signer must still be the message's sending device.
  const SignerMap signers = signer_map(std::span(&*identity, 1), true);
  const std::string& device = m.from_device;
  const auto lookup = [&signers, &device](const ovra_crypto::Digest& fp) -> std::optional<ovra_crypto::VerifyingKey> {
    auto it = signers.find(fp);
    if (it == signers.end() || it->second.device != device) return std::nullopt;
    return it->second.key;
  };
  // Opened while it downloads, into a temporary file that becomes the
  // destination only once the whole envelope verified.
  std::optional<ovra_envelope::Opened> opened;
  // The consumer runs on this thread while another fetches, so the locals it captures need no
  // lock. Success means it returned without error, hence `opened` is set when it is read below.
  auto got = stream_blob(c, *where, [&](ovra_envelope::ByteSource& src) -> Result<void> {
    auto r = decrypt_source_to(c, src, destination, *key, lookup, caching, ovra_envelope::meta::kFile);
    if (!r) return std::unexpected(std::move(r.error()));
    opened = std::move(*r);
    return {};
  });
  if (!got) return std::unexpected(std::move(got.error()));
  return opened->plaintext_len;
}

Result<fs::path> open_attachment_view(Client& c, const StoredMessage& m, std::size_t index) {
  // Checked here too, since the name is read before the inner download makes its own check.
  if (index >= m.body.attachments.size()) return std::unexpected(ClientError::not_found("attachment"));
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  // A new directory for each view keeps two attachments of the same name apart.
  const fs::path dir = c.view_dir() / *id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return std::unexpected(ClientError(ec));
  ::chmod(dir.c_str(), 0700);  // a failure here is ignored
  // The name is the peer's text made safe: one component, no NUL, short
  // enough for the file system, so the file lands in `dir` itself.
  const fs::path path = dir / view_name(m.body.attachments[index].name);
  if (auto got = download_attachment_inner(c, m, index, path, OutputCaching::Keep); !got)
    return std::unexpected(std::move(got.error()));
  // Recorded only once the file is complete, and saved so that the path and its deadline outlast
  // this run.
  c.state().protected_views.push_back(ProtectedView{client::path_text(path), view_deadline(m, now())});
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return path;
}

Result<std::uint64_t> download_attachment(Client& c, const StoredMessage& m, const fs::path& destination,
                                          std::size_t index) {
  // Binds received messages only; the sender may save from their own copy.
  if (!m.outgoing && m.body.policy.no_copy)
    return std::unexpected(ClientError::invalid_input("the sender does not allow saving this file; open it to view"));
  if (auto ok = files::check_destination(c.dir(), destination, files::DestinationDir::MayBeMade); !ok) return std::unexpected(std::move(ok.error()));
  return download_attachment_inner(c, m, index, destination);
}

// Looks in order for a stored message that has not expired, a kept opened copy, then the expired
// stored one. The caller gets a clone, so later changes to the state don't touch it.
Result<StoredMessage> attachment_message(Client& c, std::string_view conv, std::string_view id) {
  const std::int64_t t = now();
  // A copy goes at the very second of its `until`: with 100, it is still there at 99 and gone at
  // 100.
  std::erase_if(opened_copies(c), [t](const auto& e) { return t >= e.second.until; });
  const StoredMessage* stored = nullptr;
  if (auto it = c.state().conversations.find(std::string(conv)); it != c.state().conversations.end()) {
    for (const auto& msg : it->second.messages)
      if (msg.body.id == id) {
        stored = &msg;
        break;
      }
  }
  if (stored != nullptr && !stored->expired) return stored->clone();
  if (auto kept = opened_copies(c).find({std::string(conv), std::string(id)}); kept != opened_copies(c).end())
    return kept->second.message.clone();
  if (stored != nullptr) return stored->clone();
  return std::unexpected(ClientError::not_found("message"));
}

namespace {

bool stored_live(Client& c, std::string_view conv, std::string_view id) {
  auto it = c.state().conversations.find(std::string(conv));
  if (it == c.state().conversations.end()) return false;
  return std::any_of(it->second.messages.begin(), it->second.messages.end(),
                     [id](const StoredMessage& s) { return s.body.id == id && !s.expired; });
}

// A kept attachment is opened once: its key is wiped after use.
template <class Op>
auto once(Client& c, std::string_view conv, std::string_view id, std::size_t index, Op op) -> decltype(op(StoredMessage{})) {
  auto m = attachment_message(c, conv, id);
  if (!m) return std::unexpected(std::move(m.error()));
  // Stays null while an unexpired stored message exists, so such an attachment can be opened any
  // number of times.
  OpenedCopy* kept = nullptr;
  if (!stored_live(c, conv, id)) {
    auto it = opened_copies(c).find({std::string(conv), std::string(id)});
    if (it != opened_copies(c).end()) kept = &it->second;
  }
  // An empty key marks an attachment already used. An index out of range passes here and is
  // refused by `op`.
  if (kept != nullptr && index < kept->message.body.attachments.size() &&
      kept->message.body.attachments[index].key.empty())
    return std::unexpected(ClientError::not_found("attachment"));
  auto r = op(std::move(*m));
  // Only success spends the key, so a failed download can be tried again. Success also proves the
  // index is in range, as `op` worked on a clone of this copy.
  if (r && kept != nullptr) kept->message.body.attachments[index].key.clear();
  return r;
}

}  // namespace

// Viewing skips the no_copy rule. For a kept copy it uses up the key, so a later save of that
// attachment answers NotFound.
Result<fs::path> open_attachment(Client& c, std::string_view conv, std::string_view id, std::size_t index) {
  return once(c, conv, id, index, [&c, index](const StoredMessage& m) { return open_attachment_view(c, m, index); });
}

Result<std::uint64_t> save_attachment(Client& c, std::string_view conv, std::string_view id,
                                      const fs::path& destination, std::size_t index) {
  return once(c, conv, id, index,
              [&c, index, &destination](const StoredMessage& m) { return download_attachment(c, m, destination, index); });
}

}  // namespace ovra_client

// The cloud vault: an account's entries, each a completed blob of the
// account and its sealed metadata, which the server stores and never opens;
// and the storage the account uses. Every entry is reached only through its
// own account. An entry's size is the blob's, taken from the blob record,
// never from the request; the entries of an account together stay within
// Options::vault_quota_bytes (507 beyond it). An entry lasts no longer than
// its blob: once the blob has expired the entry is gone, and the blob an
// entry lets go of (replaced or deleted) is collected after the grace when
// nothing else refers to it (handlers_blobs.cpp). The usage counts every
// blob the account stores, whatever it is for.
#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {

constexpr std::size_t kMaxMetaBytes = 4 * 1024 * 1024;

ovra_client::VaultObject entry_of(Stmt& s) {
  return {s.text(0), s.text(1), ovra_identity::b64::enc(s.blob(2)), s.i64(3), s.i64(4), s.i64(5)};
}

constexpr const char* kEntryColumns = "SELECT id, blob_id, enc_meta, size, created_at, updated_at FROM vault_objects ";
// Entries whose blob has expired are gone, even before the blob is collected
// (?1 is now).
constexpr const char* kLiveEntry =
    "NOT EXISTS (SELECT 1 FROM blobs b WHERE b.id = vault_objects.blob_id AND b.expires_at IS NOT NULL "
    "AND b.expires_at <= ?1) ";

// The entry `id` of the account, unless it is gone; HttpError 404 otherwise.
void find_entry(Service& svc, const std::string& id, const std::string& account_id, std::int64_t now) {
  auto s = svc.db().q(std::string("SELECT 1 FROM vault_objects WHERE ") + kLiveEntry + "AND id = ?2 AND account_id = ?3",
                      now, id, account_id);
  if (!s.step()) fail(404, "no such vault entry");
}

// An entry lets go of its blob: if nothing else refers to it, the blob is
// collected once the grace has passed from now.
void let_go(Service& svc, const std::string& entry_id, std::int64_t now) {
  svc.db().run("UPDATE blobs SET idle_since = ?1 WHERE id = (SELECT blob_id FROM vault_objects WHERE id = ?2)", now,
               entry_id);
}

// What a creation or replacement names: a completed blob of the caller's
// account and non-empty sealed metadata. Returns the blob's size.
struct EntryBody {
  std::string blob_id;
  std::vector<std::uint8_t> enc_meta;
  std::int64_t size = 0;
};

EntryBody entry_body(Service& svc, Call& c) {
  auto body = c.read<ovra_client::VaultEntryRequest>();
  EntryBody e;
  e.blob_id = std::move(body.blob_id);
  e.enc_meta = b64_field(body.enc_meta, "enc_meta");
  if (e.enc_meta.empty()) fail(400, "enc_meta must not be empty");
  if (e.enc_meta.size() > kMaxMetaBytes) fail(413, "enc_meta too large");
  if (!is_uuid_v4(e.blob_id)) fail(400, "blob id must be a version-4 UUID");
  auto s = svc.db().q("SELECT account_id, size, complete, expires_at FROM blobs WHERE id = ?1", e.blob_id);
  if (!s.step() || s.text(0) != c.who().account_id) fail(404, "no such blob");
  if (!s.is_null(3) && s.i64(3) <= svc.now()) fail(404, "no such blob");
  if (s.i64(2) == 0) fail(409, "blob is not complete");
  e.size = s.i64(1);
  return e;
}

std::int64_t used_bytes(Service& svc, const std::string& account_id, const std::string& except_id) {
  auto s = svc.db().q("SELECT COALESCE(SUM(size), 0) FROM vault_objects WHERE account_id = ?1 AND id != ?2",
                      account_id, except_id);
  s.step();
  return s.i64(0);
}

void check_quota(Service& svc, const Call& c, const std::string& except_id, std::int64_t size) {
  const auto quota = static_cast<std::int64_t>(svc.options().vault_quota_bytes);
  if (size > quota - used_bytes(svc, c.who().account_id, except_id)) fail(507, "storage quota exceeded");
}

}  // namespace

void Service::add_vault_routes() {
  route("GET", "/vault", &Service::vault_list);
  route("POST", "/vault", &Service::vault_create);
  route("GET", "/vault/{}", &Service::vault_get);
  route("PUT", "/vault/{}", &Service::vault_replace);
  route("DELETE", "/vault/{}", &Service::vault_delete);
  route("GET", "/storage/usage", &Service::storage_usage);
}

Reply Service::vault_list(Call& c) {
  std::vector<ovra_client::VaultObject> list;
  auto s = db().q(std::string(kEntryColumns) + "WHERE " + kLiveEntry + "AND account_id = ?2 ORDER BY created_at, id",
                  now(), c.who().account_id);
  while (s.step()) list.push_back(entry_of(s));
  return Reply{200, list};
}

Reply Service::vault_create(Call& c) {
  const EntryBody e = entry_body(*this, c);
  check_quota(*this, c, "", e.size);
  const std::string id = new_uuid();
  const std::int64_t t = now();
  db().run(
      "INSERT INTO vault_objects(id, account_id, blob_id, enc_meta, size, created_at, updated_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?6)",
      id, c.who().account_id, e.blob_id, e.enc_meta, e.size, t);
  return Reply{200, ovra_client::answers::VaultCreated{{id}, e.size, t}};
}

Reply Service::vault_get(Call& c) {
  auto s = db().q(std::string(kEntryColumns) + "WHERE " + kLiveEntry + "AND id = ?2 AND account_id = ?3", now(),
                  c.params[0], c.who().account_id);
  if (!s.step()) fail(404, "no such vault entry");
  return Reply{200, entry_of(s)};
}

Reply Service::vault_replace(Call& c) {
  const std::string& id = c.params[0];
  const std::int64_t t = now();
  find_entry(*this, id, c.who().account_id, t);
  const EntryBody e = entry_body(*this, c);
  check_quota(*this, c, id, e.size);
  let_go(*this, id, t);
  db().run("UPDATE vault_objects SET blob_id = ?1, enc_meta = ?2, size = ?3, updated_at = ?4 WHERE id = ?5",
           e.blob_id, e.enc_meta, e.size, t, id);
  return Reply{200, ovra_client::VaultReplaced{id, e.size, t}};
}

Reply Service::vault_delete(Call& c) {
  const std::int64_t t = now();
  find_entry(*this, c.params[0], c.who().account_id, t);
  let_go(*this, c.params[0], t);
  db().run("DELETE FROM vault_objects WHERE id = ?1", c.params[0]);
  return Reply{200, nlohmann::json::object()};
}

Reply Service::storage_usage(Call& c) {
  const std::int64_t t = now();
  auto entries = db().q(std::string("SELECT COUNT(*) FROM vault_objects WHERE ") + kLiveEntry + "AND account_id = ?2",
                        t, c.who().account_id);
  entries.step();
  // Every blob stored for the account counts, complete or not, until it is
  // collected: attachments, uploads under way and blobs in their grace too.
  auto blobs = db().q(
      "SELECT COALESCE(SUM(size), 0) FROM blobs WHERE account_id = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
      c.who().account_id, t);
  blobs.step();
  return Reply{200, ovra_client::StorageUsage{entries.i64(0), blobs.i64(0),
                                              static_cast<std::int64_t>(options().vault_quota_bytes), "local"}};
}

}  // namespace ovra_account_server

// Blobs: sealed files that a device uploads in parts of 8,388,608 bytes and
// that the owner account's devices and the accounts it granted read back.
//
// - A blob is created with its size and part size; its id is a random
//   version-4 UUID. Parts go through the account server (PUT
//   "/blobs/{}/parts/{}") or, with Options::presigned_blobs, to addresses of
//   the storage listener that carry an HMAC tag over the method, blob, part
//   and expiry. Each part must have exactly its length.
// - Completion reads every stored part again, recomputes its SHA-384 and the
//   SHA-384 of all part digests in order, and refuses (400) a missing part,
//   a digest that differs from a listed one, or a parts digest that differs.
// - Only a complete blob is read (409 otherwise), by a device of the owner
//   account or of an account holding an unexpired grant (403 otherwise),
//   through the server (with "Range: bytes=N-", answered 206) or from a
//   storage address.
// Part files live under the data directory in "blobs/{id}/{n}"; the bytes are
// never opened here.
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <system_error>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace fs = std::filesystem;

namespace {

constexpr std::int64_t kPartSize = 8'388'608;
constexpr std::int64_t kMaxBlobSize = std::int64_t{64} << 30;    // 64 GiB
constexpr std::int64_t kMaxBlobLifetime = 31 * 86'400;
constexpr std::size_t kMaxGrantAccounts = 1'000;
constexpr std::string_view kStoragePrefix = "/storage/";

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS blobs(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  device_id TEXT NOT NULL,
  purpose TEXT NOT NULL,
  size INTEGER NOT NULL,
  part_count INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER,
  complete INTEGER NOT NULL DEFAULT 0,
  parts_digest TEXT);
CREATE TABLE IF NOT EXISTS blob_parts(
  blob_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(blob_id, n));
CREATE TABLE IF NOT EXISTS blob_grants(
  blob_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  expires_at INTEGER,
  PRIMARY KEY(blob_id, account_id));
)sql";

struct BlobRow {
  std::string id;
  std::string account_id;
  std::int64_t size = 0;
  std::int64_t part_count = 0;
  bool complete = false;
  bool expired = false;
};

std::int64_t part_length(const BlobRow& b, std::int64_t n) {
  return n + 1 < b.part_count ? kPartSize : b.size - n * kPartSize;
}

// A decimal number of at most 18 digits, or -1.
std::int64_t decimal(std::string_view text) {
  if (text.empty() || text.size() > 18) return -1;
  std::int64_t v = 0;
  for (char ch : text) {
    if (ch < '0' || ch > '9') return -1;
    v = v * 10 + (ch - '0');
  }
  return v;
}

// Whether a listed part is {"n": n, "sha384": hex} (other members ignored).
bool listed_part_is(const ovra_client::ListedPart& e, std::int64_t n, const std::string& hex_digest) {
  return e.n == static_cast<std::uint64_t>(n) && e.sha384 == hex_digest;
}

// Reads a stored part into `out` (its capacity kept from part to part).
void read_part(const fs::path& p, std::vector<std::uint8_t>& out) {
  std::ifstream in(p, std::ios::binary | std::ios::ate);
  if (!in) fail(500, "stored part unreadable");
  out.resize(static_cast<std::size_t>(in.tellg()));
  in.seekg(0);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
  if (!in) fail(500, "stored part unreadable");
}

}  // namespace

void Service::add_blob_routes() {
  db().exec(kSchema);
  storage_key_ = random_bytes(crypto_auth_KEYBYTES);
  auto r = [this](const char* m, const char* p, Reply (Service::*fn)(Call&)) {
    router_.add(Route{m, p, Access::Session, [this, fn](Call& c) { return (this->*fn)(c); }});
  };
  r("POST", "/blobs", &Service::blob_create);
  r("GET", "/blobs/{}", &Service::blob_status);
  r("PUT", "/blobs/{}/parts/{}", &Service::blob_put_part);
  r("POST", "/blobs/{}/complete", &Service::blob_complete);
  r("POST", "/blobs/{}/grants", &Service::blob_grants);
  r("GET", "/blobs/{}/urls", &Service::blob_urls);
  r("GET", "/blobs/{}/content", &Service::blob_content);
}

namespace {

// The blob with this id; HttpError 404 when there is none, or when it
// expired and `expired_too` is false.
BlobRow find_blob(Db& db, std::string_view id, std::int64_t now, bool expired_too = false) {
  if (!is_uuid_v4(id)) fail(404, "no such blob");
  auto s = db.q("SELECT id, account_id, size, part_count, complete, expires_at FROM blobs WHERE id = ?1", id);
  if (!s.step()) fail(404, "no such blob");
  BlobRow b{s.text(0), s.text(1), s.i64(2), s.i64(3), s.i64(4) == 1, !s.is_null(5) && s.i64(5) <= now};
  if (b.expired && !expired_too) fail(404, "no such blob");
  return b;
}

// The owner account's devices may write; others do not learn the blob exists.
BlobRow owned_blob(Db& db, std::string_view id, const Session& who, std::int64_t now) {
  BlobRow b = find_blob(db, id, now);
  if (b.account_id != who.account_id) fail(404, "no such blob");
  return b;
}

// A complete blob that the session's account may read.
BlobRow readable_blob(Db& db, std::string_view id, const std::string& account_id, std::int64_t now) {
  // Whoever may not read learns nothing more, expired or not.
  BlobRow b = find_blob(db, id, now, true);
  if (b.account_id != account_id) {
    auto g = db.q(
        "SELECT 1 FROM blob_grants WHERE blob_id = ?1 AND account_id = ?2 AND (expires_at IS NULL OR expires_at > ?3)",
        b.id, account_id, now);
    if (!g.step()) fail(403, "forbidden");
  }
  if (b.expired) fail(404, "no such blob");
  if (!b.complete) fail(409, "blob incomplete");
  return b;
}

}  // namespace

// The tag of a storage address: HMAC (libsodium's crypto_auth) over the
// method, blob, part ("-" for a whole-blob read) and expiry.
static std::string storage_tag(const std::vector<std::uint8_t>& key, std::string_view method, std::string_view blob,
                               std::string_view part, std::int64_t expires) {
  const std::string msg = "ovra/v1/server/storage|" + std::string(method) + "|" + std::string(blob) + "|" +
                          std::string(part) + "|" + std::to_string(expires);
  std::vector<std::uint8_t> tag(crypto_auth_BYTES);
  crypto_auth(tag.data(), reinterpret_cast<const unsigned char*>(msg.data()), msg.size(), key.data());
  return hex(tag);
}

static std::string storage_address(const std::string& base, const std::vector<std::uint8_t>& key,
                                   std::string_view method, std::string_view blob, std::string_view part,
                                   std::int64_t expires) {
  std::string path = base + std::string(kStoragePrefix) + std::string(blob);
  if (part != "-") path += "/" + std::string(part);
  return path + "?exp=" + std::to_string(expires) + "&sig=" + storage_tag(key, method, blob, part, expires);
}

Reply Service::blob_create(Call& c) {
  const auto body = c.read<ovra_client::BlobCreateRequest>();
  if (body.part_size != kPartSize) fail(400, "part_size must be 8388608");
  const std::int64_t size = body.size;
  if (size < 0 || size > kMaxBlobSize) fail(400, "size out of range");
  const std::string& purpose = body.purpose;
  if (purpose != "transfer" && purpose != "vault" && purpose != "backup")
    fail(400, "purpose must be transfer, vault or backup");
  const std::int64_t t = now();
  std::optional<std::int64_t> expires_at;
  if (const auto in = body.expires_in) {
    if (*in < 1 || *in > kMaxBlobLifetime) fail(400, "expires_in out of range");
    expires_at = t + *in;
  }
  // Expired blobs of this account go now, with their parts and grants.
  {
    auto old = db().q("SELECT id FROM blobs WHERE account_id = ?1 AND expires_at IS NOT NULL AND expires_at <= ?2",
                      c.who().account_id, t);
    std::vector<std::string> gone;
    while (old.step()) gone.push_back(old.text(0));
    for (const auto& id : gone) {
      db().run("DELETE FROM blob_parts WHERE blob_id = ?1", id);
      db().run("DELETE FROM blob_grants WHERE blob_id = ?1", id);
      db().run("DELETE FROM blobs WHERE id = ?1", id);
      std::error_code ec;
      fs::remove_all(blob_dir_ / id, ec);
      for (auto it = part_digests_.lower_bound(id + "/"); it != part_digests_.end() && it->first.starts_with(id + "/");)
        it = part_digests_.erase(it);
    }
  }
  const std::string id = new_uuid();
  const std::int64_t parts = (size + kPartSize - 1) / kPartSize;
  db().run(
      "INSERT INTO blobs(id, account_id, device_id, purpose, size, part_count, created_at, expires_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, c.who().account_id, c.who().device_id, purpose, size, parts, t, expires_at);
  nlohmann::json answer = {{"blob_id", id}, {"part_count", parts}, {"direct", options().presigned_blobs}};
  if (options().presigned_blobs) {
    const std::int64_t exp = t + options().storage_address_lifetime;
    nlohmann::json urls = nlohmann::json::array();
    const std::int64_t listed = std::max<std::int64_t>(0, parts - static_cast<std::int64_t>(faults.short_upload_urls));
    for (std::int64_t n = 0; n < listed; ++n)
      urls.push_back(storage_address(storage_base_, storage_key_, "PUT", id, std::to_string(n), exp));
    answer["upload_urls"] = urls;
  }
  return Reply{200, answer};
}

Reply Service::blob_status(Call& c) {
  const BlobRow b = owned_blob(db(), c.params[0], c.who(), now());
  nlohmann::json received = nlohmann::json::array();
  auto s = db().q("SELECT n FROM blob_parts WHERE blob_id = ?1 ORDER BY n", b.id);
  while (s.step()) received.push_back(s.i64(0));
  return Reply{200, {{"blob_id", b.id}, {"size", b.size}, {"part_count", b.part_count}, {"complete", b.complete},
                     {"parts_received", received}}};
}

namespace {

// Stores one part of an incomplete blob: replaced atomically, so that a
// part is either absent or whole. A body already written to a staging
// file (`staged`, the same bytes) is renamed into place instead.
void store_part(Db& db, const fs::path& blob_dir, const BlobRow& b, std::int64_t n, std::string_view bytes,
                const std::optional<StagedPart>& staged) {
  if (b.complete) fail(409, "blob already complete");
  if (n < 0 || n >= b.part_count) fail(400, "no such part");
  if (static_cast<std::int64_t>(bytes.size()) != part_length(b, n)) fail(400, "part has the wrong length");
  const fs::path dir = blob_dir / b.id;
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (staged) {
    fs::rename(staged->path, dir / std::to_string(n), ec);
    if (!ec) {
      db.run("INSERT OR IGNORE INTO blob_parts(blob_id, n) VALUES(?1, ?2)", b.id, n);
      return;
    }
  }
  const fs::path tmp = dir / (std::to_string(n) + ".tmp");
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.flush();
    if (!out) fail(507, "part could not be stored");
  }
  fs::rename(tmp, dir / std::to_string(n), ec);
  if (ec) fail(507, "part could not be stored");
  db.run("INSERT OR IGNORE INTO blob_parts(blob_id, n) VALUES(?1, ?2)", b.id, n);
}

}  // namespace

void Service::note_part_digest(const std::string& blob_id, std::int64_t n, std::string_view body) {
  part_digests_.insert_or_assign(blob_id + "/" + std::to_string(n),
                                 staged_part_ ? staged_part_->sha384 : ovra_crypto::hash::sha384(as_bytes(body)));
}

ovra_crypto::Digest Service::stored_part_digest(const std::string& blob_id, std::int64_t n, std::int64_t length) {
  const fs::path p = blob_dir_ / blob_id / std::to_string(n);
  std::error_code ec;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) fail(500, "stored part unreadable");
  if (static_cast<std::int64_t>(size) != length) fail(500, "stored part damaged");
  if (const auto it = part_digests_.find(blob_id + "/" + std::to_string(n)); it != part_digests_.end())
    return it->second;
  thread_local std::vector<std::uint8_t> bytes;
  read_part(p, bytes);
  if (static_cast<std::int64_t>(bytes.size()) != length) fail(500, "stored part damaged");
  return ovra_crypto::hash::sha384(bytes);
}

Reply Service::blob_put_part(Call& c) {
  const BlobRow b = owned_blob(db(), c.params[0], c.who(), now());
  const std::int64_t n = decimal(c.params[1]);
  store_part(db(), blob_dir_, b, n, c.body_text, staged_part_);
  note_part_digest(b.id, n, c.body_text);
  return Reply{200, {{"n", n}}};
}

Reply Service::blob_complete(Call& c) {
  const BlobRow b = owned_blob(db(), c.params[0], c.who(), now());
  if (b.complete) fail(409, "blob already complete");
  const auto body = c.read<ovra_client::BlobCompleteRequest>();
  const std::string& claimed = body.parts_digest;
  const auto& listed = body.parts;
  if (listed && static_cast<std::int64_t>(listed->size()) != b.part_count) fail(400, "parts do not match the blob");
  std::vector<std::uint8_t> all;
  for (std::int64_t n = 0; n < b.part_count; ++n) {
    auto s = db().q("SELECT 1 FROM blob_parts WHERE blob_id = ?1 AND n = ?2", b.id, n);
    if (!s.step()) fail(400, "part " + std::to_string(n) + " missing");
    const auto digest = stored_part_digest(b.id, n, part_length(b, n));
    if (listed && !listed_part_is((*listed)[static_cast<std::size_t>(n)], n, ovra_crypto::hash::to_hex(digest)))
      fail(400, "part " + std::to_string(n) + " digest mismatch");
    all.insert(all.end(), digest.begin(), digest.end());
  }
  const std::string actual = ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384(all));
  if (!ovra_crypto::ct::equal(as_bytes(actual), as_bytes(claimed))) fail(400, "parts digest mismatch");
  db().run("UPDATE blobs SET complete = 1, parts_digest = ?1 WHERE id = ?2", actual, b.id);
  for (std::int64_t n = 0; n < b.part_count; ++n) part_digests_.erase(b.id + "/" + std::to_string(n));
  return Reply{200, {{"blob_id", b.id}, {"size", b.size}}};
}

Reply Service::blob_grants(Call& c) {
  const BlobRow b = owned_blob(db(), c.params[0], c.who(), now());
  const auto body = c.read<ovra_client::BlobGrantRequest>();
  const auto& accounts = body.account_ids;
  if (accounts.size() > kMaxGrantAccounts) fail(413, "at most 1000 accounts per grant");
  const auto& expires_at = body.expires_at;
  for (const auto& a : accounts)
    if (!is_uuid_v4(a)) fail(400, "account ids must be version-4 UUIDs");
  for (const auto& a : accounts) {
    db().run(
        "INSERT INTO blob_grants(blob_id, account_id, expires_at) VALUES(?1, ?2, ?3) "
        "ON CONFLICT(blob_id, account_id) DO UPDATE SET expires_at = excluded.expires_at",
        b.id, a, expires_at);
  }
  return Reply{200, {{"granted", static_cast<std::int64_t>(accounts.size())}}};
}

Reply Service::blob_urls(Call& c) {
  const std::int64_t t = now();
  const BlobRow b = readable_blob(db(), c.params[0], c.who().account_id, t);
  nlohmann::json answer = {{"direct", options().presigned_blobs}, {"size", b.size}};
  nlohmann::json urls = nlohmann::json::array();
  if (options().presigned_blobs)
    urls.push_back(storage_address(storage_base_, storage_key_, "GET", b.id, "-", t + options().storage_address_lifetime));
  answer["urls"] = urls;
  return Reply{200, answer};
}

namespace {

BlobStream blob_stream(const fs::path& blob_dir, const BlobRow& b, std::uint64_t offset, Faults& faults) {
  BlobStream s;
  for (std::int64_t n = 0; n < b.part_count; ++n) s.parts.push_back(blob_dir / b.id / std::to_string(n));
  s.part_size = static_cast<std::uint64_t>(kPartSize);
  s.size = static_cast<std::uint64_t>(b.size);
  s.offset = offset;
  if (faults.truncate_downloads > 0) {
    --faults.truncate_downloads;
    s.truncate = true;
  }
  return s;
}

}  // namespace

Reply Service::blob_content(Call& c) {
  const BlobRow b = readable_blob(db(), c.params[0], c.who().account_id, now());
  std::uint64_t offset = 0;
  if (!c.range.empty()) {
    // Only "bytes=N-" with N inside the blob: the form a continuing
    // download sends.
    constexpr std::string_view kUnit = "bytes=";
    const std::string_view r = c.range;
    const std::int64_t from =
        r.starts_with(kUnit) && r.ends_with("-") ? decimal(r.substr(kUnit.size(), r.size() - kUnit.size() - 1)) : -1;
    if (from < 0 || from >= b.size) fail(416, "range not satisfiable");
    offset = static_cast<std::uint64_t>(from);
  }
  Reply r{offset > 0 ? 206 : 200, nlohmann::json::object(), blob_stream(blob_dir_, b, offset, faults)};
  return r;
}

Service::Outcome Service::storage_request(std::string_view method, std::string_view path,
                                          const std::map<std::string, std::string>& query,
                                          bool has_credentials_or_type, std::string_view body) {
  auto error = [](int status, const char* text) {
    return Outcome{status, "application/json", dump(nlohmann::json{{"error", text}}), false};
  };
  // Storage takes neither a bearer token nor a content type: a client that
  // sends either mixes up its two HTTP clients.
  if (has_credentials_or_type) return error(400, "storage refuses Authorization and Content-Type");
  if (!path.starts_with(kStoragePrefix)) return error(404, "not found");
  const auto segs = split_path(path.substr(kStoragePrefix.size() - 1));
  const auto exp_it = query.find("exp");
  const auto sig_it = query.find("sig");
  if (exp_it == query.end() || sig_it == query.end()) return error(403, "forbidden");
  const std::int64_t exp = decimal(exp_it->second);
  const std::string part = segs.size() == 2 ? segs[1] : "-";
  if (segs.empty() || segs.size() > 2 || exp < 0) return error(403, "forbidden");
  const std::string expected = storage_tag(storage_key_, method, segs[0], part, exp);
  if (!ovra_crypto::ct::equal(as_bytes(expected), as_bytes(sig_it->second))) return error(403, "forbidden");
  const std::int64_t t = now();
  if (t >= exp) return error(403, "address expired");
  try {
    if (method == "PUT" && segs.size() == 2) {
      if (faults.drop_part_uploads > 0) {
        --faults.drop_part_uploads;
        return Outcome{0, "", "", true};
      }
      db().exec("BEGIN IMMEDIATE");
      try {
        const BlobRow b = find_blob(db(), segs[0], t);
        const std::int64_t n = decimal(segs[1]);
        store_part(db(), blob_dir_, b, n, body, staged_part_);
        db().exec("COMMIT");
        note_part_digest(b.id, n, body);
      } catch (...) {
        db().exec("ROLLBACK");
        throw;
      }
      return Outcome{200, "application/json", "{}", false};
    }
    if (method == "GET" && segs.size() == 1) {
      const BlobRow b = find_blob(db(), segs[0], t);
      if (!b.complete) return error(409, "blob incomplete");
      return Outcome{200, "application/octet-stream", "", false, blob_stream(blob_dir_, b, 0, faults)};
    }
    return error(405, "method not allowed");
  } catch (const HttpError& e) {
    return Outcome{e.status, "application/json", dump(nlohmann::json{{"error", e.what()}}), false};
  } catch (const std::exception&) {
    return error(500, "internal error");
  }
}

}  // namespace ovra_account_server

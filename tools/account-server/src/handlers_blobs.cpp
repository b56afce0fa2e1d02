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
//   through the server or from a storage address, whole or the one byte
//   range a "Range" header asks for (206; 416 when it lies past the end).
// Part files live under the data directory in "blobs/{id}/{n}"; the bytes are
// never opened here.
#include <sodium.h>

#include <algorithm>
#include <fstream>
#include <future>
#include <limits>
#include <system_error>

#include "blob_stream.h"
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
// Part bodies written aside before their request takes its turn
// (AccountServer) lie in this directory beside the blobs' own.
constexpr std::string_view kStagingDir = ".incoming";
// A part's bytes on their way into place, beside the blob's part files.
constexpr std::string_view kPartTempPrefix = ".part-";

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
  parts_digest TEXT,
  idle_since INTEGER,
  collected_at INTEGER);
CREATE TABLE IF NOT EXISTS blob_parts(
  blob_id TEXT NOT NULL,
  n INTEGER NOT NULL,
  PRIMARY KEY(blob_id, n));
CREATE TABLE IF NOT EXISTS blob_grants(
  blob_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  expires_at INTEGER,
  PRIMARY KEY(blob_id, account_id));
CREATE INDEX IF NOT EXISTS blobs_account ON blobs(account_id);
CREATE INDEX IF NOT EXISTS vault_objects_blob ON vault_objects(blob_id);
)sql";

// Blobs due to go at ?1 (now), at most ?2 of them, of the account ?3 or of
// all: expired ones; uploads not completed within ?4 seconds; completed
// blobs other than attachments that no vault entry names and no unexpired
// grant reaches, idle for ?5 seconds since their completion or since an
// entry last let go of them. (An attachment stays until its own expiry: its
// sender's devices read it without a grant.)
constexpr const char* kDueBlobs = R"sql(
SELECT id FROM blobs b WHERE b.collected_at IS NULL AND (?3 IS NULL OR b.account_id = ?3) AND (
  (b.expires_at IS NOT NULL AND b.expires_at <= ?1)
  OR (b.complete = 0 AND b.created_at <= ?1 - ?4)
  OR (b.complete = 1 AND b.purpose != 'transfer' AND COALESCE(b.idle_since, b.created_at) <= ?1 - ?5
      AND NOT EXISTS (SELECT 1 FROM vault_objects v WHERE v.blob_id = b.id)
      AND NOT EXISTS (SELECT 1 FROM blob_grants g WHERE g.blob_id = b.id
                      AND (g.expires_at IS NULL OR g.expires_at > ?1))))
LIMIT ?2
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
  // Databases written before blobs were collected lack these columns; their
  // blobs count as idle since their creation.
  for (const char* column : {"idle_since", "collected_at"}) {
    if (!db().q("SELECT 1 FROM pragma_table_info('blobs') WHERE name = ?1", column).step())
      db().exec((std::string("ALTER TABLE blobs ADD COLUMN ") + column + " INTEGER").c_str());
  }
  remove_stray_blob_files();
  storage_key_ = random_bytes(crypto_auth_KEYBYTES);
  route("POST", "/blobs", &Service::blob_create);
  route("GET", "/blobs/{}", &Service::blob_status);
  route("PUT", "/blobs/{}/parts/{}", &Service::blob_put_part);
  route("POST", "/blobs/{}/complete", &Service::blob_complete);
  route("POST", "/blobs/{}/grants", &Service::blob_grants);
  route("GET", "/blobs/{}/urls", &Service::blob_urls);
  route("GET", "/blobs/{}/content", &Service::blob_content);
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
  // What this account no longer keeps goes first, then the new blob must
  // fit beside the rest.
  collect_blobs(t, c.who().account_id, std::numeric_limits<std::int64_t>::max());
  {
    auto used = db().q(
        "SELECT COALESCE(SUM(size), 0) FROM blobs WHERE account_id = ?1 AND (expires_at IS NULL OR expires_at > ?2)",
        c.who().account_id, t);
    used.step();
    const auto quota = static_cast<std::int64_t>(std::min<std::uint64_t>(options().vault_quota_bytes, INT64_MAX));
    if (size > quota - used.i64(0)) fail(507, "storage quota exceeded");
  }
  const std::string id = new_uuid();
  const std::int64_t parts = (size + kPartSize - 1) / kPartSize;
  db().run(
      "INSERT INTO blobs(id, account_id, device_id, purpose, size, part_count, created_at, expires_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
      id, c.who().account_id, c.who().device_id, purpose, size, parts, t, expires_at);
  ovra_client::answers::BlobCreated answer{{id}, {options().presigned_blobs}, {}, parts};
  if (options().presigned_blobs) {
    const std::int64_t exp = t + options().storage_address_lifetime;
    auto& urls = answer.upload_urls.texts.emplace();
    const std::int64_t listed = std::max<std::int64_t>(0, parts - static_cast<std::int64_t>(faults.short_upload_urls));
    for (std::int64_t n = 0; n < listed; ++n)
      urls.push_back(storage_address(storage_base_, storage_key_, "PUT", id, std::to_string(n), exp));
  }
  return Reply{200, answer};
}

std::int64_t Service::collect_blobs(std::int64_t t, const std::optional<std::string>& account_id, std::int64_t limit) {
  std::vector<std::string> due;
  {
    auto s = db().q(kDueBlobs, t, limit, account_id, options().upload_lifetime, options().unreferenced_blob_grace);
    while (s.step()) due.push_back(s.text(0));
  }
  for (const auto& id : due) drop_blob(id);
  return static_cast<std::int64_t>(due.size());
}

void Service::drop_blob(const std::string& id) {
  db().run("DELETE FROM vault_objects WHERE blob_id = ?1", id);
  db().run("DELETE FROM blob_grants WHERE blob_id = ?1", id);
  db().run("DELETE FROM blob_parts WHERE blob_id = ?1", id);
  // The record stays a while as an expired blob, so that its former readers
  // are still told what they were told when it had expired (403 to anyone
  // but the owner, 404 to the owner); the purge removes it later.
  const std::int64_t t = now();
  db().run("UPDATE blobs SET collected_at = ?1, expires_at = MIN(COALESCE(expires_at, ?1), ?1) WHERE id = ?2", t, id);
  dropped_blobs_.push_back(id);
}

void Service::settle_dropped_blobs(bool committed) {
  if (committed) {
    for (const auto& id : dropped_blobs_) {
      std::error_code ec;
      fs::remove_all(blob_dir_ / id, ec);
      for (auto it = part_digests_.lower_bound(id + "/"); it != part_digests_.end() && it->first.starts_with(id + "/");)
        it = part_digests_.erase(it);
    }
  }
  dropped_blobs_.clear();
}

void Service::remove_stray_blob_files() {
  std::error_code ec;
  std::vector<fs::path> stray;
  for (fs::directory_iterator it(blob_dir_, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name == kStagingDir) {
      for (fs::directory_iterator st(it->path(), ec), e2; !ec && st != e2; st.increment(ec)) stray.push_back(st->path());
      ec.clear();
      continue;
    }
    if (!is_uuid_v4(name) || !db().q("SELECT 1 FROM blobs WHERE id = ?1 AND collected_at IS NULL", name).step()) {
      stray.push_back(it->path());
      continue;
    }
    // A part on its way into place when the run ended.
    for (fs::directory_iterator pt(it->path(), ec), e2; !ec && pt != e2; pt.increment(ec))
      if (pt->path().filename().string().starts_with(kPartTempPrefix)) stray.push_back(pt->path());
    ec.clear();
  }
  for (const auto& p : stray) fs::remove_all(p, ec);
}

Reply Service::blob_status(Call& c) {
  const BlobRow b = owned_blob(db(), c.params[0], c.who(), now());
  ovra_client::answers::BlobStatus answer{{}, b.id, b.size, b.part_count, b.complete};
  auto s = db().q("SELECT n FROM blob_parts WHERE blob_id = ?1 ORDER BY n", b.id);
  while (s.step()) answer.parts_received.numbers.push_back(static_cast<std::uint64_t>(s.i64(0)));
  return Reply{200, answer};
}

namespace {

// Stores one part of an incomplete blob: replaced atomically, so that a
// part is either absent or whole. A body already written to a staging
// file (`staged`, the same bytes) is renamed into place instead; otherwise
// the body is written to a temporary file of its own beside the part first.
// Only a full disk is answered 507.
void store_part(Db& db, const fs::path& blob_dir, const BlobRow& b, std::int64_t n, std::string_view bytes,
                const std::optional<StagedPart>& staged) {
  if (b.complete) fail(409, "blob already complete");
  if (n < 0 || n >= b.part_count) fail(400, "no such part");
  if (static_cast<std::int64_t>(bytes.size()) != part_length(b, n)) fail(400, "part has the wrong length");
  const fs::path dir = blob_dir / b.id;
  const fs::path target = dir / std::to_string(n);
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (staged) {
    fs::rename(staged->path, target, ec);
    if (!ec) {
      db.run("INSERT OR IGNORE INTO blob_parts(blob_id, n) VALUES(?1, ?2)", b.id, n);
      return;
    }
  }
  auto tmp = write_new_file(dir, kPartTempPrefix, bytes);
  if (!tmp) fail(store_failure_status(tmp.error()), "part could not be stored");
  fs::rename(*tmp, target, ec);
  if (ec) {
    const int err = ec.value();
    fs::remove(*tmp, ec);
    fail(store_failure_status(err), "part could not be stored");
  }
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
  return Reply{200, ovra_client::PartStored{n}};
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
  db().run("UPDATE blobs SET complete = 1, parts_digest = ?1, idle_since = ?2 WHERE id = ?3", actual, now(), b.id);
  for (std::int64_t n = 0; n < b.part_count; ++n) part_digests_.erase(b.id + "/" + std::to_string(n));
  return Reply{200, ovra_client::BlobCompleted{b.id, b.size}};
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
  return Reply{200, ovra_client::BlobGranted{static_cast<std::int64_t>(accounts.size())}};
}

Reply Service::blob_urls(Call& c) {
  const std::int64_t t = now();
  const BlobRow b = readable_blob(db(), c.params[0], c.who().account_id, t);
  ovra_client::answers::BlobUrls answer{{static_cast<std::uint64_t>(b.size)}, {options().presigned_blobs}, {}};
  if (options().presigned_blobs)
    answer.urls.addresses.push_back(
        storage_address(storage_base_, storage_key_, "GET", b.id, "-", t + options().storage_address_lifetime));
  return Reply{200, answer};
}

namespace {

BlobStream blob_stream(const fs::path& blob_dir, const BlobRow& b, std::uint64_t offset, std::uint64_t length,
                       Faults& faults) {
  BlobStream s;
  for (std::int64_t n = 0; n < b.part_count; ++n) s.parts.push_back(blob_dir / b.id / std::to_string(n));
  s.part_size = static_cast<std::uint64_t>(kPartSize);
  s.size = static_cast<std::uint64_t>(b.size);
  s.offset = offset;
  s.length = length;
  if (faults.truncate_downloads > 0) {
    --faults.truncate_downloads;
    s.truncate = true;
  }
  return s;
}

// A read of a complete blob: the one range the request asks for (206 with
// its Content-Range), 416 naming the blob's length when none of the ranges
// asked for lies within it, else the whole blob (200).
Reply blob_read(const fs::path& blob_dir, const BlobRow& b, std::string_view range, Faults& faults) {
  const auto size = static_cast<std::uint64_t>(b.size);
  const RangeChoice r = choose_range(range, size);
  if (r.kind == RangeChoice::Kind::Unsatisfiable) {
    Reply refused = Reply::error(416, "range not satisfiable");
    refused.headers.emplace_back("Content-Range", content_range(r, size));
    return refused;
  }
  if (r.kind == RangeChoice::Kind::Whole) return Reply{200, nlohmann::json::object(), blob_stream(blob_dir, b, 0, size, faults)};
  Reply part{206, nlohmann::json::object(), blob_stream(blob_dir, b, r.first, r.length, faults)};
  part.headers.emplace_back("Content-Range", content_range(r, size));
  return part;
}

}  // namespace

Reply Service::blob_content(Call& c) {
  const BlobRow b = readable_blob(db(), c.params[0], c.who().account_id, now());
  return blob_read(blob_dir_, b, c.range, faults);
}

Service::Outcome Service::storage_request(std::string_view method, std::string_view path,
                                          const std::map<std::string, std::string>& query,
                                          bool has_credentials_or_type, std::string_view body,
                                          std::string_view range) {
  // Storage takes neither a bearer token nor a content type: a client that
  // sends either mixes up its two HTTP clients.
  if (has_credentials_or_type) return Outcome::error(400, "storage refuses Authorization and Content-Type");
  if (!path.starts_with(kStoragePrefix)) return Outcome::error(404, "not found");
  const auto segs = split_path(path.substr(kStoragePrefix.size() - 1));
  const auto exp_it = query.find("exp");
  const auto sig_it = query.find("sig");
  if (exp_it == query.end() || sig_it == query.end()) return Outcome::error(403, "forbidden");
  const std::int64_t exp = decimal(exp_it->second);
  const std::string part = segs.size() == 2 ? segs[1] : "-";
  if (segs.empty() || segs.size() > 2 || exp < 0) return Outcome::error(403, "forbidden");
  const std::string expected = storage_tag(storage_key_, method, segs[0], part, exp);
  if (!ovra_crypto::ct::equal(as_bytes(expected), as_bytes(sig_it->second))) return Outcome::error(403, "forbidden");
  const std::int64_t t = now();
  if (t >= exp) return Outcome::error(403, "address expired");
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
      if (!b.complete) return Outcome::error(409, "blob incomplete");
      Reply r = blob_read(blob_dir_, b, range, faults);
      Outcome out{r.status, "application/json", r.stream ? std::string() : reply_text(r), false};
      out.stream = std::move(r.stream);
      out.headers = std::move(r.headers);
      return out;
    }
    return Outcome::error(405, "method not allowed");
  } catch (const HttpError& e) {
    return Outcome::error(e.status, e.what());
  } catch (const std::exception&) {
    return Outcome::error(500, "internal error");
  }
}

}  // namespace ovra_account_server

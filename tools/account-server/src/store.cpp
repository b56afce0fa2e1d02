/*
 * Keeps the server's SQLite database: opens or creates the file, brings its tables and triggers
 * into being, and wraps prepared statements so that SQLite failures surface as DbError.
 * Db::prepare hands out a Stmt that owns the compiled statement; the caller binds parameters,
 * counted from 1, then steps and reads columns, counted from 0. Stmt and Db share one raw
 * connection, which also holds the latest error text, so a Stmt has to be gone before its Db
 * closes.
 */
#include "store.h"

#include <sqlite3.h>

namespace ovra_account_server {

namespace {
// The schema. Identity-log rows can be added but never changed or removed:
// the triggers refuse it even if a bug in the server tried.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS accounts(
  id TEXT PRIMARY KEY,
  username TEXT NOT NULL UNIQUE,
  password_hash TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  log_len INTEGER NOT NULL,
  log_head BLOB NOT NULL,
  aik_fp TEXT NOT NULL);
CREATE TABLE IF NOT EXISTS log_entries(
  account_id TEXT NOT NULL,
  seq INTEGER NOT NULL,
  entry BLOB NOT NULL,
  added_at INTEGER NOT NULL,
  PRIMARY KEY(account_id, seq));
CREATE TRIGGER IF NOT EXISTS log_entries_no_update BEFORE UPDATE ON log_entries
  BEGIN SELECT RAISE(ABORT, 'identity log entries are never rewritten'); END;
CREATE TRIGGER IF NOT EXISTS log_entries_no_delete BEFORE DELETE ON log_entries
  BEGIN SELECT RAISE(ABORT, 'identity log entries are never removed'); END;
CREATE TABLE IF NOT EXISTS devices(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  name TEXT NOT NULL,
  kind INTEGER NOT NULL,
  serial INTEGER NOT NULL,
  manager INTEGER NOT NULL,
  suite INTEGER NOT NULL,
  sig_pk BLOB NOT NULL,
  sig_fp TEXT NOT NULL,
  cert BLOB NOT NULL,
  not_before INTEGER NOT NULL,
  not_after INTEGER NOT NULL,
  enrolled_at INTEGER NOT NULL,
  last_seen INTEGER,
  revoked_at INTEGER);
CREATE INDEX IF NOT EXISTS devices_account ON devices(account_id);
CREATE TABLE IF NOT EXISTS challenges(
  nonce TEXT PRIMARY KEY,
  device_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS sessions(
  token_hash BLOB PRIMARY KEY,
  device_id TEXT NOT NULL,
  account_id TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS prekeys(
  device_id TEXT NOT NULL,
  prekey_id INTEGER NOT NULL,
  suite INTEGER NOT NULL,
  kind INTEGER NOT NULL,
  key_fp TEXT NOT NULL UNIQUE,
  expires_at INTEGER NOT NULL,
  encoded BLOB NOT NULL,
  uploaded_at INTEGER NOT NULL,
  PRIMARY KEY(device_id, prekey_id));
CREATE TABLE IF NOT EXISTS enrollments(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  token_hash BLOB NOT NULL,
  device_id TEXT NOT NULL,
  device_name TEXT NOT NULL,
  kind TEXT NOT NULL,
  suite INTEGER NOT NULL,
  sig_pk BLOB NOT NULL,
  kem_pk BLOB NOT NULL,
  extra_keys BLOB,
  commit_hash BLOB NOT NULL,
  device_nonce BLOB,
  manager_nonce BLOB,
  manager_device TEXT,
  provisioning BLOB,
  status TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS enrollments_account ON enrollments(account_id);
CREATE TABLE IF NOT EXISTS recovery_kits(
  account_id TEXT PRIMARY KEY,
  kit BLOB NOT NULL,
  auth_hash BLOB NOT NULL,
  set_by TEXT NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS recovery_tokens(
  token_hash BLOB PRIMARY KEY,
  account_id TEXT NOT NULL,
  expires_at INTEGER NOT NULL,
  log_reads INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS push_registrations(
  device_id TEXT PRIMARY KEY,
  provider TEXT NOT NULL,
  token TEXT NOT NULL,
  voip_token TEXT,
  sandbox INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE TABLE IF NOT EXISTS vault_objects(
  id TEXT PRIMARY KEY,
  account_id TEXT NOT NULL,
  blob_id TEXT NOT NULL,
  enc_meta BLOB NOT NULL,
  size INTEGER NOT NULL,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS vault_objects_account ON vault_objects(account_id);
CREATE TABLE IF NOT EXISTS attempts(
  scope TEXT NOT NULL,
  subject TEXT NOT NULL,
  at INTEGER NOT NULL);
CREATE INDEX IF NOT EXISTS attempts_key ON attempts(scope, subject, at);
CREATE INDEX IF NOT EXISTS attempts_at ON attempts(at);
CREATE INDEX IF NOT EXISTS challenges_expiry ON challenges(expires_at);
CREATE INDEX IF NOT EXISTS sessions_expiry ON sessions(expires_at);
CREATE INDEX IF NOT EXISTS recovery_tokens_expiry ON recovery_tokens(expires_at);
CREATE INDEX IF NOT EXISTS prekeys_expiry ON prekeys(expires_at);
CREATE INDEX IF NOT EXISTS enrollments_expiry ON enrollments(expires_at);
)sql";
}  // namespace

// Finalizing also ends a query left before its last row, which would otherwise keep its read open
// and make closing the connection fail as busy.
Stmt::~Stmt() {
  if (st_) sqlite3_finalize(st_);
}

void Stmt::bind(int i, std::int64_t v) {
  if (sqlite3_bind_int64(st_, i, v) != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}
// The length is passed explicitly, so the text needs no terminator. SQLITE_TRANSIENT makes SQLite
// copy the bytes during the call, so the caller's buffer may go before step().
void Stmt::bind(int i, std::string_view v) {
  if (sqlite3_bind_text64(st_, i, v.data(), v.size(), SQLITE_TRANSIENT, SQLITE_UTF8) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(db_));
}
void Stmt::bind(int i, std::span<const std::uint8_t> v) {
  // A zero-length blob must still be a blob, not NULL.
  static const std::uint8_t kEmpty = 0;
  // An empty span may carry a null pointer, which SQLite binds as NULL whatever the length; a NOT
  // NULL column such as log_entries.entry would then refuse the row.
  const void* p = v.empty() ? static_cast<const void*>(&kEmpty) : static_cast<const void*>(v.data());
  if (sqlite3_bind_blob64(st_, i, p, v.size(), SQLITE_TRANSIENT) != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}
void Stmt::bind_null(int i) {
  if (sqlite3_bind_null(st_, i) != SQLITE_OK) throw DbError(sqlite3_errmsg(db_));
}

// True means a row is ready for the column readers; false means the statement has finished. A
// constraint failure or a trigger's RAISE(ABORT) arrives here as a DbError, not at bind time.
bool Stmt::step() {
  const int rc = sqlite3_step(st_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  throw DbError(sqlite3_errmsg(db_));
}

// Discards any rows, so that a statement which also returns some still runs to its end.
void Stmt::run() {
  while (step()) {
  }
}

// Ask this before reading the same column in another type: SQLite leaves the reported type
// undefined after a conversion.
bool Stmt::is_null(int col) const { return sqlite3_column_type(st_, col) == SQLITE_NULL; }
std::int64_t Stmt::i64(int col) const { return sqlite3_column_int64(st_, col); }
std::string Stmt::text(int col) const {
  // The text is fetched before its length because the fetch may convert the value and change the
  // byte count. The pointer lasts only until the next step or conversion, hence the copy.
  const auto* p = sqlite3_column_text(st_, col);
  const int n = sqlite3_column_bytes(st_, col);
  if (!p || n <= 0) return {};
  return {reinterpret_cast<const char*>(p), static_cast<std::size_t>(n)};
}
std::vector<std::uint8_t> Stmt::blob(int col) const {
  const auto* p = static_cast<const std::uint8_t*>(sqlite3_column_blob(st_, col));
  const int n = sqlite3_column_bytes(st_, col);
  // SQLite returns a null pointer for a zero-length blob as well as for NULL, so both come back
  // empty; is_null() tells them apart.
  if (!p || n <= 0) return {};
  return {p, p + n};
}
std::optional<std::int64_t> Stmt::opt_i64(int col) const {
  // i64() reads NULL as 0, so a nullable column such as devices.revoked_at needs this check to
  // keep "not set" distinct from time 0.
  if (is_null(col)) return std::nullopt;
  return i64(col);
}

Db::Db(const std::filesystem::path& file) {
  // NOMUTEX leaves out the connection's own locking, so callers must make sure that no two threads
  // use it at once.
  if (sqlite3_open_v2(file.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                      nullptr) != SQLITE_OK) {
    // A failed open usually still yields a handle, which holds the message and must be closed; the
    // text is copied first because closing frees it.
    std::string msg = db_ ? sqlite3_errmsg(db_) : "cannot open database";
    sqlite3_close(db_);
    db_ = nullptr;
    throw DbError(msg);
  }
  // Waits up to 5000 ms for another connection's lock before failing as busy. Set first, so it
  // also covers the statements below.
  sqlite3_busy_timeout(db_, 5000);
  exec("PRAGMA journal_mode=WAL");
  // With WAL, NORMAL skips the sync at each commit: a power cut may lose the latest commits but
  // does not corrupt the database.
  exec("PRAGMA synchronous=NORMAL");
  // Runs at every open. IF NOT EXISTS leaves existing tables as they are, so a column added to
  // kSchema does not reach a database that already has the table.
  exec(kSchema);
}

Db::~Db() {
  if (db_) sqlite3_close(db_);
}

void Db::exec(const char* sql) {
  char* err = nullptr;
  if (sqlite3_exec(db_, sql, nullptr, nullptr, &err) != SQLITE_OK) {
    // SQLite allocates the message, so it is copied before being freed; it can be null when memory
    // ran out.
    std::string msg = err ? err : "sqlite error";
    sqlite3_free(err);
    throw DbError(msg);
  }
}

// Compiles only the first statement in `sql`; text with several statements belongs in exec().
Stmt Db::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &st, nullptr) != SQLITE_OK)
    throw DbError(sqlite3_errmsg(db_));
  return Stmt(db_, st);
}

// Counts the rows of the latest INSERT, UPDATE or DELETE, without those changed by triggers. A
// SELECT does not reset it, so read it straight after the write.
std::int64_t Db::changes() const { return sqlite3_changes64(db_); }

}  // namespace ovra_account_server

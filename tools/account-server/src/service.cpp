/*
 * Answers API requests against a SQLite database. A request is matched to a route, given one write
 * transaction, authenticated where the route asks for it and handed to its handler; the reply or
 * the exception then becomes the outcome. Handlers refuse by throwing, which also rolls back what
 * they wrote. Identity logs grow only by verified entries, and the resulting state is projected
 * into the devices table, which authentication reads on later requests. Remembered log states,
 * failed-append times and fault counters are plain members, so calls must come one at a time, as
 * under the server's lock.
 */
#include "service.h"

#include <argon2.h>

#include <algorithm>
#include <chrono>
#include <cstring>

#include "ovra/identity/b64.h"
#include "util.h"

namespace ovra_account_server {

namespace {
constexpr std::string_view kApiPrefix = "/api/v1";
}

std::vector<std::uint8_t> b64_field(std::string_view text, std::string_view what) {
  auto d = ovra_identity::b64::dec(text);
  if (!d) fail(400, "`" + std::string(what) + "` must be URL-safe base64 without padding");
  return std::move(*d);
}

// Invalid UTF-8 is replaced instead of raising an exception. dispatch serialises after COMMIT,
// where an exception would report a 500 for a change that has been kept.
std::string dump(const nlohmann::json& j) { return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace); }

// Ready-made text is moved out of the reply, so ask for the text of a reply once.
std::string reply_text(Reply& r) {
  if (r.written) return std::move(*r.written);
  return dump(r.body);
}

// Parsed on the first call and kept, so later calls return the same object and a handler that does
// not ask for the body causes no parsing.
const Body& Call::body() {
  if (!parsed_) parsed_ = Body::parse(body_text);
  return *parsed_;
}

Service::Service(Options options, const std::filesystem::path& db_file)
    : options_(options), db_(db_file), blob_dir_(db_file.parent_path() / "blobs") {
  add_routes();
  // Drawn anew for each Service, so after a stop and start nothing computed with the earlier key
  // can be reproduced.
  challenge_key_ = random_bytes(32);
  // Made with the same Argon2 costs as the hashes this instance stores, so verifying against it
  // takes about as long as verifying one of those.
  dummy_hash_ = hash_password("not a password of any account");
}

// The stored callable captures `this`, so the Service must stay at its address for as long as its
// router is in use.
void Service::route(const char* method, const char* pattern, Access access, Reply (Service::*handler)(Call&)) {
  router_.add(Route{method, pattern, access, [this, handler](Call& c) { return (this->*handler)(c); }});
}

// The access value is what dispatch checks before the handler runs. A Public handler gets an empty
// session even if the request carried a token. Router::match takes the first fit, so a literal
// path that a "{}" pattern of the same method would also fit has to be added before that pattern.
void Service::add_routes() {
  using A = Access;
  route("POST", "/auth/challenge", A::Public, &Service::auth_challenge);
  route("POST", "/auth/session", A::Public, &Service::auth_session);
  route("POST", "/accounts", A::Public, &Service::create_account);
  route("GET", "/accounts/{}/identity-log", A::Session, &Service::get_identity_log);
  route("POST", "/identity-log", A::Session, &Service::append_identity_log);
  route("GET", "/accounts/{}/bundle", A::Session, &Service::bundle);
  route("GET", "/directory/{}", A::Session, &Service::directory);
  route("GET", "/devices", A::Session, &Service::devices);
  route("GET", "/prekeys/count", A::Session, &Service::prekey_count);
  route("POST", "/prekeys", A::Session, &Service::upload_prekeys);
  route("POST", "/enrollments", A::Public, &Service::enroll_begin);
  route("GET", "/enrollments/{}", A::Public, &Service::enroll_status);
  route("POST", "/enrollments/{}/reveal", A::Public, &Service::enroll_reveal);
  route("GET", "/enrollments", A::Manager, &Service::enroll_list);
  route("POST", "/enrollments/{}/manager-nonce", A::Manager, &Service::enroll_manager_nonce);
  route("POST", "/enrollments/{}/approve", A::Manager, &Service::enroll_approve);
  route("POST", "/enrollments/{}/reject", A::Manager, &Service::enroll_reject);
  route("PUT", "/recovery/kit", A::Manager, &Service::recovery_put_kit);
  route("POST", "/recovery/fetch", A::Public, &Service::recovery_fetch);
  route("POST", "/recovery/log", A::Public, &Service::recovery_log);
  route("POST", "/recovery/complete", A::Public, &Service::recovery_complete);
  route("POST", "/push/register", A::Session, &Service::push_register);
  route("DELETE", "/push/register", A::Session, &Service::push_unregister);
  add_message_routes();
  add_blob_routes();
  add_vault_routes();
}

// Whole seconds of wall-clock time plus the offset. Expiry checks and stored times here go through
// this, so moving the offset ages sessions, attempts and blobs together.
std::int64_t Service::now() const {
  const auto t = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch());
  return static_cast<std::int64_t>(t.count()) + clock_offset_.load();
}

// A fault taken before the work answers in place of the request, with nothing read or written. One
// taken after it replaces the finished outcome, so the client can see a failure although the
// change was committed.
Service::Outcome Service::dispatch(std::string_view method, std::string_view full_path,
                                   const std::map<std::string, std::string>& query, std::string_view authorization,
                                   std::string_view body, std::string_view range) {
  if (faults.on_request) faults.on_request(method, full_path);
  if (auto f = take_fault(method, full_path, false)) return fault_outcome(*f);

  Outcome out;
  // The prefix has to end at a slash: "/api/v1" and "/api/v1x/devices" both give 404. The length
  // is tested first so that the index stays within the path.
  if (!full_path.starts_with(kApiPrefix) || full_path.size() <= kApiPrefix.size() ||
      full_path[kApiPrefix.size()] != '/') {
    out = Outcome::error(404, "not found");
  } else {
    Call c;
    c.method = std::string(method);
    c.path = std::string(full_path.substr(kApiPrefix.size()));
    c.query = query;
    c.body_text = body;
    c.range = std::string(range);
    bool known = false;
    const Route* route = router_.match(method, c.path, c.params, known);
    if (!route) {
      out = known ? Outcome::error(405, "method not allowed") : Outcome::error(404, "not found");
    } else {
      bool in_tx = false;
      try {
        // Must come before BEGIN: the purge opens a transaction of its own, and SQLite does not
        // nest them.
        purge_expired();
        // IMMEDIATE takes the write lock at once, even for a GET, since authenticate updates
        // last_seen. The session check and the handler then work on the same state of the
        // database.
        db_.exec("BEGIN IMMEDIATE");
        in_tx = true;
        // Authentication runs inside the transaction, so its last_seen update is undone when the
        // request is refused later on.
        if (route->access != Access::Public) {
          c.session = authenticate(authorization);
          if (!c.session) fail(401, "unauthorized");
          if (route->access == Access::Manager && !c.session->manager)
            fail(403, "this device is not a manager device");
        }
        Reply r = route->handler(c);
        db_.exec("COMMIT");
        // From here on there is nothing to roll back: an exception while the answer is built gives
        // a 500, but the change stays.
        in_tx = false;
        // Reported as committed only after COMMIT has succeeded, because a deleted file could not
        // be brought back by a rollback.
        settle_dropped_blobs(true);
        out = Outcome{r.status, "application/json", r.stream ? std::string() : reply_text(r), false};
        out.stream = std::move(r.stream);
        out.headers = std::move(r.headers);
      } catch (const HttpError& e) {
        out = Outcome::error(e.status, e.what());
      } catch (const std::exception&) {
        out = Outcome::error(500, "internal error");
      } catch (...) {
        out = Outcome::error(500, "internal error");
      }
      if (in_tx) {
        // A failing rollback, for instance when SQLite has already ended the transaction itself,
        // must not replace the outcome chosen above.
        try {
          db_.exec("ROLLBACK");
        } catch (...) {
        }
      }
      settle_dropped_blobs(false);  // nothing when the transaction committed
    }
  }
  if (auto f = take_fault(method, full_path, true)) return fault_outcome(*f);
  return out;
}

// Uses up the first rule that applies. `skip` lets that many matching requests pass, then `times`
// counts down to 0, which turns the rule off; a negative count is not reduced. With skip 1 and
// times 2, the first matching request is served, the next two get the fault and later ones are
// served again. While a rule is skipping, the search goes on, so a later rule can still answer.
std::optional<RouteFault> Service::take_fault(std::string_view method, std::string_view full_path, bool after) {
  for (auto it = faults.routes.begin(); it != faults.routes.end(); ++it) {
    if (it->after != after || it->times == 0) continue;
    if (!it->method.empty() && it->method != method) continue;
    const std::string_view p = it->path;
    // A trailing "*" makes the rule a prefix, and "*" alone hits any path. The comparison uses the
    // full path, so a rule needs "/api/v1/devices", not "/devices".
    const bool hit = (!p.empty() && p.back() == '*') ? full_path.starts_with(p.substr(0, p.size() - 1)) : full_path == p;
    if (!hit) continue;
    if (it->skip > 0) {
      --it->skip;
      continue;
    }
    RouteFault f = *it;
    if (it->times > 0) --it->times;
    return f;
  }
  return std::nullopt;
}

// Json alone uses the status and body of the rule. Drop carries no answer: the listener cuts the
// connection and logs status 0.
Service::Outcome Service::fault_outcome(const RouteFault& f) {
  switch (f.kind) {
    case FaultKind::Empty200: return Outcome{200, "application/json", "", false};
    case FaultKind::NoContent204: return Outcome{204, "", "", false};
    case FaultKind::Html500:
      return Outcome{500, "text/html", "<html><body><h1>500 Internal Server Error</h1></body></html>", false};
    case FaultKind::Json: return Outcome{f.status, "application/json", f.body, false};
    case FaultKind::Drop: return Outcome{0, "", "", true};
  }
  return Outcome{500, "text/html", "", false};
}

void Service::purge_expired() {
  const std::int64_t t = now();
  if (t - last_purge_ < 60) return;
  // Set before the work starts, so a purge that throws is not repeated by the very next request
  // but waits for the interval to pass.
  last_purge_ = t;
  // Each table in bounded batches along its expiry index, so that no purge
  // holds the server for long however many rows have piled up; a full batch
  // brings the next purge forward.
  bool more = false;
  // SQL cannot bind table and column names, so they are joined into the text and must stay
  // literals, as in the calls below. The strict comparison keeps a row that expires at this very
  // second, which agrees with authenticate accepting such a session.
  auto purge = [&](const char* table, const char* column, std::int64_t before) {
    db_.run(std::string("DELETE FROM ") + table + " WHERE rowid IN (SELECT rowid FROM " + table + " WHERE " + column +
                " < ?1 ORDER BY " + column + " LIMIT ?2)",
            before, kPurgeBatch);
    if (db_.changes() >= kPurgeBatch) more = true;
  };
  purge("challenges", "expires_at", t);
  purge("sessions", "expires_at", t);
  purge("recovery_tokens", "expires_at", t);
  purge("prekeys", "expires_at", t);
  purge("enrollments", "expires_at", t - 86400);
  // Kept for the longest window attempts() can count; deleting rows sooner would lower its result.
  purge("attempts", "at", t - kMaxAttemptWindow);
  purge("blob_grants", "expires_at", t);
  purge("blobs", "collected_at", t - kCollectedBlobRecordLife);
  // Blobs due to go, in a bounded batch of their own transaction; their
  // files go once it has committed.
  db_.exec("BEGIN IMMEDIATE");
  try {
    if (collect_blobs(t, std::nullopt, kBlobCollectBatch) >= kBlobCollectBatch) more = true;
    db_.exec("COMMIT");
  } catch (...) {
    try {
      db_.exec("ROLLBACK");
    } catch (...) {
    }
    // The rollback brought the rows back, so their files must stay as well before the error goes
    // on to the caller.
    settle_dropped_blobs(false);
    throw;
  }
  settle_dropped_blobs(true);
  // One second short of the interval: a full batch at t = 1000 stores 941, so the next purge can
  // run from 1001 instead of 1060.
  if (more) last_purge_ = t - 59;
  // Drops the times that failed_appends no longer counts, and then devices left without any, so
  // the map does not keep growing. erase returns the next iterator because the erased one is no
  // longer valid.
  for (auto it = failed_appends_.begin(); it != failed_appends_.end();) {
    std::erase_if(it->second, [&](std::int64_t at) { return at <= t - 60; });
    it = it->second.empty() ? failed_appends_.erase(it) : std::next(it);
  }
}

// Returns nothing for any refusal, so dispatch gives the same 401 whether the token is malformed,
// unknown or expired, or the device is revoked.
std::optional<Session> Service::authenticate(std::string_view authorization) {
  constexpr std::string_view kScheme = "Bearer ";
  if (authorization.size() <= kScheme.size() || authorization.size() > 512) return std::nullopt;
  // Both accepted spellings have the same length, so the one substr below fits either; other
  // spellings such as "BEARER " are refused.
  if (!authorization.starts_with(kScheme) && !authorization.starts_with("bearer ")) return std::nullopt;
  const std::string_view token = authorization.substr(kScheme.size());
  const auto h = token_hash(kSessionTokenLabel, token);
  auto s = db_.q(
      "SELECT s.device_id, s.account_id, s.expires_at, d.manager, d.revoked_at, d.not_before, d.not_after "
      "FROM sessions s JOIN devices d ON d.id = s.device_id WHERE s.token_hash = ?1",
      h);
  if (!s.step()) return std::nullopt;
  const std::int64_t t = now();
  // Expiry and both ends of the certificate's validity are inclusive. The device row is read on
  // each call, so a revocation or a changed validity period also affects sessions opened earlier.
  if (s.i64(2) < t || !s.is_null(4) || t < s.i64(5) || t > s.i64(6)) return std::nullopt;
  Session out{s.text(1), s.text(0), s.i64(3) == 1};
  db_.run("UPDATE devices SET last_seen = ?1 WHERE id = ?2", t, out.device_id);
  return out;
}

// Counts attempts strictly later than the start of the window: at time 1000 with a window of 60,
// one at 941 counts and one at 940 does not.
std::int64_t Service::attempts(std::string_view scope, std::string_view subject, std::int64_t window) {
  // Rows older than the longest window are purged.
  window = std::min(window, kMaxAttemptWindow);
  auto s = db_.q("SELECT COUNT(*) FROM attempts WHERE scope = ?1 AND subject = ?2 AND at > ?3", scope, subject,
                 now() - window);
  // COUNT(*) yields a row even when nothing matches, so the result of the step needs no check.
  s.step();
  return s.i64(0);
}

// Inside a request's transaction the row lasts only if that transaction commits; a handler that
// throws afterwards takes it back.
void Service::record_attempt(std::string_view scope, std::string_view subject) {
  db_.run("INSERT INTO attempts(scope, subject, at) VALUES(?1, ?2, ?3)", scope, subject, now());
}

// The order by seq matters, because decoding and verification take the entries as a chain. An
// account without entries gives an empty list, not an error.
std::vector<std::vector<std::uint8_t>> Service::stored_log(std::string_view account_id) {
  std::vector<std::vector<std::uint8_t>> out;
  auto s = db_.q("SELECT entry FROM log_entries WHERE account_id = ?1 ORDER BY seq", account_id);
  while (s.step()) out.push_back(s.blob(0));
  return out;
}

// Faults apply in a fixed order. An override is served as it stands. Otherwise a foreign log may
// replace the source, though the answer keeps the requested account id, and a rollback then cuts
// off the newest entries: 5 entries with a rollback of 2 leave the first 3, and a rollback of 5 or
// more leaves none. Stored entries are not touched.
ovra_client::LogAnswer Service::served_log(const std::string& account_id) {
  ovra_client::LogAnswer answer;
  answer.account_id = account_id;
  if (auto o = faults.log_override.find(account_id); o != faults.log_override.end()) {
    for (const auto& t : o->second) answer.entries.push_back({t});
    return answer;
  }
  std::string source = account_id;
  if (auto f = faults.log_foreign.find(account_id); f != faults.log_foreign.end()) source = f->second;
  auto entries = stored_log(source);
  if (auto r = faults.log_rollback.find(account_id); r != faults.log_rollback.end())
    entries.resize(entries.size() > r->second ? entries.size() - r->second : 0);
  for (const auto& e : entries) answer.entries.push_back({ovra_identity::b64::enc(e)});
  return answer;
}

// An empty list is refused because append_log reads the first entry without checking for one. The
// count is tested before any decoding is done.
std::vector<std::vector<std::uint8_t>> Service::decode_entry_texts(const std::vector<std::string>& texts) {
  if (texts.empty()) fail(400, "no entries");
  if (texts.size() > kMaxLogEntriesPerRequest) fail(413, "too many entries");
  std::vector<std::vector<std::uint8_t>> out;
  for (const auto& t : texts) out.push_back(b64_field(t, "entries"));
  return out;
}

// Needs an open transaction, since it refuses by throwing and relies on the rollback to keep
// entries, account and devices in step. The account row must already exist; for a new account its
// log_len is 0 and the first entry is the genesis entry. `added` must not be empty.
ovra_identity::IdentityState Service::append_log(
    const std::string& account_id, const std::vector<std::vector<std::uint8_t>>& added,
    const std::function<void(std::span<const ovra_identity::LogEntry>)>& check) {
  using ovra_identity::IdentityLog;
  std::uint64_t stored = 0;
  ovra_crypto::Digest head{};
  std::size_t stored_bytes = 0;
  {
    auto s = db_.q(
        "SELECT a.log_len, a.log_head, (SELECT COALESCE(SUM(length(entry)), 0) FROM log_entries WHERE account_id = a.id) "
        "FROM accounts a WHERE a.id = ?1",
        account_id);
    if (!s.step()) fail(404, "no such account");
    stored = static_cast<std::uint64_t>(s.i64(0));
    const auto h = s.blob(1);
    // A stored head of any other length leaves `head` zeroed, and the first new entry must then
    // carry that same value as `prev`.
    if (h.size() == head.size()) std::copy(h.begin(), h.end(), head.begin());
    stored_bytes = static_cast<std::size_t>(s.i64(2));
  }
  // Every log the server keeps must stay one that clients can download.
  std::size_t added_bytes = 0;
  for (const auto& e : added) added_bytes += e.size();
  // The added bytes are compared with the limit first, so the subtraction cannot go below zero.
  // With a limit of 1000 and 300 bytes added, up to 700 stored bytes pass.
  if (stored + added.size() > kMaxLogEntries || added_bytes > options_.max_log_bytes ||
      stored_bytes > options_.max_log_bytes - added_bytes)
    fail(507, "identity log full");

  auto fresh = IdentityLog::decode_entries(added);
  if (!fresh) fail(400, "identity log entry: " + fresh.error().to_string());
  // The new entries must continue the stored log exactly where it ends;
  // stored entries are never replaced.
  const auto& first = fresh->entries.front();
  // Sequence numbers start at 0, so after 3 stored entries the next one must have seq 3. If
  // another device has appended in the meantime, a request built on the older head ends in the
  // 409.
  if (first.seq != stored || first.prev != head) {
    if (stored == 0) fail(400, "a new identity log must start with its genesis entry");
    fail(409, "entries do not extend the stored identity log");
  }
  // The callback sees entries that decode and whose first one links to the stored head, but that
  // are not verified yet. It may refuse them by throwing but must not act on their content as
  // proven.
  check(fresh->entries);

  // Only the new entries are verified, against the verified stored log.
  auto state = stored == 0 ? fresh->verify()
                           : IdentityLog::verify_continuation(verified_state(account_id, stored, head), fresh->entries);
  if (!state) fail(400, state.error().to_string());
  // The id comes from the log itself, so a log that verifies but belongs elsewhere is stopped here
  // before anything is written.
  if (state->account_id != account_id) fail(400, "identity log of another account");

  // project_devices leaves a row of another account untouched, which would put a device in this
  // log without a row of its own. The clash is therefore refused before the first write.
  for (const auto& e : fresh->entries) {
    if (const auto* add = std::get_if<ovra_identity::LogEvent::DeviceAdded>(&e.event.v)) {
      if (!is_uuid_v4(add->cert.device_id)) fail(400, "device id must be a version-4 UUID");
      auto s = db_.q("SELECT account_id FROM devices WHERE id = ?1", add->cert.device_id);
      if (s.step() && s.text(0) != account_id) fail(409, "device id already in use");
    }
  }

  const std::int64_t t = now();
  for (std::size_t i = 0; i < added.size(); ++i) {
    db_.run("INSERT INTO log_entries(account_id, seq, entry, added_at) VALUES(?1, ?2, ?3, ?4)", account_id,
            static_cast<std::int64_t>(stored + i), added[i], t);
  }
  // The next append and verified_state compare against this length and head, so they must change
  // in the same transaction as the entries.
  db_.run("UPDATE accounts SET log_len = ?1, log_head = ?2, aik_fp = ?3 WHERE id = ?4",
          static_cast<std::int64_t>(state->len), state->head, hex(state->aik.fingerprint()), account_id);
  project_devices(account_id, *state);
  remember_state(account_id, *state);
  return std::move(*state);
}

// Verifies the whole stored log only when no remembered state fits, then remembers the result, so
// that later appends verify just their new entries.
ovra_identity::IdentityState Service::verified_state(const std::string& account_id, std::uint64_t len,
                                                     const ovra_crypto::Digest& head) {
  // A remembered state is used only while it matches the stored length and
  // head: a state remembered by a request whose transaction then failed
  // does not.
  if (auto it = verified_.find(account_id);
      it != verified_.end() && it->second.len == len && it->second.head == head) {
    return it->second;
  }
  auto log = ovra_identity::IdentityLog::decode_entries(stored_log(account_id));
  if (!log) fail(500, "stored identity log unreadable");
  auto state = log->verify();
  // Entries were verified before they were stored, so a mismatch means the stored data disagrees
  // with itself; that is a server error, not a bad request.
  if (!state || state->len != len || state->head != head) fail(500, "stored identity log does not verify");
  remember_state(account_id, *state);
  return std::move(*state);
}

// Filters by time again instead of using the list's size, because purge_expired removes old times
// only now and then.
std::int64_t Service::failed_appends(const std::string& device_id) const {
  const auto it = failed_appends_.find(device_id);
  if (it == failed_appends_.end()) return 0;
  const std::int64_t since = now() - 60;
  return std::count_if(it->second.begin(), it->second.end(), [&](std::int64_t at) { return at > since; });
}

// Held in memory because append_log refuses by throwing: a row written in the same transaction
// would vanish with the rollback, while this count stays.
void Service::record_failed_append(const std::string& device_id) { failed_appends_[device_id].push_back(now()); }

// When full, it drops whichever account comes first in the map, not the least recently used one;
// that account merely costs a full verification next time. Replacing a state already held evicts
// nothing.
void Service::remember_state(const std::string& account_id, const ovra_identity::IdentityState& state) {
  if (verified_.size() >= kMaxRememberedStates && !verified_.contains(account_id)) verified_.erase(verified_.begin());
  verified_.insert_or_assign(account_id, state);
}

// Can be repeated for the same state: existing rows take the certificate's current values but keep
// enrolled_at, which is missing from the update list.
void Service::project_devices(const std::string& account_id, const ovra_identity::IdentityState& state) {
  const std::int64_t t = now();
  for (const auto& [id, cert] : state.devices) {
    db_.run(
        "INSERT INTO devices(id, account_id, name, kind, serial, manager, suite, sig_pk, sig_fp, cert, not_before, "
        "not_after, enrolled_at) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13) "
        "ON CONFLICT(id) DO UPDATE SET name = excluded.name, kind = excluded.kind, serial = excluded.serial, "
        "manager = excluded.manager, suite = excluded.suite, sig_pk = excluded.sig_pk, sig_fp = excluded.sig_fp, "
        "cert = excluded.cert, not_before = excluded.not_before, not_after = excluded.not_after "
        "WHERE devices.account_id = excluded.account_id",
        id, account_id, cert.device_name, static_cast<std::int64_t>(cert.kind),
        static_cast<std::int64_t>(cert.serial), static_cast<std::int64_t>(cert.manager),
        static_cast<std::int64_t>(cert.sig_pk.suite.value()), cert.sig_pk.to_bytes(), hex(cert.sig_pk.fingerprint()),
        cert.encode(), cert.not_before, cert.not_after, t);
  }
  for (const auto& [id, rev] : state.revoked) {
    // COALESCE keeps the first revocation time, since a revoked device turns up here again at each
    // later append.
    db_.run("UPDATE devices SET revoked_at = COALESCE(revoked_at, ?1) WHERE id = ?2 AND account_id = ?3", t, id,
            account_id);
    // A revoked device loses everything that lets it act or be reached.
    db_.run("DELETE FROM sessions WHERE device_id = ?1", id);
    db_.run("DELETE FROM challenges WHERE device_id = ?1", id);
    db_.run("DELETE FROM prekeys WHERE device_id = ?1", id);
    db_.run("DELETE FROM push_registrations WHERE device_id = ?1", id);
  }
}

std::string Service::hash_password(std::string_view password) {
  // A new salt on each call gives the same password a different text each time, so hashes must be
  // compared through verify_password. Its 16 bytes and the hash length of 32 must agree with the
  // sizes passed to argon2_encodedlen.
  const auto salt = random_bytes(16);
  const std::size_t len =
      argon2_encodedlen(options_.argon2_t, options_.argon2_m_kib, options_.argon2_p, 16, 32, Argon2_id);
  std::string enc(len, '\0');
  const int rc = argon2id_hash_encoded(options_.argon2_t, options_.argon2_m_kib, options_.argon2_p, password.data(),
                                       password.size(), salt.data(), salt.size(), 32, enc.data(), enc.size());
  if (rc != ARGON2_OK) fail(500, "password hashing failed");
  // The buffer has room for the terminating null that Argon2 writes, so the string is cut there
  // before it is returned.
  enc.resize(std::strlen(enc.c_str()));
  return enc;
}

// The encoded text carries its own salt and costs, so hashes made under other options still
// verify. A malformed hash gives false, just like a wrong password.
bool Service::verify_password(const std::string& encoded, std::string_view password) {
  return argon2id_verify(encoded.c_str(), password.data(), password.size()) == ARGON2_OK;
}

}  // namespace ovra_account_server

// Accounts, identity logs, the directory and the device list.
#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
// Both password limits count bytes, not characters.
constexpr std::size_t kMinPassword = 8;
constexpr std::size_t kMaxPassword = 1024;
constexpr std::int64_t kMaxDirectoryLookupsPerMinute = 120;
}  // namespace

// The client picks the account id; the server checks its form and that it is unused. The request
// is checked and its entries decoded before the first query, and the account row goes in before
// the log is appended to it.
Reply Service::create_account(Call& c) {
  const auto request = c.read<ovra_client::CreateAccountRequest>();
  const std::string& account_id = request.account_id;
  const std::string_view typed = request.username;
  const std::string_view password = as_text(request.password);

  if (!is_uuid_v4(account_id)) fail(400, "account id must be a version-4 UUID");
  const auto username = normalise_username(typed);
  if (!username) fail(400, "user name must be 3 to 64 characters of a-z, 0-9, '.', '_' and '-'");
  if (password.size() < kMinPassword || password.size() > kMaxPassword)
    fail(400, "password must be 8 to 1024 bytes");
  const auto entries = decode_entry_texts(request.entries);

  {
    // Each query has its own block, so its statement is destroyed before the insert runs.
    auto s = db().q("SELECT 1 FROM accounts WHERE username = ?1", *username);
    if (s.step()) fail(409, "user name taken");
  }
  {
    auto s = db().q("SELECT 1 FROM accounts WHERE id = ?1", account_id);
    if (s.step()) fail(409, "account id taken");
  }
  const std::int64_t t = now();
  db().run(
      "INSERT INTO accounts(id, username, password_hash, created_at, log_len, log_head, aik_fp) "
      "VALUES(?1, ?2, ?3, ?4, 0, x'', '')",
      account_id, *username, hash_password(password), t);
  // The callback accepts everything here because a new log begins with its genesis entry, which
  // append_identity_log refuses.
  auto state = append_log(account_id, entries, [](std::span<const ovra_identity::LogEntry>) {});
  // The account needs a device that can sign in.
  if (state.active_devices(t).empty()) fail(400, "the identity log certifies no active device");
  return Reply{201, ovra_client::AccountCreated{account_id, *username, state.len}};
}

Reply Service::get_identity_log(Call& c) {
  const std::string& account_id = c.params[0];
  // Each request uses up one count of the fault: a count of 2 gives two 503 answers and the third
  // request is served. This comes before the account lookup, so an unknown id can get 503 as well.
  if (auto f = faults.log_unavailable.find(account_id); f != faults.log_unavailable.end() && f->second > 0) {
    --f->second;
    fail(503, "identity log unavailable");
  }
  auto s = db().q("SELECT 1 FROM accounts WHERE id = ?1", account_id);
  if (!s.step()) fail(404, "no such account");
  return Reply{200, served_log(account_id)};
}

Reply Service::append_identity_log(Call& c) {
  // Each failed append cost the server a verification: a device gets only a
  // few a minute.
  const std::string& device_id = c.who().device_id;
  // This check stands outside the try, so a 429 is not itself recorded as a failed append.
  if (failed_appends(device_id) >= kMaxFailedAppendsPerMinute) fail(429, "too many failed identity log appends");
  // Reading and decoding the body are inside the try, so a malformed request counts against the
  // device just as a refused entry does. Exceptions other than HttpError pass through uncounted.
  try {
    const auto entries = decode_entry_texts(c.read<ovra_client::LogAppendRequest>().entries);
    auto state = append_log(c.who().account_id, entries, [](std::span<const ovra_identity::LogEntry> fresh) {
      for (const auto& e : fresh) {
        if (std::holds_alternative<ovra_identity::LogEvent::Genesis>(e.event.v)) fail(400, "duplicate genesis");
      }
    });
    return Reply{200, ovra_client::LogHeadAnswer{std::nullopt, state.len, hex(state.head)}};
  } catch (const HttpError&) {
    record_failed_append(device_id);
    throw;
  }
}

Reply Service::directory(Call& c) {
  // The attempt is recorded before the name is looked at, so misses and malformed names count too.
  // With 120 on record the next lookup is refused, and a refused one is not recorded.
  if (attempts("directory", c.who().device_id, 60) >= kMaxDirectoryLookupsPerMinute)
    fail(429, "too many directory lookups");
  record_attempt("directory", c.who().device_id);
  const auto name = normalise_username(c.params[0]);
  // A malformed name gets the same answer as an unknown one.
  if (!name) return Reply::error(404, "not found");
  auto s = db().q("SELECT id FROM accounts WHERE username = ?1", *name);
  if (!s.step()) return Reply::error(404, "not found");
  return Reply{200, ovra_client::DirectoryAnswer{s.text(0), *name}};
}

namespace {

// The status word of a listed device: "revoked"; a device the log certified
// for an enrollment request that was not approved, the request's status
// ("pending", "rejected" or "expired"), since it never joined; "expired"
// outside its certificate's window; else "active".
std::string device_status(const Stmt& s, std::int64_t t) {
  // The column numbers follow the SELECT in devices(), so the two must change together. Revocation
  // is tested first and wins over any enrollment or window state.
  if (!s.is_null(10)) return "revoked";
  // A request still stored as pending is shown as expired once its expiry has passed; at the exact
  // expiry second it is still pending.
  if (!s.is_null(11)) return s.text(11) == "pending" && s.i64(12) < t ? "expired" : s.text(11);
  // Both ends of the window are inclusive: for 100 to 200 a device is active at 100 and at 200,
  // and "expired" at 201 but also at 99.
  if (t > s.i64(8) || t < s.i64(7)) return "expired";
  return "active";
}

}  // namespace

Reply Service::devices(Call& c) {
  const std::int64_t t = now();
  std::vector<ovra_client::DeviceInfo> list;
  // The test on e.status belongs in the join condition: in the WHERE clause it would drop each
  // device without an unapproved enrollment, whose e.status is NULL.
  auto s = db().q(
      "SELECT d.id, d.name, d.kind, d.serial, d.suite, d.sig_fp, d.enrolled_at, d.not_before, d.not_after, "
      "d.last_seen, d.revoked_at, e.status, e.expires_at FROM devices d "
      "LEFT JOIN enrollments e ON e.device_id = d.id AND e.status != 'approved' "
      "WHERE d.account_id = ?1 ORDER BY d.enrolled_at, d.id",
      c.who().account_id);
  while (s.step()) {
    ovra_client::DeviceInfo d;
    d.id = s.text(0);
    d.name = s.text(1);
    d.kind = std::string(kind_word(static_cast<std::uint8_t>(s.i64(2))));
    d.status = device_status(s, t);
    d.serial = s.i64(3);
    d.suite = static_cast<std::int32_t>(s.i64(4));
    d.sig_fp = s.text(5);
    d.enrolled_at = s.i64(6);
    d.not_after = s.i64(8);
    // A NULL column leaves the optional member unset; last_seen is written at each successful
    // sign-in.
    if (!s.is_null(9)) d.last_seen = s.i64(9);
    if (!s.is_null(10)) d.revoked_at = s.i64(10);
    d.current = d.id == c.who().device_id;
    list.push_back(std::move(d));
  }
  return Reply{200, list};
}

}  // namespace ovra_account_server

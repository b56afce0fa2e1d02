// Account recovery. A manager device stores the sealed recovery kit with the
// recovery authenticator; a device that lost everything presents the user
// name and the authenticator, receives the kit and a short-lived recovery
// token, reads the identity log with it and completes by appending its own
// certificate (and revocations of the other devices) to the log. The token
// is spent by the completion attempt.
#include "ovra/crypto/ct.h"
#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
constexpr std::int64_t kMaxFetchFailures = 5;   // per user name ...
constexpr std::int64_t kFetchWindow = 3600;     // ... per hour
constexpr std::int64_t kMaxLogReads = 5;        // per recovery token
constexpr std::size_t kMaxKitBytes = 64 * 1024;
constexpr std::size_t kAuthBytes = 32;

struct TokenRow {
  std::string account_id;
  std::int64_t log_reads = 0;
};

std::optional<TokenRow> find_token(Service& svc, std::string_view token) {
  if (token.empty() || token.size() > 256) return std::nullopt;
  auto s = svc.db().q("SELECT account_id, expires_at, log_reads FROM recovery_tokens WHERE token_hash = ?1",
                      token_hash(kRecoveryTokenLabel, token));
  if (!s.step() || s.i64(1) < svc.now()) return std::nullopt;
  return TokenRow{s.text(0), s.i64(2)};
}
}  // namespace

Reply Service::recovery_put_kit(Call& c) {
  const auto request = c.read<ovra_client::RecoveryKitRequest>();
  const auto kit = b64_field(request.kit, "kit");
  const auto auth = b64_field(as_text(request.auth), "auth");
  // A sealed kit is a 12-byte nonce, the ciphertext and a 16-byte tag.
  if (kit.size() < 29 || kit.size() > kMaxKitBytes) fail(400, "kit size out of range");
  if (auth.size() != kAuthBytes) fail(400, "auth must be 32 bytes");
  const std::int64_t t = now();
  db().run(
      "INSERT INTO recovery_kits(account_id, kit, auth_hash, set_by, updated_at) VALUES(?1, ?2, ?3, ?4, ?5) "
      "ON CONFLICT(account_id) DO UPDATE SET kit = excluded.kit, auth_hash = excluded.auth_hash, "
      "set_by = excluded.set_by, updated_at = excluded.updated_at",
      c.who().account_id, kit, ovra_crypto::hash::sha384_parts(kRecoveryAuthLabel, {auth}), c.who().device_id, t);
  // A new kit ends every restore begun under the old one.
  db().run("DELETE FROM recovery_tokens WHERE account_id = ?1", c.who().account_id);
  return Reply{200, ovra_client::KitStored{t}};
}

Reply Service::recovery_fetch(Call& c) {
  const auto request = c.read<ovra_client::RecoveryFetchRequest>();
  const std::string_view typed = request.username;
  const auto auth = b64_field(as_text(request.auth), "auth");
  const auto name = normalise_username(typed);
  const std::string subject = name ? *name : std::string(typed.substr(0, 128));
  if (attempts("recovery-fetch", subject, kFetchWindow) >= kMaxFetchFailures)
    fail(429, "too many failed attempts; try again later");

  std::optional<std::string> account_id;
  std::vector<std::uint8_t> kit;
  std::vector<std::uint8_t> stored(48, 0);
  if (name) {
    auto s = db().q("SELECT a.id, k.kit, k.auth_hash FROM accounts a JOIN recovery_kits k ON k.account_id = a.id "
                    "WHERE a.username = ?1",
                    *name);
    if (s.step()) {
      account_id = s.text(0);
      kit = s.blob(1);
      stored = s.blob(2);
    }
  }
  const auto presented = ovra_crypto::hash::sha384_parts(kRecoveryAuthLabel, {auth});
  const bool match = ovra_crypto::ct::equal(presented, stored);
  if (!account_id || !match) {
    record_attempt("recovery-fetch", subject);
    return Reply::error(401, "recovery failed");
  }
  const std::string token = ovra_identity::b64::enc(random_bytes(32));
  db().run("INSERT INTO recovery_tokens(token_hash, account_id, expires_at, log_reads) VALUES(?1, ?2, ?3, 0)",
           token_hash(kRecoveryTokenLabel, token), *account_id, now() + options().recovery_token_lifetime);
  const std::string kit_text = faults.recovery_kit.value_or(ovra_identity::b64::enc(kit));
  return Reply{200, ovra_client::RecoveryFetchAnswer{kit_text, account_id, token}};
}

Reply Service::recovery_log(Call& c) {
  const std::string token = c.read<ovra_client::RecoveryLogRequest>().recovery_token;
  auto row = find_token(*this, token);
  if (!row) fail(401, "invalid or expired recovery token");
  if (row->log_reads >= kMaxLogReads) fail(429, "too many log reads");
  db().run("UPDATE recovery_tokens SET log_reads = log_reads + 1 WHERE token_hash = ?1",
           token_hash(kRecoveryTokenLabel, token));
  return Reply{200, served_log(row->account_id)};
}

Reply Service::recovery_complete(Call& c) {
  const auto request = c.read<ovra_client::RecoveryCompleteRequest>();
  const std::string& token = request.recovery_token;
  const auto& texts = request.entries;
  auto row = find_token(*this, token);
  if (!row) fail(401, "invalid or expired recovery token");
  // Single use: spent by this attempt, whatever its outcome. The spending is
  // committed on its own so that a refused completion cannot be retried.
  db().run("DELETE FROM recovery_tokens WHERE token_hash = ?1", token_hash(kRecoveryTokenLabel, token));
  db().exec("COMMIT");
  db().exec("BEGIN IMMEDIATE");

  const auto entries = decode_entry_texts(texts);
  // A restore adds the new device first, then only revokes.
  auto state = append_log(row->account_id, entries, [](std::span<const ovra_identity::LogEntry> fresh) {
    for (std::size_t i = 0; i < fresh.size(); ++i) {
      const auto& v = fresh[i].event.v;
      const bool ok = i == 0 ? std::holds_alternative<ovra_identity::LogEvent::DeviceAdded>(v)
                             : std::holds_alternative<ovra_identity::LogEvent::DeviceRevoked>(v);
      if (!ok) fail(400, "a restore adds one device and then only revokes");
    }
    if (std::get<ovra_identity::LogEvent::DeviceAdded>(fresh[0].event.v).cert.manager != 1)
      fail(400, "a restored device must be a manager device");
  });
  return Reply{200, ovra_client::LogHeadAnswer{row->account_id, state.len, hex(state.head)}};
}

}  // namespace ovra_account_server

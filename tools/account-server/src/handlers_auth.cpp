// Sign-in: a device signs a fresh, single-use server challenge with the key
// its certificate in the verified identity log names, and receives a random
// session token with a lifetime.
#include "ovra/crypto/sig.h"
#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
constexpr std::string_view kAuthContext = "ovra-device-auth-v1";
constexpr std::string_view kAuthPrefix = "ovra/v1/auth";
constexpr std::int64_t kMaxChallengesPerMinute = 30;
constexpr std::int64_t kMaxOpenChallenges = 8;
constexpr std::int64_t kMaxSessionsPerDevice = 16;

// The 16 bytes of a canonical UUID text, in the order of the text.
std::vector<std::uint8_t> uuid_bytes(std::string_view id) {
  std::vector<std::uint8_t> out;
  auto nib = [](char c) { return static_cast<std::uint8_t>(c <= '9' ? c - '0' : c - 'a' + 10); };
  for (std::size_t i = 0; i + 1 < id.size(); ++i) {
    if (id[i] == '-') continue;
    out.push_back(static_cast<std::uint8_t>((nib(id[i]) << 4) | nib(id[i + 1])));
    ++i;
  }
  return out;
}

// Whether the device may sign in now: known, not revoked, inside its window.
bool device_active(Db& db, std::string_view device_id, std::int64_t now) {
  auto s = db.q("SELECT revoked_at, not_before, not_after FROM devices WHERE id = ?1", device_id);
  if (!s.step()) return false;
  return s.is_null(0) && s.i64(1) <= now && now <= s.i64(2);
}
}  // namespace

Reply Service::auth_challenge(Call& c) {
  const std::string device_id(c.body().str("device_id"));
  const std::int64_t t = now();
  if (!is_uuid_v4(device_id) || !device_active(db(), device_id, t)) fail(401, "unknown or inactive device");
  if (attempts("challenge", device_id, 60) >= kMaxChallengesPerMinute) fail(429, "too many sign-in attempts");
  record_attempt("challenge", device_id);
  // Keep only the newest few open challenges of a device.
  db().run(
      "DELETE FROM challenges WHERE device_id = ?1 AND nonce NOT IN (SELECT nonce FROM challenges WHERE device_id = ?1 "
      "ORDER BY expires_at DESC LIMIT ?2)",
      device_id, kMaxOpenChallenges - 1);
  const std::string nonce = ovra_identity::b64::enc(random_bytes(32));
  db().run("INSERT INTO challenges(nonce, device_id, expires_at) VALUES(?1, ?2, ?3)", nonce, device_id,
           t + options().challenge_lifetime);
  return Reply{200, {{"nonce", nonce}, {"expires_at", t + options().challenge_lifetime}}};
}

Reply Service::auth_session(Call& c) {
  const auto& b = c.body();
  const std::string device_id(b.str("device_id"));
  const std::string nonce(b.str("nonce"));
  const std::string_view signature_text = b.str("signature");
  const std::int64_t t = now();

  // The challenge is spent by this attempt, whatever its outcome.
  auto s = db().q("SELECT device_id, expires_at FROM challenges WHERE nonce = ?1", nonce);
  if (!s.step()) fail(401, "unknown or used challenge");
  const std::string bound_device = s.text(0);
  const std::int64_t expires = s.i64(1);
  db().run("DELETE FROM challenges WHERE nonce = ?1", nonce);
  auto refuse = [&](const char* text) {
    // Returned, not thrown, so that the spent challenge stays spent.
    return Reply{401, {{"error", text}}};
  };
  if (bound_device != device_id) return refuse("challenge issued to another device");
  if (expires < t) return refuse("challenge expired");
  if (!device_active(db(), device_id, t)) return refuse("unknown or inactive device");

  auto d = db().q("SELECT account_id, suite, sig_pk FROM devices WHERE id = ?1", device_id);
  if (!d.step()) return refuse("unknown or inactive device");
  const std::string account_id = d.text(0);
  auto vk = ovra_crypto::VerifyingKey::from_bytes(static_cast<std::uint16_t>(d.i64(1)), d.blob(2));
  if (!vk) return refuse("device key unusable");
  auto nonce_bytes = ovra_identity::b64::dec(nonce);
  auto sig = ovra_identity::b64::dec(signature_text);
  if (!nonce_bytes || !sig) return refuse("invalid signature");
  std::vector<std::uint8_t> msg(kAuthPrefix.begin(), kAuthPrefix.end());
  msg.insert(msg.end(), nonce_bytes->begin(), nonce_bytes->end());
  const auto idb = uuid_bytes(device_id);
  msg.insert(msg.end(), idb.begin(), idb.end());
  if (!vk->verify(kAuthContext, msg, *sig)) return refuse("invalid signature");

  const std::string token = ovra_identity::b64::enc(random_bytes(32));
  const std::int64_t until = t + options().session_lifetime;
  db().run("INSERT INTO sessions(token_hash, device_id, account_id, created_at, expires_at) VALUES(?1, ?2, ?3, ?4, ?5)",
           token_hash(kSessionTokenLabel, token), device_id, account_id, t, until);
  db().run(
      "DELETE FROM sessions WHERE device_id = ?1 AND token_hash NOT IN (SELECT token_hash FROM sessions WHERE "
      "device_id = ?1 ORDER BY created_at DESC, rowid DESC LIMIT ?2)",
      device_id, kMaxSessionsPerDevice);
  db().run("UPDATE devices SET last_seen = ?1 WHERE id = ?2", t, device_id);
  return Reply{200, {{"token", token}, {"expires_at", until}, {"account_id", account_id}, {"device_id", device_id}}};
}

}  // namespace ovra_account_server

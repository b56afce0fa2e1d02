// Sign-in: a device signs a fresh, single-use server challenge with the key
// its certificate in the verified identity log names, and receives a random
// session token with a lifetime.
#include <sodium.h>

#include "ovra/crypto/sig.h"
#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
constexpr std::string_view kAuthContext = "ovra-device-auth-v1";
constexpr std::string_view kAuthPrefix = "ovra/v1/auth";
constexpr std::int64_t kMaxSessionsPerDevice = 16;
constexpr std::string_view kChallengeLabel = "ovra/v1/server/challenge";
// A challenge: 16 random bytes, the device id's 16 bytes, the expiry (u64
// big-endian) and the server's tag over all three.
constexpr std::size_t kChallengeBody = 16 + 16 + 8;
constexpr std::size_t kChallengeSize = kChallengeBody + crypto_auth_BYTES;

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

// The 16 bytes of a canonical UUID as text.
std::string uuid_text(std::span<const std::uint8_t> b) {
  const std::string h = hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

// Whether the device may sign in now: known, not revoked, inside its window.
bool device_active(Db& db, std::string_view device_id, std::int64_t now) {
  auto s = db.q("SELECT revoked_at, not_before, not_after FROM devices WHERE id = ?1", device_id);
  if (!s.step()) return false;
  return s.is_null(0) && s.i64(1) <= now && now <= s.i64(2);
}
}  // namespace

// Challenges carry their device and expiry under the server's tag, so that
// issuing one stores nothing; only spent challenges are stored, until they
// expire.
std::vector<std::uint8_t> Service::issue_challenge(const std::string& device_id, std::int64_t expires_at) {
  std::vector<std::uint8_t> out = random_bytes(16);
  const auto id = uuid_bytes(device_id);
  out.insert(out.end(), id.begin(), id.end());
  for (int i = 7; i >= 0; --i) out.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(expires_at) >> (8 * i)));
  std::vector<std::uint8_t> tagged(kChallengeLabel.begin(), kChallengeLabel.end());
  tagged.insert(tagged.end(), out.begin(), out.end());
  out.resize(kChallengeSize);
  crypto_auth(out.data() + kChallengeBody, tagged.data(), tagged.size(), challenge_key_.data());
  return out;
}

std::optional<Service::Challenge> Service::open_challenge(std::span<const std::uint8_t> nonce) const {
  if (nonce.size() != kChallengeSize) return std::nullopt;
  std::vector<std::uint8_t> tagged(kChallengeLabel.begin(), kChallengeLabel.end());
  tagged.insert(tagged.end(), nonce.begin(), nonce.begin() + kChallengeBody);
  if (crypto_auth_verify(nonce.data() + kChallengeBody, tagged.data(), tagged.size(), challenge_key_.data()) != 0)
    return std::nullopt;
  std::uint64_t expires = 0;
  for (std::size_t i = 32; i < kChallengeBody; ++i) expires = (expires << 8) | nonce[i];
  return Challenge{uuid_text(nonce.subspan(16, 16)), static_cast<std::int64_t>(expires)};
}

Reply Service::auth_challenge(Call& c) {
  const std::string device_id = c.read<ovra_client::ChallengeRequest>().device_id;
  const std::int64_t t = now();
  if (!is_uuid_v4(device_id) || !device_active(db(), device_id, t)) fail(401, "unknown or inactive device");
  // Nothing is stored and nothing counted: anyone may ask for challenges
  // naming a device without taking away the device's own.
  const std::int64_t expires = t + options().challenge_lifetime;
  return Reply{200, ovra_client::ChallengeAnswer{ovra_identity::b64::enc(issue_challenge(device_id, expires)), expires}};
}

Reply Service::auth_session(Call& c) {
  const auto request = c.read<ovra_client::SessionRequest>();
  const std::string& device_id = request.device_id;
  const std::string& nonce = request.nonce;
  const std::string_view signature_text = request.signature;
  const std::int64_t t = now();

  const auto nonce_bytes = ovra_identity::b64::dec(nonce);
  const auto challenge = nonce_bytes ? open_challenge(*nonce_bytes) : std::nullopt;
  if (!challenge) fail(401, "unknown or used challenge");
  // The challenge is spent by this attempt, whatever its outcome.
  // (Stored in its canonical text, so that no other spelling of it counts
  // as unused.)
  db().run("INSERT OR IGNORE INTO challenges(nonce, device_id, expires_at) VALUES(?1, ?2, ?3)",
           ovra_identity::b64::enc(*nonce_bytes), challenge->device_id, challenge->expires_at);
  if (db().changes() == 0) fail(401, "unknown or used challenge");
  auto refuse = [&](const char* text) {
    // Returned, not thrown, so that the spent challenge stays spent.
    return Reply::error(401, text);
  };
  if (challenge->device_id != device_id) return refuse("challenge issued to another device");
  if (challenge->expires_at < t) return refuse("challenge expired");
  if (!device_active(db(), device_id, t)) return refuse("unknown or inactive device");

  auto d = db().q("SELECT account_id, suite, sig_pk FROM devices WHERE id = ?1", device_id);
  if (!d.step()) return refuse("unknown or inactive device");
  const std::string account_id = d.text(0);
  auto vk = ovra_crypto::VerifyingKey::from_bytes(static_cast<std::uint16_t>(d.i64(1)), d.blob(2));
  if (!vk) return refuse("device key unusable");
  auto sig = ovra_identity::b64::dec(signature_text);
  if (!sig) return refuse("invalid signature");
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
  return Reply{200, ovra_client::SessionAnswer{token, until, account_id, device_id}};
}

}  // namespace ovra_account_server

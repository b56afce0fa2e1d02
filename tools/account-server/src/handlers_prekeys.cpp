// Prekeys: a device uploads KEM keys it signed; the server keeps those that
// are the caller's own, correctly signed under the key its certificate holds
// for the prekey's suite and not expired, counts them, and hands each
// one-time prekey out once.
#include "ovra/identity/b64.h"
#include "ovra/identity/cert.h"
#include "ovra/identity/prekey.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
// The limit holds for one calling device and one target account together: 60 requests pass within
// the window and the next gets 429.
constexpr std::int64_t kMaxBundleFetchesPerMinute = 60;

// Loads the certificate that upload_prekeys checks signatures against. A missing row ends in 401
// and undecodable bytes in 500, so the caller always receives a decoded certificate.
ovra_identity::DeviceCert device_cert(Db& db, std::string_view device_id) {
  auto s = db.q("SELECT cert FROM devices WHERE id = ?1", device_id);
  if (!s.step()) fail(401, "unknown device");
  auto cert = ovra_identity::DeviceCert::decode(s.blob(0));
  if (!cert) fail(500, "stored certificate unreadable");
  return std::move(*cert);
}
}  // namespace

Reply Service::prekey_count(Call& c) {
  if (faults.prekey_count_body) {
    // The fault switch serves a JSON text of the test's choosing.
    auto j = nlohmann::json::parse(*faults.prekey_count_body, nullptr, false);
    // Parsing runs with exceptions off, so bad text comes back as a discarded value and has to be
    // tested before it is served.
    if (j.is_discarded()) fail(500, "fault body is not JSON");
    return Reply{200, j};
  }
  const std::int64_t t = now();
  ovra_client::PrekeyCountAnswer answer;
  // The optional map must exist before the loop writes through it.
  answer.suites.emplace();
  for (int suite = 1; suite <= 3; ++suite) {
    // Each comparison yields 0 or 1, so the sums count rows: kinds 1, 1 and 2 give 2 one-time and
    // 1 signed. A sum over no rows is NULL, which COALESCE turns into 0, so a suite without
    // prekeys is still listed.
    auto s = db().q(
        "SELECT COALESCE(SUM(kind = 1), 0), COALESCE(SUM(kind = 2), 0) FROM prekeys "
        "WHERE device_id = ?1 AND suite = ?2 AND expires_at >= ?3",
        c.who().device_id, suite, t);
    s.step();
    (*answer.suites)[std::to_string(suite)] = ovra_client::SuiteCounts{{s.i64(0)}, {s.i64(1)}};
  }
  return Reply{200, answer};
}

// Works in two passes: the whole list is decoded and verified before the first insert, so one
// malformed or wrongly signed prekey refuses the request with nothing written. The second pass
// holds the checks that depend on stored rows, including rows this same request has just added.
Reply Service::upload_prekeys(Call& c) {
  const auto texts = c.read<ovra_client::PrekeyUpload>().prekeys;
  if (texts.empty()) fail(400, "no prekeys");
  if (texts.size() > kMaxPrekeysPerRequest) fail(413, "at most 100 prekeys per request");
  const std::string& device_id = c.who().device_id;
  const auto cert = device_cert(db(), device_id);
  const std::int64_t t = now();

  // What the first pass hands to the second. The bytes are kept as received, because bundle later
  // gives out exactly these.
  struct Checked {
    ovra_identity::SignedPrekey pk;
    std::vector<std::uint8_t> encoded;
    std::string fp;
  };
  std::vector<Checked> ok;
  for (std::size_t i = 0; i < texts.size(); ++i) {
    const std::string where = "prekey " + std::to_string(i) + ": ";
    auto bytes = ovra_identity::b64::dec(texts[i]);
    if (!bytes) fail(400, where + "not URL-safe base64");
    auto pk = ovra_identity::SignedPrekey::decode(*bytes);
    if (!pk) fail(400, where + pk.error().to_string());
    const std::uint16_t suite = pk->kem_pk.suite.value();
    // The prekey names its own suite, and that suite picks the signing key from the certificate.
    auto keys = cert.keys_for(suite);
    if (!keys) fail(400, where + "the device holds no signing key of suite " + std::to_string(suite));
    if (auto v = pk->verify(keys->sig_pk, device_id, t); !v) fail(400, where + v.error().to_string());
    if (pk->expires_at > t + kMaxPrekeyLifetime) fail(400, where + "expiry too far in the future");
    // Must be computed before the next line moves the prekey away.
    std::string fp = hex(pk->kem_pk.fingerprint());
    ok.push_back(Checked{std::move(*pk), std::move(*bytes), std::move(fp)});
  }

  std::int64_t stored = 0;
  for (const auto& k : ok) {
    const std::int64_t suite = k.pk.kem_pk.suite.value();
    const auto id = static_cast<std::int64_t>(k.pk.prekey_id);
    {
      // The same prekey sent again is accepted once; another key under a
      // used id, or a key that is already stored elsewhere, is refused.
      auto s = db().q("SELECT key_fp, device_id FROM prekeys WHERE (device_id = ?1 AND prekey_id = ?2) OR key_fp = ?3",
                      device_id, id, k.fp);
      // The query can match one row by id and another by key, so all rows are looked at. If device
      // D sends id 7 with key A, a stored (D, 7, A) is a repeat, while (D, 7, B) or (E, 3, A) ends
      // in 409.
      bool same = false;
      while (s.step()) {
        if (s.text(0) == k.fp && s.text(1) == device_id) same = true;
        else fail(409, "prekey id or key already used");
      }
      // Repeats are skipped before the storage limit is checked, so resending to a full store does
      // not fail; they are not counted as stored.
      if (same) continue;
    }
    if (k.pk.kind == ovra_identity::kPrekeyOneTime) {
      // Counted afresh for each key, so earlier keys of this request use up room too. Expired rows
      // still count.
      auto s = db().q("SELECT COUNT(*) FROM prekeys WHERE device_id = ?1 AND suite = ?2 AND kind = 1", device_id,
                      suite);
      s.step();
      if (s.i64(0) >= kMaxOneTimePerSuite) fail(507, "prekey storage full");
    }
    db().run(
        "INSERT INTO prekeys(device_id, prekey_id, suite, kind, key_fp, expires_at, encoded, uploaded_at) "
        "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
        device_id, id, suite, static_cast<std::int64_t>(k.pk.kind), k.fp, k.pk.expires_at, k.encoded, t);
    // Signed prekeys are trimmed rather than refused. Newest means latest expiry, then highest id,
    // not upload order.
    if (k.pk.kind == ovra_identity::kPrekeySigned) {
      // Keep the newest few signed prekeys of the suite.
      db().run(
          "DELETE FROM prekeys WHERE device_id = ?1 AND suite = ?2 AND kind = 2 AND prekey_id NOT IN "
          "(SELECT prekey_id FROM prekeys WHERE device_id = ?1 AND suite = ?2 AND kind = 2 "
          "ORDER BY expires_at DESC, prekey_id DESC LIMIT ?3)",
          device_id, suite, kMaxSignedPerSuite);
    }
    ++stored;
  }
  return Reply{200, ovra_client::PrekeysStored{stored}};
}

// Answers with one entry for each active device of the account except the caller, preferring a
// one-time prekey and falling back to the signed one.
Reply Service::bundle(Call& c) {
  const std::string& account_id = c.params[0];
  // Zero marks a missing or unknown suite, so both end in the same 400.
  std::int64_t suite = 0;
  if (auto q = c.query.find("suite"); q != c.query.end()) {
    if (q->second == "1" || q->second == "2" || q->second == "3") suite = q->second[0] - '0';
  }
  if (suite == 0) fail(400, "suite must be 1, 2 or 3");
  {
    auto s = db().q("SELECT 1 FROM accounts WHERE id = ?1", account_id);
    if (!s.step()) fail(404, "no such account");
  }
  // Each fetch may take one-time prekeys: bounded per caller and account.
  const std::string subject = c.who().device_id + "/" + account_id;
  if (attempts("bundle", subject, 60) >= kMaxBundleFetchesPerMinute) fail(429, "too many bundle requests");
  // Recorded only after the check, so refused requests do not add to the count.
  record_attempt("bundle", subject);

  const std::int64_t t = now();
  // The ids are read out first, so the device query is finished before prekeys are deleted.
  std::vector<std::string> ids;
  {
    auto s = db().q(
        "SELECT id FROM devices WHERE account_id = ?1 AND revoked_at IS NULL AND not_before <= ?2 AND not_after >= ?2 "
        "AND id != ?3 ORDER BY id",
        account_id, t, c.who().device_id);
    while (s.step()) ids.push_back(s.text(0));
  }
  std::vector<ovra_client::DeviceBundle> list;
  for (const auto& id : ids) {
    // A device with no usable prekey stays in the list with an empty one.
    ovra_client::DeviceBundle b{id, std::nullopt};
    auto one = db().q(
        "SELECT prekey_id, encoded FROM prekeys WHERE device_id = ?1 AND suite = ?2 AND kind = 1 AND expires_at >= ?3 "
        "ORDER BY prekey_id LIMIT 1",
        id, suite, t);
    if (one.step()) {
      b.prekey = ovra_identity::b64::enc(one.blob(1));
      // Handed out once: it leaves the store now.
      db().run("DELETE FROM prekeys WHERE device_id = ?1 AND prekey_id = ?2", id, one.i64(0));
    } else {
      // The signed prekey is not deleted, so it can serve many callers.
      auto sp = db().q(
          "SELECT encoded FROM prekeys WHERE device_id = ?1 AND suite = ?2 AND kind = 2 AND expires_at >= ?3 "
          "ORDER BY expires_at DESC, prekey_id DESC LIMIT 1",
          id, suite, t);
      if (sp.step()) b.prekey = ovra_identity::b64::enc(sp.blob(0));
    }
    // Replaces only the answer: a one-time prekey taken above is still used up.
    if (faults.bundle_prekey) b.prekey = *faults.bundle_prekey;
    list.push_back(std::move(b));
  }
  return Reply{200, list};
}

// Unlike prekey_count, this spans all suites and devices of the account, revoked ones and expired
// prekeys included.
std::int64_t Service::one_time_prekeys(const std::string& account_id) {
  auto s = db().q(
      "SELECT COUNT(*) FROM prekeys WHERE kind = 1 AND device_id IN (SELECT id FROM devices WHERE account_id = ?1)",
      account_id);
  return s.step() ? s.i64(0) : 0;
}

}  // namespace ovra_account_server

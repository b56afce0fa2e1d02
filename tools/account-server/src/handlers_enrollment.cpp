// Enrollment of a new device. The new device proves the account's password,
// commits to its keys and a secret nonce, and polls with a random token; a
// manager device fixes its nonce, the new device reveals its own, and the
// manager approves after certifying the device in the identity log. The
// server stores and shows; it does not check the commitment (only the
// manager device, which computes the comparison code, can judge it).
#include "ovra/crypto/ct.h"
#include "ovra/identity/b64.h"
#include "ovra/identity/cert.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {
constexpr std::int64_t kMaxPasswordFailures = 5;      // per user name ...
constexpr std::int64_t kPasswordWindow = 900;         // ... in this many seconds
constexpr std::int64_t kMaxPollFailures = 20;         // wrong poll tokens per request ...
constexpr std::int64_t kPollWindow = 300;             // ... in this many seconds
constexpr std::size_t kMaxProvisioningBytes = 4 * 1024 * 1024;

struct Enrollment {
  std::string id, account_id, device_id, device_name, kind, status, manager_device;
  std::vector<std::uint8_t> token_hash, sig_pk, kem_pk, commit;
  std::optional<std::vector<std::uint8_t>> extra_keys, device_nonce, manager_nonce, provisioning;
  std::int64_t suite = 0, created_at = 0, expires_at = 0;
};

std::optional<Enrollment> load(Db& db, std::string_view id) {
  auto s = db.q(
      "SELECT id, account_id, device_id, device_name, kind, status, manager_device, token_hash, sig_pk, kem_pk, "
      "commit_hash, extra_keys, device_nonce, manager_nonce, provisioning, suite, created_at, expires_at "
      "FROM enrollments WHERE id = ?1",
      id);
  if (!s.step()) return std::nullopt;
  Enrollment e;
  e.id = s.text(0);
  e.account_id = s.text(1);
  e.device_id = s.text(2);
  e.device_name = s.text(3);
  e.kind = s.text(4);
  e.status = s.text(5);
  e.manager_device = s.is_null(6) ? "" : s.text(6);
  e.token_hash = s.blob(7);
  e.sig_pk = s.blob(8);
  e.kem_pk = s.blob(9);
  e.commit = s.blob(10);
  if (!s.is_null(11)) e.extra_keys = s.blob(11);
  if (!s.is_null(12)) e.device_nonce = s.blob(12);
  if (!s.is_null(13)) e.manager_nonce = s.blob(13);
  if (!s.is_null(14)) e.provisioning = s.blob(14);
  e.suite = s.i64(15);
  e.created_at = s.i64(16);
  e.expires_at = s.i64(17);
  return e;
}

// "pending" past its deadline shows as "expired".
std::string effective_status(const Enrollment& e, std::int64_t now) {
  if (e.status == "pending" && e.expires_at < now) return "expired";
  return e.status;
}

std::vector<std::uint8_t> nonce_field(std::string_view text) {
  auto n = b64_field(text, "nonce");
  if (n.size() != 32) fail(400, "nonce must be 32 bytes");
  return n;
}

std::optional<std::string> b64_or_none(const std::optional<std::vector<std::uint8_t>>& v) {
  if (!v) return std::nullopt;
  return ovra_identity::b64::enc(*v);
}

// A request as a manager device sees it, with the fault switch's
// replacements.
ovra_client::Pending pending_of(const Enrollment& e, const Faults& faults) {
  ovra_client::Pending p{e.id,
                         e.device_id,
                         e.device_name,
                         e.kind,
                         static_cast<std::int32_t>(e.suite),
                         faults.enrollment_sig_pk.value_or(ovra_identity::b64::enc(e.sig_pk)),
                         faults.enrollment_kem_pk.value_or(ovra_identity::b64::enc(e.kem_pk)),
                         faults.enrollment_commit.value_or(ovra_identity::b64::enc(e.commit)),
                         b64_or_none(e.device_nonce),
                         e.manager_nonce.has_value(),
                         b64_or_none(e.extra_keys),
                         e.created_at,
                         e.expires_at};
  if (faults.enrollment_extra_keys) p.extra_keys = *faults.enrollment_extra_keys;
  if (faults.enrollment_device_nonce && e.device_nonce) p.device_nonce = *faults.enrollment_device_nonce;
  return p;
}
}  // namespace

namespace {

// A new device's request, read and checked for form.
struct Asked {
  std::string typed;  // the user name as typed
  std::string device_id, device_name, kind;
  std::int64_t suite = 0;
  std::vector<std::uint8_t> sig_pk, kem_pk, commit;
  std::optional<std::vector<std::uint8_t>> extra_keys;
};

Asked read_asked(const ovra_client::EnrollBeginRequest& request) {
  Asked a{request.username, request.device_id, request.device_name, request.kind, request.suite,
          b64_field(request.sig_pk, "sig_pk"), b64_field(request.kem_pk, "kem_pk"),
          b64_field(request.commit, "commit"), std::nullopt};
  if (!is_uuid_v4(a.device_id)) fail(400, "device id must be a version-4 UUID");
  if (a.device_name.empty() || a.device_name.size() > 128) fail(400, "device name must be 1 to 128 bytes");
  if (kind_code(a.kind) == 0) fail(400, "unknown device kind");
  if (a.suite < 1 || a.suite > 3) fail(400, "suite must be 1, 2 or 3");
  const auto s16 = static_cast<std::uint16_t>(a.suite);
  if (!ovra_crypto::VerifyingKey::from_bytes(s16, a.sig_pk)) fail(400, "sig_pk is not a verifying key of the suite");
  if (!ovra_crypto::KemPublicKey::from_bytes(s16, a.kem_pk)) fail(400, "kem_pk is not a KEM public key of the suite");
  if (request.extra_keys) {
    a.extra_keys = b64_field(*request.extra_keys, "extra_keys");
    if (auto sets = ovra_identity::cert::decode_suite_keys(*a.extra_keys); !sets)
      fail(400, "extra_keys: " + sets.error().to_string());
  }
  if (a.commit.size() != 48) fail(400, "commit must be 48 bytes");
  return a;
}

// Whether a stored request is exactly the one asked for again: the same
// account, device name, kind, suite, keys and commitment.
bool same_request(const Enrollment& e, const Asked& a, std::string_view account_id) {
  return e.account_id == account_id && e.device_name == a.device_name && e.kind == a.kind && e.suite == a.suite &&
         e.sig_pk == a.sig_pk && e.kem_pk == a.kem_pk && e.extra_keys == a.extra_keys && e.commit == a.commit;
}

ovra_client::answers::EnrollBegin begun(const Enrollment& e, const std::string& token, const std::string& aik_fp,
                                        const Faults& faults) {
  return ovra_client::answers::EnrollBegin{
      {e.account_id}, {e.id}, {token}, {faults.enrollment_aik_fp.value_or(aik_fp)}, e.expires_at};
}

}  // namespace

// A device id the server knows already. Only the device itself holds its
// id together with its keys and the commitment to its secret nonce, and it
// sends them again when the answer to its first asking was lost: while that
// request is pending and not yet revealed (nobody holds its poll token, so
// nobody can have used it), the device is answered with the same request
// and a new poll token, which replaces the old one. Any other use of the
// id (another device's keys, a request revealed, decided or expired, a
// device of an account) is refused. A request is never matched by its
// device's name: two devices may well carry the same one.
static std::optional<Reply> enroll_again(Service& svc, const Asked& a, const std::string& account_id,
                                         const std::string& aik_fp) {
  {
    auto s = svc.db().q("SELECT 1 FROM devices WHERE id = ?1", a.device_id);
    if (s.step()) fail(409, "device id already used");
  }
  std::optional<std::string> id;
  {
    auto s = svc.db().q("SELECT id FROM enrollments WHERE device_id = ?1", a.device_id);
    if (s.step()) id = s.text(0);
  }
  if (!id) return std::nullopt;
  auto e = load(svc.db(), *id);
  if (!e || !same_request(*e, a, account_id) || effective_status(*e, svc.now()) != "pending" || e->device_nonce)
    fail(409, "device id already used");
  const std::string token = ovra_identity::b64::enc(random_bytes(32));
  svc.db().run("UPDATE enrollments SET token_hash = ?1 WHERE id = ?2", token_hash(kPollTokenLabel, token), e->id);
  return Reply{200, begun(*e, token, aik_fp, svc.faults)};
}

Reply Service::enroll_begin(Call& c) {
  const auto request = c.read<ovra_client::EnrollBeginRequest>();
  const Asked asked = read_asked(request);
  const std::string_view typed = asked.typed;
  const std::string_view password = as_text(request.password);

  // The password: a limited number of failures per user name.
  const auto name = normalise_username(typed);
  const std::string subject = name ? *name : std::string(typed.substr(0, 128));
  if (attempts("enroll-password", subject, kPasswordWindow) >= kMaxPasswordFailures)
    fail(429, "too many failed attempts; try again later");
  std::optional<std::string> account_id;
  std::string aik_fp;
  std::string stored_hash = dummy_hash_;
  if (name) {
    auto s = db().q("SELECT id, password_hash, aik_fp FROM accounts WHERE username = ?1", *name);
    if (s.step()) {
      account_id = s.text(0);
      stored_hash = s.text(1);
      aik_fp = s.text(2);
    }
  }
  // Unknown names cost the same work as wrong passwords.
  const bool password_ok = verify_password(stored_hash, password);
  if (!account_id || !password_ok) {
    record_attempt("enroll-password", subject);
    return Reply::error(401, "invalid user name or password");
  }

  if (auto again = enroll_again(*this, asked, *account_id, aik_fp)) return *again;
  const std::int64_t t = now();
  {
    auto s = db().q("SELECT COUNT(*) FROM enrollments WHERE account_id = ?1 AND status = 'pending' AND expires_at >= ?2",
                    *account_id, t);
    s.step();
    if (s.i64(0) >= kMaxOpenEnrollments) fail(429, "too many open enrollment requests");
  }
  Enrollment e;
  e.id = new_uuid();
  e.account_id = *account_id;
  e.expires_at = t + options().enrollment_lifetime;
  const std::string token = ovra_identity::b64::enc(random_bytes(32));
  db().run(
      "INSERT INTO enrollments(id, account_id, token_hash, device_id, device_name, kind, suite, sig_pk, kem_pk, "
      "extra_keys, commit_hash, status, created_at, expires_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, 'pending', ?12, ?13)",
      e.id, e.account_id, token_hash(kPollTokenLabel, token), asked.device_id, asked.device_name, asked.kind,
      asked.suite, asked.sig_pk, asked.kem_pk, asked.extra_keys, asked.commit, t, e.expires_at);
  return Reply{200, begun(e, token, aik_fp, faults)};
}

namespace {
// Looks up a request by id and checks its poll token in constant time. A
// wrong token is answered (not thrown) so that the failure is counted.
struct PollCheck {
  std::optional<Enrollment> e;
  std::optional<Reply> refusal;
};
}  // namespace

static PollCheck check_poll(Service& svc, std::string_view id, std::string_view token) {
  PollCheck out;
  auto e = load(svc.db(), id);
  if (!e) fail(404, "no such enrollment request");
  if (svc.attempts("enroll-poll", id, kPollWindow) >= kMaxPollFailures) fail(429, "too many failed attempts");
  const auto presented = token_hash(kPollTokenLabel, token);
  if (token.empty() || !ovra_crypto::ct::equal(presented, e->token_hash)) {
    svc.record_attempt("enroll-poll", id);
    out.refusal = Reply::error(401, "invalid poll token");
    return out;
  }
  out.e = std::move(e);
  return out;
}

Reply Service::enroll_status(Call& c) {
  std::string token;
  if (auto q = c.query.find("token"); q != c.query.end()) token = q->second;
  auto pc = check_poll(*this, c.params[0], token);
  if (pc.refusal) return *pc.refusal;
  const Enrollment& e = *pc.e;
  const std::string status = effective_status(e, now());
  ovra_client::answers::EnrollStatus answer{{status}, {b64_or_none(e.manager_nonce)}, {}, e.expires_at};
  if (faults.enrollment_manager_nonce && e.manager_nonce) answer.manager_nonce.value = *faults.enrollment_manager_nonce;
  if (status == "approved") {
    answer.provisioning.value = b64_or_none(e.provisioning);
    if (faults.provisioning) answer.provisioning.value = *faults.provisioning;
  }
  return Reply{200, answer};
}

Reply Service::enroll_reveal(Call& c) {
  const auto request = c.read<ovra_client::RevealRequest>();
  const std::string& token = request.token;
  const auto nonce = nonce_field(request.nonce);
  auto pc = check_poll(*this, c.params[0], token);
  if (pc.refusal) return *pc.refusal;
  const Enrollment& e = *pc.e;
  if (effective_status(e, now()) != "pending") fail(409, "enrollment request is not pending");
  // In order: the manager's nonce first, then the device's, once.
  if (!e.manager_nonce) fail(409, "manager nonce not set yet");
  if (e.device_nonce) {
    if (!ovra_crypto::ct::equal(*e.device_nonce, nonce)) fail(409, "device nonce already revealed");
  } else {
    db().run("UPDATE enrollments SET device_nonce = ?1 WHERE id = ?2", nonce, e.id);
  }
  return Reply{200, ovra_client::NonceRevealed{"pending", true}};
}

namespace {
// A request of the caller's own account, else 404.
Enrollment own_request(Db& db, const Call& c) {
  auto e = load(db, c.params[0]);
  if (!e || e->account_id != c.who().account_id) fail(404, "no such enrollment request");
  return std::move(*e);
}
}  // namespace

Reply Service::enroll_list(Call& c) {
  const std::int64_t t = now();
  std::vector<std::string> ids;
  {
    auto s = db().q(
        "SELECT id FROM enrollments WHERE account_id = ?1 AND status = 'pending' AND expires_at >= ?2 "
        "ORDER BY created_at, id",
        c.who().account_id, t);
    while (s.step()) ids.push_back(s.text(0));
  }
  std::vector<ovra_client::Pending> list;
  for (const auto& id : ids) {
    if (auto e = load(db(), id)) list.push_back(pending_of(*e, faults));
  }
  return Reply{200, list};
}

Reply Service::enroll_manager_nonce(Call& c) {
  const auto nonce = nonce_field(c.read<ovra_client::ManagerNonceRequest>().nonce);
  const Enrollment e = own_request(db(), c);
  if (effective_status(e, now()) != "pending") fail(409, "enrollment request is not pending");
  if (e.manager_nonce) {
    // Set once: the same device repeating the same nonce is harmless.
    if (e.manager_device != c.who().device_id || !ovra_crypto::ct::equal(*e.manager_nonce, nonce))
      fail(409, "manager nonce already set");
  } else {
    db().run("UPDATE enrollments SET manager_nonce = ?1, manager_device = ?2 WHERE id = ?3", nonce,
             c.who().device_id, e.id);
  }
  return Reply{200, ovra_client::ManagerNonceSet{true}};
}

Reply Service::enroll_approve(Call& c) {
  const auto provisioning = b64_field(c.read<ovra_client::ApproveRequest>().provisioning, "provisioning");
  if (provisioning.empty()) fail(400, "provisioning must not be empty");
  if (provisioning.size() > kMaxProvisioningBytes) fail(413, "provisioning record too large");
  const Enrollment e = own_request(db(), c);
  const std::int64_t t = now();
  if (effective_status(e, t) != "pending") fail(409, "enrollment request is not pending");
  if (!e.manager_nonce || !e.device_nonce) fail(409, "the comparison code is not complete yet");
  if (e.manager_device != c.who().device_id) fail(409, "only the device that set the manager nonce can approve");
  {
    auto s = db().q("SELECT account_id, revoked_at FROM devices WHERE id = ?1", e.device_id);
    if (!s.step() || s.text(0) != e.account_id || !s.is_null(1))
      fail(409, "the new device is not certified in the identity log");
  }
  db().run(
      "UPDATE enrollments SET status = 'approved', provisioning = ?1, expires_at = MAX(expires_at, ?2) WHERE id = ?3",
      provisioning, t + options().enrollment_lifetime, e.id);
  return Reply{200, ovra_client::EnrollDecided{"approved"}};
}

Reply Service::enroll_reject(Call& c) {
  (void)c.body();  // the body must still be a JSON object
  const Enrollment e = own_request(db(), c);
  if (e.status == "approved") fail(409, "enrollment request already approved");
  if (e.status != "rejected") db().run("UPDATE enrollments SET status = 'rejected' WHERE id = ?1", e.id);
  return Reply{200, ovra_client::EnrollDecided{"rejected"}};
}

}  // namespace ovra_account_server

/*
 * Keeps an account's history as a chain of signed entries and replays it into a state of current
 * key, devices and revocations. make_entry links a new entry to the hash of the last one and signs
 * it; append stores it. Neither runs the account rules: those live in apply_entry, which verify()
 * runs over the entries in order. Each entry moves the head and length, and a rotation the key,
 * that the next one is checked against, so entries cannot be skipped or reordered. Decoding checks
 * form only, so a decoded log must pass verify() before its content is used.
 */
#include "ovra/identity/log.h"

#include "ovra/crypto/ct.h"

#include "codec.h"

namespace ovra_identity {

using ovra_crypto::CryptoError;
using ovra_crypto::Digest;
using ovra_crypto::Reader;
using ovra_crypto::SigningKey;
using ovra_crypto::VerifyingKey;
using ovra_crypto::Writer;

namespace {

constexpr std::string_view kEntryLabel = "ovra/v1/idlog/entry";

// Takes the encoding with the signature included, so the chain also fixes each entry's signature.
Digest entry_hash(std::span<const std::uint8_t> encoded) {
  return ovra_crypto::hash::sha384_parts(kEntryLabel, {encoded});
}

Result<VerifyingKey> read_verifying_key(Reader& r) {
  auto suite = r.u16();
  if (!suite) return crypto_failure(suite.error());
  if (!detail::valid_suite(*suite)) return crypto_failure(CryptoError::unsupported_suite(*suite));
  auto bytes = r.bytes();
  if (!bytes) return crypto_failure(bytes.error());
  auto key = VerifyingKey::from_bytes(*suite, *bytes);
  if (!key) return crypto_failure(key.error());
  return std::move(*key);
}

}  // namespace

// ----- LogEvent ----------------------------------------------------------------

std::vector<std::uint8_t> LogEvent::encode() const {
  Writer w;
  // tag() has to agree with the case numbers in decode(), where 0 is genesis, 1 an added device, 2
  // a revocation and 3 a rotated key.
  w.u8(tag());
  if (const auto* g = std::get_if<Genesis>(&v)) {
    w.str(g->account_id).u16(g->aik.suite.value()).bytes(g->aik.to_bytes());
  } else if (const auto* a = std::get_if<DeviceAdded>(&v)) {
    w.bytes(a->cert.encode());
  } else if (const auto* r = std::get_if<DeviceRevoked>(&v)) {
    w.bytes(r->revocation.encode());
  } else if (const auto* k = std::get_if<AikRotated>(&v)) {
    w.u16(k->new_aik.suite.value()).bytes(k->new_aik.to_bytes()).bytes(k->signature);
  }
  return w.into_bytes();
}

Result<LogEvent> LogEvent::decode(std::span<const std::uint8_t> bytes) {
  Reader r(bytes);
  auto tag = r.u8();
  if (!tag) return crypto_failure(tag.error());
  LogEvent e;
  switch (*tag) {
    case 0: {
      auto account = r.str();
      if (!account) return crypto_failure(account.error());
      auto key = read_verifying_key(r);
      if (!key) return std::unexpected(key.error());
      e.v = Genesis{std::string(*account), std::move(*key)};
      break;
    }
    case 1: {
      auto field = r.bytes();
      if (!field) return crypto_failure(field.error());
      auto cert = DeviceCert::decode(*field);
      if (!cert) return std::unexpected(cert.error());
      e.v = DeviceAdded{std::move(*cert)};
      break;
    }
    case 2: {
      auto field = r.bytes();
      if (!field) return crypto_failure(field.error());
      auto rv = Revocation::decode(*field);
      if (!rv) return std::unexpected(rv.error());
      e.v = DeviceRevoked{std::move(*rv)};
      break;
    }
    case 3: {
      auto key = read_verifying_key(r);
      if (!key) return std::unexpected(key.error());
      auto sig = r.bytes();
      if (!sig) return crypto_failure(sig.error());
      e.v = AikRotated{std::move(*key), std::vector<std::uint8_t>(sig->begin(), sig->end())};
      break;
    }
    default:
      return std::unexpected(IdentityError::malformed("log event type"));
  }
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  return e;
}

LogEvent LogEvent::genesis(std::string account_id, VerifyingKey aik) {
  return LogEvent{Genesis{std::move(account_id), std::move(aik)}};
}
LogEvent LogEvent::device_added(DeviceCert cert) { return LogEvent{DeviceAdded{std::move(cert)}}; }
LogEvent LogEvent::device_revoked(Revocation revocation) { return LogEvent{DeviceRevoked{std::move(revocation)}}; }

// The new key signs the old key's fingerprint, which shows that its holder agrees to succeed
// exactly that key. The entry that carries the event must still be signed by the old key, since
// apply_entry checks the entry before switching; later entries need the new one.
Result<LogEvent> LogEvent::aik_rotated(const SigningKey& new_key, const VerifyingKey& old_aik) {
  const Digest old_fp = old_aik.fingerprint();
  auto sig = new_key.sign(kRotateContext, old_fp);
  if (!sig) return crypto_failure(sig.error());
  return LogEvent{AikRotated{new_key.verifying_key(), std::move(*sig)}};
}

// ----- LogEntry ----------------------------------------------------------------

std::vector<std::uint8_t> LogEntry::tbs() const {
  const std::vector<std::uint8_t> ev = event.encode();
  Writer w;
  // One byte of version, 8 of sequence, 48 of previous hash, 8 of timestamp and 4 of length prefix
  // make 69, so an event of 100 bytes needs 169.
  w.reserve(1 + 8 + 48 + 8 + 4 + ev.size());
  w.u8(1).u64(seq).fixed(prev).i64(timestamp).bytes(ev);
  return w.into_bytes();
}

std::vector<std::uint8_t> LogEntry::encode() const { return detail::join_signed(tbs(), signature); }

Digest LogEntry::hash() const { return entry_hash(encode()); }

Result<LogEntry> LogEntry::decode(std::span<const std::uint8_t> bytes) {
  auto parts = detail::split_signed(bytes);
  if (!parts) return std::unexpected(parts.error());
  Reader r(parts->tbs);
  LogEntry e;
  auto version = r.u8();
  if (!version) return crypto_failure(version.error());
  if (*version != 1) return std::unexpected(IdentityError::malformed("log entry version"));
  auto seq = r.u64();
  if (!seq) return crypto_failure(seq.error());
  e.seq = *seq;
  auto prev = r.fixed<ovra_crypto::kDigestBytes>();
  if (!prev) return crypto_failure(prev.error());
  e.prev = *prev;
  auto ts = r.i64();
  if (!ts) return crypto_failure(ts.error());
  e.timestamp = *ts;
  auto ev_bytes = r.bytes();
  if (!ev_bytes) return crypto_failure(ev_bytes.error());
  if (auto f = r.finish(); !f) return crypto_failure(f.error());
  auto ev = LogEvent::decode(*ev_bytes);
  if (!ev) return std::unexpected(ev.error());
  e.event = std::move(*ev);
  e.signature.assign(parts->signature.begin(), parts->signature.end());
  return e;
}

// ----- IdentityState ---------------------------------------------------------------

bool IdentityState::is_revoked(std::string_view device_id) const {
  return revoked.find(std::string(device_id)) != revoked.end();
}

// The pointers refer into this state's devices and must not outlive it. Both ends of the window
// count: a certificate valid from 100 to 200 is listed at 100 and at 200 but not at 201.
std::vector<const DeviceCert*> IdentityState::active_devices(std::int64_t now) const {
  std::vector<const DeviceCert*> out;
  for (const auto& [id, cert] : devices) {
    if (revoked.contains(id)) continue;
    if (cert.not_before <= now && now <= cert.not_after) out.push_back(&cert);
  }
  return out;
}

// ----- IdentityLog ---------------------------------------------------------------

Result<IdentityLog> IdentityLog::genesis(const SigningKey& aik, std::string_view account_id, std::int64_t timestamp) {
  IdentityLog log;
  auto entry = log.append(aik, LogEvent::genesis(std::string(account_id), aik.verifying_key()), timestamp);
  if (!entry) return std::unexpected(entry.error());
  return log;
}

Result<LogEntry> IdentityLog::make_entry(const SigningKey& aik, LogEvent event, std::int64_t timestamp) const {
  LogEntry e;
  e.seq = entries.size();
  // The first entry keeps the default prev, which has to equal the head of a fresh IdentityState
  // for verify() to accept it.
  if (!entries.empty()) e.prev = entries.back().hash();
  e.timestamp = timestamp;
  e.event = std::move(event);
  // Only events that read back are signed: one unreadable entry would make
  // every later fetch of the log fail to decode.
  if (auto back = LogEvent::decode(e.event.encode()); !back) return std::unexpected(back.error());
  auto sig = aik.sign(kLogContext, e.tbs());
  if (!sig) return crypto_failure(sig.error());
  e.signature = std::move(*sig);
  return e;
}

Result<LogEntry> IdentityLog::append(const SigningKey& aik, LogEvent event, std::int64_t timestamp) {
  auto e = make_entry(aik, std::move(event), timestamp);
  if (!e) return e;
  entries.push_back(*e);
  return e;
}

namespace {

// Checks entry `e` at position st.len against the state so far and applies
// it: the sequence and hash chain, its signature by the current account key,
// and the rules of its event.
Result<void> apply_entry(IdentityState& st, const LogEntry& e) {
  // Sequence numbers start at 0, so after three entries len is 3 and the next entry must carry 3.
  if (e.seq != st.len) return std::unexpected(IdentityError::log_invalid("sequence gap"));
  if (!ovra_crypto::ct::equal(e.prev, st.head)) return std::unexpected(IdentityError::log_invalid("hash chain broken"));
  const std::vector<std::uint8_t> tbs = e.tbs();
  // The key here is the one in force before this entry, so a rotation is authorised by the old
  // key.
  if (!st.aik.verify(kLogContext, tbs, e.signature)) {
    return std::unexpected(IdentityError::bad_signature("identity log entry"));
  }
  if (std::holds_alternative<LogEvent::Genesis>(e.event.v)) {
    // verify() has already put the genesis account and key into the state, so nothing is left to
    // apply.
    if (st.len != 0) return std::unexpected(IdentityError::log_invalid("duplicate genesis"));
  } else if (const auto* added = std::get_if<LogEvent::DeviceAdded>(&e.event.v)) {
    const DeviceCert& c = added->cert;
    // The certificate has its own signature and must be signed by the key now in force; one issued
    // under a key rotated out earlier is refused.
    if (!st.aik.verify(kCertContext, c.tbs(), c.signature)) {
      return std::unexpected(IdentityError::bad_signature("device certificate"));
    }
    if (c.account_id != st.account_id) return std::unexpected(IdentityError::log_invalid("cert for another account"));
    if (st.revoked.contains(c.device_id)) return std::unexpected(IdentityError::log_invalid("revoked device re-added"));
    if (auto it = st.devices.find(c.device_id); it != st.devices.end()) {
      // A known device id means a renewal. With serial 5 stored, 5 is refused and 6 replaces the
      // certificate, so an older certificate cannot take the place of a newer one.
      if (c.serial <= it->second.serial) return std::unexpected(IdentityError::log_invalid("serial not increasing"));
      it->second = c;
    } else {
      st.devices.emplace(c.device_id, c);
    }
  } else if (const auto* gone = std::get_if<LogEvent::DeviceRevoked>(&e.event.v)) {
    const Revocation& rv = gone->revocation;
    if (!st.aik.verify(kRevocationContext, rv.tbs(), rv.signature)) {
      return std::unexpected(IdentityError::bad_signature("revocation"));
    }
    if (rv.account_id != st.account_id || !st.devices.contains(rv.device_id)) {
      return std::unexpected(IdentityError::log_invalid("revocation of unknown device"));
    }
    // A further revocation of the same device is accepted and replaces the first. The certificate
    // stays in devices, which is what lets that second one pass the check above.
    st.revoked.insert_or_assign(rv.device_id, rv);
  } else if (const auto* rot = std::get_if<LogEvent::AikRotated>(&e.event.v)) {
    const Digest old_fp = st.aik.fingerprint();
    if (!rot->new_aik.verify(kRotateContext, old_fp, rot->signature)) {
      return std::unexpected(IdentityError::bad_signature("aik rotation"));
    }
    st.aik = rot->new_aik;
  }
  // Equals e.hash() but reuses tbs. The state changes only after the checks of an entry have
  // passed, so an error leaves it as it was.
  st.head = entry_hash(detail::join_signed(tbs, e.signature));
  st.len += 1;
  return {};
}

}  // namespace

// Seeds the state from the first entry and then replays all entries, that one included. Success
// shows that the log is consistent with its own first key; whether that is the expected key is for
// the caller to compare.
Result<IdentityState> IdentityLog::verify() const {
  if (entries.empty()) return std::unexpected(IdentityError::log_invalid("empty"));
  const auto* first = std::get_if<LogEvent::Genesis>(&entries.front().event.v);
  if (first == nullptr) return std::unexpected(IdentityError::log_invalid("first entry must be genesis"));

  IdentityState st;
  st.account_id = first->account_id;
  st.aik = first->aik;
  return verify_continuation(std::move(st), entries);
}

// Can start from a state that verify() reached, so that only the new entries are checked; the
// first of them must have a seq equal to state.len. No entries give the state back unchanged.
Result<IdentityState> IdentityLog::verify_continuation(IdentityState state, std::span<const LogEntry> more) {
  for (const LogEntry& e : more) {
    if (auto ok = apply_entry(state, e); !ok) return std::unexpected(ok.error());
  }
  return state;
}

// The full replay comes first, so Rollback is reported only for a log that is consistent in
// itself, and evaluate_refresh branches on that kind. A pinned_len of 3 compares the hash of
// entries[2], a log of two entries is then a rollback, and 0 accepts any log that verifies.
Result<IdentityState> IdentityLog::verify_extends(std::uint64_t pinned_len, const Digest& pinned_head) const {
  auto st = verify();
  if (!st) return st;
  if (pinned_len == 0) return st;
  if (pinned_len > entries.size()) return std::unexpected(IdentityError::rollback());
  const Digest at_pin = entries[static_cast<std::size_t>(pinned_len - 1)].hash();
  if (!ovra_crypto::ct::equal(at_pin, pinned_head)) return std::unexpected(IdentityError::rollback());
  return st;
}

// One undecodable entry fails the whole list. The chain is left to verify().
Result<IdentityLog> IdentityLog::decode_entries(std::span<const std::vector<std::uint8_t>> encoded) {
  IdentityLog log;
  log.entries.reserve(encoded.size());
  for (const auto& bytes : encoded) {
    auto e = LogEntry::decode(bytes);
    if (!e) return std::unexpected(e.error());
    log.entries.push_back(std::move(*e));
  }
  return log;
}

std::vector<std::vector<std::uint8_t>> IdentityLog::encode_entries() const {
  std::vector<std::vector<std::uint8_t>> out;
  out.reserve(entries.size());
  for (const LogEntry& e : entries) out.push_back(e.encode());
  return out;
}

}  // namespace ovra_identity

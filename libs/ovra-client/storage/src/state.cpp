#include "ovra/client/state.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <new>
#include <tuple>
#include <utility>

#include "ovra/client/clock.h"
#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"
#include "read_file.h"

namespace ovra_client {

using ovra_json::Error;
template <class T>
using JResult = ovra_json::Result<T>;
using ovra_json::Value;
using ovra_json::Writer;

namespace {

constexpr std::string_view kStateKeyLabel = "ovra/v1/state-key";
constexpr std::string_view kStateAad = "ovra/v1/state";
constexpr std::string_view kPairExpected = "a tuple of size 2";

std::span<const std::uint8_t> as_bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// A pair's two elements, in the text read: [first, second].
template <class T, class A, class B>
JResult<T> read_pair(const Value& v, A T::*first, B T::*second) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(Error::invalid_type(v, kPairExpected));
  if (v.array().size() != 2) return std::unexpected(Error::invalid_length(v.array().size(), kPairExpected, v));
  T out;
  if (auto ok = ovra_json::read_value(v.array()[0], out.*first); !ok) return std::unexpected(ok.error());
  if (auto ok = ovra_json::read_value(v.array()[1], out.*second); !ok) return std::unexpected(ok.error());
  return out;
}

template <class A, class B>
void write_pair(Writer& w, const A& first, const B& second) {
  w.raw("[");
  ovra_json::write_value(w, first);
  w.raw(",");
  ovra_json::write_value(w, second);
  w.raw("]");
}

}  // namespace

// ----- unfinished re-keying ---------------------------------------------------------

void PendingRekey::serialize(Writer& w) const {
  ovra_json::ObjectWriter o(w);
  o.field("device_id", device_id).field("entries", entries);
  if (kind != kRevocation) o.field("kind", kind);
  if (!new_device.empty()) o.field("new_device", new_device);
  if (attempts != Attempts{}) o.field("attempts", attempts);
  o.finish();
}

JResult<PendingRekey> PendingRekey::deserialize(const Value& v) {
  PendingRekey p;
  ovra_json::ObjectReader r("PendingRekey");
  r.required("device_id", p.device_id)
      .required("entries", p.entries)
      .defaulted_by_key("kind", p.kind)
      .defaulted_by_key("new_device", p.new_device)
      .defaulted_by_key("attempts", p.attempts);
  if (auto ok = r.read(v); !ok) return std::unexpected(ok.error());
  // A record written before the kind had a member: device ids are UUIDs,
  // so only an approval's record has this form.
  if (p.kind == kRevocation && p.device_id.starts_with(kOldApprovalPrefix)) {
    p.kind = std::string(kApproval);
    p.device_id.erase(0, kOldApprovalPrefix.size());
  }
  return p;
}

// ----- pairs ----------------------------------------------------------------------

void EnrollmentRequest::serialize(Writer& w) const { write_pair(w, id, token); }

JResult<EnrollmentRequest> EnrollmentRequest::deserialize(const Value& v) {
  return read_pair(v, &EnrollmentRequest::id, &EnrollmentRequest::token);
}

void ProtectedView::serialize(Writer& w) const { write_pair(w, path, deadline); }

JResult<ProtectedView> ProtectedView::deserialize(const Value& v) {
  return read_pair(v, &ProtectedView::path, &ProtectedView::deadline);
}

// ----- suite times -------------------------------------------------------------------

void write_value(Writer& w, const SuiteTimes& times) {
  ovra_json::ObjectWriter o(w);
  for (const auto& [suite, at] : times) o.field(std::to_string(suite), at);
  o.finish();
}

JResult<void> read_value(const Value& v, SuiteTimes& out) {
  if (v.kind() != Value::Kind::Object) return std::unexpected(Error::invalid_type(v, "a map"));
  SuiteTimes t;
  for (const Value::Member& m : v.object()) {
    const std::string_view key = m.key;
    std::uint16_t suite = 0;
    const auto [end, ec] = std::from_chars(key.data(), key.data() + key.size(), suite);
    const bool digits_only = !key.empty() && key.front() >= '0' && key.front() <= '9';
    if (!digits_only || ec != std::errc{} || end != key.data() + key.size()) {
      return std::unexpected(Error{Error::Kind::InvalidValue,
                                   "invalid value: map key, expected a suite number from 0 to 65535", m.key_offset});
    }
    std::int64_t at = 0;
    if (auto ok = ovra_json::read_value(m.value, at); !ok) return ok;
    t.insert_or_assign(suite, at);  // a later key replaces
  }
  out = std::move(t);
  return {};
}

// ----- the unfinished re-keying ----------------------------------------------------

std::string listing_digest(std::string_view blob_id, std::string_view enc_meta) {
  return ovra_crypto::hash::to_hex(
      ovra_crypto::hash::sha384_parts("ovra/v1/client/vault-listing", {as_bytes(blob_id), as_bytes(enc_meta)}));
}

// ----- State ---------------------------------------------------------------------------

namespace {

template <class T>
bool member_equal(const T& a, const T& b) {
  return a == b;
}

bool member_equal(const std::optional<ovra_crypto::SecretBytes>& a, const std::optional<ovra_crypto::SecretBytes>& b) {
  return a.has_value() == b.has_value() && (!a || secret_equal(*a, *b));
}

// Makes `kept` equal to `now`, copying only what differs: members of
// described records one by one, the elements of lists by position and the
// conversations by id, so that a state that gained one message costs one
// comparison and one message's copy rather than a copy of every message.
void update(Conversation& kept, const Conversation& now);
void update(std::map<std::string, Conversation>& kept, const std::map<std::string, Conversation>& now);

template <class T>
void update(T& kept, const T& now) {
  if (!member_equal(kept, now)) kept = now;
}

template <class T>
void update(std::vector<T>& kept, const std::vector<T>& now) {
  if (kept.size() > now.size()) kept.erase(kept.begin() + static_cast<std::ptrdiff_t>(now.size()), kept.end());
  for (std::size_t i = 0; i < kept.size(); ++i) update(kept[i], now[i]);
  kept.insert(kept.end(), now.begin() + static_cast<std::ptrdiff_t>(kept.size()), now.end());
}

template <class R>
void update_members(R& kept, const R& now) {
  std::apply([&](const auto&... m) { (update(kept.*m.field, now.*m.field), ...); },
             ovra_json::description<R>().members);
}

void update(Conversation& kept, const Conversation& now) { update_members(kept, now); }

void update(std::map<std::string, Conversation>& kept, const std::map<std::string, Conversation>& now) {
  auto k = kept.begin();
  for (const auto& [id, conv] : now) {
    while (k != kept.end() && k->first < id) k = kept.erase(k);
    if (k == kept.end() || k->first != id) {
      k = kept.emplace_hint(k, id, conv);
    } else {
      update(k->second, conv);
    }
    ++k;
  }
  kept.erase(k, kept.end());
}

}  // namespace

void State::update_to(const State& now) { update_members(*this, now); }

// Member by member as the description lists them, so that every member the
// file holds is compared, one added later included: a save that finds the
// state equal to the one on disk writes nothing.
bool operator==(const State& a, const State& b) {
  return std::apply([&](const auto&... m) { return (member_equal(a.*m.field, b.*m.field) && ...); },
                    ovra_json::description<State>().members);
}

// ----- State: the file -----------------------------------------------------------------

namespace {

// The one record a profile written while one re-keying was kept at a time
// holds, among the others: it is the oldest work.
void adopt_single_rekey(State& s) {
  if (!s.pending_rekey) return;
  PendingRekey old = std::move(*s.pending_rekey);
  s.pending_rekey.reset();
  const bool held = std::ranges::any_of(s.pending_rekeys, [&](const PendingRekey& p) {
    return p.kind == old.kind && p.device_id == old.device_id;
  });
  if (!held) s.pending_rekeys.insert(s.pending_rekeys.begin(), std::move(old));
}

}  // namespace

Result<State> State::load(const std::filesystem::path& path, const Keystore& keystore) {
  auto sealed = detail::read_file(path);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  const auto key = ovra_crypto::kdf::derive_key(keystore.dmk.bytes(), kStateKeyLabel, {});
  if (!key) return std::unexpected(ClientError(key.error()));
  const auto plain = ovra_crypto::aead::open_random_nonce(*key, as_bytes(kStateAad), as_bytes(*sealed));
  if (!plain) return std::unexpected(ClientError::keystore_locked());
  auto state = ovra_json::from_bytes<State>(plain->bytes());
  if (!state) return std::unexpected(ClientError::invalid_input("state: " + state.error().to_string()));
  adopt_single_rekey(*state);
  return std::move(*state);
}

Result<void> State::save(const std::filesystem::path& path, const Keystore& keystore) const {
  const auto key = ovra_crypto::kdf::derive_key(keystore.dmk.bytes(), kStateKeyLabel, {});
  if (!key) return std::unexpected(ClientError(key.error()));
  // The text is about as long as the last one written: starting with that
  // much room spares the wiping buffer its growth (each step copies the
  // text and wipes the old block).
  std::error_code size_err;
  const std::uintmax_t last = std::filesystem::file_size(path, size_err);
  const bool usable = !size_err && last < (std::uintmax_t{1} << 28);  // a stray huge file gives no hint
  const std::size_t room = usable ? static_cast<std::size_t>(last + last / 8 + 4096) : 4096;
  ovra_crypto::SecretBytes json;
  try {
    Writer w(room);
    ovra_json::write_record(w, *this);
    json = w.take();
  } catch (const std::bad_alloc&) {
    return std::unexpected(ClientError::from_errno(ENOMEM));
  }
  // Sealed where it lies and written as nonce, text and tag: the file's
  // bytes without a second buffer as large as the state.
  const auto sealed = ovra_crypto::aead::seal_random_nonce_in_place(*key, as_bytes(kStateAad), json.mutable_bytes());
  if (!sealed) return std::unexpected(ClientError(sealed.error()));
  const std::span<const std::uint8_t> parts[] = {sealed->nonce, json.bytes(), sealed->tag};
  return keystore::atomic_write(path, parts);
}

// ----- State: the security log ----------------------------------------------------------

void State::security_event(std::string_view kind, std::string detail) {
  security_event_at(now(), kind, std::move(detail));
}

void State::security_event_at(std::int64_t at, std::string_view kind, std::string detail) {
  security_events.push_back(SecurityEvent{at, std::string(kind), std::move(detail)});
  if (security_events.size() > kMaxSecurityEvents) security_events.erase(security_events.begin());
}

std::set<std::string> State::held_server_ids(std::span<const std::string> server_ids) const {
  std::set<std::string> out;
  if (server_ids.empty()) return out;
  const std::set<std::string_view> asked(server_ids.begin(), server_ids.end());
  for (const auto& [id, conv] : conversations)
    for (const auto& m : conv.messages)
      if (m.server_id && asked.contains(*m.server_id)) out.insert(*m.server_id);
  return out;
}

}  // namespace ovra_client

/*
 * Wipes, compares, copies and converts to and from JSON the key material a client holds. The
 * record types' wipe() methods overwrite plain fields through zero() and text through wipe_text(),
 * and clear their key bytes; Secrets::wipe() empties its lists and leaves the elements to their
 * own destruction. Equality sends key bytes through secret_equal() and ordinary fields through ==.
 * The list overloads of write_value and read_value share two templates, which hand each element to
 * ovra_json.
 */
#include "ovra/client/secrets.h"

#include <utility>

#include "ovra/crypto/ct.h"

namespace ovra_client {

using ovra_crypto::SecretBytes;
using ovra_crypto::secure_wipe;
using ovra_json::Result;
using ovra_json::Value;
using ovra_json::Writer;

namespace {

// Overwrites the object's own bytes, so it suits numbers and enums; a std::string passed here
// would have its internal pointer destroyed, which is why text goes to wipe_text().
template <class T>
void zero(T& field) noexcept {
  secure_wipe(&field, sizeof field);
}

template <class T>
void write_list(Writer& w, const WipedList<T>& list) {
  w.raw("[");
  bool first = true;
  for (const T& item : list) {
    if (!first) w.raw(",");
    first = false;
    ovra_json::write_value(w, item);
  }
  w.raw("]");
}

// Items are read into the new list one by one; on a failure the list read so
// far is released, and with it every seed it held.
template <class T>
Result<void> read_list(const Value& v, WipedList<T>& out) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(ovra_json::Error::invalid_type(v, "a sequence"));
  WipedList<T> items;
  items.reserve(v.array().size());
  for (const Value& item : v.array()) {
    T t{};
    if (auto ok = ovra_json::read_value(item, t); !ok) return ok;
    items.push_back(std::move(t));
  }
  // Reached only when every item was read, so a failed read leaves the caller's list as it was.
  out = std::move(items);
  return {};
}

}  // namespace

void wipe_text(std::string& s) noexcept {
  // Within the capacity, resize does not reallocate, so the whole buffer
  // becomes addressable content that can be overwritten.
  s.resize(s.capacity());
  // Must run before clear(), which sets the size to 0 and would leave nothing to overwrite.
  secure_wipe(s.data(), s.size());
  s.clear();
}

bool secret_equal(const SecretBytes& a, const SecretBytes& b) noexcept {
  return ovra_crypto::ct::equal(a.bytes(), b.bytes());
}

// ----- SuiteSecret -----------------------------------------------------------

void SuiteSecret::wipe() noexcept {
  zero(suite);
  sig.clear();
  kem.clear();
}

bool operator==(const SuiteSecret& a, const SuiteSecret& b) noexcept {
  // Both keys are compared ahead of the && chain, whose short circuit would otherwise skip the
  // second comparison and let the time taken tell which key differs.
  const bool sig = secret_equal(a.sig, b.sig);
  const bool kem = secret_equal(a.kem, b.kem);
  return a.suite == b.suite && sig && kem;
}

// ----- ChannelKeySecret --------------------------------------------------------

void ChannelKeySecret::wipe() noexcept {
  wipe_text(group);
  zero(epoch);
  zero(suite);
  seed.clear();
}

bool operator==(const ChannelKeySecret& a, const ChannelKeySecret& b) noexcept {
  const bool seed = secret_equal(a.seed, b.seed);
  return a.group == b.group && a.epoch == b.epoch && a.suite == b.suite && a.device == b.device &&
         a.digest == b.digest && seed;
}

// ----- PrekeySecret ------------------------------------------------------------

void PrekeySecret::wipe() noexcept {
  zero(kind);
  zero(suite);
  zero(prekey_id);
  zero(created);
  seed.clear();
}

bool operator==(const PrekeySecret& a, const PrekeySecret& b) noexcept {
  const bool seed = secret_equal(a.seed, b.seed);
  return a.kind == b.kind && a.suite == b.suite && a.prekey_id == b.prekey_id && a.created == b.created && seed;
}

// ----- lists -------------------------------------------------------------------

void write_value(Writer& w, const WipedList<SecretBytes>& list) { write_list(w, list); }
void write_value(Writer& w, const WipedList<SuiteSecret>& list) { write_list(w, list); }
void write_value(Writer& w, const WipedList<ChannelKeySecret>& list) { write_list(w, list); }
Result<void> read_value(const Value& v, WipedList<SecretBytes>& out) { return read_list(v, out); }
Result<void> read_value(const Value& v, WipedList<SuiteSecret>& out) { return read_list(v, out); }
Result<void> read_value(const Value& v, WipedList<ChannelKeySecret>& out) { return read_list(v, out); }

// ----- Secrets -------------------------------------------------------------------

void Secrets::wipe() noexcept {
  device_sig.clear();
  device_kem.clear();
  // Each element wipes itself as it is destroyed; the lists' blocks, spare
  // slots included, are wiped by their allocator when freed.
  old_device_kem.clear();
  old_device_kem.shrink_to_fit();
  // The key can be reached only while the optional holds it, so it is cleared before the reset.
  if (aik) aik->clear();
  aik.reset();
  zero(aik_suite);
  suite_keys.clear();
  suite_keys.shrink_to_fit();
  channel_keys.clear();
  channel_keys.shrink_to_fit();
  prekeys.clear();
}

// Copies member by member: a member added to Secrets has to be added here too, or the clone keeps
// its default.
Secrets Secrets::clone() const {
  Secrets s;
  s.device_sig = device_sig;
  s.device_kem = device_kem;
  s.old_device_kem = old_device_kem;
  s.aik = aik;
  s.aik_suite = aik_suite;
  s.suite_keys = suite_keys;
  s.channel_keys = channel_keys;
  s.prekeys = prekeys;
  return s;
}

bool operator==(const Secrets& a, const Secrets& b) noexcept {
  bool same = secret_equal(a.device_sig, b.device_sig);
  // The call stands left of && so that it runs even when the signing keys differ.
  same = secret_equal(a.device_kem, b.device_kem) && same;
  same = same && a.old_device_kem.size() == b.old_device_kem.size();
  // Sizes were matched first, so a's length is a valid bound for b: with 2 keys against 3, same is
  // already false and no element is read.
  for (std::size_t i = 0; same && i < a.old_device_kem.size(); ++i) {
    same = secret_equal(a.old_device_kem[i], b.old_device_kem[i]);
  }
  // Two absent keys are equal, one absent is not; the dereference is reached only when both are
  // present.
  same = same && a.aik.has_value() == b.aik.has_value() && (!a.aik || secret_equal(*a.aik, *b.aik));
  same = same && a.aik_suite == b.aik_suite;
  same = same && a.suite_keys.size() == b.suite_keys.size();
  for (std::size_t i = 0; same && i < a.suite_keys.size(); ++i) same = a.suite_keys[i] == b.suite_keys[i];
  same = same && a.channel_keys.size() == b.channel_keys.size();
  for (std::size_t i = 0; same && i < a.channel_keys.size(); ++i) same = a.channel_keys[i] == b.channel_keys[i];
  return same && a.prekeys == b.prekeys;
}

}  // namespace ovra_client

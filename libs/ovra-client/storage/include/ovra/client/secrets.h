// Secrets: every secret key of one device, as stored seeds (unpadded
// URL-safe base64 text of SigningKey::to_seed_bytes / KemSecretKey::
// to_seed_bytes). The record lives in memory inside the opened key store and
// on disk only sealed inside "keystore.json", as compact JSON:
//
//   {"device_sig":S,"device_kem":K,"old_device_kem":[K...],"aik":S|null,
//    "aik_suite":N,"suite_keys":[SuiteSecret...],
//    "channel_keys":[ChannelKeySecret...],"prekeys":{fp:PrekeySecret,...}}
//
// Every seed is held in an ovra_crypto::SecretBytes, from the JSON text it
// is read from to the JSON text it is written to, and every list in a
// WipedList, whose whole block (spare slots included) is overwritten with
// zeros when it is released. A sub-record is wiped whenever it is released:
// with its Secrets, when it is removed from its list or map, and when a map
// entry is replaced.
//
// Each record describes its members once (`json_members()`, see
// ovra/json/members.h), and its reader and writer both come from that
// description. Reading follows the rules of ovra/json/read.h; a record or
// list that fails part-way is released, and so wiped, with every seed read
// into it so far.
//
// The fields are read and changed directly by the client operations. The
// records never check their seeds; whoever uses a key decodes and checks it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ovra/crypto/secret.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_client {

// A list whose storage is wiped when it is released or reallocated.
template <class T>
class WipedList : public std::vector<T, ovra_crypto::WipingAllocator<T>> {
 public:
  using Base = std::vector<T, ovra_crypto::WipingAllocator<T>>;
  using Base::Base;
};

// Overwrites a text's whole allocation with zeros and empties it.
void wipe_text(std::string& s) noexcept;

// The device keys of one further suite. All keys required.
struct SuiteSecret {
  std::uint16_t suite = 0;
  ovra_crypto::SecretBytes sig;  // signing-key seed of that suite
  ovra_crypto::SecretBytes kem;  // KEM seed of that suite

  SuiteSecret() = default;
  SuiteSecret(const SuiteSecret&) = default;
  SuiteSecret(SuiteSecret&&) noexcept = default;
  SuiteSecret& operator=(const SuiteSecret&) = default;
  SuiteSecret& operator=(SuiteSecret&&) noexcept = default;
  ~SuiteSecret() { wipe(); }
  void wipe() noexcept;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<SuiteSecret>(
        "SuiteSecret",
        required("suite", &SuiteSecret::suite),
        required("sig", &SuiteSecret::sig),
        required("kem", &SuiteSecret::kem));
  }
  friend bool operator==(const SuiteSecret& a, const SuiteSecret& b) noexcept;
};

// A channel's KEM key for one key epoch. "group", "epoch", "suite" and
// "seed" are required; "device" (the owner device that made the key) and
// "digest" (group_digest of the description the key was made for, as that
// device sent it) are written only when known, so that a key store
// written before they were kept reads and writes as before. Several owner
// devices that make the same change from one version each make a key of
// the next epoch: the device tells them apart, and the digest tells which
// of them belongs to the description that stands.
struct ChannelKeySecret {
  std::string group;              // the channel's id
  std::uint64_t epoch = 0;
  std::uint16_t suite = 0;
  ovra_crypto::SecretBytes seed;
  std::string device;             // empty when not known
  std::string digest;             // empty when not known

  ChannelKeySecret() = default;
  ChannelKeySecret(const ChannelKeySecret&) = default;
  ChannelKeySecret(ChannelKeySecret&&) noexcept = default;
  ChannelKeySecret& operator=(const ChannelKeySecret&) = default;
  ChannelKeySecret& operator=(ChannelKeySecret&&) noexcept = default;
  ~ChannelKeySecret() { wipe(); }
  void wipe() noexcept;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<ChannelKeySecret>(
        "ChannelKeySecret",
        required("group", &ChannelKeySecret::group),
        required("epoch", &ChannelKeySecret::epoch),
        required("suite", &ChannelKeySecret::suite),
        required("seed", &ChannelKeySecret::seed),
        defaulted_left_out("device", &ChannelKeySecret::device),
        defaulted_left_out("digest", &ChannelKeySecret::digest));
  }
  friend bool operator==(const ChannelKeySecret& a, const ChannelKeySecret& b) noexcept;
};

// The secret half of one prekey. "suite" defaults to 1; the rest required.
struct PrekeySecret {
  std::uint8_t kind = 0;          // 1 one-time, 2 signed medium-term
  std::uint16_t suite = 1;
  std::uint64_t prekey_id = 0;
  ovra_crypto::SecretBytes seed;
  std::int64_t created = 0;       // Unix seconds

  PrekeySecret() = default;
  PrekeySecret(const PrekeySecret&) = default;
  PrekeySecret(PrekeySecret&&) noexcept = default;
  PrekeySecret& operator=(const PrekeySecret&) = default;
  PrekeySecret& operator=(PrekeySecret&&) noexcept = default;
  ~PrekeySecret() { wipe(); }
  void wipe() noexcept;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<PrekeySecret>(
        "PrekeySecret",
        required("kind", &PrekeySecret::kind),
        defaulted("suite", &PrekeySecret::suite),
        required("prekey_id", &PrekeySecret::prekey_id),
        required("seed", &PrekeySecret::seed),
        required("created", &PrekeySecret::created));
  }
  friend bool operator==(const PrekeySecret& a, const PrekeySecret& b) noexcept;
};

// Prekeys by the 96 lower-case hex digits of their public key's
// fingerprint; written in ascending byte order of the keys. The keys are
// public and are freed without wiping.
using PrekeyMap = std::map<std::string, PrekeySecret>;

struct Secrets {
  ovra_crypto::SecretBytes device_sig;
  ovra_crypto::SecretBytes device_kem;
  WipedList<ovra_crypto::SecretBytes> old_device_kem;
  std::optional<ovra_crypto::SecretBytes> aik;
  std::uint16_t aik_suite = 0;
  WipedList<SuiteSecret> suite_keys;
  WipedList<ChannelKeySecret> channel_keys;
  PrekeyMap prekeys;

  // Move-only: copies of secrets are made on purpose, with clone().
  Secrets() = default;
  Secrets(const Secrets&) = delete;
  Secrets& operator=(const Secrets&) = delete;
  Secrets(Secrets&&) noexcept = default;
  Secrets& operator=(Secrets&&) noexcept = default;
  ~Secrets() { wipe(); }

  Secrets clone() const;
  // Wipes every seed and empties every field, as releasing does.
  void wipe() noexcept;

  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Secrets>(
        "Secrets",
        required("device_sig", &Secrets::device_sig),
        required("device_kem", &Secrets::device_kem),
        required("old_device_kem", &Secrets::old_device_kem),
        optional("aik", &Secrets::aik),
        defaulted("aik_suite", &Secrets::aik_suite),
        defaulted("suite_keys", &Secrets::suite_keys),
        defaulted("channel_keys", &Secrets::channel_keys),
        required("prekeys", &Secrets::prekeys));
  }
  friend bool operator==(const Secrets& a, const Secrets& b) noexcept;
};

// The JSON forms of the wiped lists, a JSON array as of any list (found by
// argument-dependent lookup from the JSON layer's readers and writers, which
// know only std::vector). A list that fails part-way is released before the
// error is returned; `out` is left as it was.
void write_value(ovra_json::Writer& w, const WipedList<ovra_crypto::SecretBytes>& list);
void write_value(ovra_json::Writer& w, const WipedList<SuiteSecret>& list);
void write_value(ovra_json::Writer& w, const WipedList<ChannelKeySecret>& list);
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, WipedList<ovra_crypto::SecretBytes>& out);
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, WipedList<SuiteSecret>& out);
[[nodiscard]] ovra_json::Result<void> read_value(const ovra_json::Value& v, WipedList<ChannelKeySecret>& out);

// Constant-time equality of two secret byte strings of equal length.
bool secret_equal(const ovra_crypto::SecretBytes& a, const ovra_crypto::SecretBytes& b) noexcept;

}  // namespace ovra_client

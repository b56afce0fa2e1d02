// The identity log: an account's append-only, hash-chained, signed list of
// entries (genesis, device additions, revocations, key rotations). Replaying
// it yields the account's current identity key and devices without trusting
// the server that stores it.
//
// Entry to-be-signed bytes (big-endian): u8 version 1, u64 seq, fixed 48
// prev, i64 timestamp, bytes event. Event bytes by tag:
//   0 genesis      u8 0, str account_id, u16 suite, bytes aik
//   1 certificate  u8 1, bytes DeviceCert::encode()
//   2 revocation   u8 2, bytes Revocation::encode()
//   3 rotation     u8 3, u16 suite, bytes new_aik, bytes signature
// Encoded entry: bytes tbs, bytes signature (context "ovra-idlog-v1").
// Entry hash: sha384_parts("ovra/v1/idlog/entry", [encoded entry]).
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/sig.h"
#include "ovra/identity/cert.h"
#include "ovra/identity/error.h"

namespace ovra_identity {

inline constexpr std::string_view kLogContext = "ovra-idlog-v1";
inline constexpr std::string_view kRotateContext = "ovra-aik-rotate-v1";

struct LogEvent {
  // The account and its first account identity key.
  struct Genesis {
    std::string account_id;
    ovra_crypto::VerifyingKey aik;
    friend bool operator==(const Genesis&, const Genesis&) = default;
  };
  struct DeviceAdded {
    DeviceCert cert;
    friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
  };
  struct DeviceRevoked {
    Revocation revocation;
    friend bool operator==(const DeviceRevoked&, const DeviceRevoked&) = default;
  };
  // The new key's signature (context "ovra-aik-rotate-v1") over the 48-byte
  // fingerprint of the key it replaces.
  struct AikRotated {
    ovra_crypto::VerifyingKey new_aik;
    std::vector<std::uint8_t> signature;
    friend bool operator==(const AikRotated&, const AikRotated&) = default;
  };

  std::variant<Genesis, DeviceAdded, DeviceRevoked, AikRotated> v;

  // The wire tag: 0 genesis, 1 certificate, 2 revocation, 3 rotation.
  std::uint8_t tag() const noexcept { return static_cast<std::uint8_t>(v.index()); }
  std::vector<std::uint8_t> encode() const;
  // Errors: the reader's; Malformed "log event type"; UnsupportedSuite; the
  // nested decoders' and key parsers' errors; "trailing bytes".
  [[nodiscard]] static Result<LogEvent> decode(std::span<const std::uint8_t> bytes);

  static LogEvent genesis(std::string account_id, ovra_crypto::VerifyingKey aik);
  static LogEvent device_added(DeviceCert cert);
  static LogEvent device_revoked(Revocation revocation);
  // A rotation from `old_aik` to `new_key`, signed by `new_key`; or the
  // signing error as Crypto. The entry that carries it is signed by the old
  // key (the key current at that point of the log).
  [[nodiscard]] static Result<LogEvent> aik_rotated(const ovra_crypto::SigningKey& new_key,
                                                    const ovra_crypto::VerifyingKey& old_aik);

  friend bool operator==(const LogEvent&, const LogEvent&) = default;
};

struct LogEntry {
  std::uint64_t seq = 0;          // position in the log, from 0
  ovra_crypto::Digest prev{};     // entry hash of the entry before; zeros first
  std::int64_t timestamp = 0;     // recorded, never checked
  LogEvent event;
  std::vector<std::uint8_t> signature;  // by the then-current account key

  std::vector<std::uint8_t> tbs() const;
  std::vector<std::uint8_t> encode() const;
  // sha384_parts("ovra/v1/idlog/entry", [encode()]).
  ovra_crypto::Digest hash() const;

  // Signatures carried, not verified. Errors: the reader's; "trailing bytes"
  // (after the signature, after the event field, after the event); Malformed
  // "log entry version"; the event's errors.
  [[nodiscard]] static Result<LogEntry> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const LogEntry&, const LogEntry&) = default;
};

// What a valid log says about its account.
struct IdentityState {
  std::string account_id;
  ovra_crypto::VerifyingKey aik;               // current account identity key
  std::map<std::string, DeviceCert> devices;   // latest certificate of every device ever added
  std::map<std::string, Revocation> revoked;   // latest revocation of each revoked device
  std::uint64_t len = 0;                       // number of entries
  ovra_crypto::Digest head{};                  // entry hash of the last entry

  bool is_revoked(std::string_view device_id) const;
  // The certificates, in device-id order, of devices not revoked whose
  // window holds `now` (both ends inclusive). Pointers into `devices`.
  std::vector<const DeviceCert*> active_devices(std::int64_t now) const;
};

struct IdentityLog {
  std::vector<LogEntry> entries;

  // A new log holding one genesis entry for `account_id` and aik's verifying
  // key, signed by aik; or the event's decoding error (an account id that is
  // not UTF-8) or the signing error.
  [[nodiscard]] static Result<IdentityLog> genesis(const ovra_crypto::SigningKey& aik, std::string_view account_id,
                                                   std::int64_t timestamp);

  // The next entry (seq = length, prev = hash of the last entry or zeros),
  // signed by `aik`, without changing the log. An event that would not
  // decode again (a hand-built certificate of an unknown kind, say) is
  // refused with the decoder's error, so every entry made here can be read
  // back. Whether the event fits the log is not checked: verify() does that.
  [[nodiscard]] Result<LogEntry> make_entry(const ovra_crypto::SigningKey& aik, LogEvent event,
                                            std::int64_t timestamp) const;
  // make_entry, then a copy is added; on error the log is unchanged.
  [[nodiscard]] Result<LogEntry> append(const ovra_crypto::SigningKey& aik, LogEvent event, std::int64_t timestamp);

  // Replays the whole log. The first broken rule is returned: LogInvalid
  // "empty", "first entry must be genesis", "sequence gap", "hash chain
  // broken", "duplicate genesis", "cert for another account", "revoked
  // device re-added", "serial not increasing", "revocation of unknown
  // device"; BadSignature "identity log entry", "device certificate",
  // "revocation", "aik rotation". No partial state is ever returned.
  [[nodiscard]] Result<IdentityState> verify() const;
  // Continues a state that verify() or this function returned with the
  // entries that follow it, under the same rules and with the same errors,
  // so that a verified log can grow without replaying it. The first entry of
  // `more` must have seq state.len and prev state.head. No partial state is
  // ever returned.
  [[nodiscard]] static Result<IdentityState> verify_continuation(IdentityState state,
                                                                 std::span<const LogEntry> more);

  // verify(), and then, unless pinned_len is 0, the log must hold at least
  // pinned_len entries and entry pinned_len - 1 must hash to pinned_head,
  // else Rollback. A pinned length of 0 pins nothing: callers that hold a
  // pin refuse such a pin themselves (trust::evaluate_refresh does).
  [[nodiscard]] Result<IdentityState> verify_extends(std::uint64_t pinned_len,
                                                     const ovra_crypto::Digest& pinned_head) const;

  // LogEntry::decode of each, in order; the first error wins.
  [[nodiscard]] static Result<IdentityLog> decode_entries(std::span<const std::vector<std::uint8_t>> encoded);
  std::vector<std::vector<std::uint8_t>> encode_entries() const;
};

}  // namespace ovra_identity

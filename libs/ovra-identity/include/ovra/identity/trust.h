// Trust records (what a device believes about an account's identity) and the
// evaluation of a freshly fetched identity log against them.
//
// JSON forms (compact, keys in this order):
//   Pin         {"aik_fp":A,"log_len":N,"head":H,"verified":B}
//   TrustState  "verified" | "unverified" | "credential_changed" | "warning"
//   TrustEvent  {"type":"device_added","device_id":D,"name":M}
//               {"type":"device_revoked","device_id":D}
//               {"type":"identity_rotated"}
//   TimedEvent  [T,E]; an event list is an array of those; an absent pin null.
// Pin and the event's alternatives describe their members once (`json_members()`,
// see ovra/json/members.h); their readers follow the strict rules of
// ovra/json/read.h: unknown keys are skipped, a known key twice fails
// ("duplicate field `head`"), the first missing field fails ("missing field
// `aik_fp`"), the array forms are read by position, null only where a value
// is optional.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "ovra/identity/log.h"
#include "ovra/json/members.h"
#include "ovra/json/read.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_identity::trust {

// What was last accepted of an account's log. The texts are not checked
// here; evaluate_refresh decodes them and treats a pin whose "aik_fp" or
// "head" is not 48 bytes of hex, or whose "log_len" is 0, as a bad pin.
struct Pin {
  std::string aik_fp;         // "aik_fp": 96 lower-case hex digits of the account key fingerprint
  std::uint64_t log_len = 0;  // "log_len": entries of the accepted log
  std::string head;           // "head": 96 lower-case hex digits of its last entry hash
  bool verified = false;      // "verified": the user confirmed this key

  // Errors expect "struct Pin" / "struct Pin with 4 elements".
  static constexpr auto json_members() {
    using namespace ovra_json::member;
    return ovra_json::record<Pin>("Pin", required("aik_fp", &Pin::aik_fp), required("log_len", &Pin::log_len),
                                  required("head", &Pin::head), required("verified", &Pin::verified));
  }
  friend bool operator==(const Pin&, const Pin&) = default;
};

// Ordered by rising doubt; a state after Unverified marks an identity in doubt.
enum class TrustState : std::uint8_t { Verified = 0, Unverified = 1, CredentialChanged = 2, Warning = 3 };

std::string_view to_text(TrustState s) noexcept;
inline bool in_doubt(TrustState s) noexcept { return s > TrustState::Unverified; }

// A change seen in an account's log since the pin: a tagged union, each
// alternative described with its tag.
struct TrustEvent {
  struct DeviceAdded {
    std::string device_id;  // "device_id"
    std::string name;       // "name"
    static constexpr auto json_members() {
      using namespace ovra_json::member;
      return ovra_json::variant_record<DeviceAdded>("TrustEvent::DeviceAdded", "device_added",
                                                    required("device_id", &DeviceAdded::device_id),
                                                    required("name", &DeviceAdded::name));
    }
    friend bool operator==(const DeviceAdded&, const DeviceAdded&) = default;
  };
  struct DeviceRevoked {
    std::string device_id;  // "device_id"
    static constexpr auto json_members() {
      using namespace ovra_json::member;
      return ovra_json::variant_record<DeviceRevoked>("TrustEvent::DeviceRevoked", "device_revoked",
                                                      required("device_id", &DeviceRevoked::device_id));
    }
    friend bool operator==(const DeviceRevoked&, const DeviceRevoked&) = default;
  };
  struct IdentityRotated {
    static constexpr auto json_members() {
      return ovra_json::variant_record<IdentityRotated>("TrustEvent::IdentityRotated", "identity_rotated");
    }
    friend bool operator==(const IdentityRotated&, const IdentityRotated&) = default;
  };

  std::variant<DeviceAdded, DeviceRevoked, IdentityRotated> v;

  // "device_added", "device_revoked" or "identity_rotated".
  std::string_view type() const noexcept;

  // The alternative's object, "type" first; read by read_tagged, whose
  // errors name the union "TrustEvent" ("internally tagged enum
  // TrustEvent").
  void serialize(ovra_json::Writer& w) const { ovra_json::write_tagged(w, v); }
  static ovra_json::Result<TrustEvent> deserialize(const ovra_json::Value& value) {
    TrustEvent e;
    return ovra_json::read_result(ovra_json::read_tagged(value, "TrustEvent", e.v), std::move(e));
  }
  friend bool operator==(const TrustEvent&, const TrustEvent&) = default;
};

// The time the client recorded the event (not the log entry's) and the event.
using TimedEvent = std::pair<std::int64_t, TrustEvent>;

// Writers and readers that the containing records' readers and writers find
// through ovra_json::read_value / write_value (also for std::optional<Pin>
// and std::vector<TimedEvent>, through the generic forms).
void write_value(ovra_json::Writer& w, TrustState s);
ovra_json::Result<void> read_value(const ovra_json::Value& v, TrustState& out);
// A timed event is kept as a two-element array [time, event] without keys,
// a form no description gives, so it keeps its own short reader and writer.
// Errors expect "a tuple of size 2"; a longer array fails as trailing.
void write_value(ovra_json::Writer& w, const TimedEvent& e);
ovra_json::Result<void> read_value(const ovra_json::Value& v, TimedEvent& out);

// The compact text of an optional pin (null when absent) and of an event list.
void write_optional_pin(ovra_json::Writer& w, const std::optional<Pin>& pin);
ovra_json::Result<std::optional<Pin>> read_optional_pin(const ovra_json::Value& v);
void write_events(ovra_json::Writer& w, const std::vector<TimedEvent>& events);
ovra_json::Result<std::vector<TimedEvent>> read_events(const ovra_json::Value& v);

// ----- evaluation of a refreshed log ------------------------------------------

struct RefreshOutcome {
  std::vector<TrustEvent> events;       // one per entry past the pin, in log order
  std::optional<IdentityState> state;   // present exactly when the log was accepted
  std::optional<Pin> pin;               // the pin to store next; present with `state`
  TrustState trust = TrustState::Warning;
};

// Judges `log` against `pin`; never fails, every failure is a verdict.
// - No pin: a log that verifies is "unverified" with a new unverified pin;
//   one that does not is the rejecting outcome ("warning", nothing else).
// - A bad pin (log_len 0, or "head" or "aik_fp" not 48 bytes of hex in either
//   letter case): the rejecting outcome, nothing replayed.
// - A log that verifies and extends the pin: one event per entry past the
//   pin; "verified" when the pin was verified and no key rotation came, else
//   "unverified"; the state and a new pin (verified exactly in the first case).
// - A log that verifies but no longer extends the pin: "credential_changed"
//   when its current account key's fingerprint differs from the pinned one
//   (compared as bytes, in constant time), else "warning"; nothing else.
// - A log that does not verify: the rejecting outcome.
// Comparing the log's account with the one asked for is the caller's task.
RefreshOutcome evaluate_refresh(const IdentityLog& log, const std::optional<Pin>& pin);

// The pin of a verified log: fingerprint of its current key and head in
// lower-case hex, its length, and `verified`.
Pin pin_for(const IdentityState& state, bool verified);

}  // namespace ovra_identity::trust

// JSON forms of the trust records that their descriptions do not give.
#include <array>
#include <type_traits>
#include <utility>
#include <variant>

#include "ovra/identity/trust.h"

namespace ovra_identity::trust {

using ovra_json::Error;
using ovra_json::Value;

namespace {

// The order must follow the numeric values of TrustState: to_text uses the value as an index, and
// read_value casts the index back.
constexpr std::array<std::string_view, 4> kStateWords = {"verified", "unverified", "credential_changed", "warning"};
constexpr std::string_view kTuple = "a tuple of size 2";

}  // namespace

// ----- TrustState --------------------------------------------------------------

std::string_view to_text(TrustState s) noexcept {
  const auto i = static_cast<std::size_t>(s);
  // A value outside the table is written as "warning", the last word, so an unknown state does not
  // read as a good one.
  return i < kStateWords.size() ? kStateWords[i] : kStateWords.back();
}

void write_value(ovra_json::Writer& w, TrustState s) { w.string(to_text(s)); }

ovra_json::Result<void> read_value(const Value& v, TrustState& out) {
  auto i = ovra_json::read_word(v, kStateWords);
  if (!i) return std::unexpected(std::move(i.error()));
  // Reached after a match, so a failed read leaves out unchanged.
  out = static_cast<TrustState>(*i);
  return {};
}

// ----- TrustEvent --------------------------------------------------------------

std::string_view TrustEvent::type() const noexcept {
  // The tag comes from the alternative's static json_members(). The reference and const must be
  // stripped first, because decltype(alt) is a reference type and cannot stand before "::".
  return std::visit([](const auto& alt) { return std::remove_cvref_t<decltype(alt)>::json_members().tag; }, v);
}

// ----- timestamped events, optional pin, lists ---------------------------------

void write_value(ovra_json::Writer& w, const TimedEvent& e) {
  // The pair is written as an array, [time, event], with no member names, so the order carries the
  // meaning.
  w.raw("[");
  w.number(e.first);
  w.raw(",");
  ovra_json::write_value(w, e.second);
  w.raw("]");
}

ovra_json::Result<void> read_value(const Value& v, TimedEvent& out) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(Error::invalid_type(v, kTuple));
  const auto& items = v.array();
  // Too few and too many items give different errors. After both checks items[0] and items[1]
  // exist.
  if (items.size() < 2) return std::unexpected(Error::invalid_length(items.size(), kTuple, v));
  if (items.size() > 2) return std::unexpected(Error::trailing_elements(items.size(), kTuple, v));
  // Both halves are read into locals and stored together at the end, so a bad event does not leave
  // out with a new time and an old event.
  std::int64_t time = 0;
  if (auto ok = ovra_json::read_value(items[0], time); !ok) return ok;
  auto event = ovra_json::read_as<TrustEvent>(items[1]);
  if (!event) return std::unexpected(std::move(event.error()));
  out = TimedEvent{time, std::move(*event)};
  return {};
}

void write_optional_pin(ovra_json::Writer& w, const std::optional<Pin>& pin) { ovra_json::write_value(w, pin); }

ovra_json::Result<std::optional<Pin>> read_optional_pin(const Value& v) {
  std::optional<Pin> pin;
  // The error is moved into a new result because read_value returns Result<void>, a different type
  // from this function's.
  if (auto ok = ovra_json::read_value(v, pin); !ok) return std::unexpected(std::move(ok.error()));
  return pin;
}

void write_events(ovra_json::Writer& w, const std::vector<TimedEvent>& events) { ovra_json::write_value(w, events); }

ovra_json::Result<std::vector<TimedEvent>> read_events(const Value& v) {
  std::vector<TimedEvent> events;
  // A failure drops the local list, so the caller gets the error and no partly read events.
  if (auto ok = ovra_json::read_value(v, events); !ok) return std::unexpected(std::move(ok.error()));
  return events;
}

}  // namespace ovra_identity::trust

// JSON forms of the trust records.
#include <array>

#include "ovra/identity/trust.h"

namespace ovra_identity::trust {

using ovra_json::Error;
using ovra_json::ObjectReader;
using ovra_json::ObjectWriter;
using ovra_json::Value;

namespace {

constexpr std::array<std::string_view, 4> kStateWords = {"verified", "unverified", "credential_changed", "warning"};
constexpr std::array<std::string_view, 3> kEventTags = {"device_added", "device_revoked", "identity_rotated"};
constexpr std::string_view kTuple = "a tuple of size 2";

}  // namespace

// ----- Pin -------------------------------------------------------------------

void Pin::serialize(ovra_json::Writer& w) const {
  ObjectWriter o(w);
  o.field("aik_fp", aik_fp).field("log_len", log_len).field("head", head).field("verified", verified);
  o.finish();
}

ovra_json::Result<Pin> Pin::deserialize(const Value& v) {
  Pin p;
  ObjectReader r("Pin");
  r.required("aik_fp", p.aik_fp).required("log_len", p.log_len).required("head", p.head).required("verified", p.verified);
  if (auto ok = r.read(v); !ok) return std::unexpected(std::move(ok.error()));
  return p;
}

// ----- TrustState --------------------------------------------------------------

std::string_view to_text(TrustState s) noexcept {
  const auto i = static_cast<std::size_t>(s);
  return i < kStateWords.size() ? kStateWords[i] : kStateWords.back();
}

void write_value(ovra_json::Writer& w, TrustState s) { w.string(to_text(s)); }

ovra_json::Result<void> read_value(const Value& v, TrustState& out) {
  auto i = ovra_json::read_word(v, kStateWords);
  if (!i) return std::unexpected(std::move(i.error()));
  out = static_cast<TrustState>(*i);
  return {};
}

// ----- TrustEvent --------------------------------------------------------------

std::string_view TrustEvent::type() const noexcept { return kEventTags[v.index()]; }

void TrustEvent::serialize(ovra_json::Writer& w) const {
  ObjectWriter o(w);
  o.field("type", type());
  if (const auto* a = std::get_if<DeviceAdded>(&v)) {
    o.field("device_id", a->device_id).field("name", a->name);
  } else if (const auto* r = std::get_if<DeviceRevoked>(&v)) {
    o.field("device_id", r->device_id);
  }
  o.finish();
}

ovra_json::Result<TrustEvent> TrustEvent::deserialize(const Value& v) {
  auto tag = ovra_json::read_tag(v, "TrustEvent", kEventTags);
  if (!tag) return std::unexpected(std::move(tag.error()));
  TrustEvent e;
  switch (*tag) {
    case 0: {
      DeviceAdded a;
      auto r = ObjectReader::variant("TrustEvent::DeviceAdded");
      r.required("device_id", a.device_id).required("name", a.name);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(std::move(ok.error()));
      e.v = std::move(a);
      break;
    }
    case 1: {
      DeviceRevoked d;
      auto r = ObjectReader::variant("TrustEvent::DeviceRevoked");
      r.required("device_id", d.device_id);
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(std::move(ok.error()));
      e.v = std::move(d);
      break;
    }
    default: {
      auto r = ObjectReader::variant("TrustEvent::IdentityRotated");
      if (auto ok = r.read_variant(v); !ok) return std::unexpected(std::move(ok.error()));
      e.v = IdentityRotated{};
      break;
    }
  }
  return e;
}

// ----- timestamped events, optional pin, lists ---------------------------------

void write_value(ovra_json::Writer& w, const TimedEvent& e) {
  w.raw("[");
  w.number(e.first);
  w.raw(",");
  e.second.serialize(w);
  w.raw("]");
}

ovra_json::Result<void> read_value(const Value& v, TimedEvent& out) {
  if (v.kind() != Value::Kind::Array) return std::unexpected(Error::invalid_type(v, kTuple));
  const auto& items = v.array();
  if (items.size() < 2) return std::unexpected(Error::invalid_length(items.size(), kTuple, v));
  if (items.size() > 2) return std::unexpected(Error::trailing_elements(items.size(), kTuple, v));
  std::int64_t time = 0;
  if (auto ok = ovra_json::read_value(items[0], time); !ok) return ok;
  auto event = TrustEvent::deserialize(items[1]);
  if (!event) return std::unexpected(std::move(event.error()));
  out = TimedEvent{time, std::move(*event)};
  return {};
}

void write_optional_pin(ovra_json::Writer& w, const std::optional<Pin>& pin) { ovra_json::write_value(w, pin); }

ovra_json::Result<std::optional<Pin>> read_optional_pin(const Value& v) {
  std::optional<Pin> pin;
  if (auto ok = ovra_json::read_value(v, pin); !ok) return std::unexpected(std::move(ok.error()));
  return pin;
}

void write_events(ovra_json::Writer& w, const std::vector<TimedEvent>& events) { ovra_json::write_value(w, events); }

ovra_json::Result<std::vector<TimedEvent>> read_events(const Value& v) {
  std::vector<TimedEvent> events;
  if (auto ok = ovra_json::read_value(v, events); !ok) return std::unexpected(std::move(ok.error()));
  return events;
}

}  // namespace ovra_identity::trust

/*
 * Reads lists leniently: a value of the wrong kind leaves the list empty or absent and still
 * counts as success, so what was dropped shows only in the filled record. Each reader clears its
 * output first, and the serializers write just the list that was kept.
 */
#include "ovra/wire/answers.h"

#include <cstdint>
#include <utility>

namespace ovra_client::answers {

namespace {

using Kind = ovra_json::Value::Kind;

}  // namespace

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientTexts& out) {
  out.texts.reset();
  if (v.kind() != Kind::Array) return {};
  // An empty array gives an engaged, empty list; a non-array gives nullopt.
  out.texts.emplace();
  for (const auto& e : v.array())
    if (e.kind() == Kind::String) out.texts->emplace_back(e.string());
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, LenientNumbers& out) {
  out.numbers.clear();
  if (v.kind() != Kind::Array) return {};
  // Other elements are skipped one by one: [1,"x",2] reads as 1, 2.
  for (const auto& e : v.array())
    if (e.kind() == Kind::Unsigned && e.unsigned_integer() <= static_cast<std::uint64_t>(INT64_MAX))
      out.numbers.push_back(e.unsigned_integer());
  return {};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, AddressList& out) {
  out.addresses.clear();
  out.bad = false;
  if (v.kind() != Kind::Array) return {};
  for (const auto& e : v.array()) {
    if (e.kind() != Kind::String) {
      // One non-string voids the whole list, and bad tells this from an empty array.
      out.bad = true;
      out.addresses.clear();
      return {};
    }
    out.addresses.emplace_back(e.string());
  }
  return {};
}

void LenientTexts::serialize(ovra_json::Writer& w) const { ovra_json::write_value(w, texts); }

void LenientNumbers::serialize(ovra_json::Writer& w) const { ovra_json::write_value(w, numbers); }

void AddressList::serialize(ovra_json::Writer& w) const { ovra_json::write_value(w, addresses); }

}  // namespace ovra_client::answers

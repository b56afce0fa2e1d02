/*
 * Reads and writes the server records whose rules depend on the value's shape. The ICE and storage
 * usage answers keep their whole tree once no object in it repeats a key, while prekey counts and
 * listed parts start empty and treat a non-object as a record without values. Their writers leave
 * absent members out, so an empty record is written as an empty object.
 */
#include "ovra/wire/server_records.h"

#include <set>
#include <string_view>
#include <utility>

// Records with a description need nothing here: their readers and writers
// come from it. What follows are the forms a description does not cover.

namespace ovra_client {

namespace {

// Fails at the first key an object of the tree repeats, at any depth (the
// parser bounds the depth).
ovra_json::Result<void> refuse_repeated_keys(const ovra_json::Value& v) {
  if (v.kind() == ovra_json::Value::Kind::Array) {
    for (const auto& e : v.array())
      if (auto ok = refuse_repeated_keys(e); !ok) return ok;
  } else if (v.kind() == ovra_json::Value::Kind::Object) {
    // Each object has its own set, so {"a":{"a":1}} passes while {"a":1,"a":1} fails. The views
    // point into the tree, which outlives the set.
    std::set<std::string_view> seen;
    for (const auto& m : v.object()) {
      const std::string_view key(m.key.data(), m.key.size());
      if (!seen.insert(key).second) return std::unexpected(ovra_json::Error::duplicate_field(key, m.key_offset));
      if (auto ok = refuse_repeated_keys(m.value); !ok) return ok;
    }
  }
  return {};
}

// An answer handed on whole, whatever its shape, unless it repeats a key.
ovra_json::Result<ovra_json::Value> passed_on(const ovra_json::Value& v) {
  if (auto ok = refuse_repeated_keys(v); !ok) return std::unexpected(std::move(ok.error()));
  return v;
}

}  // namespace

ovra_json::Result<IceAnswer> IceAnswer::deserialize(const ovra_json::Value& v) {
  auto whole = passed_on(v);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return IceAnswer{std::move(*whole)};
}

ovra_json::Result<StorageUsageAnswer> StorageUsageAnswer::deserialize(const ovra_json::Value& v) {
  auto whole = passed_on(v);
  if (!whole) return std::unexpected(std::move(whole.error()));
  return StorageUsageAnswer{std::move(*whole)};
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, SuiteCounts& out) {
  // Clears counts left from an earlier read, since a non-object returns success without touching
  // them.
  out = SuiteCounts{};
  if (v.kind() != ovra_json::Value::Kind::Object) return {};
  ovra_json::ObjectReader r("SuiteCounts");
  r.defaulted("one_time", out.one_time).defaulted("signed", out.signed_);
  return r.read(v);
}

ovra_json::Result<PrekeyCountAnswer> PrekeyCountAnswer::deserialize(const ovra_json::Value& v) {
  PrekeyCountAnswer a;
  // Any other kind of value is an answer with no counts and no suites, not an error.
  if (v.kind() != ovra_json::Value::Kind::Object) return a;
  ovra_json::ObjectReader r("PrekeyCountAnswer");
  // The top-level counts are members of the answer itself, beside suites, although the record
  // keeps them in top.
  r.defaulted("one_time", a.top.one_time).defaulted("signed", a.top.signed_).optional("suites", a.suites);
  return ovra_json::read_result(r.read(v), std::move(a));
}

namespace {
// Writes into an object the caller has opened and must finish, so the same two members serve a
// suite's own object and the top level of the answer.
void write_counts(ovra_json::ObjectWriter& o, const SuiteCounts& c) {
  if (c.one_time.value) o.field("one_time", *c.one_time.value);
  if (c.signed_.value) o.field("signed", *c.signed_.value);
}
}  // namespace

void SuiteCounts::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  write_counts(o, *this);
  o.finish();
}

void PrekeyCountAnswer::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  write_counts(o, top);
  if (suites) o.field("suites", *suites);
  o.finish();
}

ovra_json::Result<void> read_value(const ovra_json::Value& v, ListedPart& out) {
  using K = ovra_json::Value::Kind;
  out = ListedPart{};
  if (v.kind() != K::Object) return {};
  // Unknown keys are passed over and repeats are allowed.
  for (const auto& m : v.object()) {
    const std::string_view k(m.key.data(), m.key.size());
    if (k == "n") {
      // The last n wins even when it is unusable: {"n":2,"n":"x"} ends with no n. The digest
      // follows the same rule.
      out.n.reset();
      if (m.value.kind() == K::Unsigned) out.n = m.value.unsigned_integer();
    } else if (k == "sha384") {
      out.sha384.reset();
      if (m.value.kind() == K::String) out.sha384 = std::string(m.value.string());
    }
  }
  return {};
}

void ListedPart::serialize(ovra_json::Writer& w) const {
  ovra_json::ObjectWriter o(w);
  if (n) o.field("n", *n);
  if (sha384) o.field("sha384", *sha384);
  o.finish();
}

}  // namespace ovra_client

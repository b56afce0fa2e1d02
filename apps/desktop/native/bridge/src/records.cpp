/*
 * Turns the client's in-memory state into the JSON records the page reads, either field by field
 * or, for records shown whole, through the record's own writer and back in `stored_form`. Message
 * texts pass one gate: `hidden` decides whether a text is withheld, `messages_json` hands its
 * opposite to `message_json` as `reveal`, and `last_text` puts `preview_label` where a hidden text
 * would stand. `cmd_open_message` bypasses that gate by passing true itself. Where a person is not
 * a contact, the start of the account id serves as a name. Nothing is kept between calls and the
 * state is not changed, so a caller that wants expired messages gone must purge first.
 */
#include "records.h"

#include <algorithm>
#include <vector>

#include "ovra/client/text.h"
#include "ovra/client/client.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/verify.h"
#include "ovra/crypto/suite.h"
#include "ovra/identity/b64.h"
#include "ovra/json/value.h"
#include "ovra/json/write.h"

namespace ovra_bridge {

namespace {

using ovra_client::Contact;
using ovra_client::State;
using ovra_client::StoredMessage;

constexpr std::size_t kContactEvents = 5;
constexpr std::size_t kSecurityEvents = 100;
constexpr std::size_t kShortFingerprint = 32;
constexpr std::size_t kShortId = 8;
constexpr std::string_view kFipsNote =
    "Algorithms align with FIPS 203/204 and SP 800-38D/56C; the implementation is not a FIPS 140-3 validated module.";

// A record in the JSON form its own writer gives it, keys then sorted: the
// stored forms stay exactly those of the state file.
template <class T>
Json stored_form(const T& record) {
  // The unqualified `write_value` is picked by the record's type. A field added to that type's
  // writer therefore reaches the page through here with no change in this function.
  ovra_json::Writer w;
  write_value(w, record);
  auto tree = ovra_json::parse(w.bytes());
  return tree ? Json::from_tree(*tree) : Json();  // our own writer's text always parses
}

std::string_view level_name(std::uint16_t suite) noexcept { return ovra_crypto::SuiteId(suite).level(); }

std::string_view trust_word(ovra_client::TrustState s) noexcept { return ovra_identity::trust::to_text(s); }

// The result is a view into `id`, so the caller's string must outlive it. Ids of eight characters
// or fewer come back whole; "9f3c21d07e" gives "9f3c21d0".
std::string_view short_id(std::string_view id) noexcept { return id.substr(0, std::min(id.size(), kShortId)); }

Json strings(std::span<const std::string_view> words) {
  Json::Array out;
  for (std::string_view w : words) out.emplace_back(w);
  return out;
}

Json string_list(const std::vector<std::string>& items) {
  Json::Array out;
  for (const std::string& s : items) out.emplace_back(s);
  return out;
}

// The pointer leads into `state.contacts` and is good only while that entry stays in place. Null
// is an ordinary result that the callers turn into a fallback name or state.
const Contact* contact_of(const State& state, const std::string& account_id) {
  auto it = state.contacts.find(account_id);
  return it == state.contacts.end() ? nullptr : &it->second;
}

// A contact's shown name: its display name, else its user name.
std::string_view shown_name(const Contact& c) { return c.display_name ? *c.display_name : c.username; }

}  // namespace

// The two lookups that can come back without a value become empty strings, so a missing pin does
// not stop the record from being built. Of the key store, only whether `aik` is present goes out,
// not the key itself; `pending_enrollment` is likewise reduced to a yes or no.
Json account_json(const ovra_client::Client& c) {
  const State& st = c.state();
  auto mine = ovra_client::my_verification(c);
  auto device_fp = ovra_client::device_fingerprint(c);
  return Json::object({
      {"account_id", st.account_id},
      {"device_fingerprint", device_fp ? *device_fp : std::string()},
      {"device_id", st.device_id},
      {"device_kind", st.device_kind},
      {"device_name", st.device_name},
      {"fingerprint", mine ? mine->first : std::string()},
      {"manager", c.keystore().secrets.aik.has_value()},
      {"pending_enrollment", st.pending_enrollment.has_value()},
      {"recovery_acknowledged", st.recovery_acknowledged},
      {"server", st.server},
      {"username", st.username},
      {"verification_uri", mine ? mine->second : std::string()},
  });
}

Json contact_json(const Contact& c) {
  Json::Array events;
  const std::size_t n = std::min(c.events.size(), kContactEvents);
  // New events sit at the end of the list, so the index counts back from there: with 8 events, `n`
  // is 5 and the entries 7, 6, 5, 4, 3 are written. With no events `n` is 0 and the subtraction is
  // not reached.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& [at, event] = c.events[c.events.size() - 1 - i];
    events.push_back(Json::object({{"at", at}, {"event", stored_form(event)}}));
  }
  // Stays null unless a pin exists, which lets the page tell a missing fingerprint from a short
  // one.
  Json fingerprint;
  if (c.pin) fingerprint = std::string_view(c.pin->aik_fp).substr(0, std::min(c.pin->aik_fp.size(), kShortFingerprint));
  return Json::object({
      {"account_id", c.account_id},
      {"added_at", c.added_at},
      {"display_name", Json::or_null(c.display_name)},
      {"events", std::move(events)},
      {"fingerprint", std::move(fingerprint)},
      {"state", trust_word(c.state)},
      {"username", c.username},
  });
}

Json contacts_json(const State& state) {
  // Sorting pointers leaves the contacts uncopied and the map's order untouched; they hold because
  // the state does not change during the call.
  std::vector<const Contact*> order;
  for (const auto& [id, c] : state.contacts) order.push_back(&c);
  std::stable_sort(order.begin(), order.end(),
                   [](const Contact* a, const Contact* b) { return a->username < b->username; });
  Json::Array out;
  for (const Contact* c : order) out.push_back(contact_json(*c));
  return out;
}

Json stored_contact_json(const Contact& c) { return stored_form(c); }

Json security_events_json(const State& state) {
  Json::Array out;
  const auto& log = state.security_events;
  const std::size_t n = std::min(log.size(), kSecurityEvents);
  // Counts back from the newest entry: a log of 250 gives the indices 249 down to 150, a log of 3
  // gives 2, 1, 0.
  for (std::size_t i = 0; i < n; ++i) {
    const auto& e = log[log.size() - 1 - i];
    out.push_back(Json::object({{"at", e.at}, {"detail", e.detail}, {"kind", e.kind}}));
  }
  return out;
}

Json crypto_details_json(std::uint16_t default_suite, std::span<const std::uint16_t> device_suites) {
  // Only the default goes through the fallback to the base suite. The device's suites below are
  // named as given, so one entry comes out for each number passed in, duplicates included.
  const ovra_crypto::SuiteId def = ovra_crypto::SuiteId::default_or_base(default_suite);
  Json::Array device_levels;
  for (std::uint16_t s : device_suites) device_levels.emplace_back(level_name(s));
  Json::Array levels;
  for (std::uint16_t n = 1; n <= 3; ++n) {
    const ovra_crypto::SuiteId s(n);
    levels.push_back(Json::object({{"components", strings(s.components())}, {"level", s.level()}, {"name", s.name()}}));
  }
  return Json::object({
      {"components", strings(def.components())},
      {"default_level", def.level()},
      {"device_levels", std::move(device_levels)},
      {"envelope_version", 1u},
      {"fips_note", kFipsNote},
      {"levels", std::move(levels)},
      {"suite", def.name()},
  });
}

// The order of the tests is the rule. Outgoing and expired messages are not withheld, whatever
// their policy. A plenked one stays withheld even after `read_at` is set, because that test comes
// before the read test. Otherwise a read message is shown, and an unread one is withheld if it is
// view-once or has a time limit after reading. `expires_at` alone withholds nothing.
bool hidden(const StoredMessage& m) noexcept {
  if (m.outgoing || m.expired) return false;
  if (m.body.plenked) return true;
  if (m.read_at) return false;
  return m.body.policy.read_once || m.body.policy.expire_after_read_secs.has_value();
}

// The plenked label wins over view-once when both hold. The last label covers what remains of the
// hidden cases: a time limit after reading.
std::string_view preview_label(const StoredMessage& m) noexcept {
  if (m.body.plenked || m.plenked_total > 0) return "Ultra-Plenked message";
  if (m.body.policy.read_once) return "View-once message";
  return "Protected message";
}

Json message_json(const State& state, const StoredMessage& m, bool reveal) {
  // Attachments follow `show`, but the text and "locked" follow `reveal` alone, so an outgoing
  // message built with `reveal` false would list its attachments yet have a null text.
  // "attachment_count" is given either way: a withheld incoming message with two attachments has a
  // count of 2 and an empty list.
  const bool show = m.outgoing || reveal;
  Json::Array attachments;
  if (show) {
    for (const auto& a : m.body.attachments) {
      attachments.push_back(Json::object({{"mime", Json::or_null(a.mime)}, {"name", a.name}, {"size", a.size}}));
    }
  }
  // Outgoing messages and the own account's notices are "You"; a sender who
  // is not a contact is shown by the start of its account id.
  std::string from = "You";
  if (!m.outgoing && m.from_account != state.account_id) {
    const Contact* c = contact_of(state, m.from_account);
    from = c ? std::string(shown_name(*c)) : std::string(short_id(m.from_account));
  }
  const auto& p = m.body.policy;
  Json::Object record{
      {"at", m.at},
      {"attachment_count", static_cast<std::uint64_t>(m.body.attachments.size())},
      {"attachments", std::move(attachments)},
      {"expired", m.expired},
      {"from", std::move(from)},
      {"id", m.body.id},
      {"level", level_name(m.suite)},
      {"locked", !reveal && !m.expired},
      {"notice", Json::or_null(m.notice)},
      {"outgoing", m.outgoing},
      {"plenked", m.plenked_total != 0},
      {"plenked_revealed", m.plenked_revealed},
      {"plenked_total", m.plenked_total},
      {"policy", Json::object({{"expire_after_read", Json::or_null(p.expire_after_read_secs)},
                               {"expires_at", Json::or_null(p.expires_at)},
                               {"no_copy", p.no_copy},
                               {"no_forward", p.no_forward},
                               {"read_once", p.read_once},
                               {"screen_protect", p.screen_protect}})},
      {"read_at", Json::or_null(m.read_at)},
      {"sender_state", trust_word(m.sender_state)},
      {"text", reveal ? Json::or_null(m.body.text) : Json()},
  };
  // The mark is written only where it holds, so a reader that does not know
  // it reads every record as sent, as every other record is.
  if (m.outgoing && m.unsent.has_value()) record.emplace("unsent", true);
  return record;
}

namespace {

// A notice comes before everything else, so it is shown even on an expired message. Expiry must be
// tested before `hidden`, which answers false for expired messages and would let the body's text
// through.
Json last_text(const StoredMessage* last) {
  if (last == nullptr) return Json();
  if (last->notice) return *last->notice;
  if (last->expired) return "Message deleted";
  if (hidden(*last)) return preview_label(*last);
  return Json::or_null(last->body.text);
}

// The own account is left out, so a conversation whose sole member is the own account gets an
// empty title. Members "me", a contact shown as "Ann" and the unknown "9f3c21d07e" give "Ann,
// 9f3c21d0".
std::string direct_title(const State& state, const std::vector<std::string>& members) {
  std::string title;
  for (const std::string& id : members) {
    if (id == state.account_id) continue;
    if (!title.empty()) title += ", ";
    const Contact* c = contact_of(state, id);
    title += c ? shown_name(*c) : short_id(id);
  }
  return title;
}

}  // namespace

Json conversations_json(const State& state) {
  // Keeps the sort time beside the finished record, so ordering need not read it back out of the
  // JSON.
  struct Row {
    std::int64_t at;
    Json record;
  };
  std::vector<Row> rows;
  for (const auto& [id, conv] : state.conversations) {
    // The last stored message, which need not be the last one in `messages_json`, since that sorts
    // by sending time.
    const StoredMessage* last = conv.messages.empty() ? nullptr : &conv.messages.back();
    // A conversation is a group when the group map has the same id. `g` may be used only behind
    // `is_group`, as the conditional fields below do. "members" comes from the conversation, while
    // "member" and "owner" come from the group's own lists.
    auto g = state.groups.find(id);
    const bool is_group = g != state.groups.end();
    const auto in = [&](const std::vector<std::string>& list) {
      return std::find(list.begin(), list.end(), state.account_id) != list.end();
    };
    Json record = Json::object({
        {"count", static_cast<std::uint64_t>(conv.messages.size())},
        {"id", id},
        {"kind", is_group ? ovra_client::to_text(g->second.kind) : std::string_view("direct")},
        {"last_at", last ? Json(last->at) : Json()},
        {"last_has_attachment", last != nullptr && !last->body.attachments.empty()},
        {"last_text", last_text(last)},
        {"member", is_group ? in(g->second.members) : true},
        {"members", string_list(conv.members)},
        {"owner", is_group && in(g->second.owners)},
        {"title", is_group ? g->second.name : direct_title(state, conv.members)},
    });
    // An empty conversation sorts as time 0, below those with a positive time, though its
    // "last_at" is null.
    rows.push_back({last ? last->at : 0, std::move(record)});
  }
  std::stable_sort(rows.begin(), rows.end(), [](const Row& a, const Row& b) { return a.at > b.at; });
  Json::Array out;
  for (Row& r : rows) out.push_back(std::move(r.record));
  return out;
}

Json messages_json(const State& state, const ovra_client::Conversation& conv) {
  std::vector<const StoredMessage*> order;
  for (const StoredMessage& m : conv.messages) order.push_back(&m);
  // Sorts by `sent_at`, with `at` breaking ties and the stored order kept for full ties. A message
  // with `sent_at` 90 and `at` 140 comes before one with 100 and 130.
  std::stable_sort(order.begin(), order.end(), [](const StoredMessage* a, const StoredMessage* b) {
    return std::pair(a->body.sent_at, a->at) < std::pair(b->body.sent_at, b->at);
  });
  Json::Array out;
  for (const StoredMessage* m : order) out.push_back(message_json(state, *m, !hidden(*m)));
  return out;
}

// A name is taken from the first source that has one: the contact's display name, its user name
// unless that is a placeholder, the name in the group's list, then the short id. The suffix on a
// group-supplied name tells the reader that it is the owner's claim and not the contact's own
// name.
Json group_json(const State& state, const ovra_client::GroupMeta& g) {
  const auto owner = [&](const std::string& id) { return std::find(g.owners.begin(), g.owners.end(), id) != g.owners.end(); };
  Json::Array members;
  for (const std::string& id : g.members) {
    const Contact* c = contact_of(state, id);
    std::string name;
    std::string_view trust = "unverified";
    if (id == state.account_id) {
      name = "You";
      trust = "verified";
    } else if (c != nullptr && c->display_name) {
      name = *c->display_name;
    } else if (c != nullptr && !ovra_client::client::is_placeholder_username(c->username)) {
      name = c->username;
    } else if (auto named = g.names.find(id); named != g.names.end()) {
      name = named->second + " (named by owner)";
    } else {
      name = short_id(id);
    }
    // The trust word depends on the contact, not on where the name came from, so a contact shown
    // under the owner's name for it still has its real state. The own account is excluded to keep
    // "verified" even if it is also in the contacts.
    if (c != nullptr && id != state.account_id) trust = trust_word(c->state);
    members.push_back(Json::object({{"account_id", id}, {"name", std::move(name)}, {"owner", owner(id)}, {"state", trust}}));
  }
  return Json::object({
      {"epoch", g.epoch},
      {"id", g.id},
      {"is_owner", owner(state.account_id)},
      {"kind", ovra_client::to_text(g.kind)},
      {"members", std::move(members)},
      {"name", g.name},
      {"version", g.version},
  });
}

// For an outgoing call, a null "answer_sdp" means no answer is stored yet; for an incoming call it
// is null throughout.
Json call_json(const State& state, const ovra_client::LiveCall& call) {
  const Contact* peer = contact_of(state, call.peer);
  return Json::object({
      {"answer_sdp", call.outgoing ? Json::or_null(call.answer_sdp) : Json()},
      {"id", call.id},
      {"level", level_name(call.suite)},
      {"offer_sdp", call.outgoing ? Json() : Json(call.offer_sdp)},
      {"outgoing", call.outgoing},
      {"peer", call.peer},
      {"peer_name", peer ? std::string_view(peer->username) : short_id(call.peer)},
      {"peer_state", peer ? Json(trust_word(peer->state)) : Json()},
      {"started", call.started},
      {"status", call.status},
      {"video", call.video},
  });
}

// The record carries both media keys in readable form, so it must be kept as secret as `keys`
// itself.
Json call_keys_json(const ovra_client::CallKeys& keys) {
  return Json::object({
      {"recv_key", ovra_identity::b64::enc(keys.recv_key.bytes())},
      {"sas", keys.sas},
      {"send_key", ovra_identity::b64::enc(keys.send_key.bytes())},
  });
}

Json device_json(const ovra_client::DeviceInfo& device) { return stored_form(device); }

Json pending_enrollment_json(const ovra_client::Pending& request, const std::optional<std::string>& code) {
  return Json::object({
      {"code", Json::or_null(code)},
      {"created_at", request.created_at},
      {"device_name", request.device_name},
      {"id", request.id},
      {"kind", request.kind},
  });
}

Json vault_item_json(const ovra_client::VaultItem& item) { return stored_form(item); }

}  // namespace ovra_bridge

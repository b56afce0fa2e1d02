#include "ovra/client/messaging/calls.h"

#include <algorithm>
#include <array>
#include <cstdio>

#include "ovra/client/account.h"
#include "ovra/client/api.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/messaging/saturating.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kdf.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

using ovra_crypto::SecretKey32;

namespace {

void put_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_text(std::vector<std::uint8_t>& out, std::string_view s) {
  put_u32(out, static_cast<std::uint32_t>(s.size()));
  out.insert(out.end(), s.begin(), s.end());
}

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// The two accounts of a call, sorted by byte order.
std::vector<std::string> pair_of(std::string_view a, std::string_view b) {
  std::vector<std::string> out{std::string(a), std::string(b)};
  std::sort(out.begin(), out.end());
  return out;
}

// A peer's secret: base64 text of exactly 32 bytes.
std::optional<SecretKey32> secret_of(const ovra_crypto::SecretBytes& text) {
  auto raw = ovra_identity::b64::dec_secret(text.bytes());
  if (!raw || raw->size() != SecretKey32::kSize) return std::nullopt;
  return SecretKey32(std::span<const std::uint8_t, SecretKey32::kSize>(raw->data(), SecretKey32::kSize));
}

ovra_crypto::SecretBytes secret_text(const SecretKey32& k) { return ovra_identity::b64::enc_secret(k.bytes()); }

LiveCall* find_call(Client& c, std::string_view id) {
  auto it = live_calls(c).find(std::string(id));
  return it == live_calls(c).end() ? nullptr : &it->second;
}

LiveCall copy_of(const LiveCall& call) { return call; }

bool rings_in(const LiveCall& call) { return !call.outgoing && call.status == "ringing"; }

// Whether incoming call `a` rang before `b`: by the start time, then by
// the order in which their offers were taken.
bool rang_before(const LiveCall& a, const LiveCall& b) {
  return a.started != b.started ? a.started < b.started : a.arrival < b.arrival;
}

// The ringing incoming call of `peer` that rang first, and how many of the
// peer's incoming calls ring.
std::pair<const LiveCall*, std::size_t> ringing_from(Client& c, std::string_view peer) {
  const LiveCall* oldest = nullptr;
  std::size_t count = 0;
  for (const auto& [id, call] : live_calls(c)) {
    if (!rings_in(call) || call.peer != peer) continue;
    ++count;
    if (oldest == nullptr || rang_before(call, *oldest)) oldest = &call;
  }
  return {oldest, count};
}

// Makes room in the table for one more incoming call of `peer`, and says
// whether there is. A peer whose calls fill its share (kMaxRingingPerPeer),
// or that rings at all while the table is full, has its oldest ringing call
// ended as missed, with its line: a caller that went away without ending
// its calls never keeps its new offer from ringing. A peer that rings
// nothing here finds no room in a full table.
bool make_room_for(Client& c, std::string_view peer, std::int64_t now) {
  const auto [oldest, count] = ringing_from(c, peer);
  if (oldest != nullptr && (count >= kMaxRingingPerPeer || live_calls(c).size() >= kMaxLiveCalls)) {
    const std::string id = oldest->id;
    finish_call_at(c, id, now);
  }
  return live_calls(c).size() < kMaxLiveCalls;
}

// The arrival mark of the next incoming call: one more than any held.
std::uint64_t next_arrival(Client& c) {
  std::uint64_t last = 0;
  for (const auto& [id, call] : live_calls(c)) last = std::max(last, call.arrival);
  return last + 1;
}

// An offer too old on arrival is only logged as missed: it takes no room
// and ends no other call.
void on_offer(Client& c, Control::CallOffer offer, std::string_view sender, std::string_view device,
              std::int64_t sent_at, std::uint16_t suite, std::int64_t now) {
  auto peer_secret = secret_of(offer.secret);
  if (!peer_secret || offer.sdp.size() > kMaxSdpBytes) return;
  if (!client::parse_uuid(offer.call_id) || live_calls(c).contains(offer.call_id)) return;
  const bool missed = sat::sub(now, sent_at) > kMissedAfter;
  if (!missed && !make_room_for(c, sender, now)) return;
  auto own = SecretKey32::random();
  if (!own) return;
  LiveCall call;
  call.id = offer.call_id;
  call.peer = std::string(sender);
  call.status = "ringing";
  call.offer_sdp = std::move(offer.sdp);
  call.peer_device = std::string(device);
  call.own_secret = *own;
  call.started = std::min(sent_at, now);
  call.suite = suite;
  call.outgoing = false;
  call.video = offer.video;
  call.peer_secret = *peer_secret;
  call.arrival = next_arrival(c);
  const std::string id = call.id;
  live_calls(c).emplace(id, std::move(call));
  if (missed) finish_call_at(c, id, now);
}

void on_answer(Client& c, Control::CallAnswer answer, std::string_view sender, std::string_view device,
               std::uint16_t suite) {
  LiveCall* call = find_call(c, answer.call_id);
  if (call == nullptr || !call->outgoing || call->peer != sender || call->status != "ringing" || call->suite != suite)
    return;
  if (answer.sdp.size() > kMaxSdpBytes) return;
  auto peer_secret = secret_of(answer.secret);
  if (!peer_secret) return;
  call->peer_secret = *peer_secret;
  call->answer_sdp = std::move(answer.sdp);
  call->peer_device = std::string(device);
  call->status = "active";
}

}  // namespace

Result<CallKeys> derive_call_keys(const LiveCall& call, std::string_view own_account) {
  if (!call.peer_secret || !call.answer_sdp) return std::unexpected(ClientError::invalid_input("call not answered"));
  const std::string_view caller = call.outgoing ? own_account : std::string_view(call.peer);
  const std::string_view callee = call.outgoing ? std::string_view(call.peer) : own_account;
  const SecretKey32& caller_secret = call.outgoing ? call.own_secret : *call.peer_secret;
  const SecretKey32& callee_secret = call.outgoing ? *call.peer_secret : call.own_secret;

  ovra_crypto::SecretBytes ikm;
  ikm.append(caller_secret.bytes());
  ikm.append(callee_secret.bytes());
  std::vector<std::uint8_t> info;
  put_text(info, call.id);
  put_text(info, caller);
  put_text(info, callee);
  put_u32(info, 2);
  info.push_back(static_cast<std::uint8_t>(call.suite >> 8));
  info.push_back(static_cast<std::uint8_t>(call.suite));
  const auto offer_hash = ovra_crypto::hash::sha384(bytes_of(call.offer_sdp));
  const auto answer_hash = ovra_crypto::hash::sha384(bytes_of(*call.answer_sdp));
  info.insert(info.end(), offer_hash.begin(), offer_hash.end());
  info.insert(info.end(), answer_hash.begin(), answer_hash.end());

  SecretKey32 master;
  auto ok = ovra_crypto::kdf::hkdf_sha384(bytes_of("ovra/v1/call/master"), ikm.bytes(), info, master.mutable_bytes());
  ikm.clear();
  if (!ok) return std::unexpected(ClientError(ok.error()));
  auto k1 = ovra_crypto::kdf::derive_key(master.bytes(), "ovra/v1/call/caller-to-callee", {});
  auto k2 = ovra_crypto::kdf::derive_key(master.bytes(), "ovra/v1/call/callee-to-caller", {});
  auto s = ovra_crypto::kdf::derive_key(master.bytes(), "ovra/v1/call/sas", {});
  if (!k1) return std::unexpected(ClientError(k1.error()));
  if (!k2) return std::unexpected(ClientError(k2.error()));
  if (!s) return std::unexpected(ClientError(s.error()));
  const auto sb = s->bytes();
  const std::uint32_t code = ((std::uint32_t{sb[0]} << 24) | (std::uint32_t{sb[1]} << 16) |
                              (std::uint32_t{sb[2]} << 8) | std::uint32_t{sb[3]}) % 1'000'000u;
  CallKeys out;
  out.send_key = call.outgoing ? *k1 : *k2;
  out.recv_key = call.outgoing ? *k2 : *k1;
  char sas[8];
  std::snprintf(sas, sizeof sas, "%03u %03u", code / 1000, code % 1000);
  out.sas = sas;
  return out;
}

std::string call_duration_text(std::int64_t seconds) {
  const long long d = std::max<std::int64_t>(seconds, 0);
  char text[48];
  if (d <= 3599) {
    std::snprintf(text, sizeof text, "%lld:%02lld", d / 60, d % 60);
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", d / 3600, (d / 60) % 60, d % 60);
  }
  return text;
}

std::string call_log_text(const LiveCall& call, std::int64_t now) {
  const std::string kind = call.video ? "video" : "voice";
  if (!call.answer_sdp) return call.outgoing ? kind + " call not answered" : "Missed " + kind + " call";
  return std::string(call.outgoing ? "Outgoing " : "Incoming ") + kind + " call \u00b7 " +
         call_duration_text(sat::sub(now, call.started));
}

void finish_call(Client& c, std::string_view id) { finish_call_at(c, id, now()); }

void finish_call_at(Client& c, std::string_view id, std::int64_t now) {
  auto node = live_calls(c).extract(std::string(id));
  if (node.empty()) return;
  const LiveCall& call = node.mapped();
  State& s = c.state();
  std::vector<std::string> members = pair_of(s.account_id, call.peer);
  const std::string conv = conv_id(members);
  auto [it, added] = s.conversations.try_emplace(conv);
  if (added) it->second = Conversation{conv, members, {}};
  if (auto mid = uuid::v4()) {
    StoredMessage m;
    m.body.id = std::move(*mid);
    m.body.conv = conv;
    m.body.members = members;
    m.body.sent_at = now;
    m.from_account = call.outgoing ? s.account_id : call.peer;
    m.outgoing = call.outgoing;
    m.sender_state = TrustState::Verified;
    m.at = now;
    m.suite = call.suite;
    m.notice = call_log_text(call, now);
    it->second.messages.push_back(std::move(m));
  }
  (void)c.save();  // a failed save leaves the line in memory for the next one
}

std::size_t expire_calls(Client& c) { return expire_calls_at(c, now()); }

std::size_t expire_calls_at(Client& c, std::int64_t now) {
  std::vector<std::string> missed;
  for (const auto& [id, call] : live_calls(c))
    if (rings_in(call) && sat::sub(now, call.started) > kSignalLifetime) missed.push_back(id);
  for (const auto& id : missed) finish_call_at(c, id, now);
  return missed.size();
}

void handle_call_control(Client& c, Control control, std::string_view sender, std::string_view sender_device,
                         std::int64_t sent_at, std::uint16_t suite, const std::vector<std::string>& members) {
  handle_call_control_at(c, std::move(control), sender, sender_device, sent_at, suite, members, now());
}

void handle_call_control_at(Client& c, Control control, std::string_view sender, std::string_view sender_device,
                            std::int64_t sent_at, std::uint16_t suite, const std::vector<std::string>& members,
                            std::int64_t now) {
  // Calls that rang out go first: they make room, and an end for one of
  // them finds nothing.
  expire_calls_at(c, now);
  if (std::find(members.begin(), members.end(), sender) == members.end()) return;
  if (sender == c.state().account_id) return;
  if (auto* offer = std::get_if<Control::CallOffer>(&control.value)) {
    on_offer(c, std::move(*offer), sender, sender_device, sent_at, suite, now);
  } else if (auto* answer = std::get_if<Control::CallAnswer>(&control.value)) {
    on_answer(c, std::move(*answer), sender, sender_device, suite);
  } else if (auto* end = std::get_if<Control::CallEnd>(&control.value)) {
    LiveCall* call = find_call(c, end->call_id);
    if (call == nullptr || call->peer != sender) return;
    call->status = end->reason == "declined" ? "declined" : "ended";
    finish_call_at(c, end->call_id, now);
  }
}

namespace {

// The signalling envelope of a control for the peer's reachable devices,
// sealed and not yet posted.
Result<SealedMessage> seal_call_control(Client& c, std::string_view peer, Control control, std::uint16_t suite) {
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  MessageBody body;
  body.members = pair_of(c.state().account_id, peer);
  body.id = std::move(*id);
  body.conv = conv_id(body.members);
  body.sent_at = now();
  body.control = std::move(control);
  const ovra_crypto::SecretBytes json = body.to_bytes();
  const std::string account(peer);
  auto to = message_recipients(c, std::span<const std::string>(&account, 1), suite);
  if (!to) return std::unexpected(std::move(to.error()));
  return seal_message(c, *to, json.bytes(), suite);
}

Result<void> post_call_control(Client& c, const SealedMessage& sealed, std::string_view wake) {
  auto posted = post_sealed(c, sealed, sat::add(now(), kSignalLifetime), wake);
  if (!posted) return std::unexpected(std::move(posted.error()));
  return {};
}

// Posts an incoming call's stored answer again and marks it delivered.
Result<void> repost_answer(Client& c, const std::string& id) {
  LiveCall* call = find_call(c, id);
  if (call == nullptr) return std::unexpected(ClientError::not_found("call"));
  Control control{Control::CallAnswer{call->id, call->answer_sdp.value_or(""), secret_text(call->own_secret)}};
  const std::string peer = call->peer;
  if (auto sent = send_call_control(c, peer, std::move(control), call->suite); !sent) return sent;
  if (LiveCall* again = find_call(c, id)) again->signal_owed = false;
  return {};
}

// The request key of a call_end of call `id`.
std::string end_request(const std::string& id) {
  const std::string values[] = {id};
  return request_key("call_end", values);
}

// The mark of the subject of a call_end: the call, which nothing changes
// once it has ended, so its id. Owed or finished, the end answers a repeat
// of the call_end only through the one rule of owed.h, within its time.
std::string end_mark(std::string_view id) { return std::string(id); }

// Sealed posts are sealed anew once fewer than this many seconds of their
// lifetime remain, so that none reaches the server past its deletion time.
constexpr std::int64_t kResealBefore = 30;

std::map<std::string, OwedCallEnd>& owed_ends(Client& c) { return c.state().owed_call_ends; }

// Makes sure the owed end `id` holds posts the server still takes: those
// sealed before while their time lasts, else the end sealed now, under the
// same post ids, so that a server that took an earlier post queues nothing
// again. The sealed posts are saved before they are posted.
Result<void> seal_owed_end(Client& c, const std::string& id) {
  const std::int64_t t = now();
  const OwedCallEnd owed = owed_ends(c).at(id);  // a copy: sealing may refresh the state
  if (!owed.posts.empty() && sat::add(t, kResealBefore) < owed.expires_at) return {};
  auto sealed = seal_call_control(c, owed.peer, Control{Control::CallEnd{id, owed.reason}}, owed.suite);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  auto it = owed_ends(c).find(id);
  if (it == owed_ends(c).end()) return std::unexpected(ClientError::not_found("call"));
  it->second.expires_at = sat::add(t, kSignalLifetime);
  it->second.posts = post_bodies(*sealed, it->second.expires_at, "sync", id + ".end");
  (void)c.save();  // a failed save leaves them in memory for the next one
  return {};
}

// Posts an end this side still owes, signed in first: the person's repeat
// may come after a lock or a restart, before anything else signed in (a
// sync signs in before it settles ends). It is settled once posted or
// refused for good; any other failure is noted and the next automatic try
// waits, except after the person's own attempt, which leaves it due at
// once. An end an automatic try posted is remembered as the finished work
// of the person's call_end, for their repeat, while it could still answer
// that repeat itself (owed.h). Saves what became of it, once.
Result<void> post_owed_end(Client& c, const std::string& id, bool by_person) {
  if (!owed_ends(c).contains(id)) return std::unexpected(ClientError::not_found("call"));
  Result<void> sent = ensure_session(c);
  if (sent) sent = seal_owed_end(c, id);
  if (sent) {
    const std::vector<std::string> posts = owed_ends(c).at(id).posts;
    if (auto posted = post_bodies_again(c, posts); !posted) sent = std::unexpected(std::move(posted.error()));
  }
  auto it = owed_ends(c).find(id);
  if (it == owed_ends(c).end()) return sent;
  if (sent || note_failure(it->second.attempts, sent.error(), now()) == api::Failure::Refused) {
    const Attempts made = std::move(it->second.attempts);
    owed_ends(c).erase(it);
    if (sent && !by_person && answers_repeat(made, made.request, end_mark(id)))
      remember_finished(c.state(), "call_end", made.request, id, made.mark);
  } else if (by_person) {
    it->second.attempts.next_try = 0;
  }
  (void)c.save();  // a failed save leaves the record in memory for the next one
  return sent;
}

// An end owed to `peer` for the reason given, made when its first post failed.
OwedCallEnd owed_end(std::string peer, std::string reason, std::uint16_t suite) {
  OwedCallEnd out;
  out.peer = std::move(peer);
  out.reason = std::move(reason);
  out.suite = suite;
  return out;
}

// A call_end of a call no longer live: the repeat of a person's call_end
// whose post failed, answered by the end still owed (posted now) or by the
// one a sync posted since, each only while it can answer that repeat
// (owed.h). Finished work taken is saved as gone before the answer, so that
// a further repeat, after a restart too, is new work: the call is not found.
Result<void> end_again(Client& c, const std::string& id) {
  const std::string request = end_request(id);
  if (auto it = owed_ends(c).find(id); it != owed_ends(c).end()) {
    if (!answers_repeat(it->second.attempts, request, end_mark(id)))
      return std::unexpected(ClientError::not_found("call"));
    return post_owed_end(c, id, true);
  }
  if (take_finished(c.state(), "call_end", request, [](std::string_view done) { return end_mark(done); }))
    return c.save();
  return std::unexpected(ClientError::not_found("call"));
}

}  // namespace

Result<void> send_call_control(Client& c, std::string_view peer, Control control, std::uint16_t suite) {
  const std::string_view wake = std::holds_alternative<Control::CallOffer>(control.value) ? "call" : "sync";
  auto sealed = seal_call_control(c, peer, std::move(control), suite);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  return post_call_control(c, *sealed, wake);
}

Result<std::string> call_start(Client& c, std::string_view peer, std::string sdp, bool video, std::uint16_t suite) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  if (!c.state().contacts.contains(std::string(peer)))
    return std::unexpected(ClientError::not_found("contact " + std::string(peer)));
  if (sdp.size() > kMaxSdpBytes) return std::unexpected(ClientError::invalid_input("session description too large"));
  auto id = uuid::v4();
  if (!id) return std::unexpected(std::move(id.error()));
  auto own = SecretKey32::random();
  if (!own) return std::unexpected(ClientError(own.error()));
  auto sealed = seal_call_control(c, peer, Control{Control::CallOffer{*id, sdp, video, secret_text(*own)}}, suite);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto sent = post_call_control(c, *sealed, "call"); !sent) {
    // No call is held. An offer that may have reached the server may ring
    // at the callee: its end is owed until posted.
    if (api::failure_of(sent.error()) == api::Failure::MaybeDone) {
      owed_ends(c).insert_or_assign(*id, owed_end(std::string(peer), "ended", suite));
      (void)c.save();  // a failed save leaves the record in memory for the next one
    }
    return std::unexpected(std::move(sent.error()));
  }
  LiveCall call;
  call.id = *id;
  call.peer = std::string(peer);
  call.status = "ringing";
  call.offer_sdp = std::move(sdp);
  call.own_secret = *own;
  call.started = now();
  call.suite = suite;
  call.outgoing = true;
  call.video = video;
  live_calls(c).insert_or_assign(*id, std::move(call));
  return std::move(*id);
}

Result<CallKeys> call_answer(Client& c, std::string_view id, std::string sdp) {
  if (auto s = ensure_session(c); !s) return std::unexpected(std::move(s.error()));
  if (sdp.size() > kMaxSdpBytes) return std::unexpected(ClientError::invalid_input("session description too large"));
  expire_calls(c);
  LiveCall* call = find_call(c, id);
  if (call == nullptr) return std::unexpected(ClientError::not_found("call"));
  const bool repeat = !call->outgoing && call->status == "active" && call->signal_owed;
  if (!repeat && (call->outgoing || call->status != "ringing"))
    return std::unexpected(ClientError::invalid_input("call is not ringing"));
  if (!repeat) {
    call->answer_sdp = std::move(sdp);
    call->status = "active";
    call->signal_owed = true;
  }
  if (auto sent = repost_answer(c, std::string(id)); !sent) return std::unexpected(std::move(sent.error()));
  // The send may have refreshed contacts, never the call table: the call is
  // still there.
  call = find_call(c, id);
  if (call == nullptr) return std::unexpected(ClientError::not_found("call"));
  return derive_call_keys(*call, c.state().account_id);
}

Result<void> call_end(Client& c, std::string_view id) {
  // The end is owed from the start, so that what this post seals is what a
  // retry posts.
  const std::string key(id);
  LiveCall* call = find_call(c, id);
  if (call == nullptr) return end_again(c, key);
  const std::string reason = (!call->outgoing && call->status == "ringing") ? "declined" : "ended";
  call->status = reason;
  OwedCallEnd owed = owed_end(call->peer, reason, call->suite);
  stamp(owed.attempts, end_request(key), end_mark(key));
  owed_ends(c).insert_or_assign(key, std::move(owed));
  auto sent = post_owed_end(c, key, true);
  finish_call(c, id);
  return sent;
}

Result<std::size_t> settle_calls(Client& c) {
  const std::int64_t t = now();
  std::vector<std::string> owed;
  for (const auto& [id, end] : owed_ends(c))
    if (due(end.attempts, t)) owed.push_back(id);
  std::size_t posted = 0;
  for (const auto& id : owed) {
    auto sent = post_owed_end(c, id, false);
    if (sent) {
      ++posted;
    } else if (api::failure_of(sent.error()) != api::Failure::Refused) {
      return std::unexpected(std::move(sent.error()));
    }
  }
  return posted;
}

Result<std::optional<CallKeys>> call_keys(Client& c, std::string_view id) {
  LiveCall* call = find_call(c, id);
  if (call == nullptr) return std::unexpected(ClientError::not_found("call"));
  if (!call->peer_secret || !call->answer_sdp) return std::optional<CallKeys>{};
  auto keys = derive_call_keys(*call, c.state().account_id);
  if (!keys) return std::unexpected(std::move(keys.error()));
  return std::optional<CallKeys>(std::move(*keys));
}

std::vector<LiveCall> calls(Client& c) {
  expire_calls(c);
  std::vector<LiveCall> out;
  for (const auto& [id, call] : live_calls(c)) out.push_back(copy_of(call));
  return out;
}

Result<IceAnswer> ice_servers(Client& c) { return c.api().get<IceAnswer>("/calls/ice"); }

}  // namespace ovra_client

/*
 * Keeps track of requests that may be made more than once: when a failed one may be tried again,
 * and whether earlier work still answers a repeat. note_failure sets the retry fields that due
 * reads, and stamp sets the request, time and mark that answers_repeat compares. Finished work
 * enters the state through remember_finished and leaves it through take_finished. The mark
 * functions boil the present conversation, group, entry or device down to a text, and a differing
 * mark means that the earlier work no longer answers.
 */
#include "ovra/client/owed.h"

#include <algorithm>
#include <utility>

#include "ovra/client/clock.h"
#include "ovra/crypto/hash.h"

namespace ovra_client {

api::Failure note_failure(Attempts& a, const ClientError& e, std::int64_t now) {
  const api::Failure f = api::failure_of(e);
  // Stops at the maximum, since wrapping to 0 would start the delays again from the shortest.
  if (a.attempts < UINT32_MAX) ++a.attempts;
  a.last_error = e.own_text();
  // A refusal sets no next_try, because due turns down a refused record whatever its time.
  if (f == api::Failure::Refused) {
    a.refused = true;
    return f;
  }
  std::int64_t wait = kFirstRetryDelaySecs;
  // The first failure waits kFirstRetryDelaySecs and each later one twice as long: at the third,
  // the loop doubles twice, giving four times the first delay. It stops once the longest delay is
  // reached, so a high count cannot overflow `wait`, and the min below trims the last doubling.
  for (std::uint32_t i = 1; i < a.attempts && wait < kLongestRetryDelaySecs; ++i) wait *= 2;
  a.next_try = now + std::min(wait, kLongestRetryDelaySecs);
  return f;
}

bool due(const Attempts& a, std::int64_t now) noexcept { return !a.refused && a.next_try <= now; }

namespace {

// Whether work remembered at `at` is too old at `t` to answer a repeat. A
// time ahead of the clock (set back since) counts as old too.
bool stale(std::int64_t at, std::int64_t t) noexcept { return at > t || t - at > kRepeatWithinSecs; }

std::span<const std::uint8_t> as_bytes(std::string_view s) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

}  // namespace

// An empty mark never answers, not even another empty one, so work on something that could not be
// marked is done again. Work exactly kRepeatWithinSecs old still counts.
bool still_answers(std::int64_t at, std::string_view mark, std::string_view mark_now) {
  return !mark.empty() && !stale(at, now()) && mark == mark_now;
}

bool answers_repeat(std::int64_t at, std::string_view mark, std::string_view mark_now) {
  return still_answers(at, mark, mark_now);
}

namespace {

// Whether the request's files hold what remembered work read: the last
// look, since it may read them.
bool same_bytes(std::string_view bytes, FilesNow* files) { return files ? files->hold(bytes) : bytes.empty(); }

}  // namespace

// Two empty requests do not match. Without `files`, only work that remembered no bytes can answer.
bool answers_repeat(const Attempts& a, std::string_view request, std::string_view mark_now, FilesNow* files) {
  return !request.empty() && a.request == request && answers_repeat(a.at, a.mark, mark_now) &&
         same_bytes(a.bytes, files);
}

void stamp(Attempts& a, std::string request, std::string mark) {
  a.request = std::move(request);
  a.at = now();
  a.mark = std::move(mark);
}

// A new last message changes the mark; an unknown or empty conversation gives an empty one.
std::string conversation_mark(const State& s, std::string_view conv) {
  const auto it = s.conversations.find(std::string(conv));
  if (it == s.conversations.end() || it->second.messages.empty()) return {};
  return it->second.messages.back().body.id;
}

std::string group_mark(const State& s, std::string_view group_id) {
  const auto g = s.groups.find(std::string(group_id));
  if (g == s.groups.end()) return {};
  std::string text = group_digest(g->second);
  // The separators are written even when a part is missing, so a value cannot pass for the one in
  // the next place.
  text += '\n';
  if (const auto seen = s.group_seen.find(g->first); seen != s.group_seen.end()) text += seen->second;
  text += '\n';
  text += conversation_mark(s, group_id);
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/group-mark", {as_bytes(text)}));
}

std::string entry_mark(std::string_view id, std::string_view content) {
  std::string text(id);
  text += '\n';
  text += content;
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/entry-mark", {as_bytes(text)}));
}

// A missing certificate or revocation leaves its line empty, so the mark changes when either one
// appears.
std::string device_mark(std::string_view device_id, const ovra_identity::DeviceCert* cert,
                        const ovra_identity::Revocation* revocation) {
  std::string text(device_id);
  text += '\n';
  if (cert) text += ovra_crypto::hash::to_hex(cert->encode());
  text += '\n';
  if (revocation) text += ovra_crypto::hash::to_hex(revocation->encode());
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts("ovra/v1/device-mark", {as_bytes(text)}));
}

std::string device_mark(const ovra_identity::IdentityState& identity, std::string_view device_id) {
  const std::string id(device_id);
  const auto cert = identity.devices.find(id);
  const auto revocation = identity.revoked.find(id);
  return device_mark(device_id, cert == identity.devices.end() ? nullptr : &cert->second,
                     revocation == identity.revoked.end() ? nullptr : &revocation->second);
}

void remember_finished(State& s, std::string_view kind, std::string request, std::string result, std::string mark,
                       std::string bytes) {
  if (request.empty()) return;
  const std::int64_t t = now();
  auto& kept = s.finished_work;
  // Dropping the earlier entry of the same kind and request leaves take_finished one result to
  // find, the newest.
  std::erase_if(kept, [&](const FinishedWork& w) {
    return stale(w.at, t) || (w.kind == kind && w.request == request);
  });
  kept.push_back(
      FinishedWork{std::string(kind), std::move(request), std::move(result), t, std::move(mark), std::move(bytes)});
  // New entries go to the back, so the front one is the oldest.
  if (kept.size() > kMaxFinishedWork) kept.erase(kept.begin());
}

std::optional<std::string> take_finished(State& s, std::string_view kind, std::string_view request,
                                         const MarkOf& mark_of, FilesNow* files) {
  auto& kept = s.finished_work;
  const auto it =
      std::find_if(kept.begin(), kept.end(), [&](const FinishedWork& w) { return w.kind == kind && w.request == request; });
  if (it == kept.end()) return std::nullopt;
  // The mark is worked out from the remembered result. Work that is too old or has been overtaken
  // is removed, since it cannot answer later either.
  if (!still_answers(it->at, it->mark, mark_of(it->result))) {
    kept.erase(it);
    return std::nullopt;
  }
  // Here the entry stays, so a repeat with the original files can still be answered.
  if (!same_bytes(it->bytes, files)) return std::nullopt;
  std::string result = std::move(it->result);
  // A result answers one repeat; asking again after that does the work anew.
  kept.erase(it);
  return result;
}

}  // namespace ovra_client

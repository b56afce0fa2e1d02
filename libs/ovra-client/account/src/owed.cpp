#include "ovra/client/owed.h"

#include <algorithm>
#include <utility>

#include "ovra/client/clock.h"

namespace ovra_client {

api::Failure note_failure(Attempts& a, const ClientError& e, std::int64_t now) {
  const api::Failure f = api::failure_of(e);
  if (a.attempts < UINT32_MAX) ++a.attempts;
  a.last_error = e.own_text();
  if (f == api::Failure::Refused) {
    a.refused = true;
    return f;
  }
  std::int64_t wait = kFirstRetryDelaySecs;
  for (std::uint32_t i = 1; i < a.attempts && wait < kLongestRetryDelaySecs; ++i) wait *= 2;
  a.next_try = now + std::min(wait, kLongestRetryDelaySecs);
  return f;
}

bool due(const Attempts& a, std::int64_t now) noexcept { return !a.refused && a.next_try <= now; }

namespace {

// Whether work remembered at `at` is too old at `t` to answer a repeat. A
// time ahead of the clock (set back since) counts as old too.
bool stale(std::int64_t at, std::int64_t t) noexcept { return at > t || t - at > kRepeatWithinSecs; }

}  // namespace

void remember_finished(State& s, std::string_view kind, std::string request, std::string result, std::string mark) {
  if (request.empty()) return;
  const std::int64_t t = now();
  auto& kept = s.finished_work;
  std::erase_if(kept, [&](const FinishedWork& w) {
    return stale(w.at, t) || (w.kind == kind && w.request == request);
  });
  kept.push_back(FinishedWork{std::string(kind), std::move(request), std::move(result), t, std::move(mark)});
  if (kept.size() > kMaxFinishedWork) kept.erase(kept.begin());
}

std::optional<std::string> take_finished(State& s, std::string_view kind, std::string_view request,
                                         const MarkOf& mark_of) {
  auto& kept = s.finished_work;
  const auto it =
      std::find_if(kept.begin(), kept.end(), [&](const FinishedWork& w) { return w.kind == kind && w.request == request; });
  if (it == kept.end()) return std::nullopt;
  FinishedWork done = std::move(*it);
  kept.erase(it);
  if (done.mark.empty() || stale(done.at, now()) || mark_of(done.result) != done.mark) return std::nullopt;
  return std::move(done.result);
}

}  // namespace ovra_client

// Owed work: the rules every retry of work owed to the server follows.
//
// A command that changes both the profile and the server records what it
// still owes before it talks; each such record holds an Attempts. A failed
// attempt is noted here, and what it means decides what follows
// (api::failure_of): refused for good, the work is never tried again
// automatically; otherwise the next automatic try waits, longer after each
// failure. Work that finished after its command had answered with a failure
// is remembered by the request's key (FinishedWork), so that the person's
// repeat answers with it once instead of doing it again.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/client/error.h"
#include "ovra/client/state.h"

namespace ovra_client {

// The wait after the first failed attempt, doubled after each further one
// up to the longest.
inline constexpr std::int64_t kFirstRetryDelaySecs = 5;
inline constexpr std::int64_t kLongestRetryDelaySecs = 3600;
// At most this many finished works are remembered; the oldest goes first.
inline constexpr std::size_t kMaxFinishedWork = 200;

// Notes the failed attempt `e`, made at `now`, in `a`: one more attempt,
// the failure's own text (never a server's words) and, by what it means,
// either `refused` or the time of the next automatic try. Gives that
// meaning. Changes memory only; the caller saves.
api::Failure note_failure(Attempts& a, const ClientError& e, std::int64_t now);

// Whether an automatic try of the work may be made at `now`: not refused for
// good, and its wait is over.
bool due(const Attempts& a, std::int64_t now) noexcept;

// Remembers that the request `request` of the command `kind` finished as
// `result`, at now(). An empty request is not remembered. Changes memory
// only; the caller saves.
void remember_finished(State& s, std::string_view kind, std::string request, std::string result);

// The result of the finished work of `kind` made by `request`, taken out of
// the memory: a repeat answers with it once. Nothing when none is kept.
std::optional<std::string> take_finished(State& s, std::string_view kind, std::string_view request);

}  // namespace ovra_client

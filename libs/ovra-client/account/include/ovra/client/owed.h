// Owed work: the rules every retry of work owed to the server follows.
//
// A command that changes both the profile and the server records what it
// still owes before it talks; each such record holds an Attempts. A failed
// attempt is noted here, and what it means decides what follows
// (api::failure_of): refused for good, the work is never tried again
// automatically; otherwise the next automatic try waits, longer after each
// failure. Work that finished after its command had answered with a failure
// is remembered by the request's key (FinishedWork), so that the person's
// repeat answers with it once instead of doing it again; but only while it
// can still be that repeat: soon after, and before anything newer happened
// to what it changed. A second identical request made later is new work.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/client/api.h"
#include "ovra/client/error.h"
#include "ovra/client/file_bytes.h"
#include "ovra/client/state.h"
#include "ovra/identity/log.h"

namespace ovra_client {

// The wait after the first failed attempt, doubled after each further one
// up to the longest.
inline constexpr std::int64_t kFirstRetryDelaySecs = 5;
inline constexpr std::int64_t kLongestRetryDelaySecs = 3600;
// At most this many finished works are remembered; the oldest goes first.
inline constexpr std::size_t kMaxFinishedWork = 200;
// How long finished work can answer a repeat, however it finished: a person
// repeats a failed request soon after it failed. Later, the same request is
// new work.
inline constexpr std::int64_t kRepeatWithinSecs = 900;

// Notes the failed attempt `e`, made at `now`, in `a`: one more attempt,
// the failure's own text (never a server's words) and, by what it means,
// either `refused` or the time of the next automatic try. Gives that
// meaning. Changes memory only; the caller saves.
api::Failure note_failure(Attempts& a, const ClientError& e, std::int64_t now);

// Whether an automatic try of the work may be made at `now`: not refused for
// good, and its wait is over.
bool due(const Attempts& a, std::int64_t now) noexcept;

// Recognising a repeat. A request is recognised as the repeat of an
// earlier one in one way only: the same request key (request_key.h: every
// argument by its value, a file by its name and size), its files holding
// the bytes the earlier work read (file_bytes.h: compared only once all
// else matched), and remembered work of that request that can still answer
// it (answers_repeat): remembered within kRepeatWithinSecs, and its subject
// still showing the mark it showed then. Every kind of remembered work, finished or still owed, answers a
// repeat only through this rule; anything else is new work. The marks of
// the kinds of subject are below.

// Whether work remembered at `at` while its subject showed `mark` can
// answer, at now(), a repeat whose subject shows `mark_now`: the mark is
// not empty, the work is not older than kRepeatWithinSecs (a time ahead of
// the clock, set back since, counts as old) and the marks are equal.
bool answers_repeat(std::int64_t at, std::string_view mark, std::string_view mark_now);

// The same for owed work: `a` came from `request` (not empty) and answers
// its repeat by the rule above; with `files`, the request's files must
// hold the bytes `a` read (`Attempts::bytes`), and without them `a` must
// have read none.
bool answers_repeat(const Attempts& a, std::string_view request, std::string_view mark_now,
                    FilesNow* files = nullptr);

// A request that remembered work does not answer leaves it as it was: a
// repeat that fails before its own work began (its file missing, no
// regular file, holding other bytes for now) drops nothing, and the next
// repeat, the file back as it was, is still answered. Remembered work goes
// only when it answers, when the records of a new attempt whose work began
// replace it (each command's own step that saves them), or once it can
// answer no repeat again (still_answers false).

// Whether work remembered at `at` while its subject showed `mark` may still
// answer some later repeat, its subject showing `mark_now`: the part of
// answers_repeat that no request or file can change back (not too old, the
// subject unmoved).
bool still_answers(std::int64_t at, std::string_view mark, std::string_view mark_now);

// Stamps owed work as made now for `request`, its subject showing `mark`.
void stamp(Attempts& a, std::string request, std::string mark);

// The mark of a conversation: its newest message, sent or received. Any
// message after it moves the mark.
std::string conversation_mark(const State& s, std::string_view conv);

// The mark of a group: its description as stored (members, owners,
// version, epoch, names), what this device last received about it from
// another device (`State::group_seen`), and its conversation's newest
// message. Empty for a group not held.
std::string group_mark(const State& s, std::string_view group_id);

// The mark of an entry: its id and its content as listed or stored.
std::string entry_mark(std::string_view id, std::string_view content);

// The mark of a device of the account: its id and what the account's own
// log says of it, its certificate (`cert`, none while it is not certified)
// and its latest revocation (`revocation`, none while it is not revoked).
// A certification or revocation made by any device of the account moves it,
// and so does a second revocation of a device revoked before. Work that
// will put an entry into the log is marked before it talks with the mark
// its entry gives the device, so that the repeat finds it whether or not
// the entry arrived.
std::string device_mark(std::string_view device_id, const ovra_identity::DeviceCert* cert,
                        const ovra_identity::Revocation* revocation);

// The same as the verified own log `identity` shows the device now.
std::string device_mark(const ovra_identity::IdentityState& identity, std::string_view device_id);

// What the subject of finished work shows now, given the work's result:
// the conversation's last message, the group's version, ... Work answers a
// repeat only while this is still the mark it was remembered with.
using MarkOf = std::function<std::string(std::string_view result)>;

// Remembers that the request `request` of the command `kind` finished as
// `result`, at now(), while its subject showed `mark`, having read its
// files as `bytes` (BytesDigest::finish; empty without files). An empty request
// is not remembered; work older than kRepeatWithinSecs is forgotten.
// Changes memory only; the caller saves.
void remember_finished(State& s, std::string_view kind, std::string request, std::string result, std::string mark,
                       std::string bytes = {});

// The result of the finished work of `kind` made by `request`, taken out of
// the memory, when it can still be what a repeat of that request asks for:
// remembered within kRepeatWithinSecs and its subject unchanged since
// (`mark_of(result)` equals the mark it was remembered with), and the
// request's `files` holding the bytes it read (none without files).
// Nothing otherwise. The work is forgotten once it answered, so it answers
// at most once, and when it can answer no repeat again (still_answers);
// a request whose files do not hold its bytes now leaves it.
std::optional<std::string> take_finished(State& s, std::string_view kind, std::string_view request,
                                         const MarkOf& mark_of, FilesNow* files = nullptr);

}  // namespace ovra_client

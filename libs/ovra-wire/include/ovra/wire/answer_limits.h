// How much one answer of the account server may hold, by kind. The records
// of server_records.h name their own limit (kAnswerLimit, or for an answer
// that lists them kListAnswerLimit); Api applies it unless the caller names
// another.
#pragma once

#include <cstddef>

#include "ovra/wire/message_limits.h"

namespace ovra_client::answer_limits {

// The most one answer may hold. The body is received up to max_bytes and
// no further: the transfer stops as soon as the limit is passed, at once
// when the server announces a longer body. Its JSON is then read up to
// max_elements (every value and every member key counts one) and no
// further, before the tree grows past it. A tree node costs tens of bytes
// where its text may take two, so the element bound is what keeps a read
// near the size of its text. The client refuses an answer past either
// bound as too large (api::kTooLarge).
struct AnswerLimit {
  std::size_t max_bytes = 0;
  std::size_t max_elements = 0;
};

inline constexpr std::size_t kMiB = std::size_t{1} << 20;

// Answers of a few fixed members: the sign-in challenge and session, a
// directory look-up, prekey counts.
inline constexpr AnswerLimit kSmallAnswer{64 * 1024, 1'024};
// An error answer: enough to find its message (the rest is not read).
inline constexpr AnswerLimit kErrorAnswer{kMiB, 4'096};
// Every answer whose kind names nothing else: room for the part addresses
// of the largest blob, a device list or the open enrollment requests.
inline constexpr AnswerLimit kDefaultAnswer{32 * kMiB, 262'144};
// An identity log, served whole: at most 4,096 entries and 64 MiB of
// entries, about 86 MiB as base64 text.
inline constexpr AnswerLimit kLogAnswer{96 * kMiB, 16'384};
// The cloud vault listing: every entry of the account in one answer.
inline constexpr AnswerLimit kVaultListAnswer{256 * kMiB, 1'048'576};

// Queued messages. Each may carry the longest message envelope's text
// (kMaxMessageEnvelopeText, about 51 MiB) and a few members more than the
// record has, which kInboxItemRoom leaves room for; however many are asked
// for, one answer holds at most 64 MiB, or one item. A longer queue is
// fetched with a smaller count.
inline constexpr std::size_t kInboxItemRoom = 64 * 1024;
inline constexpr std::size_t kInboxItemBytes = kMaxMessageEnvelopeText + kInboxItemRoom;
inline constexpr std::size_t kInboxItemElements = 64;
inline constexpr std::size_t kInboxAnswerBytes = 64 * kMiB;
static_assert(kInboxItemBytes <= kInboxAnswerBytes);

// The limit of a message fetch of at most `count` messages (0 counts as 1).
constexpr AnswerLimit inbox_limit(std::size_t count) {
  const std::size_t n = count == 0 ? 1 : count;
  const std::size_t bytes = n <= kInboxAnswerBytes / kInboxItemBytes ? n * kInboxItemBytes : kInboxAnswerBytes;
  return {bytes, n * kInboxItemElements + 1};
}

}  // namespace ovra_client::answer_limits

// The sizes that bound one message on its way through the server, shared by
// the client and the local account server: the longest body a sender seals
// and the chunk size of message envelopes, and from them the longest
// message envelope the format allows and its text. The server takes a
// message post of that text with a full batch of targets; the client takes
// an inbox item of that text with the item's other members.
#pragma once

#include <cstddef>
#include <cstdint>

#include "ovra/envelope/format.h"

namespace ovra_client {

// The longest message body JSON a sender seals and a reader accepts (900
// KiB).
inline constexpr std::size_t kMaxBodyBytes = 921'600;
// Chunk size of message envelopes.
inline constexpr std::uint32_t kMessageChunk = 65'536;
// Targets per post to "/messages": the client posts no more at once and
// the server takes no more.
inline constexpr std::size_t kPostBatch = 1'000;

// Queued messages per fetch (GET "/messages?limit="): the count the client
// asks for, which is also the server's when none is named; and the most the
// server hands out at once, which one acknowledgement may then name.
inline constexpr std::size_t kInboxFetchCount = 200;
inline constexpr std::size_t kMaxInboxFetch = 1'000;
static_assert(kInboxFetchCount <= kMaxInboxFetch);

// The longest message envelope: 1,024 stanzas of the longest fields around
// the longest body (about 39 MB).
inline constexpr std::uint64_t kMaxMessageEnvelopeBytes =
    ovra_envelope::format::max_envelope_length(ovra_envelope::format::kMaxRecipients, kMaxBodyBytes, kMessageChunk);

// The length of n bytes as URL-safe base64 without padding.
constexpr std::uint64_t base64_length(std::uint64_t n) noexcept { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// The longest message envelope as the text that carries it (about 53 MB).
inline constexpr std::uint64_t kMaxMessageEnvelopeText = base64_length(kMaxMessageEnvelopeBytes);

// One target of a post as compact JSON, {"account_id":"…","device_id":"…"}
// with two UUIDs and a comma (105 bytes), with room to spare.
inline constexpr std::size_t kPostTargetBytes = 128;
// A post's own members besides the envelope and its targets ("wake",
// "expires_at", the keys and the punctuation), with room to spare.
inline constexpr std::size_t kPostMemberBytes = 4'096;
// The longest message post: the longest envelope text for a full batch.
inline constexpr std::size_t kMaxMessagePostBytes =
    kMaxMessageEnvelopeText + kPostBatch * kPostTargetBytes + kPostMemberBytes;

}  // namespace ovra_client

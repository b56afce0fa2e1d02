// Prekey upkeep: keeps the server's stock of one-time and signed prekeys of
// every suite this device holds between its low-water mark and its target,
// keeps their secrets in the key store, drops expired signed-prekey secrets,
// saves the files it changed (none when the stock needed nothing), then
// uploads in bounded batches.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "ovra/client/client.h"
#include "ovra/client/error.h"
#include "ovra/json/value.h"

namespace ovra_client {

[[nodiscard]] Result<void> replenish_prekeys(Client& c);
// The same with the clock read given (tests move time on).
[[nodiscard]] Result<void> replenish_prekeys_at(Client& c, std::int64_t now);

// Removes from the key store the spent one-time prekeys
// (InboxMemory::spent_prekeys) whose items are among `acknowledged` (server
// ids), and saves it when one was removed. Called once the state holding
// what they opened has been saved and the server let the items go; the
// prekeys of items still queued stay, for those items only. The removed
// entries leave the spent list even when the save fails: the secrets are
// gone from memory already, and the next key-store save writes that.
[[nodiscard]] Result<void> retire_spent_prekeys(Client& c, std::span<const std::string> acknowledged);

}  // namespace ovra_client

namespace ovra_client::client {

// ----- prekey stock ----------------------------------------------------------------

inline constexpr std::int64_t kOneTimeLifetime = 7'776'000;    // 90 days
inline constexpr std::int64_t kSignedLifetime = 1'814'400;     // 21 days, also when its secret goes
inline constexpr std::int64_t kSignedRotation = 604'800;       // 7 days
// How long a one-time prekey's secret is kept after the prekey was made:
// its lifetime, then 30 days more for messages sealed to it before it
// expired that are still on their way. No sender can use it afterwards.
inline constexpr std::int64_t kOneTimeSecretKept = kOneTimeLifetime + 2'592'000;  // 120 days
inline constexpr std::size_t kUploadMaxItems = 100;
inline constexpr std::size_t kUploadMaxBytes = 1'000'000;

struct StockLevel {
  std::int64_t low;
  std::int64_t target;
};
// 1: 20/50, 2: 8/20, 3: 4/10; any other number the suite-1 row.
StockLevel stock_level(std::uint16_t suite) noexcept;
// The light stock (PrekeyStock::Light), the same for every suite.
inline constexpr StockLevel kLightStock{1, 2};

struct PrekeyCount {
  std::int64_t one_time = 0;
  std::int64_t signed_ = 0;
};
// The counts the server reports for a suite, read as a PrekeyCountAnswer:
// answer["suites"]["{suite}"] when present and not null, else the whole
// answer; a missing value or one that is not an integer within the signed
// 64-bit range counts as 0. The counts are then held to 0..target of the
// suite: a server cannot make the device generate without end, nor skip a
// top-up with a negative count. An answer with a repeated member (or
// "suites" that is not an object) fails as api::detail::decode_error.
[[nodiscard]] Result<PrekeyCount> prekey_count(const ovra_json::Value& answer, std::uint16_t suite);

// The upload batches of a list of base64 texts, as index ranges [first,
// last) in order: an item joins the open batch while it holds fewer than 100
// items and its text length plus the item's stays at or under 1,000,000.
std::vector<std::pair<std::size_t, std::size_t>> upload_batches(const std::vector<std::string>& items);

}  // namespace ovra_client::client

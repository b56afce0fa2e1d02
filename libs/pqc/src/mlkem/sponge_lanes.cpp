#include "sponge_lanes.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "../keccak_x4.h"
#include "pqc/common.h"

namespace pqc::mlkem::detail {
namespace {

static_assert(std::endian::native == std::endian::little, "little-endian host required");

constexpr std::size_t kLanes = 4;
constexpr std::size_t kMaxRate = 168;

// Where a lane is: which of its jobs, how far absorbed, how much written.
struct Lane {
  std::array<std::size_t, kMaxSpongeJobs> queue;
  std::size_t count = 0, cur = 0;
  std::size_t absorbed = 0, produced = 0;
  bool squeezing = false;
};

// Bytes [from, from + n) of head ‖ body into dst.
void gather(std::uint8_t* dst, const SpongeJob& j, std::size_t from, std::size_t n) noexcept {
  if (from < j.head_len) {
    const std::size_t take = std::min(n, j.head_len - from);
    std::memcpy(dst, j.head + from, take);
    dst += take;
    n -= take;
    from += take;
  }
  if (n > 0) std::memcpy(dst, j.body + (from - j.head_len), n);
}

// The next block of the lane's job into lane j of the state: a full one,
// or the last part padded (pad10*1 after the domain byte).
void absorb_step(std::uint64_t s[25][kLanes], std::size_t lane, Lane& l, const SpongeJob& j,
                 std::uint8_t* block) noexcept {
  const std::size_t rest = j.head_len + j.body_len - l.absorbed;
  const std::size_t take = std::min(rest, j.rate);
  std::memset(block, 0, j.rate);
  gather(block, j, l.absorbed, take);
  l.absorbed += take;
  if (take < j.rate) {
    block[take] ^= j.domain;
    block[j.rate - 1] ^= 0x80;
    l.squeezing = true;
  }
  for (std::size_t w = 0; w < j.rate / 8; ++w) {
    std::uint64_t v;
    std::memcpy(&v, block + 8 * w, 8);
    s[w][lane] ^= v;
  }
}

// After a permutation: the lane's next output block, and the move to its
// next job (from a zero state) once the output is complete.
void squeeze_step(std::uint64_t s[25][kLanes], std::size_t lane, Lane& l, const SpongeJob& j,
                  std::uint8_t* block) noexcept {
  for (std::size_t w = 0; w < j.rate / 8; ++w) std::memcpy(block + 8 * w, &s[w][lane], 8);
  const std::size_t take = std::min(j.rate, j.out_len - l.produced);
  std::memcpy(j.out + l.produced, block, take);
  l.produced += take;
  if (l.produced < j.out_len) return;
  for (std::size_t w = 0; w < 25; ++w) s[w][lane] = 0;
  ++l.cur;
  l.absorbed = l.produced = 0;
  l.squeezing = false;
}

}  // namespace

void run_sponges(std::span<const SpongeJob> jobs) noexcept {
  std::array<Lane, kLanes> lanes;
  std::array<std::size_t, kLanes> load{};
  for (std::size_t i = 0; i < jobs.size() && i < kMaxSpongeJobs; ++i) {
    const SpongeJob& j = jobs[i];
    const std::size_t lane = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[lane] += sponge_permutations(j.rate, j.head_len + j.body_len, j.out_len);
    lanes[lane].queue[lanes[lane].count++] = i;
  }

  std::uint64_t s[25][kLanes] = {};
  std::uint8_t block[kMaxRate];
  for (;;) {
    bool busy = false;
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      Lane& l = lanes[lane];
      if (l.cur == l.count) continue;
      busy = true;
      if (!l.squeezing) absorb_step(s, lane, l, jobs[l.queue[l.cur]], block);
    }
    if (!busy) break;
    pqc::detail::keccak_f1600_x4(s);
    for (std::size_t lane = 0; lane < kLanes; ++lane) {
      Lane& l = lanes[lane];
      if (l.cur != l.count && l.squeezing) squeeze_step(s, lane, l, jobs[l.queue[l.cur]], block);
    }
  }
  pqc::wipe(s, sizeof s);
  pqc::wipe(block, sizeof block);
}

}  // namespace pqc::mlkem::detail

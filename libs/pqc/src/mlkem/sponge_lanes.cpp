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

constexpr std::size_t kMaxRate = 168;

// Where a lane is: which of its jobs, how far absorbed, how much written.
struct Lane {
  std::array<std::size_t, kMaxSpongeJobs> queue;
  std::size_t count = 0, cur = 0;
  std::size_t absorbed = 0, produced = 0;
  bool squeezing = false;
};

// Spreads the jobs over W lanes, each to the lane with the fewest
// permutations so far; returns the most permutations of a lane.
template <std::size_t W>
std::size_t schedule(std::span<const SpongeJob> jobs, std::array<Lane, W>& lanes) noexcept {
  std::array<std::size_t, W> load{};
  for (std::size_t i = 0; i < jobs.size(); ++i) {
    const SpongeJob& j = jobs[i];
    const auto lane = static_cast<std::size_t>(std::min_element(load.begin(), load.end()) - load.begin());
    load[lane] += sponge_permutations(j.rate, j.head_len + j.body_len, j.out_len);
    lanes[lane].queue[lanes[lane].count++] = i;
  }
  return *std::max_element(load.begin(), load.end());
}

// Words of a block into (xor_in) or out of (copy_out) lane `lane` of the
// state: Words fixed for the usual rates so that the loops unroll, with the
// word count read once (the stores may alias anything).
template <std::size_t Words, std::size_t W>
[[gnu::always_inline]] inline void xor_words(std::uint64_t s[25][W], std::size_t lane, const std::uint8_t* src,
                                             std::size_t words) noexcept {
  const std::size_t n = Words ? Words : words;
  for (std::size_t w = 0; w < n; ++w) {
    std::uint64_t v;
    std::memcpy(&v, src + 8 * w, 8);
    s[w][lane] ^= v;
  }
}

template <std::size_t Words, std::size_t W>
[[gnu::always_inline]] inline void copy_words(const std::uint64_t s[25][W], std::size_t lane, std::uint8_t* dst,
                                              std::size_t words) noexcept {
  const std::size_t n = Words ? Words : words;
  for (std::size_t w = 0; w < n; ++w) std::memcpy(dst + 8 * w, &s[w][lane], 8);
}

template <std::size_t W>
void xor_in(std::uint64_t s[25][W], std::size_t lane, const std::uint8_t* src, std::size_t rate) noexcept {
  if (rate == 136) return xor_words<17, W>(s, lane, src, 0);
  if (rate == 168) return xor_words<21, W>(s, lane, src, 0);
  xor_words<0, W>(s, lane, src, rate / 8);
}

template <std::size_t W>
void copy_out(const std::uint64_t s[25][W], std::size_t lane, std::uint8_t* dst, std::size_t rate) noexcept {
  if (rate == 136) return copy_words<17, W>(s, lane, dst, 0);
  if (rate == 168) return copy_words<21, W>(s, lane, dst, 0);
  copy_words<0, W>(s, lane, dst, rate / 8);
}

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
// A full block lying in head or in body is read in place.
template <std::size_t W>
void absorb_step(std::uint64_t s[25][W], std::size_t lane, Lane& l, const SpongeJob& j,
                 std::uint8_t* block) noexcept {
  const std::size_t rest = j.head_len + j.body_len - l.absorbed;
  const std::size_t take = std::min(rest, j.rate);
  const std::uint8_t* src = block;
  if (take == j.rate && l.absorbed + take <= j.head_len) {
    src = j.head + l.absorbed;
  } else if (take == j.rate && l.absorbed >= j.head_len) {
    src = j.body + (l.absorbed - j.head_len);
  } else {
    std::memset(block, 0, j.rate);
    gather(block, j, l.absorbed, take);
    if (take < j.rate) {
      block[take] ^= j.domain;
      block[j.rate - 1] ^= 0x80;
      l.squeezing = true;
    }
  }
  l.absorbed += take;
  xor_in<W>(s, lane, src, j.rate);
}

// After a permutation: the lane's next output block, and the move to its
// next job (from a zero state) once the output is complete.
template <std::size_t W>
void squeeze_step(std::uint64_t s[25][W], std::size_t lane, Lane& l, const SpongeJob& j,
                  std::uint8_t* block) noexcept {
  const std::size_t take = std::min(j.rate, j.out_len - l.produced);
  std::uint8_t* dst = take == j.rate ? j.out + l.produced : block;
  copy_out<W>(s, lane, dst, j.rate);
  if (dst == block) std::memcpy(j.out + l.produced, block, take);
  l.produced += take;
  if (l.produced < j.out_len) return;
  for (std::size_t w = 0; w < 25; ++w) s[w][lane] = 0;
  ++l.cur;
  l.absorbed = l.produced = 0;
  l.squeezing = false;
}

template <std::size_t W>
void permute(std::uint64_t s[25][W]) noexcept {
  if constexpr (W == 4) {
    pqc::detail::keccak_f1600_x4(s);
  } else {
    pqc::detail::keccak_f1600_x8(s);
  }
}

template <std::size_t W>
void run(std::span<const SpongeJob> jobs, std::array<Lane, W>& lanes) noexcept {
  std::uint64_t s[25][W] = {};
  std::uint8_t block[kMaxRate];
  for (;;) {
    bool busy = false;
    for (std::size_t lane = 0; lane < W; ++lane) {
      Lane& l = lanes[lane];
      if (l.cur == l.count) continue;
      busy = true;
      if (!l.squeezing) absorb_step<W>(s, lane, l, jobs[l.queue[l.cur]], block);
    }
    if (!busy) break;
    permute<W>(s);
    for (std::size_t lane = 0; lane < W; ++lane) {
      Lane& l = lanes[lane];
      if (l.cur != l.count && l.squeezing) squeeze_step<W>(s, lane, l, jobs[l.queue[l.cur]], block);
    }
  }
  pqc::wipe(s, sizeof s);
  pqc::wipe(block, sizeof block);
}

// Eight lanes where the processor has the eight-way permutation and they
// save time: one eight-way permutation costs about 5/4 of a four-way one.
void run_batch(std::span<const SpongeJob> jobs) noexcept {
  std::array<Lane, 4> four;
  const std::size_t rounds4 = schedule<4>(jobs, four);
  if (pqc::detail::x8_available()) {
    std::array<Lane, 8> eight;
    if (5 * schedule<8>(jobs, eight) < 4 * rounds4) return run<8>(jobs, eight);
  }
  run<4>(jobs, four);
}

}  // namespace

void run_sponges(std::span<const SpongeJob> jobs) noexcept {
  for (std::size_t i = 0; i < jobs.size(); i += kMaxSpongeJobs) {
    run_batch(jobs.subspan(i, std::min(kMaxSpongeJobs, jobs.size() - i)));
  }
}

}  // namespace pqc::mlkem::detail

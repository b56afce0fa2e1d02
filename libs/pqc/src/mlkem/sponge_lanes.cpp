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

// Blocks in and out of the W states: lanes 0 .. lanes-1 of state j from
// in[j] or to out[j]. The four-way form moves four lanes of every state at
// a time (an idle state takes zeros in and scratch out); the eight-way one
// goes state by state and skips those given no block (nullptr).
template <std::size_t W>
void xor_lanes(std::uint64_t s[25][W], const std::uint8_t* const in[W], std::size_t lanes) noexcept {
  if constexpr (W == 4) {
    pqc::detail::x4_xor_lanes(s, in, lanes);
  } else {
    for (std::size_t j = 0; j < W; ++j) {
      const std::uint8_t* src = in[j];
      if (src == nullptr) continue;
      for (std::size_t w = 0; w < lanes; ++w) {
        std::uint64_t v;
        std::memcpy(&v, src + 8 * w, 8);
        s[w][j] ^= v;
      }
    }
  }
}

template <std::size_t W>
void copy_lanes(const std::uint64_t s[25][W], std::uint8_t* const out[W], std::size_t lanes) noexcept {
  if constexpr (W == 4) {
    pqc::detail::x4_copy_lanes(s, out, lanes);
  } else {
    for (std::size_t j = 0; j < W; ++j) {
      std::uint8_t* dst = out[j];
      if (dst == nullptr) continue;
      for (std::size_t w = 0; w < lanes; ++w) std::memcpy(dst + 8 * w, &s[w][j], 8);
    }
  }
}

template <std::size_t W>
void clear_states(std::uint64_t s[25][W], unsigned which) noexcept {
  if constexpr (W == 4) {
    pqc::detail::x4_clear_states(s, which);
  } else {
    for (std::size_t w = 0; w < 25; ++w) {
      for (std::size_t j = 0; j < W; ++j) {
        if ((which >> j & 1u) != 0) s[w][j] = 0;
      }
    }
  }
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

// Where each lane's block goes through: its own buffer (kMaxRate bytes
// each), or zeros for a lane with nothing to absorb.
template <std::size_t W>
struct LaneBlocks {
  alignas(32) std::uint8_t own[W][kMaxRate];
  alignas(32) std::uint8_t zero[kMaxRate] = {};
  const std::uint8_t* in[W];
  std::uint8_t* out[W];
};

// The next block of the lane's job, `lanes` words long: a full block lying
// in head or in body is read in place when its rate fills them, anything
// else is copied into `block`, zero-padded, the last part padded (pad10*1
// after the domain byte).
const std::uint8_t* absorb_step(Lane& l, const SpongeJob& j, std::uint8_t* block, std::size_t lanes) noexcept {
  const std::size_t rest = j.head_len + j.body_len - l.absorbed;
  const std::size_t take = std::min(rest, j.rate);
  const std::uint8_t* src = nullptr;
  if (take == j.rate && j.rate == 8 * lanes) {
    if (l.absorbed + take <= j.head_len) {
      src = j.head + l.absorbed;
    } else if (l.absorbed >= j.head_len) {
      src = j.body + (l.absorbed - j.head_len);
    }
  }
  if (src == nullptr) {
    std::memset(block, 0, 8 * lanes);
    gather(block, j, l.absorbed, take);
    if (take < j.rate) {
      block[take] ^= j.domain;
      block[j.rate - 1] ^= 0x80;
      l.squeezing = true;
    }
    src = block;
  }
  l.absorbed += take;
  return src;
}

// Where the lane's next output block is copied to, `lanes` words of it: in
// place when a whole block of its rate fills them, else its own buffer.
std::uint8_t* squeeze_target(const Lane& l, const SpongeJob& j, std::uint8_t* block, std::size_t lanes) noexcept {
  const std::size_t take = std::min(j.rate, j.out_len - l.produced);
  return take == j.rate && j.rate == 8 * lanes ? j.out + l.produced : block;
}

// After the copy: the output bytes into place, and the move to the lane's
// next job (from a zero state, which the caller makes) once the output is
// complete; true then.
bool squeeze_step(Lane& l, const SpongeJob& j, const std::uint8_t* from) noexcept {
  const std::size_t take = std::min(j.rate, j.out_len - l.produced);
  if (from != j.out + l.produced) std::memcpy(j.out + l.produced, from, take);
  l.produced += take;
  if (l.produced < j.out_len) return false;
  ++l.cur;
  l.absorbed = l.produced = 0;
  l.squeezing = false;
  return true;
}

template <std::size_t W>
void permute(std::uint64_t s[25][W]) noexcept {
  if constexpr (W == 4) {
    pqc::detail::keccak_f1600_x4(s);
  } else {
    pqc::detail::keccak_f1600_x8(s);
  }
}

// The most words a block of the lanes' current jobs has, over the lanes
// that absorb (squeezing false) or squeeze (true).
template <std::size_t W>
std::size_t widest(std::span<const SpongeJob> jobs, const std::array<Lane, W>& lanes, bool squeezing) noexcept {
  std::size_t n = 0;
  for (const Lane& l : lanes) {
    if (l.cur != l.count && l.squeezing == squeezing) n = std::max(n, jobs[l.queue[l.cur]].rate / 8);
  }
  return n;
}

// Absorbs the next block of every lane that absorbs; false when every lane
// is done.
template <std::size_t W>
bool absorb_all(std::uint64_t s[25][W], std::span<const SpongeJob> jobs, std::array<Lane, W>& lanes,
                LaneBlocks<W>& b) noexcept {
  const std::size_t n = widest<W>(jobs, lanes, false);
  bool busy = false;
  for (std::size_t lane = 0; lane < W; ++lane) {
    Lane& l = lanes[lane];
    b.in[lane] = W == 4 ? b.zero : nullptr;
    if (l.cur == l.count) continue;
    busy = true;
    if (!l.squeezing) b.in[lane] = absorb_step(l, jobs[l.queue[l.cur]], b.own[lane], n);
  }
  if (n > 0) xor_lanes<W>(s, b.in, n);
  return busy;
}

// Hands out the block of every lane that squeezes, and clears the states of
// the lanes whose job is done.
template <std::size_t W>
void squeeze_all(std::uint64_t s[25][W], std::span<const SpongeJob> jobs, std::array<Lane, W>& lanes,
                 LaneBlocks<W>& b) noexcept {
  const std::size_t n = widest<W>(jobs, lanes, true);
  if (n == 0) return;
  for (std::size_t lane = 0; lane < W; ++lane) {
    const Lane& l = lanes[lane];
    const bool out = l.cur != l.count && l.squeezing;
    b.out[lane] = out ? squeeze_target(l, jobs[l.queue[l.cur]], b.own[lane], n) : W == 4 ? b.own[lane] : nullptr;
  }
  copy_lanes<W>(s, b.out, n);
  unsigned done = 0;
  for (std::size_t lane = 0; lane < W; ++lane) {
    Lane& l = lanes[lane];
    if (l.cur != l.count && l.squeezing && squeeze_step(l, jobs[l.queue[l.cur]], b.out[lane])) done |= 1u << lane;
  }
  if (done != 0) clear_states<W>(s, done);
}

template <std::size_t W>
void run(std::span<const SpongeJob> jobs, std::array<Lane, W>& lanes) noexcept {
  std::uint64_t s[25][W] = {};
  LaneBlocks<W> b;
  while (absorb_all<W>(s, jobs, lanes, b)) {
    permute<W>(s);
    squeeze_all<W>(s, jobs, lanes, b);
  }
  pqc::wipe(s, sizeof s);
  pqc::wipe(b.own, sizeof b.own);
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

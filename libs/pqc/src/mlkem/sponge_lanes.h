// Independent Keccak sponges (FIPS 202) run four (or eight) at a time
// through the many-way permutation, each with its own rate, domain byte, input length
// and output length. ML-KEM's hashes are mostly single streams: the check of
// H(ek), J(z ‖ c) and SampleNTT's XOFs do not depend on one another, so they
// share permutations instead of taking one each.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pqc::mlkem::detail {

// One sponge: absorbs head ‖ body, pads with `domain` (0x06 for SHA3,
// 0x1F for SHAKE) and writes its first out_len output bytes to out.
struct SpongeJob {
  std::size_t rate;
  std::uint8_t domain;
  const std::uint8_t* head;
  std::size_t head_len;
  const std::uint8_t* body;
  std::size_t body_len;
  std::uint8_t* out;
  std::size_t out_len;
};

// The number of permutations the job takes on its own.
constexpr std::size_t sponge_permutations(std::size_t rate, std::size_t in_len, std::size_t out_len) {
  return in_len / rate + 1 + (out_len + rate - 1) / rate - 1;
}

// The most jobs scheduled together; longer lists run in batches of this many.
inline constexpr std::size_t kMaxSpongeJobs = 32;

// Runs every job. The jobs are spread over four
// lanes (eight where the processor has the eight-way permutation and that
// takes less time) in order, each to the lane with the fewest permutations so far, so
// long jobs go first; a lane whose job is done starts its next one. The
// number of permutations depends only on the lengths; the state is wiped
// afterwards, so secret inputs may go through.
void run_sponges(std::span<const SpongeJob> jobs) noexcept;

}  // namespace pqc::mlkem::detail

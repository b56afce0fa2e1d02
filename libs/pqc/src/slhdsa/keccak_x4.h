// Four Keccak-f[1600] permutations computed side by side, used by the
// SLH-DSA hash layer to run independent F/H/PRF calls together.
#pragma once

#include <cstdint>

namespace pqc::slhdsa::detail {

// s[i][j] is lane i of instance j (lane order as in FIPS 202: x + 5y).
// The code path is picked once from the CPU: AVX-512VL, AVX2, or a generic
// (SSE2) build of the same code. All give the same result.
void keccak_f1600_x4(std::uint64_t s[25][4]) noexcept;

}  // namespace pqc::slhdsa::detail

// Four Keccak-f[1600] permutations computed side by side, for hashing layers
// that run independent sponges together (SLH-DSA's F/H/PRF calls and WOTS+
// chains, FrodoKEM's rows of A).
#pragma once

#include <cstdint>

namespace pqc::detail {

// The instruction sets the four-way permutation is compiled for. All give
// the same result.
enum class X4Impl : std::uint8_t { Generic, Avx2, Avx512 };

// True when the processor can run `impl`.
bool x4_impl_available(X4Impl impl) noexcept;

// s[i][j] is lane i of instance j (lane order as in FIPS 202: x + 5y).
// Uses the best implementation the processor supports, picked once.
void keccak_f1600_x4(std::uint64_t s[25][4]) noexcept;

// The same with a given implementation; false (and s untouched) when the
// processor lacks it. For tests and benchmarks.
bool keccak_f1600_x4_using(X4Impl impl, std::uint64_t s[25][4]) noexcept;

}  // namespace pqc::detail

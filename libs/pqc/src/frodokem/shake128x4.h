// Four SHAKE128 instances run side by side for the rows of FrodoKEM's
// matrix A (FrodoKEM ISO proposal, Frodo.Gen with SHAKE128): the four
// Keccak-f[1600] states are kept lane-interleaved so that one pass of the
// shared four-way permutation (keccak_x4.h) advances all four.
// Only public data (seedA and row indices) flows through here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "../keccak_x4.h"

namespace pqc::frodo::detail {

// The W sponge states (W = 4 or 8) of rows row .. row+W-1 of A once
// <i>_16 || seedA is absorbed and padded, lane-interleaved: st[l][r] is
// lane l of row row+r. Squeezing a row is then 16 permutations, each
// yielding the next 84 entries of the row in lanes 0 .. 20.
template <std::size_t W>
void absorb_a_rows(const std::uint8_t* seed_a, std::size_t row, std::uint64_t st[25][W]) noexcept;

// Writes rows row .. row+3 of A (4 * n entries): row i is
// SHAKE128(<i>_16 || seedA, 16 n) read as little-endian 16-bit words.
void gen_a_rows_x4(const std::uint8_t* seed_a, std::size_t row, std::uint16_t* out) noexcept;

// Rows row .. row+7 of A (8 * n entries), the same values as two calls of
// gen_a_rows_x4: through the eight-way permutation where the processor has
// AVX-512 (and the cap of pqc/isa.h allows it), else four rows at a time.
void gen_a_rows_x8(const std::uint8_t* seed_a, std::size_t row, std::uint16_t* out) noexcept;

// The implementations of the four-way permutation. gen_a_rows_x4 uses the
// best one the processor supports; the unit test runs each of them.
using pqc::detail::X4Impl;
using pqc::detail::x4_impl_available;
// gen_a_rows_x4 with a given implementation; false (and nothing written)
// when the processor lacks it.
bool gen_a_rows_x4_using(X4Impl impl, const std::uint8_t* seed_a, std::size_t row,
                         std::uint16_t* out) noexcept;

}  // namespace pqc::frodo::detail

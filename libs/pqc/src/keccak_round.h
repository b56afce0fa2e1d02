// The Keccak-f[1600] permutation (FIPS 202, Algorithm 7: 24 rounds of
// theta, rho, pi, chi, iota), written once for the one-way permutation
// (keccak.cpp, on 64-bit lanes) and the four- and eight-way ones
// (keccak_x4.cpp, on vectors of lanes). Each caller compiles it inside its
// own functions, once per instruction set it targets.
#pragma once

#include <bit>
#include <cstdint>
#include <type_traits>

namespace pqc::detail {

// FIPS 202, Algorithm 6 (the round constants RC of iota).
inline constexpr std::uint64_t kKeccakRoundConstants[24] = {
    0x0000000000000001ULL, 0x0000000000008082ULL, 0x800000000000808aULL, 0x8000000080008000ULL,
    0x000000000000808bULL, 0x0000000080000001ULL, 0x8000000080008081ULL, 0x8000000000008009ULL,
    0x000000000000008aULL, 0x0000000000000088ULL, 0x0000000080008009ULL, 0x000000008000000aULL,
    0x000000008000808bULL, 0x800000000000008bULL, 0x8000000000008089ULL, 0x8000000000008003ULL,
    0x8000000000008002ULL, 0x8000000000000080ULL, 0x000000000000800aULL, 0x800000008000000aULL,
    0x8000000080008081ULL, 0x8000000000008080ULL, 0x0000000080000001ULL, 0x8000000080008008ULL,
};

// x rotated left by N (0 < N < 64): a lane, or every lane of a vector.
// A 64-bit lane goes through std::rotl: the shift pair gives the same
// rotate instructions, but g++ then allocates the registers of the one-way
// round differently, which costs it a few percent (bench/pqc_builds.py
// against the form before the round was shared).
//
// Lanes go in and out by value. A lane written through a reference has its
// address taken, and AddressSanitizer's scope checks then keep every such
// lane in memory: the sanitized build ran the permutation about ten times
// slower than the plain one. By value, the lanes stay in registers there
// too. The function is always inlined, so the calling convention of a
// vector passed by value outside its instruction set never applies
// (keccak_x4.cpp is built without g++'s warning of it, -Wpsabi).
template <int N, class V>
[[gnu::always_inline]] inline V keccak_rol(V x) noexcept {
  if constexpr (std::is_same_v<V, std::uint64_t>) {
    return std::rotl(x, N);
  } else {
    return (x << N) | (x >> (64 - N));
  }
}

// One full permutation of a[25], lane order x + 5y as in FIPS 202; theta,
// rho and pi folded into one pass, chi, iota, the 25 lanes held in
// variables. V is std::uint64_t (one state) or a GCC vector of 64-bit
// elements holding lane l of four or eight states.
template <class V>
[[gnu::always_inline]] inline void keccak_permute(V* a) noexcept {
  V a00 = a[0], a01 = a[1], a02 = a[2], a03 = a[3], a04 = a[4];
  V a05 = a[5], a06 = a[6], a07 = a[7], a08 = a[8], a09 = a[9];
  V a10 = a[10], a11 = a[11], a12 = a[12], a13 = a[13], a14 = a[14];
  V a15 = a[15], a16 = a[16], a17 = a[17], a18 = a[18], a19 = a[19];
  V a20 = a[20], a21 = a[21], a22 = a[22], a23 = a[23], a24 = a[24];
  for (int r = 0; r < 24; ++r) {
    const V c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const V c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const V c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const V c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const V c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    V d0 = keccak_rol<1>(c1); d0 ^= c4;
    V d1 = keccak_rol<1>(c2); d1 ^= c0;
    V d2 = keccak_rol<1>(c3); d2 ^= c1;
    V d3 = keccak_rol<1>(c4); d3 ^= c2;
    V d4 = keccak_rol<1>(c0); d4 ^= c3;
    // B[y][2x + 3y] = rot(A[x][y], r[x][y]); bXY below is lane index x + 5y of B.
    const V b00 = a00 ^ d0;
    V b10 = keccak_rol<1>(a01 ^ d1);
    V b20 = keccak_rol<62>(a02 ^ d2);
    V b05 = keccak_rol<28>(a03 ^ d3);
    V b15 = keccak_rol<27>(a04 ^ d4);
    V b16 = keccak_rol<36>(a05 ^ d0);
    V b01 = keccak_rol<44>(a06 ^ d1);
    V b11 = keccak_rol<6>(a07 ^ d2);
    V b21 = keccak_rol<55>(a08 ^ d3);
    V b06 = keccak_rol<20>(a09 ^ d4);
    V b07 = keccak_rol<3>(a10 ^ d0);
    V b17 = keccak_rol<10>(a11 ^ d1);
    V b02 = keccak_rol<43>(a12 ^ d2);
    V b12 = keccak_rol<25>(a13 ^ d3);
    V b22 = keccak_rol<39>(a14 ^ d4);
    V b23 = keccak_rol<41>(a15 ^ d0);
    V b08 = keccak_rol<45>(a16 ^ d1);
    V b18 = keccak_rol<15>(a17 ^ d2);
    V b03 = keccak_rol<21>(a18 ^ d3);
    V b13 = keccak_rol<8>(a19 ^ d4);
    V b14 = keccak_rol<18>(a20 ^ d0);
    V b24 = keccak_rol<2>(a21 ^ d1);
    V b09 = keccak_rol<61>(a22 ^ d2);
    V b19 = keccak_rol<56>(a23 ^ d3);
    V b04 = keccak_rol<14>(a24 ^ d4);
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);
    a00 ^= kKeccakRoundConstants[r];
  }
  a[0] = a00; a[1] = a01; a[2] = a02; a[3] = a03; a[4] = a04;
  a[5] = a05; a[6] = a06; a[7] = a07; a[8] = a08; a[9] = a09;
  a[10] = a10; a[11] = a11; a[12] = a12; a[13] = a13; a[14] = a14;
  a[15] = a15; a[16] = a16; a[17] = a17; a[18] = a18; a[19] = a19;
  a[20] = a20; a[21] = a21; a[22] = a22; a[23] = a23; a[24] = a24;
}

}  // namespace pqc::detail

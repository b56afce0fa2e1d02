// The Keccak-f[1600] permutation (FIPS 202, Algorithm 7: 24 rounds of
// theta, rho, pi, chi, iota), written once for the one-way permutation
// (keccak.cpp, on 64-bit lanes) and the four- and eight-way ones
// (keccak_x4.cpp, on vectors of lanes). Each caller compiles it inside its
// own functions, once per instruction set it targets.
#pragma once

#include <cstdint>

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

// Rotation of a lane, or of every lane of a vector, left by n (0 < n < 64);
// a macro so that no function takes or returns a vector by value (whose
// calling convention depends on the instruction set). On 64-bit lanes the
// compiler makes it one rotate instruction.
#define KECCAK_ROL(x, n) (((x) << (n)) | ((x) >> (64 - (n))))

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
    const V d0 = c4 ^ KECCAK_ROL((c1), 1);
    const V d1 = c0 ^ KECCAK_ROL((c2), 1);
    const V d2 = c1 ^ KECCAK_ROL((c3), 1);
    const V d3 = c2 ^ KECCAK_ROL((c4), 1);
    const V d4 = c3 ^ KECCAK_ROL((c0), 1);
    // B[y][2x + 3y] = rot(A[x][y], r[x][y]); bXY below is lane index x + 5y of B.
    const V b00 = a00 ^ d0;
    const V b10 = KECCAK_ROL((a01 ^ d1), 1);
    const V b20 = KECCAK_ROL((a02 ^ d2), 62);
    const V b05 = KECCAK_ROL((a03 ^ d3), 28);
    const V b15 = KECCAK_ROL((a04 ^ d4), 27);
    const V b16 = KECCAK_ROL((a05 ^ d0), 36);
    const V b01 = KECCAK_ROL((a06 ^ d1), 44);
    const V b11 = KECCAK_ROL((a07 ^ d2), 6);
    const V b21 = KECCAK_ROL((a08 ^ d3), 55);
    const V b06 = KECCAK_ROL((a09 ^ d4), 20);
    const V b07 = KECCAK_ROL((a10 ^ d0), 3);
    const V b17 = KECCAK_ROL((a11 ^ d1), 10);
    const V b02 = KECCAK_ROL((a12 ^ d2), 43);
    const V b12 = KECCAK_ROL((a13 ^ d3), 25);
    const V b22 = KECCAK_ROL((a14 ^ d4), 39);
    const V b23 = KECCAK_ROL((a15 ^ d0), 41);
    const V b08 = KECCAK_ROL((a16 ^ d1), 45);
    const V b18 = KECCAK_ROL((a17 ^ d2), 15);
    const V b03 = KECCAK_ROL((a18 ^ d3), 21);
    const V b13 = KECCAK_ROL((a19 ^ d4), 8);
    const V b14 = KECCAK_ROL((a20 ^ d0), 18);
    const V b24 = KECCAK_ROL((a21 ^ d1), 2);
    const V b09 = KECCAK_ROL((a22 ^ d2), 61);
    const V b19 = KECCAK_ROL((a23 ^ d3), 56);
    const V b04 = KECCAK_ROL((a24 ^ d4), 14);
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

#undef KECCAK_ROL

}  // namespace pqc::detail

// Internal parameters and building blocks of HQC-5 (HQC specification,
// 2025-08-22): ring arithmetic in F2[X]/(X^n - 1) and the concatenated
// Reed-Solomon / Reed-Muller code.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace pqc::hqc::detail {

// HQC specification (2025-08-22), parameter table for HQC-5.
inline constexpr std::size_t kN = 57637;                  // ring length n
inline constexpr std::size_t kN1 = 90;                    // Reed-Solomon length
inline constexpr std::size_t kN2 = 640;                   // duplicated Reed-Muller length
inline constexpr std::size_t kN1N2 = kN1 * kN2;           // 57,600
inline constexpr std::size_t kK = 32;                     // Reed-Solomon dimension (bytes)
inline constexpr std::size_t kDelta = 29;                 // Reed-Solomon correction capacity
inline constexpr std::size_t kParity = 2 * kDelta;        // n1 - k = 58
inline constexpr std::size_t kRmMultiplicity = kN2 / 128;  // 5 copies of RM(1,7)
inline constexpr std::size_t kOmega = 131;                // weight of x, y
inline constexpr std::size_t kOmegaR = 149;               // weight of r1, r2, e

inline constexpr std::size_t kWords = (kN + 63) / 64;          // 901
inline constexpr std::size_t kVecBytes = (kN + 7) / 8;          // 7,205
inline constexpr std::size_t kN1N2Words = kN1N2 / 64;           // 900
inline constexpr std::size_t kN1N2Bytes = kN1N2 / 8;            // 7,200
inline constexpr std::uint64_t kLastWordMask = (std::uint64_t{1} << (kN % 64)) - 1;
static_assert(kN1N2 % 64 == 0);
static_assert(kN2 % 128 == 0);

using Vec = std::array<std::uint64_t, kWords>;

// out = a * b mod (X^n - 1). Inputs must have no bit set at or above n.
// Constant time in the contents of a and b.
void vect_mul(std::uint64_t* out, const std::uint64_t* a, const std::uint64_t* b) noexcept;

// Selects the portable code paths (multiplier and sparse-vector expansion)
// even where PCLMULQDQ / AVX2 exist: tests, the secret-flow check and
// benchmarks of the fallback.
void force_portable(bool on) noexcept;
bool portable_forced() noexcept;
bool using_clmul() noexcept;

// Concatenated code: Reed-Solomon [90, 32] over GF(256) whose symbols are
// each encoded with RM(1,7) repeated five times. encode writes the 900-word
// (57,600-bit) codeword; decode recovers the 32-byte message. Both run in
// constant time.
void code_encode(std::uint64_t* cdw, const std::uint8_t* msg) noexcept;
void code_decode(std::uint8_t* msg, const std::uint64_t* cdw) noexcept;

// Pieces exposed for unit tests.
std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) noexcept;
void rs_encode(std::uint8_t* cdw, const std::uint8_t* msg) noexcept;
void rs_decode(std::uint8_t* msg, std::uint8_t* cdw) noexcept;
void rm_encode(std::uint64_t* cdw, const std::uint8_t* msg) noexcept;
void rm_decode(std::uint8_t* msg, const std::uint64_t* cdw) noexcept;

}  // namespace pqc::hqc::detail

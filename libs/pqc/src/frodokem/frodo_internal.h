// Internal building blocks of FrodoKEM-1344-SHAKE: parameters, the error
// sampler, encodings and the matrix arithmetic over
// Z_q with q = 2^16 (FrodoKEM ISO proposal: Frodo.Encode/Decode,
// Frodo.Pack/Unpack, Frodo.Sample/SampleMatrix, Frodo.Gen with SHAKE128).
//
// Matrices are row-major arrays of std::uint16_t; arithmetic mod 2^16 is the
// natural wrap-around of 16-bit unsigned integers, so no reduction is ever
// needed and the loops below are plain element-wise products and sums that
// the compiler vectorises.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pqc::frodo::detail {

inline constexpr std::size_t kN = 1344;          // n
inline constexpr std::size_t kNbar = 8;          // nbar = mbar
inline constexpr unsigned kB = 4;                // bits extracted per matrix entry
inline constexpr std::size_t kSeedABytes = 16;   // len_A
inline constexpr std::size_t kSecBytes = 32;     // len_sec: s, u, k, pkh, ss
inline constexpr std::size_t kSeedSEBytes = 64;  // len_SE = 2 len_sec
inline constexpr std::size_t kSaltBytes = 64;    // len_salt = 2 len_sec
inline constexpr std::size_t kZBytes = 16;       // len_z

inline constexpr std::size_t kNNbar = kN * kNbar;        // entries of S^T, E, B, S', E', B'
inline constexpr std::size_t kNbarNbar = kNbar * kNbar;  // entries of E'', V, C, M

inline constexpr std::size_t kBBytes = 2 * kNNbar;      // packed b or c1 (D = 16)
inline constexpr std::size_t kC2Bytes = 2 * kNbarNbar;  // packed c2
inline constexpr std::size_t kC1C2Bytes = kBBytes + kC2Bytes;

// Domain separators of the sampling stream SHAKE256(sep || seedSE).
inline constexpr std::uint8_t kKeygenSep = 0x5F;
inline constexpr std::uint8_t kEncapsSep = 0x96;

// Frodo.SampleMatrix in place (Frodo.Sample on each word): words holds
// `count` 16-bit little-endian words of the sampling stream, as squeezed
// (bytes in stream order); each is replaced by its error sample, in
// constant time.
void sample_matrix(std::uint16_t* words, std::size_t count) noexcept;

// The sampling stream SHAKE256(sep || seedSE) squeezed into count words.
void sampling_stream(std::uint8_t sep, const std::uint8_t* seed_se, std::uint16_t* words,
                     std::size_t count) noexcept;

// The products with A generate it four rows at a time with gen_a_rows_x4
// (shake128x4.h): row i is SHAKE128(<i>_16 || seedA, 16 n) read as
// little-endian 16-bit words (Frodo.Gen with SHAKE128); A is never held
// whole.

// B = A S + E, with S given as S^T (nbar x n); e and b are n x nbar.
void mul_add_as_plus_e(const std::uint8_t* seed_a, const std::uint16_t* st, const std::uint16_t* e,
                       std::uint16_t* b) noexcept;

// B' = S' A + E', s and e and b' being mbar x n.
void mul_add_sa_plus_e(const std::uint8_t* seed_a, const std::uint16_t* s, const std::uint16_t* e,
                       std::uint16_t* bp) noexcept;

// The implementations of the two products with A, all giving the same
// result: plain C on the four-way (or eight-way) rows of A, AVX2 on the
// four-way permutation, AVX-512BW on the eight-way one (matrix_simd.cpp).
// The two functions above use the best one the processor supports within
// the cap of pqc/isa.h.
enum class ProductImpl : std::uint8_t { Portable, Avx2, Avx512 };
bool product_impl_available(ProductImpl impl) noexcept;
// The products with a given implementation; false (and nothing written)
// when the processor lacks it. For tests.
bool mul_add_as_plus_e_using(ProductImpl impl, const std::uint8_t* seed_a, const std::uint16_t* st,
                             const std::uint16_t* e, std::uint16_t* b) noexcept;
bool mul_add_sa_plus_e_using(ProductImpl impl, const std::uint8_t* seed_a, const std::uint16_t* s,
                             const std::uint16_t* e, std::uint16_t* bp) noexcept;
void mul_add_as_plus_e_avx2(const std::uint8_t* seed_a, const std::uint16_t* st, const std::uint16_t* e,
                            std::uint16_t* b) noexcept;
void mul_add_sa_plus_e_avx2(const std::uint8_t* seed_a, const std::uint16_t* s, const std::uint16_t* e,
                            std::uint16_t* bp) noexcept;
void mul_add_as_plus_e_avx512(const std::uint8_t* seed_a, const std::uint16_t* st, const std::uint16_t* e,
                              std::uint16_t* b) noexcept;
void mul_add_sa_plus_e_avx512(const std::uint8_t* seed_a, const std::uint16_t* s, const std::uint16_t* e,
                              std::uint16_t* bp) noexcept;

// V = S' B + E'' (S' mbar x n, B n x nbar, E'' and V mbar x nbar).
void mul_add_sb_plus_e(const std::uint16_t* s, const std::uint16_t* b, const std::uint16_t* e,
                       std::uint16_t* v) noexcept;

// M = C - B' S, with S given as S^T (B' mbar x n, C and M mbar x nbar).
void mul_bs_sub(const std::uint16_t* c, const std::uint16_t* bp, const std::uint16_t* st,
                std::uint16_t* m) noexcept;

// Frodo.Pack / Frodo.Unpack for D = 16: each entry as two bytes, most
// significant first.
void pack16(const std::uint16_t* in, std::size_t count, std::uint8_t* out) noexcept;
void unpack16(const std::uint8_t* in, std::size_t count, std::uint16_t* out) noexcept;

// Frodo.Encode / Frodo.Decode with B = 4 for the 32-byte message, as an
// nbar x nbar matrix (entry i takes bits 4i .. 4i+3 of the byte string,
// least significant first).
void encode_add(const std::uint8_t* msg, std::uint16_t* v) noexcept;  // v += Encode(msg)
void decode(const std::uint16_t* m, std::uint8_t* msg) noexcept;

}  // namespace pqc::frodo::detail

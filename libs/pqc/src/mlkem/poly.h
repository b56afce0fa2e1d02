// Arithmetic in R_q = Z_q[X]/(X^256 + 1), q = 3329, for ML-KEM (FIPS 203
// §4.3): reductions, the NTT and its inverse, sampling, compression and byte
// encodings. Private to the ML-KEM library.
//
// Representation: int16 coefficients. Multiplication goes through
// Montgomery reduction (R = 2^16), so products carry a factor R^-1 that the
// callers cancel as noted at each function. Coefficients are kept below
// 2^15 in absolute value between reductions; functions that need the
// canonical range [0, q) say so.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "pqc/common.h"

namespace pqc::mlkem::detail {

inline constexpr std::size_t kN = 256;
inline constexpr std::int16_t kQ = 3329;
inline constexpr std::size_t kPolyBytes = 384;  // ByteEncode_12 of one polynomial

struct Poly {
  std::array<std::int16_t, kN> c;
};

// A value whose bytes are overwritten with zeros when it goes out of scope.
// The value is left uninitialised on construction.
template <class T>
struct Wiped {
  T v;
  Wiped() noexcept {}  // NOLINT: deliberately leaves v uninitialised
  ~Wiped() { pqc::wipe(&v, sizeof(T)); }
  Wiped(const Wiped&) = delete;
  Wiped& operator=(const Wiped&) = delete;
};

// q^-1 mod 2^16, as a signed 16-bit value.
inline constexpr std::int16_t kQInv = -3327;

// The high and low 16 bits of the 32-bit product a * b. Written this way
// so that the compiler maps whole loops of them onto 16-bit vector
// multiplies (high and low halves), which plain SSE2 has.
inline std::int16_t mulhi(std::int16_t a, std::int16_t b) noexcept {
  return static_cast<std::int16_t>((static_cast<std::int32_t>(a) * b) >> 16);
}
inline std::int16_t mullo(std::int16_t a, std::int16_t b) noexcept {
  return static_cast<std::int16_t>(static_cast<std::int32_t>(a) * b);
}

// a * b * 2^-16 mod q, in (-q, q), for |a * b| <= q * 2^15: Montgomery
// reduction of a * b split into halves. With t = lo(a b) q^-1 mod 2^16, the
// low halves of a b and t q are equal, so (a b - t q) / 2^16 is exactly
// hi(a b) - hi(t q).
inline std::int16_t fqmul(std::int16_t a, std::int16_t b) noexcept {
  const std::int16_t t = mullo(mullo(a, b), kQInv);
  return static_cast<std::int16_t>(mulhi(a, b) - mulhi(t, kQ));
}

// The representative of a mod q in [-(q-1)/2, (q-1)/2]: t = round(a / q)
// from the high half of a * round(2^26 / q) and a shift (no division), then
// a - t q. (v a + 2^25) >> 26 equals (hi(v a) + 2^9) >> 10 because 2^25 is a
// multiple of 2^16.
inline std::int16_t barrett_reduce(std::int16_t a) noexcept {
  constexpr std::int16_t v = ((1 << 26) + kQ / 2) / kQ;
  const auto t = static_cast<std::int16_t>((mulhi(v, a) + (1 << 9)) >> 10);
  return static_cast<std::int16_t>(a - mullo(t, kQ));
}

// Maps a representative in (-q, q) to [0, q) without branching.
inline std::int16_t to_canonical(std::int16_t a) noexcept {
  return static_cast<std::int16_t>(a + ((a >> 15) & kQ));
}

// The 128 powers zeta^BitRev7(i) of zeta = 17, times 2^16, reduced to
// (-q/2, q/2]; computed at compile time from FIPS 203 §4.3.
constexpr std::array<std::int16_t, 128> make_zetas() {
  std::array<std::int16_t, 128> z{};
  for (unsigned i = 0; i < 128; ++i) {
    unsigned br = 0;  // BitRev7(i)
    for (unsigned b = 0; b < 7; ++b) br |= ((i >> b) & 1u) << (6 - b);
    std::int32_t v = (1 << 16) % kQ;
    for (unsigned e = 0; e < br; ++e) v = v * 17 % kQ;
    if (v > kQ / 2) v -= kQ;
    z[i] = static_cast<std::int16_t>(v);
  }
  return z;
}
extern const std::array<std::int16_t, 128> kZetas;
// 2^25 mod q: the 1/128 of the inverse NTT times 2^16.
inline constexpr auto kInvNttScale = static_cast<std::int16_t>((std::uint64_t{1} << 25) % kQ);

// In-place NTT (FIPS 203 Algorithm 9). Input |coefficients| < q; output
// reduced by barrett_reduce, in bit-reversed order.
void ntt(Poly& p) noexcept;
// In-place inverse NTT (Algorithm 10) times 2^16: cancels the 2^-16 of a
// preceding basemul. Output |coefficients| < q.
void invntt_tomont(Poly& p) noexcept;
// r = a ∘ b in the NTT domain (Algorithms 11 and 12), times 2^-16, for
// a and b reduced (|coefficients| < q). Each output
// coefficient is a sum of two Montgomery products, so |r| < 2q.
void basemul(Poly& r, const Poly& a, const Poly& b) noexcept;
// r += a ∘ b (times 2^-16), without reduction: adds less than 2q per call,
// so up to four terms (k <= 4) stay below 2^15.
void basemul_acc(Poly& r, const Poly& a, const Poly& b) noexcept;
// The portable forms of the four functions above, and on x86-64 the AVX2
// forms (callable only where avx2_available()); the functions above choose.
// Both give the same values. Exposed so that the tests compare them.
void ntt_portable(Poly& p) noexcept;
void invntt_portable(Poly& p) noexcept;
void basemul_portable(Poly& r, const Poly& a, const Poly& b) noexcept;
void basemul_acc_portable(Poly& r, const Poly& a, const Poly& b) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
bool avx2_available() noexcept;
void ntt_avx2(Poly& p) noexcept;
void invntt_avx2(Poly& p) noexcept;
void basemul_avx2(Poly& r, const Poly& a, const Poly& b) noexcept;
void basemul_acc_avx2(Poly& r, const Poly& a, const Poly& b) noexcept;
#endif
// Multiplies by 2^16 (cancels the 2^-16 of a basemul in the NTT domain).
void tomont(Poly& p) noexcept;
void reduce(Poly& p) noexcept;
void add(Poly& r, const Poly& a) noexcept;  // r += a, no reduction
void sub(Poly& r, const Poly& a) noexcept;  // r = a - r, no reduction

// SampleNTT (Algorithm 7) from SHAKE128(rho ‖ x ‖ y). Public input only.
void sample_ntt(Poly& p, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) noexcept;
// SamplePolyCBD_2(PRF_2(sigma, n)) (Algorithms 8 and §4.1), eta = 2.
void sample_cbd2(Poly& p, const std::uint8_t sigma[32], std::uint8_t n) noexcept;
// The same for four (x, y) pairs, or four nonces, at once through the
// four-way Keccak permutation; out[j] receives the result for pair or nonce
// j. Same values as four single calls.
void sample_ntt_x4(Poly* const out[4], const std::uint8_t rho[32], const std::uint8_t x[4],
                   const std::uint8_t y[4]) noexcept;
// Eight (x, y) pairs at once; callable only where
// pqc::detail::x8_available().
void sample_ntt_x8(Poly* const out[8], const std::uint8_t rho[32], const std::uint8_t x[8],
                   const std::uint8_t y[8]) noexcept;
void sample_cbd2_x4(Poly* const out[4], const std::uint8_t sigma[32], const std::uint8_t n[4]) noexcept;
// SamplePolyCBD_2 of the 128 bytes of a PRF_2 output.
void cbd2(Poly& p, const std::uint8_t buf[128]) noexcept;
// SampleNTT from the first len bytes of SHAKE128(rho ‖ x ‖ y), already
// squeezed elsewhere; when they hold too few accepted candidates, the XOF is
// run afresh (sample_ntt). Same values as sample_ntt.
inline constexpr std::size_t kSampleStreamBytes = 3 * 168;
void sample_ntt_from(Poly& p, const std::uint8_t* stream, std::size_t len, const std::uint8_t rho[32],
                     std::uint8_t x, std::uint8_t y) noexcept;

// The rejection step of SampleNTT: appends to out[n..] the 12-bit
// candidates of buf[0..len) that are below q, three bytes giving two, until
// n reaches kN (the slot out[kN] may take a spare one); returns the new n.
// The portable form and, on x86-64, the AVX2 form (callable only where
// rej_avx2_available()); sample_ntt and sample_ntt_x4 choose. Both give the
// same values. Exposed so that the tests compare them.
std::size_t rej_uniform_portable(std::int16_t out[kN + 1], std::size_t n, const std::uint8_t* buf,
                                 std::size_t len) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
bool rej_avx2_available() noexcept;
std::size_t rej_uniform_avx2(std::int16_t out[kN + 1], std::size_t n, const std::uint8_t* buf,
                             std::size_t len) noexcept;
#endif

// ByteEncode_12 of a reduced polynomial (coefficients in (-q, q)).
void to_bytes(std::uint8_t out[kPolyBytes], const Poly& p) noexcept;
// ByteDecode_12, reducing each 12-bit value mod q into [0, q).
void from_bytes(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;
// ByteDecode_12 keeping the raw 12-bit values (< 4096); returns false when
// any is >= q, i.e. when ByteEncode_12(ByteDecode_12(in)) != in.
bool from_bytes_checked(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;

// Message <-> polynomial: Decompress_1(ByteDecode_1(m)) and
// ByteEncode_1(Compress_1(p)). to_msg needs |coefficients| < q.
void from_msg(Poly& p, const std::uint8_t m[32]) noexcept;
void to_msg(std::uint8_t m[32], const Poly& p) noexcept;

// ByteEncode_d(Compress_d(p)) for d in {4, 5, 10, 11} (32 d bytes), and
// Decompress_d(ByteDecode_d(in)). compress needs |coefficients| < q.
template <int D>
void compress(std::uint8_t* out, const Poly& p) noexcept;
template <int D>
void decompress(Poly& p, const std::uint8_t* in) noexcept;

// The portable forms of the five encodings above and, on x86-64, the AVX2
// forms (callable only where avx2_available()); the functions above choose.
// Both give the same bytes and values. Exposed so that the tests compare them.
void to_bytes_portable(std::uint8_t out[kPolyBytes], const Poly& p) noexcept;
void from_bytes_portable(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;
bool from_bytes_checked_portable(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;
template <int D>
void compress_portable(std::uint8_t* out, const Poly& p) noexcept;
template <int D>
void decompress_portable(Poly& p, const std::uint8_t* in) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
void to_bytes_avx2(std::uint8_t out[kPolyBytes], const Poly& p) noexcept;
void from_bytes_avx2(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;
bool from_bytes_checked_avx2(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept;
template <int D>
void compress_avx2(std::uint8_t* out, const Poly& p) noexcept;
template <int D>
void decompress_avx2(Poly& p, const std::uint8_t* in) noexcept;
#endif

// Compress_d of one canonical coefficient x in [0, q): round(2^d x / q)
// mod 2^d, computed as ((x << d) + c) * m >> s with c close to q/2 and m
// close to 2^s / q, instead of a division (which takes secret-dependent time
// on many CPUs). The constants make the result equal to the exact rounding
// for every x in [0, q); the tests check all of them.
template <int D>
struct CompressConstants;
template <>
struct CompressConstants<1> {
  static constexpr std::uint32_t c = 1665, m = 80635, s = 28;
};
template <>
struct CompressConstants<4> : CompressConstants<1> {};
template <>
struct CompressConstants<5> {
  static constexpr std::uint32_t c = 1664, m = 40318, s = 27;
};
template <>
struct CompressConstants<10> {
  static constexpr std::uint32_t c = 1665, m = 1290167, s = 32;
};
template <>
struct CompressConstants<11> {
  static constexpr std::uint32_t c = 1664, m = 645084, s = 31;
};

template <int D>
inline std::uint32_t compress_coeff(std::uint32_t x) noexcept {
  using K = CompressConstants<D>;
  return static_cast<std::uint32_t>(((static_cast<std::uint64_t>(x) << D) + K::c) * K::m >> K::s) & ((1u << D) - 1);
}

// Decompress_d(y) = round(q y / 2^d), for y < 2^d.
template <int D>
inline std::int16_t decompress_coeff(std::uint32_t y) noexcept {
  return static_cast<std::int16_t>((y * static_cast<std::uint32_t>(kQ) + (1u << (D - 1))) >> D);
}

}  // namespace pqc::mlkem::detail

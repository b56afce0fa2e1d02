// ML-DSA building blocks shared by the algorithm code and the tests: the
// field modulo q = 8380417 with Montgomery reduction, the NTT, the rounding
// functions of FIPS 204 §7.4, the samplers of §7.3 and the encodings of §7.1.
// A polynomial is 256 int32 coefficients; which representative range a
// function accepts and returns is stated beside it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace pqc::detail {
class KeccakRider;  // ../keccak_x4.h
}

namespace pqc::mldsa::detail {

inline constexpr int kN = 256;
inline constexpr std::int32_t kQ = 8380417;
inline constexpr int kD = 13;                      // dropped bits of t
inline constexpr std::int32_t kGamma1 = 1 << 19;   // ML-DSA-65 and -87
inline constexpr std::int32_t kGamma2 = (kQ - 1) / 32;
inline constexpr std::size_t kSeedBytes = 32;
inline constexpr std::size_t kTrBytes = 64;
inline constexpr std::size_t kPolyT1Bytes = 320;   // 10 bits a coefficient
inline constexpr std::size_t kPolyT0Bytes = 416;   // 13 bits
inline constexpr std::size_t kPolyZBytes = 640;    // 20 bits
inline constexpr std::size_t kPolyW1Bytes = 128;   // 4 bits

// q^-1 mod 2^32, for Montgomery reduction with R = 2^32.
inline constexpr std::uint32_t kQinv = 58728449;
static_assert(static_cast<std::uint32_t>(kQ) * kQinv == 1u, "q * q^-1 = 1 mod 2^32");

struct Poly {
  std::int32_t c[kN];
};

// Montgomery reduction: for |a| <= 2^31 q returns r = a 2^-32 mod q with |r| <= q.
inline std::int32_t montgomery_reduce(std::int64_t a) noexcept {
  const auto t = static_cast<std::int32_t>(static_cast<std::uint32_t>(static_cast<std::uint64_t>(a)) * kQinv);
  return static_cast<std::int32_t>((a - static_cast<std::int64_t>(t) * kQ) >> 32);
}

// For a <= 2^31 - 2^22 - 1 returns r = a mod q with -6283008 <= r <= 6283008.
inline std::int32_t reduce32(std::int32_t a) noexcept {
  const std::int32_t t = (a + (1 << 22)) >> 23;
  return a - t * kQ;
}

// Adds q to a negative a: maps (-q, q) to [0, q).
inline std::int32_t caddq(std::int32_t a) noexcept { return a + ((a >> 31) & kQ); }

// |a| for |a| < 2^31, without a branch.
inline std::int32_t ct_abs(std::int32_t a) noexcept {
  const std::int32_t m = a >> 31;
  return (a ^ m) - m;
}

// FIPS 204 Algorithm 35, Power2Round: for r in [0, q), r = r1 2^13 + r0 with
// r0 in (-2^12, 2^12].
inline void power2round(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept {
  r1 = (r + (1 << (kD - 1)) - 1) >> kD;
  r0 = r - (r1 << kD);
}

// FIPS 204 Algorithm 36, Decompose, for 2 gamma2 = (q - 1)/16 = 523776 = 512 * 1023,
// on r in [0, q). r1 = floor((r + gamma2 - 1) / (2 gamma2)) is formed without a
// division: u = floor((r + gamma2 - 1) / 512) <= 16879, and for such u
// floor(u / 1023) = floor((u + 1) 1025 / 2^20) because 1023 * 1025 = 2^20 - 1.
// The top value 16 is the case r - r0 = q - 1 of the standard, where r1 = 0
// and r0 is lowered by one.
inline void decompose(std::int32_t r, std::int32_t& r1, std::int32_t& r0) noexcept {
  const std::int32_t u = (r + kGamma2 - 1) >> 9;
  const std::int32_t a1 = ((u + 1) * 1025) >> 20;  // 0..16
  r0 = r - a1 * 2 * kGamma2 - (a1 >> 4);
  r1 = a1 & 15;
}

inline std::int32_t highbits(std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  return r1;
}

// FIPS 204 Algorithm 40, UseHint, on r in [0, q) and h in {0, 1}: r1 moved one
// step (mod 16) towards the side r0 lies on.
inline std::int32_t use_hint(std::int32_t h, std::int32_t r) noexcept {
  std::int32_t r1, r0;
  decompose(r, r1, r0);
  const std::int32_t step = 1 + 2 * ((r0 - 1) >> 31);  // +1 when r0 > 0, else -1
  return (r1 + h * step) & 15;
}

// Number theoretic transform (FIPS 204 Algorithm 41) in place. Input |a| < B,
// output |a| < B + 8q, coefficients in bit-reversed order.
void ntt(Poly& a) noexcept;
// Inverse transform (Algorithm 42) times 2^32: input |a| < 8388608 (for
// instance after reduce32 or one Montgomery product), output |a| < q.
void invntt_tomont(Poly& a) noexcept;
// The portable forms of the four functions above, and on x86-64 the AVX2
// forms (callable only where the processor has AVX2); the functions above
// choose. Both give the same values. Exposed so that the tests compare them.
void ntt_portable(Poly& a) noexcept;
void invntt_portable(Poly& a) noexcept;
void pointwise_portable(Poly& out, const Poly& a, const Poly& b) noexcept;
void dot_portable(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
void ntt_avx2(Poly& a) noexcept;
void invntt_avx2(Poly& a) noexcept;
void pointwise_avx2(Poly& out, const Poly& a, const Poly& b) noexcept;
void dot_avx2(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept;
// The AVX-512 forms (callable only where the processor has AVX-512F),
// chosen before the AVX2 ones.
void ntt_avx512(Poly& a) noexcept;
void invntt_avx512(Poly& a) noexcept;
void pointwise_avx512(Poly& out, const Poly& a, const Poly& b) noexcept;
void dot_avx512(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept;
#endif
// out = a * b * 2^-32 coefficient-wise, for |a b| <= 2^31 q.
void pointwise_montgomery(Poly& out, const Poly& a, const Poly& b) noexcept;
// out = sum_i a[i] * b[i] * 2^-32 with one reduction; the sum of |a[i] b[i]|
// must stay within 2^31 q (true for rows of A times NTT outputs of
// coefficients below 2^23, for l <= 7).
void dot_montgomery(Poly& out, const Poly* a, const Poly* b, std::size_t l) noexcept;

// The rejection step of RejNTTPoly: appends to a[ctr..] the coefficients
// CoeffFromThreeBytes (Algorithm 14) accepts from buf[0..len), until ctr
// reaches kN; returns the new ctr. The portable form and, on x86-64, the
// AVX2 form (callable only where rej_avx2_available()); the samplers
// choose. Both give the same values. Exposed so that the tests compare them.
int rej_uniform_portable(std::int32_t* a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
bool rej_avx2_available() noexcept;
int rej_uniform_avx2(std::int32_t* a, int ctr, const std::uint8_t* buf, std::size_t len) noexcept;
#endif

// The rejection step of RejBoundedPoly: appends to out[ctr..] the
// coefficients CoeffFromHalfByte (Algorithm 15) accepts from the half-bytes
// of buf[0..len), low half first; returns the new count. out must have room
// for ctr + 2 len entries. Which half-bytes are rejected is made public (it
// says nothing about the accepted values); the values are formed and moved
// without a secret-dependent branch or index. Portable and AVX2 forms as
// for rej_uniform.
std::size_t rej_eta_portable(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf, std::size_t len,
                             int eta) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
std::size_t rej_eta_avx2(std::int32_t* out, std::size_t ctr, const std::uint8_t* buf, std::size_t len,
                         int eta) noexcept;
#endif

// FIPS 204 Algorithm 30, RejNTTPoly, on the 34-byte seed rho || s || r.
void rej_ntt_poly(Poly& a, std::span<const std::uint8_t, 32> rho, std::uint8_t s, std::uint8_t r) noexcept;
// FIPS 204 Algorithm 31, RejBoundedPoly, on the 66-byte seed rho' || IntegerToBytes(nonce, 2).
void rej_bounded_poly(Poly& a, std::span<const std::uint8_t, 64> rho, std::uint16_t nonce, int eta) noexcept;
// One polynomial of FIPS 204 Algorithm 34, ExpandMask, for gamma1 = 2^19:
// BitUnpack(H(rho'' || IntegerToBytes(nonce, 2), 640), gamma1 - 1, gamma1).
void expand_mask_poly(Poly& y, std::span<const std::uint8_t, 64> rho, std::uint16_t nonce) noexcept;
// Four of each of the three samplers above at once, through the four-way
// Keccak permutation: a[j] receives what the single call with the j-th
// (s, r) pair or nonce gives. A null a[j] is a lane left unused: its sponge
// runs along (the lanes move together) but its output is dropped unread.
// RejNTTPoly may give its last lane to a rider (a[3] null), which takes
// one block of its input at each permutation.
void rej_ntt_poly_x4(Poly* const a[4], std::span<const std::uint8_t, 32> rho, const std::uint8_t s[4],
                     const std::uint8_t r[4], pqc::detail::KeccakRider* rider = nullptr) noexcept;
// Eight RejNTTPoly at once through the eight-way permutation; callable only
// where pqc::detail::x8_available(). A rider as for the four-way form.
void rej_ntt_poly_x8(Poly* const a[8], std::span<const std::uint8_t, 32> rho, const std::uint8_t s[8],
                     const std::uint8_t r[8], pqc::detail::KeccakRider* rider = nullptr) noexcept;
void rej_bounded_poly_x4(Poly* const a[4], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[4],
                         int eta) noexcept;
void expand_mask_poly_x4(Poly* const y[4], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[4],
                         pqc::detail::KeccakRider* rider = nullptr) noexcept;
// Eight of each of the two secret samplers at once through the eight-way
// permutation; callable only where pqc::detail::x8_available(). ExpandMask
// may give its last lane to a rider (y[W-1] null), as RejNTTPoly may.
void rej_bounded_poly_x8(Poly* const a[8], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[8],
                         int eta) noexcept;
void expand_mask_poly_x8(Poly* const y[8], std::span<const std::uint8_t, 64> rho, const std::uint16_t nonce[8],
                         pqc::detail::KeccakRider* rider = nullptr) noexcept;
// FIPS 204 Algorithm 29, SampleInBall: tau coefficients +-1, the rest 0.
// The position written in each step is selected by a scan with masks, so no
// memory index depends on the (secret until accepted) challenge seed.
void sample_in_ball(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept;
// Its portable form and, on x86-64, its AVX2 form (callable only where the
// processor has AVX2); sample_in_ball chooses. Both give the same values.
void sample_in_ball_portable(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
void sample_in_ball_avx2(Poly& c, std::span<const std::uint8_t> seed, int tau) noexcept;
#endif

// Bit packing of 256 coefficients in `bits` bits each, least significant first
// (FIPS 204 Algorithms 16 to 19 after the offset of BitPack is applied).
// pack_offset writes b - a[i] (BitPack(w, a, b)); pack_plain writes a[i]
// (SimpleBitPack). unpack_offset returns b - x; unpack_plain returns x.
void pack_offset(std::uint8_t* out, const Poly& a, int bits, std::int32_t b) noexcept;
void pack_plain(std::uint8_t* out, const Poly& a, int bits) noexcept;
void unpack_offset(Poly& a, const std::uint8_t* in, int bits, std::int32_t b) noexcept;
void unpack_plain(Poly& a, const std::uint8_t* in, int bits) noexcept;
// unpack_offset(a, in, 20, gamma1), the form of z and of ExpandMask's
// output: portable, and on x86-64 with AVX2 (callable only where the
// processor has it); unpack_z chooses. Both give the same values.
void unpack_z(Poly& a, const std::uint8_t* in) noexcept;
#if defined(__x86_64__) && defined(__GNUC__)
void unpack_z_avx2(Poly& a, const std::uint8_t* in) noexcept;
#endif

}  // namespace pqc::mldsa::detail

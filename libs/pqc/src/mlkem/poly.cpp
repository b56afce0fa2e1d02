#include "poly.h"

#include <algorithm>
#include <span>

#include "../keccak_x4.h"
#include "pqc/keccak.h"

namespace pqc::mlkem::detail {
namespace {

// 2^32 mod q: fqmul by it multiplies by 2^16.
constexpr auto kMont2 = static_cast<std::int16_t>((std::uint64_t{1} << 32) % kQ);

// Bit-packing of 256 values of D bits each, least significant bit first
// (ByteEncode_d / ByteDecode_d of FIPS 203 Algorithms 5 and 6), in groups of
// 8 values = D bytes. The loops have constant bounds, so the compiler
// unrolls each group into straight shifts and masks; nothing depends on the
// values. value(i) gives value i; store(i, x) takes it.
template <int D, class Value>
[[gnu::always_inline]] inline void pack(std::uint8_t* out, Value&& value) noexcept {
  for (std::size_t g = 0; g < kN / 8; ++g) {
    std::uint32_t acc = 0;
    int bits = 0;
    std::uint8_t* o = out + static_cast<std::size_t>(D) * g;
    for (std::size_t j = 0; j < 8; ++j) {
      acc |= value(8 * g + j) << bits;
      bits += D;
      while (bits >= 8) {
        *o++ = static_cast<std::uint8_t>(acc);
        acc >>= 8;
        bits -= 8;
      }
    }
  }
}

template <int D, class Store>
[[gnu::always_inline]] inline void unpack(const std::uint8_t* in, Store&& store) noexcept {
  for (std::size_t g = 0; g < kN / 8; ++g) {
    std::uint32_t acc = 0;
    int bits = 0;
    const std::uint8_t* i = in + static_cast<std::size_t>(D) * g;
    for (std::size_t j = 0; j < 8; ++j) {
      while (bits < D) {
        acc |= static_cast<std::uint32_t>(*i++) << bits;
        bits += 8;
      }
      store(8 * g + j, acc & ((1u << D) - 1));
      acc >>= D;
      bits -= D;
    }
  }
}

}  // namespace

constinit const std::array<std::int16_t, 128> kZetas = make_zetas();

namespace {
// One layer of Algorithm 9 (Cooley-Tukey butterflies at distance Len) and
// of Algorithm 10 (Gentleman-Sande). Len is a constant so that the inner
// loops have fixed trip counts and vectorise.
template <std::size_t Len>
[[gnu::always_inline]] inline void ntt_layer(std::int16_t* r, std::size_t& k) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k++];
    for (std::size_t j = start; j < start + Len; ++j) {
      const std::int16_t t = fqmul(zeta, r[j + Len]);
      r[j + Len] = static_cast<std::int16_t>(r[j] - t);
      r[j] = static_cast<std::int16_t>(r[j] + t);
    }
  }
}

template <std::size_t Len>
[[gnu::always_inline]] inline void invntt_layer(std::int16_t* r, std::size_t& k) noexcept {
  for (std::size_t start = 0; start < kN; start += 2 * Len) {
    const std::int16_t zeta = kZetas[k--];
    for (std::size_t j = start; j < start + Len; ++j) {
      const std::int16_t t = r[j];
      r[j] = barrett_reduce(static_cast<std::int16_t>(t + r[j + Len]));
      r[j + Len] = fqmul(zeta, static_cast<std::int16_t>(r[j + Len] - t));
    }
  }
}

// The arithmetic below is written once, as always-inline bodies, and
// compiled twice: for the baseline instruction set and for AVX2, where the
// compiler turns the 16-bit loops into 16-lane vector code; the transforms
// and the encodings have AVX2 forms of their own (ntt_avx2.cpp,
// codec_avx2.cpp). The processor picks one at first use (and
// the cap of pqc/isa.h can force the portable code).

// Each layer adds at most q to the magnitude: inputs below q end below 8q.
[[gnu::always_inline]] inline void ntt_body(Poly& p) noexcept {
  std::int16_t* r = p.c.data();
  std::size_t k = 1;
  ntt_layer<128>(r, k);
  ntt_layer<64>(r, k);
  ntt_layer<32>(r, k);
  ntt_layer<16>(r, k);
  ntt_layer<8>(r, k);
  ntt_layer<4>(r, k);
  ntt_layer<2>(r, k);
  for (auto& x : p.c) x = barrett_reduce(x);
}

[[gnu::always_inline]] inline void invntt_body(Poly& p) noexcept {
  std::int16_t* r = p.c.data();
  std::size_t k = 127;
  invntt_layer<2>(r, k);
  invntt_layer<4>(r, k);
  invntt_layer<8>(r, k);
  invntt_layer<16>(r, k);
  invntt_layer<32>(r, k);
  invntt_layer<64>(r, k);
  invntt_layer<128>(r, k);
  for (auto& x : p.c) x = fqmul(x, kInvNttScale);
}

// The product of a0 + a1 X and b0 + b1 X modulo X^2 - zeta (Algorithm 12),
// times 2^-16.
[[gnu::always_inline]] inline void basemul_pair(std::int16_t r[2], const std::int16_t a[2], const std::int16_t b[2],
                                                std::int16_t zeta) noexcept {
  r[0] = static_cast<std::int16_t>(fqmul(fqmul(a[1], b[1]), zeta) + fqmul(a[0], b[0]));
  r[1] = static_cast<std::int16_t>(fqmul(a[0], b[1]) + fqmul(a[1], b[0]));
}

// r (+)= a ∘ b; Acc selects accumulation.
template <bool Acc>
[[gnu::always_inline]] inline void basemul_body(Poly& r, const Poly& a, const Poly& b) noexcept {
  for (std::size_t i = 0; i < kN / 4; ++i) {
    const std::int16_t zeta = kZetas[64 + i];
    std::int16_t t[4];
    basemul_pair(&t[0], &a.c[4 * i], &b.c[4 * i], zeta);
    basemul_pair(&t[2], &a.c[4 * i + 2], &b.c[4 * i + 2], static_cast<std::int16_t>(-zeta));
    for (std::size_t j = 0; j < 4; ++j) {
      r.c[4 * i + j] = Acc ? static_cast<std::int16_t>(r.c[4 * i + j] + t[j]) : t[j];
    }
  }
}

[[gnu::always_inline]] inline void tomont_body(Poly& p) noexcept {
  for (auto& x : p.c) x = fqmul(x, kMont2);
}

[[gnu::always_inline]] inline void reduce_body(Poly& p) noexcept {
  for (auto& x : p.c) x = barrett_reduce(x);
}

#if defined(__x86_64__) && defined(__GNUC__)
#define PQC_MLKEM_AVX2 1
[[gnu::target("avx2")]] void tomont_avx2(Poly& p) noexcept { tomont_body(p); }
[[gnu::target("avx2")]] void reduce_avx2(Poly& p) noexcept { reduce_body(p); }

bool have_avx2() noexcept {
  static const bool yes = [] {
    __builtin_cpu_init();  // in case the first call comes from a static constructor
    return __builtin_cpu_supports("avx2") != 0 && pqc::detail::simd_allowed();
  }();
  return yes;
}
#endif

}  // namespace

void ntt_portable(Poly& p) noexcept { ntt_body(p); }
void invntt_portable(Poly& p) noexcept { invntt_body(p); }
void basemul_portable(Poly& r, const Poly& a, const Poly& b) noexcept { basemul_body<false>(r, a, b); }
void basemul_acc_portable(Poly& r, const Poly& a, const Poly& b) noexcept { basemul_body<true>(r, a, b); }

#if defined(PQC_MLKEM_AVX2)
bool avx2_available() noexcept { return __builtin_cpu_supports("avx2") != 0; }
#define PQC_MLKEM_DISPATCH(avx2_call, portable_call) \
  if (have_avx2()) {                                  \
    avx2_call;                                        \
  } else {                                            \
    portable_call;                                    \
  }
#else
#define PQC_MLKEM_DISPATCH(avx2_call, portable_call) portable_call;
#endif

void ntt(Poly& p) noexcept { PQC_MLKEM_DISPATCH(ntt_avx2(p), ntt_body(p)) }
void invntt_tomont(Poly& p) noexcept { PQC_MLKEM_DISPATCH(invntt_avx2(p), invntt_body(p)) }
void basemul(Poly& r, const Poly& a, const Poly& b) noexcept {
  PQC_MLKEM_DISPATCH(basemul_avx2(r, a, b), basemul_body<false>(r, a, b))
}
void basemul_acc(Poly& r, const Poly& a, const Poly& b) noexcept {
  PQC_MLKEM_DISPATCH(basemul_acc_avx2(r, a, b), basemul_body<true>(r, a, b))
}
void tomont(Poly& p) noexcept { PQC_MLKEM_DISPATCH(tomont_avx2(p), tomont_body(p)) }
void reduce(Poly& p) noexcept { PQC_MLKEM_DISPATCH(reduce_avx2(p), reduce_body(p)) }

void add(Poly& r, const Poly& a) noexcept {
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(r.c[i] + a.c[i]);
}

void sub(Poly& r, const Poly& a) noexcept {
  for (std::size_t i = 0; i < kN; ++i) r.c[i] = static_cast<std::int16_t>(a.c[i] - r.c[i]);
}

// Algorithm 7. Each 3 bytes give two 12-bit candidates, kept when below q.
// rho, and so every byte here, is public. Candidates are written
// unconditionally and the count advanced by the comparison, which avoids a
// mispredicted branch for each rejected one; the slot past 256 takes the
// second candidate of the triple that completes the polynomial.
namespace {
// Three blocks (504 bytes, 336 candidates) suffice for all but about 0.8% of
// polynomials; more are squeezed one block at a time.
constexpr std::size_t kSampleBlocks = 3;
static_assert(kSampleStreamBytes == kSampleBlocks * kShake128Rate);

// rej_uniform_portable below, or its AVX2 form, chosen once.
std::size_t rej_uniform(std::array<std::int16_t, kN + 1>& out, std::size_t n, const std::uint8_t* buf,
                        std::size_t len) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool avx2 = rej_avx2_available() && pqc::detail::simd_allowed();
  if (avx2) return rej_uniform_avx2(out.data(), n, buf, len);
#endif
  return rej_uniform_portable(out.data(), n, buf, len);
}

// The 128 bytes of PRF_2 to coefficients: each is (b0 + b1) - (b2 + b3) for
// four consecutive bits.
[[gnu::always_inline]] inline void cbd2_body(Poly& p, const std::uint8_t* buf) noexcept {
  for (std::size_t i = 0; i < kN / 8; ++i) {
    const std::uint8_t* b = &buf[4 * i];
    const std::uint32_t t = static_cast<std::uint32_t>(b[0]) | static_cast<std::uint32_t>(b[1]) << 8 |
                            static_cast<std::uint32_t>(b[2]) << 16 | static_cast<std::uint32_t>(b[3]) << 24;
    const std::uint32_t d = (t & 0x55555555u) + ((t >> 1) & 0x55555555u);  // bit-pair sums
    for (std::size_t j = 0; j < 8; ++j) {
      const auto a = static_cast<std::int16_t>((d >> (4 * j)) & 3u);
      const auto c = static_cast<std::int16_t>((d >> (4 * j + 2)) & 3u);
      p.c[8 * i + j] = static_cast<std::int16_t>(a - c);
    }
  }
}

}  // namespace

namespace {
#if defined(PQC_MLKEM_AVX2)
[[gnu::target("avx2")]] void cbd2_avx2(Poly& p, const std::uint8_t* buf) noexcept { cbd2_body(p, buf); }
#endif
}  // namespace

void cbd2(Poly& p, const std::uint8_t buf[128]) noexcept {
#if defined(PQC_MLKEM_AVX2)
  if (have_avx2()) return cbd2_avx2(p, buf);
#endif
  cbd2_body(p, buf);
}
std::size_t rej_uniform_portable(std::int16_t out[kN + 1], std::size_t n, const std::uint8_t* buf,
                                 std::size_t len) noexcept {
  for (std::size_t pos = 0; pos + 3 <= len && n < kN; pos += 3) {
    const auto d1 = static_cast<std::int16_t>((buf[pos] | (buf[pos + 1] << 8)) & 0xFFF);
    const auto d2 = static_cast<std::int16_t>((buf[pos + 1] >> 4) | (buf[pos + 2] << 4));
    out[n] = d1;
    n += static_cast<std::size_t>(d1 < kQ);
    out[n] = d2;
    n += static_cast<std::size_t>(d2 < kQ);
  }
  return n;
}

void sample_ntt(Poly& p, const std::uint8_t rho[32], std::uint8_t x, std::uint8_t y) noexcept {
  Shake128 xof;
  xof.absorb(std::span<const std::uint8_t>(rho, 32));
  const std::uint8_t xy[2] = {x, y};
  xof.absorb(xy);
  std::array<std::uint8_t, kSampleBlocks * kShake128Rate> buf;
  std::array<std::int16_t, kN + 1> out;
  xof.squeeze_blocks(buf);
  std::size_t n = rej_uniform(out, 0, buf.data(), buf.size());
  while (n < kN) {
    xof.squeeze_blocks(std::span<std::uint8_t>(buf.data(), kShake128Rate));
    n = rej_uniform(out, n, buf.data(), kShake128Rate);
  }
  std::copy_n(out.begin(), kN, p.c.begin());
}

void sample_ntt_from(Poly& p, const std::uint8_t* stream, std::size_t len, const std::uint8_t rho[32],
                     std::uint8_t x, std::uint8_t y) noexcept {
  std::array<std::int16_t, kN + 1> out;
  if (rej_uniform(out, 0, stream, len) < kN) return sample_ntt(p, rho, x, y);
  std::copy_n(out.begin(), kN, p.c.begin());
}

namespace {
template <std::size_t W>
void sample_ntt_wide(Poly* const out[W], const std::uint8_t rho[32], const std::uint8_t x[W],
                     const std::uint8_t y[W]) noexcept {
  std::uint8_t seeds[W][34];
  const std::uint8_t* in[W];
  for (std::size_t j = 0; j < W; ++j) {
    std::copy_n(rho, 32, seeds[j]);
    seeds[j][32] = x[j];
    seeds[j][33] = y[j];
    in[j] = seeds[j];
  }
  pqc::detail::KeccakWide<W> xof(kShake128Rate, 0x1F, in, 34);
  std::uint8_t buf[W][kSampleBlocks * kShake128Rate];
  std::uint8_t* bufs[W];
  for (std::size_t j = 0; j < W; ++j) bufs[j] = buf[j];
  std::array<std::int16_t, kN + 1> coeffs[W];
  std::size_t n[W];
  xof.squeeze_blocks(bufs, kSampleBlocks);
  for (std::size_t j = 0; j < W; ++j) n[j] = rej_uniform(coeffs[j], 0, buf[j], sizeof buf[j]);
  // rho is public: the loop may run on as long as any of the lanes needs it.
  while (*std::min_element(n, n + W) < kN) {
    xof.squeeze_blocks(bufs, 1);
    for (std::size_t j = 0; j < W; ++j) n[j] = rej_uniform(coeffs[j], n[j], buf[j], kShake128Rate);
  }
  for (std::size_t j = 0; j < W; ++j) std::copy_n(coeffs[j].begin(), kN, out[j]->c.begin());
}
}  // namespace

void sample_ntt_x4(Poly* const out[4], const std::uint8_t rho[32], const std::uint8_t x[4],
                   const std::uint8_t y[4]) noexcept {
  sample_ntt_wide<4>(out, rho, x, y);
}

void sample_ntt_x8(Poly* const out[8], const std::uint8_t rho[32], const std::uint8_t x[8],
                   const std::uint8_t y[8]) noexcept {
  sample_ntt_wide<8>(out, rho, x, y);
}

void sample_cbd2_x4(Poly* const out[4], const std::uint8_t sigma[32], const std::uint8_t n[4]) noexcept {
  Wiped<std::array<std::array<std::uint8_t, 33>, 4>> seeds;
  Wiped<std::array<std::array<std::uint8_t, kShake256Rate>, 4>> buf;
  const std::uint8_t* in[4];
  std::uint8_t* bufs[4];
  for (std::size_t j = 0; j < 4; ++j) {
    std::copy_n(sigma, 32, seeds.v[j].begin());
    seeds.v[j][32] = n[j];
    in[j] = seeds.v[j].data();
    bufs[j] = buf.v[j].data();
  }
  pqc::detail::KeccakX4 prf(kShake256Rate, 0x1F, in, 33);
  prf.squeeze_blocks(bufs, 1);  // one block holds the 128 bytes
  for (std::size_t j = 0; j < 4; ++j) cbd2(*out[j], buf.v[j].data());
}

// Algorithm 8 with eta = 2 on the 128 bytes of PRF_2(sigma, n) = SHAKE256(sigma ‖ n):
// each coefficient is (b0 + b1) - (b2 + b3) for four consecutive bits.
void sample_cbd2(Poly& p, const std::uint8_t sigma[32], std::uint8_t n) noexcept {
  Wiped<std::array<std::uint8_t, kShake256Rate>> buf;  // one block holds the 128 bytes
  {
    Shake256 prf;
    prf.absorb(std::span<const std::uint8_t>(sigma, 32));
    prf.absorb(std::span<const std::uint8_t>(&n, 1));
    prf.squeeze_blocks(buf.v);
  }
  cbd2(p, buf.v.data());
}

namespace {
// The portable encodings; their AVX2 forms are in codec_avx2.cpp and the
// public functions choose.
[[gnu::always_inline]] inline void to_bytes_body(std::uint8_t out[kPolyBytes], const Poly& p) noexcept {
  pack<12>(out, [&p](std::size_t i) { return static_cast<std::uint32_t>(to_canonical(p.c[i])); });
}

[[gnu::always_inline]] inline void from_bytes_body(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  // Values are below 4096 < 2q: one conditional subtraction of q, by mask.
  unpack<12>(in, [&p](std::size_t i, std::uint32_t x) {
    p.c[i] = to_canonical(static_cast<std::int16_t>(static_cast<std::int32_t>(x) - kQ));
  });
}

[[gnu::always_inline]] inline bool from_bytes_checked_body(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  std::uint32_t max = 0;
  unpack<12>(in, [&p, &max](std::size_t i, std::uint32_t x) {
    p.c[i] = static_cast<std::int16_t>(x);
    max = x > max ? x : max;
  });
  return max < static_cast<std::uint32_t>(kQ);
}

}  // namespace

void from_msg(Poly& p, const std::uint8_t m[32]) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    for (std::size_t j = 0; j < 8; ++j) {
      const auto mask = static_cast<std::int16_t>(-static_cast<std::int16_t>((m[i] >> j) & 1));
      p.c[8 * i + j] = static_cast<std::int16_t>(mask & ((kQ + 1) / 2));
    }
  }
}

void to_msg(std::uint8_t m[32], const Poly& p) noexcept {
  for (std::size_t i = 0; i < 32; ++i) {
    std::uint32_t byte = 0;
    for (std::size_t j = 0; j < 8; ++j) {
      const auto x = static_cast<std::uint32_t>(to_canonical(p.c[8 * i + j]));
      byte |= compress_coeff<1>(x) << j;
    }
    m[i] = static_cast<std::uint8_t>(byte);
  }
}

namespace {

// The values first, in a loop of its own that vectorises, then the bits.
template <int D>
[[gnu::always_inline]] inline void compress_body(std::uint8_t* out, const Poly& p) noexcept {
  std::array<std::uint32_t, kN> t;
  for (std::size_t i = 0; i < kN; ++i) t[i] = compress_coeff<D>(static_cast<std::uint32_t>(to_canonical(p.c[i])));
  pack<D>(out, [&t](std::size_t i) { return t[i]; });
  pqc::wipe(t.data(), sizeof t);
}

template <int D>
[[gnu::always_inline]] inline void decompress_body(Poly& p, const std::uint8_t* in) noexcept {
  unpack<D>(in, [&p](std::size_t i, std::uint32_t y) { p.c[i] = decompress_coeff<D>(y); });
}


}  // namespace

void to_bytes(std::uint8_t out[kPolyBytes], const Poly& p) noexcept {
  PQC_MLKEM_DISPATCH(to_bytes_avx2(out, p), to_bytes_body(out, p))
}
void from_bytes(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  PQC_MLKEM_DISPATCH(from_bytes_avx2(p, in), from_bytes_body(p, in))
}
bool from_bytes_checked(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
#if defined(PQC_MLKEM_AVX2)
  if (have_avx2()) return from_bytes_checked_avx2(p, in);
#endif
  return from_bytes_checked_body(p, in);
}

void to_bytes_portable(std::uint8_t out[kPolyBytes], const Poly& p) noexcept { to_bytes_body(out, p); }
void from_bytes_portable(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept { from_bytes_body(p, in); }
bool from_bytes_checked_portable(Poly& p, const std::uint8_t in[kPolyBytes]) noexcept {
  return from_bytes_checked_body(p, in);
}
template <int D>
void compress_portable(std::uint8_t* out, const Poly& p) noexcept {
  compress_body<D>(out, p);
}
template <int D>
void decompress_portable(Poly& p, const std::uint8_t* in) noexcept {
  decompress_body<D>(p, in);
}
template <int D>
void compress(std::uint8_t* out, const Poly& p) noexcept {
  PQC_MLKEM_DISPATCH(compress_avx2<D>(out, p), compress_body<D>(out, p))
}
template <int D>
void decompress(Poly& p, const std::uint8_t* in) noexcept {
  PQC_MLKEM_DISPATCH(decompress_avx2<D>(p, in), decompress_body<D>(p, in))
}
#undef PQC_MLKEM_DISPATCH

template void compress_portable<4>(std::uint8_t*, const Poly&) noexcept;
template void compress_portable<5>(std::uint8_t*, const Poly&) noexcept;
template void compress_portable<10>(std::uint8_t*, const Poly&) noexcept;
template void compress_portable<11>(std::uint8_t*, const Poly&) noexcept;
template void decompress_portable<4>(Poly&, const std::uint8_t*) noexcept;
template void decompress_portable<5>(Poly&, const std::uint8_t*) noexcept;
template void decompress_portable<10>(Poly&, const std::uint8_t*) noexcept;
template void decompress_portable<11>(Poly&, const std::uint8_t*) noexcept;
template void compress<4>(std::uint8_t*, const Poly&) noexcept;
template void compress<5>(std::uint8_t*, const Poly&) noexcept;
template void compress<10>(std::uint8_t*, const Poly&) noexcept;
template void compress<11>(std::uint8_t*, const Poly&) noexcept;
template void decompress<4>(Poly&, const std::uint8_t*) noexcept;
template void decompress<5>(Poly&, const std::uint8_t*) noexcept;
template void decompress<10>(Poly&, const std::uint8_t*) noexcept;
template void decompress<11>(Poly&, const std::uint8_t*) noexcept;

}  // namespace pqc::mlkem::detail

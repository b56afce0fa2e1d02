// FrodoKEM-1344 matrix arithmetic and error sampling (FrodoKEM ISO
// proposal); the rows of A come from shake128x4.cpp.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "frodo_internal.h"
#include "pqc/common.h"
#include "pqc/keccak.h"
#include "../keccak_x4.h"
#include "shake128x4.h"

namespace pqc::frodo::detail {
namespace {

// T_chi, the cumulative table of the error distribution of FrodoKEM-1344
// (sigma = 1.4), on 15 bits.
constexpr std::array<std::uint32_t, 7> kCdf = {9142, 23462, 30338, 32361, 32725, 32765, 32767};

// Rows of A generated per pass over the secret matrix (one eight-way
// SHAKE128 call, or two four-way ones).
constexpr std::size_t kRowsPerPass = 8;
static_assert(kN % kRowsPerPass == 0);

inline std::uint16_t mul16(std::uint16_t a, std::uint16_t b) noexcept {
  return static_cast<std::uint16_t>(static_cast<std::uint32_t>(a) * b);
}
inline std::uint16_t add16(std::uint16_t a, std::uint16_t b) noexcept {
  return static_cast<std::uint16_t>(a + b);
}

}  // namespace

void sample_matrix(std::uint16_t* words, std::size_t count) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    std::uint16_t raw = words[i];
    if constexpr (std::endian::native == std::endian::big) raw = std::byteswap(raw);
    const std::uint32_t prnd = static_cast<std::uint32_t>(raw) >> 1;
    const std::uint32_t sign = raw & 1u;
    // t = #{z : prnd > T_chi(z)}, counted with the borrow bit of T(z) - prnd
    // (both below 2^15), never with a branch.
    std::uint32_t t = 0;
    for (const std::uint32_t c : kCdf) t += (c - prnd) >> 31;
    // (-1)^sign * t mod 2^16 without a branch.
    words[i] = static_cast<std::uint16_t>((t ^ (0u - sign)) + sign);
  }
}

void sampling_stream(std::uint8_t sep, const std::uint8_t* seed_se, std::uint16_t* words,
                     std::size_t count) noexcept {
  Shake256 h;
  h.absorb(std::span<const std::uint8_t>(&sep, 1));
  h.absorb(std::span<const std::uint8_t>(seed_se, kSeedSEBytes));
  h.squeeze(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(words), 2 * count));
}

namespace {

// B = A S + E, row by row of A: B[i][k] = E[i][k] + <A row i, S^T row k>.
// Two rows of A at a time, against all eight rows of S^T, with eight
// partial sums per dot product (lane l sums the columns j = l mod 8) so
// that the 2 x 8 x 8 accumulators stay in vector registers; the partial
// sums are folded at the end of the row.
void as_plus_e_portable(const std::uint8_t* seed_a, const std::uint16_t* st, const std::uint16_t* e,
                        std::uint16_t* b) noexcept {
  constexpr std::size_t kLanes = 8;
  static_assert(kN % kLanes == 0);
  std::array<std::uint16_t, kRowsPerPass * kN> a;
  std::uint16_t part[2][kNbar][kLanes];
  for (std::size_t i = 0; i < kN; i += kRowsPerPass) {
    gen_a_rows_x8(seed_a, i, a.data());
    for (std::size_t r = 0; r < kRowsPerPass; r += 2) {
      const std::uint16_t* a0 = a.data() + r * kN;
      const std::uint16_t* a1 = a0 + kN;
      std::memset(part, 0, sizeof part);
      for (std::size_t j = 0; j < kN; j += kLanes) {
        for (std::size_t k = 0; k < kNbar; ++k) {
          const std::uint16_t* sk = st + k * kN + j;
          for (std::size_t l = 0; l < kLanes; ++l) {
            part[0][k][l] = add16(part[0][k][l], mul16(a0[j + l], sk[l]));
            part[1][k][l] = add16(part[1][k][l], mul16(a1[j + l], sk[l]));
          }
        }
      }
      for (std::size_t q = 0; q < 2; ++q) {
        for (std::size_t k = 0; k < kNbar; ++k) {
          std::uint16_t sum = e[(i + r + q) * kNbar + k];
          for (std::size_t l = 0; l < kLanes; ++l) sum = add16(sum, part[q][k][l]);
          b[(i + r + q) * kNbar + k] = sum;
        }
      }
    }
  }
  wipe(part, sizeof part);
}

// B' = S' A + E'. For each group of rows i..i+3 of A, row k of B' gains
// sum_r S'[k][i+r] * A[i+r][.]: an axpy over contiguous entries.
void sa_plus_e_portable(const std::uint8_t* seed_a, const std::uint16_t* s, const std::uint16_t* e,
                        std::uint16_t* bp) noexcept {
  std::copy(e, e + kNNbar, bp);
  std::array<std::uint16_t, kRowsPerPass * kN> a;
  for (std::size_t pass = 0; pass < kN; pass += kRowsPerPass) {
    gen_a_rows_x8(seed_a, pass, a.data());
    for (std::size_t g = 0; g < kRowsPerPass; g += 4) {
      const std::size_t i = pass + g;
      const std::uint16_t* a0 = a.data() + g * kN;
      const std::uint16_t* a1 = a0 + kN;
      const std::uint16_t* a2 = a1 + kN;
      const std::uint16_t* a3 = a2 + kN;
      for (std::size_t k = 0; k < kNbar; ++k) {
        const std::uint16_t s0 = s[k * kN + i];
        const std::uint16_t s1 = s[k * kN + i + 1];
        const std::uint16_t s2 = s[k * kN + i + 2];
        const std::uint16_t s3 = s[k * kN + i + 3];
        std::uint16_t* row = bp + k * kN;
        for (std::size_t j = 0; j < kN; ++j) {
          const std::uint32_t sum =
              static_cast<std::uint32_t>(s0) * a0[j] + static_cast<std::uint32_t>(s1) * a1[j] +
              static_cast<std::uint32_t>(s2) * a2[j] + static_cast<std::uint32_t>(s3) * a3[j];
          row[j] = static_cast<std::uint16_t>(row[j] + sum);
        }
      }
    }
  }
}

}  // namespace

bool product_impl_available(ProductImpl impl) noexcept {
  __builtin_cpu_init();
  switch (impl) {
    case ProductImpl::Portable: return true;
    case ProductImpl::Avx2: return __builtin_cpu_supports("avx2") != 0;
    case ProductImpl::Avx512: return pqc::detail::x8_available() && __builtin_cpu_supports("avx512bw") != 0;
  }
  return false;
}

namespace {

ProductImpl best_product_impl() noexcept {
  static const ProductImpl best = [] {
    if (!pqc::detail::simd_allowed()) return ProductImpl::Portable;
    for (const ProductImpl impl : {ProductImpl::Avx512, ProductImpl::Avx2}) {
      if (product_impl_available(impl)) return impl;
    }
    return ProductImpl::Portable;
  }();
  return best;
}

using ProductFn = void (*)(const std::uint8_t*, const std::uint16_t*, const std::uint16_t*,
                           std::uint16_t*) noexcept;
struct Products {
  ProductFn as_plus_e;
  ProductFn sa_plus_e;
};

// Indexed by ProductImpl.
constexpr Products kProducts[] = {
    {as_plus_e_portable, sa_plus_e_portable},
    {mul_add_as_plus_e_avx2, mul_add_sa_plus_e_avx2},
    {mul_add_as_plus_e_avx512, mul_add_sa_plus_e_avx512},
};

const Products& products(ProductImpl impl) noexcept { return kProducts[static_cast<std::size_t>(impl)]; }

}  // namespace

bool mul_add_as_plus_e_using(ProductImpl impl, const std::uint8_t* seed_a, const std::uint16_t* st,
                             const std::uint16_t* e, std::uint16_t* b) noexcept {
  if (!product_impl_available(impl)) return false;
  products(impl).as_plus_e(seed_a, st, e, b);
  return true;
}

bool mul_add_sa_plus_e_using(ProductImpl impl, const std::uint8_t* seed_a, const std::uint16_t* s,
                             const std::uint16_t* e, std::uint16_t* bp) noexcept {
  if (!product_impl_available(impl)) return false;
  products(impl).sa_plus_e(seed_a, s, e, bp);
  return true;
}

void mul_add_as_plus_e(const std::uint8_t* seed_a, const std::uint16_t* st, const std::uint16_t* e,
                       std::uint16_t* b) noexcept {
  products(best_product_impl()).as_plus_e(seed_a, st, e, b);
}

void mul_add_sa_plus_e(const std::uint8_t* seed_a, const std::uint16_t* s, const std::uint16_t* e,
                       std::uint16_t* bp) noexcept {
  products(best_product_impl()).sa_plus_e(seed_a, s, e, bp);
}

void mul_add_sb_plus_e(const std::uint16_t* s, const std::uint16_t* b, const std::uint16_t* e,
                       std::uint16_t* v) noexcept {
  for (std::size_t k = 0; k < kNbar; ++k) {
    std::uint16_t acc[kNbar];
    for (std::size_t l = 0; l < kNbar; ++l) acc[l] = e[k * kNbar + l];
    const std::uint16_t* sk = s + k * kN;
    for (std::size_t j = 0; j < kN; ++j) {
      const std::uint16_t* bj = b + j * kNbar;
      for (std::size_t l = 0; l < kNbar; ++l) acc[l] = add16(acc[l], mul16(sk[j], bj[l]));
    }
    for (std::size_t l = 0; l < kNbar; ++l) v[k * kNbar + l] = acc[l];
    wipe(acc, sizeof acc);
  }
}

void mul_bs_sub(const std::uint16_t* c, const std::uint16_t* bp, const std::uint16_t* st,
                std::uint16_t* m) noexcept {
  for (std::size_t k = 0; k < kNbar; ++k) {
    const std::uint16_t* bk = bp + k * kN;
    for (std::size_t l = 0; l < kNbar; ++l) {
      const std::uint16_t* sl = st + l * kN;
      std::uint16_t dot = 0;
      for (std::size_t j = 0; j < kN; ++j) dot = add16(dot, mul16(bk[j], sl[j]));
      m[k * kNbar + l] = static_cast<std::uint16_t>(c[k * kNbar + l] - dot);
    }
  }
}

void pack16(const std::uint16_t* in, std::size_t count, std::uint8_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    out[2 * i] = static_cast<std::uint8_t>(in[i] >> 8);
    out[2 * i + 1] = static_cast<std::uint8_t>(in[i]);
  }
}

void unpack16(const std::uint8_t* in, std::size_t count, std::uint16_t* out) noexcept {
  for (std::size_t i = 0; i < count; ++i) {
    out[i] = static_cast<std::uint16_t>(static_cast<std::uint32_t>(in[2 * i]) << 8 | in[2 * i + 1]);
  }
}

// Encode: entry x of the message becomes x * q / 2^B = x << 12.
void encode_add(const std::uint8_t* msg, std::uint16_t* v) noexcept {
  for (std::size_t i = 0; i < kNbarNbar / 2; ++i) {
    const std::uint32_t lo = msg[i] & 0x0Fu;
    const std::uint32_t hi = static_cast<std::uint32_t>(msg[i]) >> 4;
    v[2 * i] = static_cast<std::uint16_t>(v[2 * i] + (lo << (16 - kB)));
    v[2 * i + 1] = static_cast<std::uint16_t>(v[2 * i + 1] + (hi << (16 - kB)));
  }
}

// Decode: round(x * 2^B / q) mod 2^B, i.e. (x + 2^11) >> 12 on 16 bits.
void decode(const std::uint16_t* m, std::uint8_t* msg) noexcept {
  constexpr std::uint32_t kHalf = 1u << (16 - kB - 1);
  for (std::size_t i = 0; i < kNbarNbar / 2; ++i) {
    const std::uint32_t lo = ((static_cast<std::uint32_t>(m[2 * i]) + kHalf) >> (16 - kB)) & 0x0Fu;
    const std::uint32_t hi = ((static_cast<std::uint32_t>(m[2 * i + 1]) + kHalf) >> (16 - kB)) & 0x0Fu;
    msg[i] = static_cast<std::uint8_t>(lo | hi << 4);
  }
}

}  // namespace pqc::frodo::detail

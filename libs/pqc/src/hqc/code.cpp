// The concatenated code of HQC (HQC specification 2025-08-22, "Concatenated codes"):
// an outer shortened Reed-Solomon code [90, 32, 59] over GF(2^8) and an
// inner duplicated Reed-Muller code RM(1,7) (each symbol's 128-bit
// codeword repeated five times). Everything here runs in constant time:
// GF(2^8) products are computed with masks (no log/antilog lookups on
// secret values), Berlekamp-Massey, the root search and Forney's formula
// loop over fixed bounds, and the Reed-Muller decoder scans all 128
// Hadamard coefficients.
#include <array>
#include <cstddef>
#include <cstdint>

#include "hqc_internal.h"
#include "pqc/common.h"

namespace pqc::hqc::detail {
namespace {

constexpr unsigned kGfPoly = 0x11D;  // x^8 + x^4 + x^3 + x^2 + 1, alpha = x

constexpr std::uint8_t gf_mul_const(std::uint8_t a, std::uint8_t b) {
  unsigned r = 0;
  for (unsigned i = 0; i < 8; ++i) r ^= (static_cast<unsigned>(a) << i) & (0u - ((static_cast<unsigned>(b) >> i) & 1u));
  for (unsigned i = 14; i >= 8; --i) r ^= (kGfPoly << (i - 8)) & (0u - ((r >> i) & 1u));
  return static_cast<std::uint8_t>(r);
}

// alpha^i for i in [0, 255); only ever indexed by public exponents.
constexpr std::array<std::uint8_t, 255> make_exp() {
  std::array<std::uint8_t, 255> t{};
  std::uint8_t v = 1;
  for (std::size_t i = 0; i < 255; ++i) {
    t[i] = v;
    v = gf_mul_const(v, 2);
  }
  return t;
}
constexpr auto kExp = make_exp();

// Generator polynomial g(x) = prod_{i=1}^{2 delta} (x - alpha^i), monic of
// degree 58, coefficient of x^j at index j.
constexpr std::array<std::uint8_t, kParity + 1> make_generator() {
  std::array<std::uint8_t, kParity + 1> g{};
  g[0] = 1;
  for (std::size_t i = 1; i <= kParity; ++i) {
    const std::uint8_t root = kExp[i];
    // g <- g * (x + root)
    for (std::size_t j = i; j > 0; --j) g[j] = static_cast<std::uint8_t>(g[j - 1] ^ gf_mul_const(g[j], root));
    g[0] = gf_mul_const(g[0], root);
  }
  return g;
}
constexpr auto kGen = make_generator();
static_assert(kGen[kParity] == 1);

// A field element b as the 64-bit word whose byte k is b * x^k. Products
// with b are then linear combinations of these eight bytes, selected by the
// bits of the other factor with masks (no table is indexed by secret data).
constexpr std::uint64_t basis_const(std::uint8_t b) {
  std::uint64_t w = 0;
  std::uint8_t t = b;
  for (unsigned k = 0; k < 8; ++k) {
    w |= static_cast<std::uint64_t>(t) << (8 * k);
    t = gf_mul_const(t, 2);
  }
  return w;
}

// Bases of alpha^e for public exponents e.
constexpr std::array<std::uint64_t, 255> make_pow_basis() {
  std::array<std::uint64_t, 255> t{};
  for (std::size_t e = 0; e < 255; ++e) t[e] = basis_const(kExp[e]);
  return t;
}
constexpr auto kPowBasis = make_pow_basis();

constexpr std::array<std::uint64_t, kParity + 1> make_gen_basis() {
  std::array<std::uint64_t, kParity + 1> t{};
  for (std::size_t j = 0; j <= kParity; ++j) t[j] = basis_const(kGen[j]);
  return t;
}
constexpr auto kGenBasis = make_gen_basis();

inline std::uint64_t gf_basis(std::uint8_t b) noexcept {
  std::uint64_t w = 0;
  std::uint32_t t = b;
  for (unsigned k = 0; k < 8; ++k) {
    w |= static_cast<std::uint64_t>(t) << (8 * k);
    // t <- t * x mod (x^8 + x^4 + x^3 + x^2 + 1)
    t = ((t << 1) ^ (kGfPoly & (0u - (t >> 7)))) & 0xFFu;
  }
  return w;
}

// a * b where basis = gf_basis(b).
inline std::uint8_t gf_mul_basis(std::uint8_t a, std::uint64_t basis) noexcept {
  // Byte k of sel is nonzero exactly when bit k of a is set; it then becomes 0xFF.
  std::uint64_t sel = (static_cast<std::uint64_t>(a) * 0x0101010101010101ULL) & 0x8040201008040201ULL;
  sel = ((sel & 0x7F7F7F7F7F7F7F7FULL) + 0x7F7F7F7F7F7F7F7FULL) | sel;  // high bit of each byte: byte != 0
  sel = ((sel >> 7) & 0x0101010101010101ULL) * 0xFFULL;
  std::uint64_t r = sel & basis;
  r ^= r >> 32;
  r ^= r >> 16;
  r ^= r >> 8;
  return static_cast<std::uint8_t>(r);
}

inline std::uint8_t gf_inv(std::uint8_t a) noexcept {
  // a^254 (0 maps to 0).
  const std::uint8_t a2 = gf_mul(a, a);
  const std::uint8_t a3 = gf_mul(a2, a);
  const std::uint8_t a6 = gf_mul(a3, a3);
  const std::uint8_t a7 = gf_mul(a6, a);
  const std::uint8_t a14 = gf_mul(a7, a7);
  const std::uint8_t a15 = gf_mul(a14, a);
  const std::uint8_t a30 = gf_mul(a15, a15);
  const std::uint8_t a31 = gf_mul(a30, a);
  const std::uint8_t a62 = gf_mul(a31, a31);
  const std::uint8_t a63 = gf_mul(a62, a);
  const std::uint8_t a126 = gf_mul(a63, a63);
  const std::uint8_t a127 = gf_mul(a126, a);
  return gf_mul(a127, a127);
}

inline std::uint32_t ct_is_zero32(std::uint32_t x) noexcept {
  // 0xFFFFFFFF when x == 0.
  return 0u - (((x | (0u - x)) >> 31) ^ 1u);
}

}  // namespace

std::uint8_t gf_mul(std::uint8_t a, std::uint8_t b) noexcept { return gf_mul_basis(a, gf_basis(b)); }

// Systematic encoding: cdw = (x^58 m(x) mod g(x)) || m, i.e. the 58 parity
// symbols first and the 32 message symbols last (codeword symbol j is the
// coefficient of x^j).
void rs_encode(std::uint8_t* cdw, const std::uint8_t* msg) noexcept {
  std::uint8_t par[kParity] = {};
  for (std::size_t t = kK; t-- > 0;) {
    const std::uint8_t gate = static_cast<std::uint8_t>(msg[t] ^ par[kParity - 1]);
    for (std::size_t j = kParity - 1; j > 0; --j) {
      par[j] = static_cast<std::uint8_t>(par[j - 1] ^ gf_mul_basis(gate, kGenBasis[j]));
    }
    par[0] = gf_mul_basis(gate, kGenBasis[0]);
  }
  for (std::size_t j = 0; j < kParity; ++j) cdw[j] = par[j];
  for (std::size_t j = 0; j < kK; ++j) cdw[kParity + j] = msg[j];
  wipe(par, sizeof par);
}

// Decodes up to delta symbol errors in place and writes the message part.
// Syndromes S_i = c(alpha^i), i = 1..2delta; error locator by a
// branch-free Berlekamp-Massey; roots by evaluating at alpha^-j for every
// position j; error values by Forney's formula (first root alpha^1).
void rs_decode(std::uint8_t* msg, std::uint8_t* cdw) noexcept {
  constexpr std::size_t T2 = kParity;  // 2 delta
  std::uint8_t syn[T2];
  for (std::size_t i = 0; i < T2; ++i) {
    std::uint8_t s = 0;
    for (std::size_t j = 0; j < kN1; ++j) s ^= gf_mul_basis(cdw[j], kPowBasis[((i + 1) * j) % 255]);
    syn[i] = s;
  }
  std::uint64_t synb[T2];
  for (std::size_t i = 0; i < T2; ++i) synb[i] = gf_basis(syn[i]);

  // Berlekamp-Massey over GF(256), all branches replaced by masks.
  std::uint8_t c[T2 + 1] = {};   // connection polynomial sigma(x)
  std::uint8_t bx[T2 + 1] = {};  // x^m B(x)
  std::uint8_t tmp[T2 + 1];
  c[0] = 1;
  bx[1] = 1;  // x * B(x) with B = 1
  std::uint32_t len = 0;
  std::uint8_t bdisc = 1;
  for (std::size_t step = 0; step < T2; ++step) {
    std::uint8_t d = 0;
    for (std::size_t i = 0; i <= step; ++i) d ^= gf_mul_basis(c[i], synb[step - i]);
    const std::uint32_t dnz = ~ct_is_zero32(d);
    // 2L <= step  <=>  step - 2L >= 0 (as signed)
    const std::uint32_t le = 0u - (((static_cast<std::uint32_t>(step) - 2u * len) >> 31) ^ 1u);
    const std::uint32_t upd = dnz & le;
    const std::uint8_t upd8 = static_cast<std::uint8_t>(upd);
    const std::uint8_t coef = gf_mul(d, gf_inv(bdisc));
    const std::uint64_t coefb = gf_basis(coef);
    // deg(x^m B) <= step + 1 at this step (public bound)
    const std::size_t top = step + 1 < T2 ? step + 1 : T2;
    for (std::size_t i = 0; i <= T2; ++i) tmp[i] = c[i];
    for (std::size_t i = 0; i <= top; ++i) c[i] = static_cast<std::uint8_t>(c[i] ^ gf_mul_basis(bx[i], coefb));
    len = (upd & (static_cast<std::uint32_t>(step) + 1u - len)) | (~upd & len);
    bdisc = static_cast<std::uint8_t>((upd8 & d) | (~upd8 & bdisc));
    // next x^m B(x): x * tmp when updated, x * bx otherwise
    for (std::size_t i = T2; i > 0; --i) {
      bx[i] = static_cast<std::uint8_t>((upd8 & tmp[i - 1]) | (~upd8 & bx[i - 1]));
    }
    bx[0] = 0;
  }

  // Omega(x) = S(x) sigma(x) mod x^delta (its degree is below L <= delta
  // whenever decoding succeeds), S(x) = sum S_{i+1} x^i.
  std::uint8_t omega[kDelta] = {};
  for (std::size_t k = 0; k < kDelta; ++k) {
    std::uint8_t acc = 0;
    for (std::size_t i = 0; i <= k; ++i) acc ^= gf_mul_basis(c[i], synb[k - i]);
    omega[k] = acc;
  }

  for (std::size_t j = 0; j < kN1; ++j) {
    // X^-1 = alpha^-j; powers by public exponent.
    const std::size_t inv_exp = (255 - j) % 255;
    std::uint8_t sv = 0, dv = 0, ov = 0;
    for (std::size_t i = 0; i <= kDelta; ++i) {
      const std::uint64_t pb = kPowBasis[(inv_exp * i) % 255];
      sv ^= gf_mul_basis(c[i], pb);
      // sigma'(x) = sum_{i odd} c_i x^(i-1): term / x = c_i x^(i-1)
      if ((i & 1u) != 0) dv ^= gf_mul_basis(c[i], kPowBasis[(inv_exp * (i - 1)) % 255]);
      if (i < kDelta) ov ^= gf_mul_basis(omega[i], pb);
    }
    const std::uint8_t is_root = static_cast<std::uint8_t>(ct_is_zero32(sv));
    const std::uint8_t e = gf_mul(ov, gf_inv(dv));
    cdw[j] = static_cast<std::uint8_t>(cdw[j] ^ (is_root & e));
  }
  for (std::size_t j = 0; j < kK; ++j) msg[j] = cdw[kParity + j];

  wipe(syn, sizeof syn);
  wipe(synb, sizeof synb);
  wipe(c, sizeof c);
  wipe(bx, sizeof bx);
  wipe(tmp, sizeof tmp);
  wipe(omega, sizeof omega);
  wipe(&bdisc, sizeof bdisc);
}

// RM(1,7): bit t (0..127) of the codeword of byte m is
// m_7 xor <t, (m_0..m_6)>; the 128-bit word is written five times, so RS
// symbol i fills words 10i .. 10i+9 of the 900-word codeword.
void rm_encode(std::uint64_t* cdw, const std::uint8_t* msg) noexcept {
  for (std::size_t i = 0; i < kN1; ++i) {
    const std::uint64_t m = msg[i];
    auto bit = [m](unsigned k) { return 0ULL - ((m >> k) & 1ULL); };
    std::uint64_t lo = bit(7);
    lo ^= bit(0) & 0xAAAAAAAAAAAAAAAAULL;
    lo ^= bit(1) & 0xCCCCCCCCCCCCCCCCULL;
    lo ^= bit(2) & 0xF0F0F0F0F0F0F0F0ULL;
    lo ^= bit(3) & 0xFF00FF00FF00FF00ULL;
    lo ^= bit(4) & 0xFFFF0000FFFF0000ULL;
    lo ^= bit(5) & 0xFFFFFFFF00000000ULL;
    const std::uint64_t hi = lo ^ bit(6);
    for (std::size_t copy = 0; copy < kRmMultiplicity; ++copy) {
      cdw[i * 2 * kRmMultiplicity + 2 * copy] = lo;
      cdw[i * 2 * kRmMultiplicity + 2 * copy + 1] = hi;
    }
  }
}

// Soft majority over the five copies, fast Hadamard transform, then the
// first coefficient of largest magnitude gives bits 0..6 and its sign
// bit 7.
void rm_decode(std::uint8_t* msg, const std::uint64_t* cdw) noexcept {
  std::int32_t f[128];
  for (std::size_t i = 0; i < kN1; ++i) {
    for (std::size_t t = 0; t < 128; ++t) f[t] = 0;
    for (std::size_t copy = 0; copy < kRmMultiplicity; ++copy) {
      const std::uint64_t lo = cdw[i * 2 * kRmMultiplicity + 2 * copy];
      const std::uint64_t hi = cdw[i * 2 * kRmMultiplicity + 2 * copy + 1];
      for (unsigned t = 0; t < 64; ++t) {
        f[t] += static_cast<std::int32_t>((lo >> t) & 1u);
        f[64 + t] += static_cast<std::int32_t>((hi >> t) & 1u);
      }
    }
    for (std::size_t half = 1; half < 128; half <<= 1) {
      for (std::size_t blk = 0; blk < 128; blk += 2 * half) {
        for (std::size_t t = blk; t < blk + half; ++t) {
          const std::int32_t x = f[t];
          const std::int32_t y = f[t + half];
          f[t] = x + y;
          f[t + half] = x - y;
        }
      }
    }
    // With 0/1 counts the transform is -(1/2) of the +-1 transform, except
    // for coefficient 0, which carries an extra 64 * multiplicity.
    f[0] -= static_cast<std::int32_t>(64 * kRmMultiplicity);

    std::uint32_t peak_abs = 0, pos = 0, peak_neg = 0;
    for (std::uint32_t t = 0; t < 128; ++t) {
      const std::uint32_t v = static_cast<std::uint32_t>(f[t]);
      const std::uint32_t neg = v >> 31;
      const std::uint32_t nmask = 0u - neg;
      const std::uint32_t abs = (v ^ nmask) + neg;
      const std::uint32_t gt = 0u - ((peak_abs - abs) >> 31);  // abs > peak_abs
      peak_abs = (gt & abs) | (~gt & peak_abs);
      pos = (gt & t) | (~gt & pos);
      peak_neg = (gt & neg) | (~gt & peak_neg);
    }
    msg[i] = static_cast<std::uint8_t>(pos | ((peak_neg ^ 1u) << 7));
  }
  wipe(f, sizeof f);
}

void code_encode(std::uint64_t* cdw, const std::uint8_t* msg) noexcept {
  std::uint8_t rs[kN1];
  rs_encode(rs, msg);
  rm_encode(cdw, rs);
  wipe(rs, sizeof rs);
}

void code_decode(std::uint8_t* msg, const std::uint64_t* cdw) noexcept {
  std::uint8_t rs[kN1];
  rm_decode(rs, cdw);
  rs_decode(msg, rs);
  wipe(rs, sizeof rs);
}

}  // namespace pqc::hqc::detail

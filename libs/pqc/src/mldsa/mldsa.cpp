// ML-DSA-65 and ML-DSA-87: FIPS 204 Algorithms 2, 3 and 6 to 8, with the
// encodings of §7.2 and ExpandA / ExpandS of §7.3.
#include "pqc/mldsa.h"

#include <cstring>
#include <type_traits>

#include "../keccak_x4.h"
#include "internal.h"
#include "pqc/keccak.h"

namespace pqc::mldsa {
namespace {

using detail::kGamma1;
using detail::kGamma2;
using detail::kN;
using detail::kPolyT0Bytes;
using detail::kPolyT1Bytes;
using detail::kPolyW1Bytes;
using detail::kPolyZBytes;
using detail::kTrBytes;
using detail::Poly;

// Parameter sets, FIPS 204 Table 1 (gamma1 = 2^19 and gamma2 = (q-1)/32 for both).
struct MlDsa65 {
  static constexpr std::size_t k = 6, l = 5, ctilde = 48, omega = 55;
  static constexpr int eta = 4, eta_bits = 4, tau = 49, beta = 196;
};
struct MlDsa87 {
  static constexpr std::size_t k = 8, l = 7, ctilde = 64, omega = 75;
  static constexpr int eta = 2, eta_bits = 3, tau = 60, beta = 120;
};

template <class P>
struct Sizes {
  static constexpr std::size_t eta_poly = 32 * P::eta_bits;
  static constexpr std::size_t pk = 32 + P::k * kPolyT1Bytes;
  static constexpr std::size_t sk = 2 * 32 + kTrBytes + (P::l + P::k) * eta_poly + P::k * kPolyT0Bytes;
  static constexpr std::size_t sig = P::ctilde + P::l * kPolyZBytes + P::omega + P::k;
  static constexpr std::size_t w1 = P::k * kPolyW1Bytes;
};
static_assert(Sizes<MlDsa65>::pk == pk_bytes(Params::MlDsa65) && Sizes<MlDsa87>::pk == pk_bytes(Params::MlDsa87));
static_assert(Sizes<MlDsa65>::sk == sk_bytes(Params::MlDsa65) && Sizes<MlDsa87>::sk == sk_bytes(Params::MlDsa87));
static_assert(Sizes<MlDsa65>::sig == sig_bytes(Params::MlDsa65) && Sizes<MlDsa87>::sig == sig_bytes(Params::MlDsa87));

using Parts = std::span<const std::span<const std::uint8_t>>;

// Runs fill(outW, indexW, ride) over out[0..count) W at a time; the lanes
// past count are null (the samplers leave them unused), with indices past
// count. While `rider` (if any) is absorbing, a pass gives it its last lane
// (ride is the rider, that lane's output null) and takes W - 1 of out;
// otherwise ride is null.
template <std::size_t W, class Fill>
void in_groups(Poly* const* out, std::size_t count, pqc::detail::KeccakRider* rider, Fill&& fill) noexcept {
  for (std::size_t e = 0; e < count;) {
    pqc::detail::KeccakRider* ride = rider != nullptr && rider->absorbing() ? rider : nullptr;
    const std::size_t take = ride != nullptr ? W - 1 : W;
    Poly* o[W];
    std::size_t index[W];
    for (std::size_t j = 0; j < W; ++j) {
      o[j] = j < take && e + j < count ? out[e + j] : nullptr;
      index[j] = e + j;
    }
    fill(o, index, ride);
    e += take;
  }
}
// Runs fill(width, outW, indexW, ride) over out[0..count) eight at a time
// where the processor has the eight-way permutation, else four at a time;
// width is a std::integral_constant of 4 or 8.
template <class Fill>
void in_widest(Poly* const* out, std::size_t count, pqc::detail::KeccakRider* rider, Fill&& fill) noexcept {
  if (pqc::detail::x8_available()) {
    in_groups<8>(out, count, rider, [&fill](Poly* const o[8], const std::size_t index[8], auto* ride) {
      fill(std::integral_constant<std::size_t, 8>{}, o, index, ride);
    });
  } else {
    in_groups<4>(out, count, rider, [&fill](Poly* const o[4], const std::size_t index[4], auto* ride) {
      fill(std::integral_constant<std::size_t, 4>{}, o, index, ride);
    });
  }
}

// FIPS 204 Algorithm 32, ExpandA: A[r][s] from rho || s || r, in the NTT
// domain. A rider (verification's tr = H(pk)) takes the last lane of the
// first passes until its input is absorbed (the caller finishes it); which
// pass makes a polynomial changes nothing in it.
template <class P>
void expand_a(Poly (&a)[P::k][P::l], std::span<const std::uint8_t, 32> rho,
              pqc::detail::KeccakRider* rider = nullptr) noexcept {
  Poly* out[P::k * P::l];
  for (std::size_t i = 0; i < P::k * P::l; ++i) out[i] = &a[i / P::l][i % P::l];
  in_widest(out, P::k * P::l, rider, [rho](auto width, Poly* const* o, const std::size_t* index, auto* ride) {
    constexpr std::size_t W = decltype(width)::value;
    std::uint8_t s[W], r[W];
    for (std::size_t j = 0; j < W; ++j) {
      s[j] = static_cast<std::uint8_t>(index[j] % P::l);
      r[j] = static_cast<std::uint8_t>(index[j] / P::l);
    }
    if constexpr (W == 8) {
      detail::rej_ntt_poly_x8(o, rho, s, r, ride);
    } else {
      detail::rej_ntt_poly_x4(o, rho, s, r, ride);
    }
  });
}

// ExpandS (FIPS 204 Algorithm 33) over the polynomials out[0..count), with
// nonces 0, 1, ...
void expand_bounded(Poly* const* out, std::size_t count, std::span<const std::uint8_t, 64> rho, int eta) noexcept {
  in_widest(out, count, nullptr, [rho, eta](auto width, Poly* const* o, const std::size_t* index, auto*) {
    constexpr std::size_t W = decltype(width)::value;
    std::uint16_t nonce[W];
    for (std::size_t j = 0; j < W; ++j) nonce[j] = static_cast<std::uint16_t>(index[j]);
    if constexpr (W == 8) {
      detail::rej_bounded_poly_x8(o, rho, nonce, eta);
    } else {
      detail::rej_bounded_poly_x4(o, rho, nonce, eta);
    }
  });
}

// ExpandMask (FIPS 204 Algorithm 34) as a stream: the polynomials of
// nonces 0, 1, 2, ... in turn, made eight (or four) a pass so that no lane
// of a pass idles when l is not a multiple of the width. Signing takes l of
// them an attempt, so attempt n gets nonces n l .. n l + l - 1 as the
// standard's kappa = n l says. While an attempt hashes its commitment, the
// next attempt's masks are made ahead in the other lanes of that hash's
// permutations (ride_along); masks made for an attempt that never comes
// are dropped unused. Held in the signer's wiped secrets.
struct MaskStream {
  static constexpr std::size_t kPool = 16;  // >= (l - 1) + 7 for l <= 7
  Poly pool[kPool];                         // the mask of nonce n at pool[n % kPool]
  std::size_t made = 0;                     // nonces below this are made
  std::size_t next = 0;                     // the next nonce handed out

  void take(Poly& y, std::span<const std::uint8_t, 64> rho) noexcept {
    if (next == made) refill(rho, nullptr);
    y = pool[next % kPool];
    ++next;
  }

  // Runs `rider` to the end, in the last lane of a pass that makes masks
  // ahead when fewer than `l` are waiting and riding pays (the pass takes
  // as many permutations as a mask, and the rider what it needs beyond them
  // alone).
  void ride_along(std::span<const std::uint8_t, 64> rho, pqc::detail::KeccakRider& rider, std::size_t l) noexcept {
    if (made - next < l && pqc::detail::riding_pays()) refill(rho, &rider);
    rider.finish();
  }

 private:
  template <std::size_t W>
  void refill_wide(std::span<const std::uint8_t, 64> rho, pqc::detail::KeccakRider* rider) noexcept {
    const std::size_t count = rider != nullptr ? W - 1 : W;
    std::uint16_t nonce[W];
    Poly* out[W];
    for (std::size_t j = 0; j < W; ++j) {
      nonce[j] = static_cast<std::uint16_t>(made + j);  // never handed out past 65535
      out[j] = j < count ? &pool[(made + j) % kPool] : nullptr;
    }
    if constexpr (W == 8) {
      detail::expand_mask_poly_x8(out, rho, nonce, rider);
    } else {
      detail::expand_mask_poly_x4(out, rho, nonce, rider);
    }
    made += count;
  }

  void refill(std::span<const std::uint8_t, 64> rho, pqc::detail::KeccakRider* rider) noexcept {
    if (pqc::detail::x8_available()) {
      refill_wide<8>(rho, rider);
    } else {
      refill_wide<4>(rho, rider);
    }
  }
};

// mu = H(tr || M', 64), M' given in pieces (FIPS 204 Algorithm 7 line 6).
void message_representative(std::span<const std::uint8_t, kTrBytes> tr, Parts mprime,
                            std::span<std::uint8_t, 64> mu) noexcept {
  Shake256 h;
  h.absorb(tr);
  for (const auto& part : mprime) h.absorb(part);
  h.squeeze(mu);
}

// w1Encode (FIPS 204 Algorithm 28) of HighBits(w) for one polynomial w
// given in [0, q): four bits a coefficient.
void encode_w1(std::uint8_t* out, const Poly& w) noexcept {
  for (int j = 0; j < kN / 2; ++j) {
    out[j] = static_cast<std::uint8_t>(detail::highbits(w.c[2 * j]) | detail::highbits(w.c[2 * j + 1]) << 4);
  }
}

// 0xFFFFFFFF when |a| >= bound, else 0 (for |a| < 2^30 and bound > 0).
std::uint32_t exceeds(std::int32_t a, std::int32_t bound) noexcept {
  return static_cast<std::uint32_t>((bound - 1 - detail::ct_abs(a)) >> 31);
}

// FIPS 204 Algorithm 6.
template <class P>
void keygen_impl(std::span<const std::uint8_t, 32> xi, std::uint8_t* pk, std::uint8_t* sk) noexcept {
  using S = Sizes<P>;
  struct Secret {
    std::uint8_t seeds[128];  // rho || rho' || K
    Poly s1[P::l], s1hat[P::l], s2[P::k], t[P::k], t0[P::k];
  };
  Secret sec;
  Poly a[P::k][P::l];
  Poly t1[P::k];

  Shake256 h;
  h.absorb(xi);
  const std::uint8_t kl[2] = {static_cast<std::uint8_t>(P::k), static_cast<std::uint8_t>(P::l)};
  h.absorb(kl);
  h.squeeze(sec.seeds);
  const std::span<const std::uint8_t, 32> rho(sec.seeds, 32);
  const std::span<const std::uint8_t, 64> rhoprime(sec.seeds + 32, 64);
  ct_declassify(sec.seeds, 32);  // rho is the public key's first field

  expand_a<P>(a, rho);
  Poly* s12[P::l + P::k];  // s1 with nonces 0..l-1, s2 with l..l+k-1
  for (std::size_t r = 0; r < P::l; ++r) s12[r] = &sec.s1[r];
  for (std::size_t r = 0; r < P::k; ++r) s12[P::l + r] = &sec.s2[r];
  expand_bounded(s12, P::l + P::k, rhoprime, P::eta);
  for (std::size_t r = 0; r < P::l; ++r) {
    sec.s1hat[r] = sec.s1[r];
    detail::ntt(sec.s1hat[r]);
  }
  // t = NTT^-1(A o NTT(s1)) + s2, then Power2Round.
  for (std::size_t i = 0; i < P::k; ++i) {
    detail::dot_montgomery(sec.t[i], a[i], sec.s1hat, P::l);
    detail::invntt_tomont(sec.t[i]);
    for (int j = 0; j < kN; ++j) {
      const std::int32_t v = detail::caddq(detail::reduce32(sec.t[i].c[j] + sec.s2[i].c[j]));
      detail::power2round(v, t1[i].c[j], sec.t0[i].c[j]);
    }
  }

  // pkEncode (Algorithm 22).
  std::memcpy(pk, sec.seeds, 32);
  for (std::size_t i = 0; i < P::k; ++i) detail::pack_plain(pk + 32 + i * kPolyT1Bytes, t1[i], 10);
  ct_declassify(pk, S::pk);  // t1 is published as the public key

  // skEncode (Algorithm 24): rho || K || tr || s1 || s2 || t0.
  std::memcpy(sk, sec.seeds, 32);
  std::memcpy(sk + 32, sec.seeds + 96, 32);
  shake256(std::span<const std::uint8_t>(pk, S::pk), std::span(sk + 64, kTrBytes));
  std::uint8_t* p = sk + 128;
  for (std::size_t r = 0; r < P::l; ++r, p += S::eta_poly) detail::pack_offset(p, sec.s1[r], P::eta_bits, P::eta);
  for (std::size_t r = 0; r < P::k; ++r, p += S::eta_poly) detail::pack_offset(p, sec.s2[r], P::eta_bits, P::eta);
  for (std::size_t r = 0; r < P::k; ++r, p += kPolyT0Bytes) detail::pack_offset(p, sec.t0[r], 13, 1 << 12);
  wipe(&sec, sizeof sec);
}

// 0xFFFFFFFF when a coefficient of a lies below -eta, else 0. skDecode
// gives values eta - x for x < 2^eta_bits, so eta is the upper bound by
// construction; only the lower one can fail. The mask is built without a
// branch, for a secret polynomial.
template <class P>
std::uint32_t below_minus_eta(const Poly& a) noexcept {
  std::uint32_t bad = 0;
  for (int j = 0; j < kN; ++j) bad |= static_cast<std::uint32_t>((a.c[j] + P::eta) >> 31);
  return bad;
}

enum class SignOutcome { Signed, BadKey, GaveUp };

// FIPS 204 Algorithm 7. An expanded key whose s1 or s2 has a coefficient
// outside [-eta, eta] cannot come from KeyGen and is refused before it is
// used: signing with it would skew z and h by amounts that reveal the key.
template <class P>
[[gnu::always_inline]] inline SignOutcome sign_body(const std::uint8_t* sk, Parts mprime,
                                                   std::span<const std::uint8_t, 32> rnd, std::uint8_t* sig) noexcept {
  using S = Sizes<P>;
  struct Secret {
    std::uint8_t key[32];
    std::uint8_t rhopp[64];
    Poly s1[P::l], s2[P::k], t0[P::k];  // NTT domain
    Poly y[P::l];
    MaskStream mask;
    Poly zl[P::l];  // NTT(y), then cs1, then z
    Poly w[P::k];   // w, then ct0
    Poly wk[P::k];  // cs2, then w - cs2
    Poly c;         // c, then NTT(c)
    std::uint8_t h[P::k][kN];
    std::uint8_t mu_w1[64 + S::w1];  // mu || w1Encode(w1), the commitment hash's input
    std::uint8_t ctilde[P::ctilde];
  };
  Secret sec;
  Poly a[P::k][P::l];
  std::uint8_t rho[32], tr[kTrBytes], mu[64];

  // skDecode (Algorithm 25). rho and tr are public-key data (tr = H(pk)).
  std::memcpy(rho, sk, 32);
  std::memcpy(sec.key, sk + 32, 32);
  std::memcpy(tr, sk + 64, kTrBytes);
  ct_declassify(rho, sizeof rho);
  ct_declassify(tr, sizeof tr);
  const std::uint8_t* p = sk + 128;
  std::uint32_t out_of_range = 0;
  for (std::size_t r = 0; r < P::l; ++r, p += S::eta_poly) {
    detail::unpack_offset(sec.s1[r], p, P::eta_bits, P::eta);
    out_of_range |= below_minus_eta<P>(sec.s1[r]);
    detail::ntt(sec.s1[r]);
  }
  for (std::size_t r = 0; r < P::k; ++r, p += S::eta_poly) {
    detail::unpack_offset(sec.s2[r], p, P::eta_bits, P::eta);
    out_of_range |= below_minus_eta<P>(sec.s2[r]);
    detail::ntt(sec.s2[r]);
  }
  ct_declassify(&out_of_range, sizeof out_of_range);  // only the verdict on the key is revealed
  if (out_of_range != 0) {
    wipe(&sec, sizeof sec);
    return SignOutcome::BadKey;
  }
  for (std::size_t r = 0; r < P::k; ++r, p += kPolyT0Bytes) {
    detail::unpack_offset(sec.t0[r], p, 13, 1 << 12);
    detail::ntt(sec.t0[r]);
  }
  expand_a<P>(a, rho);
  message_representative(tr, mprime, mu);
  {
    Shake256 h;
    h.absorb(sec.key);
    h.absorb(rnd);
    h.absorb(mu);
    h.squeeze(sec.rhopp);
  }
  std::memcpy(sec.mu_w1, mu, sizeof mu);

  static_assert(MaskStream::kPool >= P::l - 1 + 7, "room for the masks made ahead");
  // ExpandMask's nonce kappa + r is two bytes: stop before it would wrap.
  constexpr std::size_t kMaxAttempts = 65536 / P::l;
  bool done = false;
  for (std::size_t attempt = 0; attempt < kMaxAttempts && !done; ++attempt) {
    for (std::size_t r = 0; r < P::l; ++r) sec.mask.take(sec.y[r], sec.rhopp);  // nonces attempt * l + r
    for (std::size_t r = 0; r < P::l; ++r) {
      sec.zl[r] = sec.y[r];
      detail::ntt(sec.zl[r]);
    }
    // w = NTT^-1(A o NTT(y)) in [0, q); c~ = H(mu || w1Encode(HighBits(w)))
    // of Algorithm 7, hashed beside the making of the next attempt's masks.
    for (std::size_t i = 0; i < P::k; ++i) {
      detail::dot_montgomery(sec.w[i], a[i], sec.zl, P::l);
      detail::invntt_tomont(sec.w[i]);
      for (int j = 0; j < kN; ++j) sec.w[i].c[j] = detail::caddq(sec.w[i].c[j]);
      encode_w1(sec.mu_w1 + 64 + i * kPolyW1Bytes, sec.w[i]);
    }
    {
      pqc::detail::KeccakRider h(kShake256Rate, 0x1F, sec.mu_w1, sizeof sec.mu_w1);
      sec.mask.ride_along(sec.rhopp, h, P::l);
      h.read(sec.ctilde, P::ctilde);
    }
    detail::sample_in_ball(sec.c, sec.ctilde, P::tau);
    detail::ntt(sec.c);

    // z = y + cs1 and r0 = LowBits(w - cs2), both checked with masks.
    std::uint32_t reject = 0;
    for (std::size_t r = 0; r < P::l; ++r) {
      detail::pointwise_montgomery(sec.zl[r], sec.c, sec.s1[r]);
      detail::invntt_tomont(sec.zl[r]);
      for (int j = 0; j < kN; ++j) {
        const std::int32_t z = detail::reduce32(sec.y[r].c[j] + sec.zl[r].c[j]);
        sec.zl[r].c[j] = z;
        reject |= exceeds(z, kGamma1 - P::beta);
      }
    }
    for (std::size_t i = 0; i < P::k; ++i) {
      detail::pointwise_montgomery(sec.wk[i], sec.c, sec.s2[i]);
      detail::invntt_tomont(sec.wk[i]);
      for (int j = 0; j < kN; ++j) {
        const std::int32_t v = detail::caddq(detail::reduce32(sec.w[i].c[j] - sec.wk[i].c[j]));
        sec.wk[i].c[j] = v;
        std::int32_t r1, r0;
        detail::decompose(v, r1, r0);
        reject |= exceeds(r0, kGamma2 - P::beta);
      }
    }
    ct_declassify(&reject, sizeof reject);  // the rejection decision is public
    if (reject != 0) continue;

    // ct0, the hint h = MakeHint(-ct0, w - cs2 + ct0) and their checks.
    std::int32_t ones = 0;
    for (std::size_t i = 0; i < P::k; ++i) {
      detail::pointwise_montgomery(sec.w[i], sec.c, sec.t0[i]);
      detail::invntt_tomont(sec.w[i]);
      for (int j = 0; j < kN; ++j) {
        const std::int32_t ct0 = detail::reduce32(sec.w[i].c[j]);
        reject |= exceeds(ct0, kGamma2);
        const std::int32_t v = sec.wk[i].c[j];
        const std::int32_t moved = detail::caddq(detail::reduce32(v + ct0));
        const auto diff = static_cast<std::uint32_t>(detail::highbits(moved) ^ detail::highbits(v));
        const auto bit = static_cast<std::uint8_t>((0u - diff) >> 31);  // 1 when the high bits differ
        sec.h[i][j] = bit;
        ones += bit;
      }
    }
    reject |= static_cast<std::uint32_t>((static_cast<std::int32_t>(P::omega) - ones) >> 31);
    ct_declassify(&reject, sizeof reject);  // the rejection decision is public
    if (reject != 0) continue;
    done = true;
  }
  if (!done) {
    wipe(&sec, sizeof sec);
    return SignOutcome::GaveUp;
  }

  // sigEncode (Algorithm 26) of the accepted (c~, z, h), all of which the
  // signature publishes.
  std::memcpy(sig, sec.ctilde, P::ctilde);
  std::uint8_t* out = sig + P::ctilde;
  for (std::size_t r = 0; r < P::l; ++r, out += kPolyZBytes) detail::pack_offset(out, sec.zl[r], 20, kGamma1);
  ct_declassify(sec.h, sizeof sec.h);  // the hint is published in the signature
  // HintBitPack (Algorithm 20). Every position is stored at the next free
  // slot and the slot kept when its bit is set: no branch on the bits. At
  // most omega bits are set, so the slot index stays within omega.
  std::uint8_t where[P::omega + 1];
  std::size_t index = 0;
  for (std::size_t i = 0; i < P::k; ++i) {
    for (int j = 0; j < kN; ++j) {
      where[index] = static_cast<std::uint8_t>(j);
      index += sec.h[i][j];
    }
    out[P::omega + i] = static_cast<std::uint8_t>(index);
  }
  std::memset(where + index, 0, P::omega - index);
  std::memcpy(out, where, P::omega);
  wipe(&sec, sizeof sec);
  return SignOutcome::Signed;
}

// HintBitUnpack (FIPS 204 Algorithm 21): false for a malformed encoding.
template <class P>
bool unpack_hint(std::uint8_t (&h)[P::k][kN], const std::uint8_t* y) noexcept {
  std::memset(h, 0, sizeof h);
  std::size_t index = 0;
  for (std::size_t i = 0; i < P::k; ++i) {
    const std::size_t end = y[P::omega + i];
    if (end < index || end > P::omega) return false;
    const std::size_t first = index;
    for (; index < end; ++index) {
      if (index > first && y[index - 1] >= y[index]) return false;
      h[i][y[index]] = 1;
    }
  }
  for (; index < P::omega; ++index) {
    if (y[index] != 0) return false;
  }
  return true;
}

// FIPS 204 Algorithm 8. All inputs are public.
template <class P>
[[gnu::always_inline]] inline bool verify_body(const std::uint8_t* pk, Parts mprime, const std::uint8_t* sig) noexcept {
  using S = Sizes<P>;
  Poly a[P::k][P::l];
  Poly t1[P::k], z[P::l], w[P::k], c;
  std::uint8_t h[P::k][kN];

  // sigDecode (Algorithm 27) and the norm check on z.
  const std::uint8_t* in = sig + P::ctilde;
  std::uint32_t too_big = 0;
  for (std::size_t r = 0; r < P::l; ++r, in += kPolyZBytes) {
    detail::unpack_z(z[r], in);
    for (int j = 0; j < kN; ++j) too_big |= exceeds(z[r].c[j], kGamma1 - P::beta);
  }
  if (too_big != 0 || !unpack_hint<P>(h, in)) return false;

  // pkDecode (Algorithm 23), then Algorithm 8's ExpandA with tr = H(pk)
  // riding in a lane of its permutations where that pays (neither needs
  // the other), then mu.
  const std::span<const std::uint8_t, 32> rho(pk, 32);
  for (std::size_t i = 0; i < P::k; ++i) detail::unpack_plain(t1[i], pk + 32 + i * kPolyT1Bytes, 10);
  std::uint8_t tr[kTrBytes], mu[64];
  pqc::detail::KeccakRider tr_hash(kShake256Rate, 0x1F, pk, S::pk);
  expand_a<P>(a, rho, pqc::detail::riding_pays() ? &tr_hash : nullptr);
  tr_hash.finish();
  tr_hash.read(tr, kTrBytes);
  message_representative(tr, mprime, mu);
  detail::sample_in_ball(c, std::span<const std::uint8_t>(sig, P::ctilde), P::tau);
  detail::ntt(c);
  for (std::size_t r = 0; r < P::l; ++r) detail::ntt(z[r]);

  // w'Approx = NTT^-1(A o NTT(z) - NTT(c) o NTT(t1 2^d)); w1' = UseHint(h, w'Approx).
  std::uint8_t w1[S::w1];
  for (std::size_t i = 0; i < P::k; ++i) {
    for (int j = 0; j < kN; ++j) t1[i].c[j] <<= detail::kD;
    detail::ntt(t1[i]);
    detail::pointwise_montgomery(t1[i], c, t1[i]);
    detail::dot_montgomery(w[i], a[i], z, P::l);
    for (int j = 0; j < kN; ++j) w[i].c[j] = detail::reduce32(w[i].c[j] - t1[i].c[j]);
    detail::invntt_tomont(w[i]);
    std::uint8_t* out = w1 + i * kPolyW1Bytes;
    for (int j = 0; j < kN / 2; ++j) {
      const std::int32_t lo = detail::use_hint(h[i][2 * j], detail::caddq(w[i].c[2 * j]));
      const std::int32_t hi = detail::use_hint(h[i][2 * j + 1], detail::caddq(w[i].c[2 * j + 1]));
      out[j] = static_cast<std::uint8_t>(lo | hi << 4);
    }
  }
  std::uint8_t ctilde[P::ctilde];
  Shake256 hash;
  hash.absorb(mu);
  hash.absorb(w1);
  hash.squeeze(ctilde);
  return ct_memeq_mask(ctilde, sig, P::ctilde) != 0;
}

// Signing and verification are written once and compiled twice: for the
// baseline instruction set and for AVX2, where their coefficient loops
// (reductions, Decompose, the hints and norm checks) become vector code.
// The processor picks one at first use; the portable cap of pqc/isa.h
// keeps the baseline one.
bool use_avx2() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  static const bool yes = [] {
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") != 0 && pqc::detail::simd_allowed();
  }();
  return yes;
#else
  return false;
#endif
}

template <class P>
SignOutcome sign_portable(const std::uint8_t* sk, Parts mprime, std::span<const std::uint8_t, 32> rnd,
                          std::uint8_t* sig) noexcept {
  return sign_body<P>(sk, mprime, rnd, sig);
}
template <class P>
bool verify_portable(const std::uint8_t* pk, Parts mprime, const std::uint8_t* sig) noexcept {
  return verify_body<P>(pk, mprime, sig);
}
#if defined(__x86_64__) && defined(__GNUC__)
template <class P>
[[gnu::target("avx2")]] SignOutcome sign_avx2(const std::uint8_t* sk, Parts mprime,
                                              std::span<const std::uint8_t, 32> rnd, std::uint8_t* sig) noexcept {
  return sign_body<P>(sk, mprime, rnd, sig);
}
template <class P>
[[gnu::target("avx2")]] bool verify_avx2(const std::uint8_t* pk, Parts mprime, const std::uint8_t* sig) noexcept {
  return verify_body<P>(pk, mprime, sig);
}
#endif

template <class P>
SignOutcome sign_impl(const std::uint8_t* sk, Parts mprime, std::span<const std::uint8_t, 32> rnd,
                      std::uint8_t* sig) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) return sign_avx2<P>(sk, mprime, rnd, sig);
#endif
  return sign_portable<P>(sk, mprime, rnd, sig);
}
template <class P>
bool verify_impl(const std::uint8_t* pk, Parts mprime, const std::uint8_t* sig) noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  if (use_avx2()) return verify_avx2<P>(pk, mprime, sig);
#endif
  return verify_portable<P>(pk, mprime, sig);
}

template <class P>
std::expected<void, Error> sign_checked(std::span<const std::uint8_t> sk, Parts mprime,
                                        std::span<const std::uint8_t, 32> rnd, std::span<std::uint8_t> sig) noexcept {
  if (sig.size() != Sizes<P>::sig) return std::unexpected(Error::BadLength);
  if (sk.size() != Sizes<P>::sk) {
    wipe(sig.data(), sig.size());
    return std::unexpected(Error::BadLength);
  }
  switch (sign_impl<P>(sk.data(), mprime, rnd, sig.data())) {
    case SignOutcome::Signed: return {};
    case SignOutcome::BadKey:
      wipe(sig.data(), sig.size());
      return std::unexpected(Error::BadKey);
    case SignOutcome::GaveUp: break;
  }
  wipe(sig.data(), sig.size());
  return std::unexpected(Error::SigningFailed);
}

template <class P>
std::expected<void, Error> verify_checked(std::span<const std::uint8_t> pk, Parts mprime,
                                          std::span<const std::uint8_t> sig) noexcept {
  if (pk.size() != Sizes<P>::pk) return std::unexpected(Error::BadLength);
  if (sig.size() != Sizes<P>::sig || !verify_impl<P>(pk.data(), mprime, sig.data())) {
    return std::unexpected(Error::BadSignature);
  }
  return {};
}

// The prefix 0 || |ctx| of M' in the pure (non-prehashed) form, Algorithms 2 and 3.
struct PureMessage {
  std::uint8_t prefix[2];
  std::span<const std::uint8_t> parts[3];
  PureMessage(std::span<const std::uint8_t> msg, std::span<const std::uint8_t> ctx) noexcept
      : prefix{0, static_cast<std::uint8_t>(ctx.size())}, parts{prefix, ctx, msg} {}
  PureMessage(const PureMessage&) = delete;
  PureMessage& operator=(const PureMessage&) = delete;
};

}  // namespace

std::expected<void, Error> keygen_internal(Params params, std::span<const std::uint8_t, 32> xi,
                                           std::span<std::uint8_t> pk, std::span<std::uint8_t> sk) noexcept {
  if (pk.size() != pk_bytes(params) || sk.size() != sk_bytes(params)) return std::unexpected(Error::BadLength);
  if (params == Params::MlDsa65) {
    keygen_impl<MlDsa65>(xi, pk.data(), sk.data());
  } else {
    keygen_impl<MlDsa87>(xi, pk.data(), sk.data());
  }
  return {};
}

std::expected<void, Error> sign_internal(Params params, std::span<const std::uint8_t> sk,
                                         std::span<const std::uint8_t> mprime, std::span<const std::uint8_t, 32> rnd,
                                         std::span<std::uint8_t> sig) noexcept {
  const std::span<const std::uint8_t> parts[1] = {mprime};
  return params == Params::MlDsa65 ? sign_checked<MlDsa65>(sk, parts, rnd, sig)
                                   : sign_checked<MlDsa87>(sk, parts, rnd, sig);
}

std::expected<void, Error> sign(Params params, std::span<const std::uint8_t> sk, std::span<const std::uint8_t> msg,
                                std::span<const std::uint8_t> ctx, std::span<std::uint8_t> sig) noexcept {
  if (ctx.size() > kMaxContextBytes) {
    if (sig.size() == sig_bytes(params)) wipe(sig.data(), sig.size());
    return std::unexpected(Error::ContextTooLong);
  }
  static constexpr std::uint8_t kZeroRnd[kRndBytes] = {};  // the deterministic variant
  const PureMessage m(msg, ctx);
  return params == Params::MlDsa65 ? sign_checked<MlDsa65>(sk, m.parts, kZeroRnd, sig)
                                   : sign_checked<MlDsa87>(sk, m.parts, kZeroRnd, sig);
}

std::expected<void, Error> verify_internal(Params params, std::span<const std::uint8_t> pk,
                                           std::span<const std::uint8_t> mprime,
                                           std::span<const std::uint8_t> sig) noexcept {
  const std::span<const std::uint8_t> parts[1] = {mprime};
  return params == Params::MlDsa65 ? verify_checked<MlDsa65>(pk, parts, sig)
                                   : verify_checked<MlDsa87>(pk, parts, sig);
}

std::expected<void, Error> verify(Params params, std::span<const std::uint8_t> pk, std::span<const std::uint8_t> msg,
                                  std::span<const std::uint8_t> ctx, std::span<const std::uint8_t> sig) noexcept {
  if (pk.size() != pk_bytes(params)) return std::unexpected(Error::BadLength);
  if (ctx.size() > kMaxContextBytes) return std::unexpected(Error::ContextTooLong);
  const PureMessage m(msg, ctx);
  return params == Params::MlDsa65 ? verify_checked<MlDsa65>(pk, m.parts, sig)
                                   : verify_checked<MlDsa87>(pk, m.parts, sig);
}

}  // namespace pqc::mldsa

// SLH-DSA-SHAKE-256f (FIPS 205, August 2024).
//
// Layout of the work: every tweakable hash of the SHAKE instantiation except
// T_l and the message hashes is SHAKE256(PK.seed || ADRS || M) with a 32- or
// 64-byte M, i.e. a single Keccak-f[1600] block. Those calls are batched four
// at a time through keccak_f1600_x4: the PRF calls and WOTS+ chains of a whole
// XMSS tree, the leaves and levels of a FORS tree. WOTS+ chains of unequal
// length (signing leaf, verification) go through a small scheduler that
// refills a lane as soon as its chain ends.
//
// Signing builds each XMSS tree once: the WOTS+ signature of the signing leaf
// is taken from its chains on the way to the public key, the authentication
// path and the root (the next layer's message) from the same tree. That is the
// same computation as Algorithms 10-12 and 16, without the repeated leaves.
#include "pqc/slhdsa.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "../keccak_x4.h"
#include "pqc/keccak.h"

namespace pqc::slhdsa {
namespace {

// Parameter set SLH-DSA-SHAKE-256f (FIPS 205, Table 2).
constexpr std::uint32_t kH = 68;
constexpr std::uint32_t kD = 17;
constexpr std::uint32_t kHp = 4;   // h'
constexpr std::uint32_t kA = 9;
constexpr std::uint32_t kK = 35;
constexpr std::uint32_t kW = 16;   // 2^lg_w
constexpr std::uint32_t kLen1 = 64;
constexpr std::uint32_t kLen = 67;  // len1 + len2
constexpr std::size_t kMBytes = 49;
constexpr std::size_t kMdBytes = 40;  // ceil(k * a / 8)

constexpr std::size_t kWotsSigBytes = kLen * kN;
constexpr std::size_t kXmssSigBytes = (kLen + kHp) * kN;
constexpr std::size_t kForsTreeSigBytes = (kA + 1) * kN;
constexpr std::size_t kForsSigBytes = kK * kForsTreeSigBytes;
constexpr std::size_t kLeaves = std::size_t{1} << kHp;
constexpr std::size_t kForsLeaves = std::size_t{1} << kA;
static_assert(kN + kForsSigBytes + kD * kXmssSigBytes == kSignatureBytes);
static_assert(kHp * kD == kH);
static_assert(kH - kHp == 64, "tree index is a full 64-bit value");

// ADRS type values (FIPS 205, Section 4.2).
constexpr std::uint32_t kWotsHash = 0;
constexpr std::uint32_t kWotsPk = 1;
constexpr std::uint32_t kTree = 2;
constexpr std::uint32_t kForsTree = 3;
constexpr std::uint32_t kForsRoots = 4;
constexpr std::uint32_t kWotsPrf = 5;
constexpr std::uint32_t kForsPrf = 6;

inline void store_be32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

// Lanes of the Keccak state are little-endian (the keccak module requires a
// little-endian host), so a plain copy loads them.
inline std::uint64_t load_lane(const std::uint8_t* p) noexcept {
  std::uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}
inline void store_lane(std::uint8_t* p, std::uint64_t v) noexcept { std::memcpy(p, &v, 8); }

// Zeroes a hot scratch buffer; the barrier keeps the stores.
inline void scrub(void* p, std::size_t n) noexcept {
  std::memset(p, 0, n);
  asm volatile("" : : "r"(p) : "memory");
}

// The 32-byte address of the SHAKE instantiation (FIPS 205, Section 4.2).
struct Adrs {
  std::array<std::uint8_t, 32> b{};

  void set_layer(std::uint32_t l) noexcept { store_be32(&b[0], l); }
  void set_tree(std::uint64_t t) noexcept {
    store_be32(&b[4], 0);
    store_be32(&b[8], static_cast<std::uint32_t>(t >> 32));
    store_be32(&b[12], static_cast<std::uint32_t>(t));
  }
  void set_type_and_clear(std::uint32_t type) noexcept {
    store_be32(&b[16], type);
    std::memset(&b[20], 0, 12);
  }
  void set_keypair(std::uint32_t i) noexcept { store_be32(&b[20], i); }
  void set_chain(std::uint32_t i) noexcept { store_be32(&b[24], i); }
  void set_tree_height(std::uint32_t z) noexcept { store_be32(&b[24], z); }
  void set_hash(std::uint32_t i) noexcept { store_be32(&b[28], i); }
  void set_tree_index(std::uint32_t i) noexcept { store_be32(&b[28], i); }
};

// PK.seed (and SK.seed when signing) for the tweakable hashes.
struct Hasher {
  std::uint64_t seed_lanes[4];
  const std::uint8_t* pk_seed;
  const std::uint8_t* sk_seed;  // null when verifying

  Hasher(const std::uint8_t* pks, const std::uint8_t* sks) noexcept : pk_seed(pks), sk_seed(sks) {
    for (std::size_t i = 0; i < 4; ++i) seed_lanes[i] = load_lane(pks + 8 * i);
  }
};

constexpr std::uint64_t kShakePad = 0x1F;
constexpr std::uint64_t kLastBit = 0x8000000000000000ULL;

// F, H or PRF for one input: SHAKE256(PK.seed || ADRS || m, 256) with
// |m| = 32 or 64, one absorbed block (rate 136).
void hash_block(const Hasher& hs, const Adrs& adrs, const std::uint8_t* m, std::size_t mlen,
                std::uint8_t* out) noexcept {
  std::uint64_t s[25] = {};
  for (std::size_t i = 0; i < 4; ++i) {
    s[i] = hs.seed_lanes[i];
    s[4 + i] = load_lane(adrs.b.data() + 8 * i);
  }
  const std::size_t ml = mlen / 8;
  for (std::size_t i = 0; i < ml; ++i) s[8 + i] = load_lane(m + 8 * i);
  s[8 + ml] ^= kShakePad;
  s[16] ^= kLastBit;
  keccak_f1600(s);
  for (std::size_t i = 0; i < 4; ++i) store_lane(out + 8 * i, s[i]);
  scrub(s, sizeof s);
}

// `count` one-block hashes, four at a time. fill(j, adrs, in, out) names the
// j-th call; all inputs of a group are read before its outputs are written,
// so a call may write over its own input or over inputs of its group.
template <class Fill>
void hash_many(const Hasher& hs, std::size_t mlen, std::size_t count, Fill&& fill) noexcept {
  alignas(32) std::uint64_t st[25][4];
  Adrs a[4];
  const std::uint8_t* in[4] = {};
  std::uint8_t* out[4] = {};
  const std::size_t ml = mlen / 8;
  for (std::size_t base = 0; base < count; base += 4) {
    const std::size_t n = std::min<std::size_t>(4, count - base);
    for (std::size_t l = 0; l < n; ++l) fill(base + l, a[l], in[l], out[l]);
    if (n == 1) {
      hash_block(hs, a[0], in[0], mlen, out[0]);
      continue;
    }
    for (std::size_t l = n; l < 4; ++l) {
      a[l] = a[0];
      in[l] = in[0];
    }
    for (std::size_t l = 0; l < 4; ++l) {
      for (std::size_t i = 0; i < 4; ++i) {
        st[i][l] = hs.seed_lanes[i];
        st[4 + i][l] = load_lane(a[l].b.data() + 8 * i);
      }
      for (std::size_t i = 0; i < ml; ++i) st[8 + i][l] = load_lane(in[l] + 8 * i);
      for (std::size_t i = 8 + ml; i < 25; ++i) st[i][l] = 0;
      st[8 + ml][l] ^= kShakePad;
      st[16][l] ^= kLastBit;
    }
    pqc::detail::keccak_f1600_x4(st);
    for (std::size_t l = 0; l < n; ++l) {
      for (std::size_t i = 0; i < 4; ++i) store_lane(out[l] + 8 * i, st[i][l]);
    }
  }
  scrub(st, sizeof st);
}

// One WOTS+ chain segment: chain(in, start, steps) of FIPS 205, Algorithm 5,
// with `adrs` carrying layer, tree, type WOTS_HASH, key pair and chain.
struct ChainJob {
  const std::uint8_t* in;
  std::uint8_t* out;
  Adrs adrs;
  std::uint32_t start;
  std::uint32_t steps;
};

// Runs the chain segments produced by next(job) -> bool, four lanes at a
// time; a lane takes the next segment as soon as its own ends. Each segment
// reads its input when it starts and writes its output when it ends.
template <class Next>
void run_chains(const Hasher& hs, Next&& next) noexcept {
  struct Lane {
    std::uint64_t adrs[4];
    std::uint64_t val[4];
    std::uint8_t* out;
    std::uint32_t pos;
    std::uint32_t left;
  };
  alignas(32) std::uint64_t st[25][4];
  Lane lanes[4] = {};
  bool active[4] = {};
  ChainJob job{};
  auto take = [&](std::size_t l) noexcept {
    while (next(job)) {
      if (job.steps == 0) {
        if (job.out != job.in) std::memmove(job.out, job.in, kN);
        continue;
      }
      Lane& ln = lanes[l];
      for (std::size_t i = 0; i < 4; ++i) {
        ln.adrs[i] = load_lane(job.adrs.b.data() + 8 * i);
        ln.val[i] = load_lane(job.in + 8 * i);
      }
      ln.adrs[3] &= 0xFFFFFFFFULL;  // hash address (bytes 28..31) set per step
      ln.out = job.out;
      ln.pos = job.start;
      ln.left = job.steps;
      active[l] = true;
      return;
    }
    active[l] = false;
  };
  for (std::size_t l = 0; l < 4; ++l) take(l);
  for (;;) {
    std::size_t n_active = 0;
    for (std::size_t l = 0; l < 4; ++l) n_active += active[l] ? 1 : 0;
    if (n_active == 0) break;
    for (std::size_t l = 0; l < 4; ++l) {
      const Lane& ln = lanes[l];
      for (std::size_t i = 0; i < 4; ++i) {
        st[i][l] = hs.seed_lanes[i];
        st[4 + i][l] = ln.adrs[i];
        st[8 + i][l] = ln.val[i];
      }
      st[7][l] |= static_cast<std::uint64_t>(__builtin_bswap32(ln.pos)) << 32;
      st[12][l] = kShakePad;
      for (std::size_t i = 13; i < 25; ++i) st[i][l] = 0;
      st[16][l] = kLastBit;
    }
    pqc::detail::keccak_f1600_x4(st);
    for (std::size_t l = 0; l < 4; ++l) {
      if (!active[l]) continue;
      Lane& ln = lanes[l];
      for (std::size_t i = 0; i < 4; ++i) ln.val[i] = st[i][l];
      ++ln.pos;
      if (--ln.left == 0) {
        for (std::size_t i = 0; i < 4; ++i) store_lane(ln.out + 8 * i, ln.val[i]);
        take(l);
      }
    }
  }
  scrub(st, sizeof st);
  scrub(lanes, sizeof lanes);
}

// base_2b(M, 4, len1) followed by the checksum digits (FIPS 205,
// Algorithm 7, lines 1-9): the chain lengths of a WOTS+ signature.
void wots_digits(const std::uint8_t* m, std::uint32_t d[kLen]) noexcept {
  std::uint32_t csum = 0;
  for (std::uint32_t i = 0; i < kLen1 / 2; ++i) {
    d[2 * i] = m[i] >> 4;
    d[2 * i + 1] = m[i] & 15u;
  }
  for (std::uint32_t i = 0; i < kLen1; ++i) csum += kW - 1 - d[i];
  // csum << 4 written as two bytes, read back as three 4-bit digits.
  d[kLen1] = (csum >> 8) & 15u;
  d[kLen1 + 1] = (csum >> 4) & 15u;
  d[kLen1 + 2] = csum & 15u;
}

// base_2b(md, a, k) (FIPS 205, Algorithm 4) for the FORS indices.
void fors_indices(const std::uint8_t* md, std::uint32_t idx[kK]) noexcept {
  std::uint32_t in = 0;
  std::uint32_t bits = 0;
  std::uint32_t total = 0;
  for (std::uint32_t i = 0; i < kK; ++i) {
    while (bits < kA) {
      total = (total << 8) | md[in++];
      bits += 8;
    }
    bits -= kA;
    idx[i] = (total >> bits) & ((1u << kA) - 1);
    total &= (1u << bits) - 1;
  }
}

// T_l over a WOTS+ public key or the FORS roots: SHAKE256(PK.seed || ADRS || M).
void hash_t(const Hasher& hs, const Adrs& adrs, const std::uint8_t* m, std::size_t mlen,
            std::uint8_t* out) noexcept {
  Shake256 sp;
  sp.absorb(std::span<const std::uint8_t>(hs.pk_seed, kN));
  sp.absorb(adrs.b);
  sp.absorb(std::span<const std::uint8_t>(m, mlen));
  sp.squeeze(std::span<std::uint8_t>(out, kN));
}

// Builds XMSS tree `tree` of layer `layer` (FIPS 205, Algorithms 6, 9 and 10,
// all leaves at once). With `msg` set, also writes SIG_XMSS for leaf `idx`:
// the WOTS+ signature (Algorithm 7) and the authentication path (Algorithm 10).
void xmss_tree(const Hasher& hs, std::uint32_t layer, std::uint64_t tree, const std::uint8_t* msg,
               std::uint32_t idx, std::uint8_t* sig, std::uint8_t* root) noexcept {
  std::uint8_t vals[kLeaves][kLen][kN];
  std::uint8_t nodes[kLeaves][kN];
  Adrs base;
  base.set_layer(layer);
  base.set_tree(tree);

  // WOTS+ secret values: PRF(PK.seed, SK.seed, ADRS) with type WOTS_PRF.
  Adrs prf = base;
  prf.set_type_and_clear(kWotsPrf);
  hash_many(hs, kN, kLeaves * kLen,
            [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
              const auto leaf = static_cast<std::uint32_t>(j / kLen);
              const auto chain = static_cast<std::uint32_t>(j % kLen);
              a = prf;
              a.set_keypair(leaf);
              a.set_chain(chain);
              in = hs.sk_seed;
              out = vals[leaf][chain];
            });

  Adrs chain_adrs = base;
  chain_adrs.set_type_and_clear(kWotsHash);
  std::uint32_t digits[kLen] = {};
  if (msg != nullptr) {
    wots_digits(msg, digits);
    std::uint32_t i = 0;
    run_chains(hs, [&](ChainJob& job) noexcept {
      if (i == kLen) return false;
      job.adrs = chain_adrs;
      job.adrs.set_keypair(idx);
      job.adrs.set_chain(i);
      job.in = vals[idx][i];
      job.out = sig + i * kN;
      job.start = 0;
      job.steps = digits[i];
      ++i;
      return true;
    });
  }
  {
    std::uint32_t leaf = 0;
    std::uint32_t i = 0;
    run_chains(hs, [&](ChainJob& job) noexcept {
      if (leaf == kLeaves) return false;
      job.adrs = chain_adrs;
      job.adrs.set_keypair(leaf);
      job.adrs.set_chain(i);
      job.out = vals[leaf][i];
      if (msg != nullptr && leaf == idx) {
        job.in = sig + i * kN;
        job.start = digits[i];
        job.steps = kW - 1 - digits[i];
      } else {
        job.in = vals[leaf][i];
        job.start = 0;
        job.steps = kW - 1;
      }
      if (++i == kLen) {
        i = 0;
        ++leaf;
      }
      return true;
    });
  }

  // Leaves: the WOTS+ public keys, T_len with type WOTS_PK (Algorithm 6).
  Adrs pk_adrs = base;
  pk_adrs.set_type_and_clear(kWotsPk);
  for (std::uint32_t leaf = 0; leaf < kLeaves; ++leaf) {
    pk_adrs.set_keypair(leaf);
    hash_t(hs, pk_adrs, &vals[leaf][0][0], kWotsSigBytes, nodes[leaf]);
  }
  scrub(vals, sizeof vals);

  // Merkle levels (Algorithm 9), keeping the authentication path.
  Adrs tree_adrs = base;
  tree_adrs.set_type_and_clear(kTree);
  for (std::uint32_t z = 1; z <= kHp; ++z) {
    if (sig != nullptr) {
      std::memcpy(sig + kWotsSigBytes + (z - 1) * kN, nodes[(idx >> (z - 1)) ^ 1u], kN);
    }
    tree_adrs.set_tree_height(z);
    hash_many(hs, 2 * kN, kLeaves >> z,
              [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
                a = tree_adrs;
                a.set_tree_index(static_cast<std::uint32_t>(j));
                in = nodes[2 * j];
                out = nodes[j];
              });
  }
  std::memcpy(root, nodes[0], kN);
}

// FORS signature and public key (FIPS 205, Algorithms 14-17), each tree built
// once. `adrs` has the tree address, type FORS_TREE and the key pair set.
void fors_sign(const Hasher& hs, const std::uint8_t* md, const Adrs& adrs, std::uint8_t* sig,
               std::uint8_t* pk) noexcept {
  std::uint32_t indices[kK];
  fors_indices(md, indices);
  std::uint8_t nodes[kForsLeaves][kN];
  std::uint8_t roots[kK][kN];
  Adrs prf = adrs;
  prf.set_type_and_clear(kForsPrf);
  std::memcpy(&prf.b[20], &adrs.b[20], 4);  // key pair address
  for (std::uint32_t t = 0; t < kK; ++t) {
    std::uint8_t* tsig = sig + t * kForsTreeSigBytes;
    const std::uint32_t first = t * static_cast<std::uint32_t>(kForsLeaves);
    // Secret values (Algorithm 14), then the leaves F(sk) (Algorithm 15, z = 0).
    hash_many(hs, kN, kForsLeaves,
              [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
                a = prf;
                a.set_tree_index(first + static_cast<std::uint32_t>(j));
                in = hs.sk_seed;
                out = nodes[j];
              });
    std::memcpy(tsig, nodes[indices[t]], kN);
    Adrs tree_adrs = adrs;
    tree_adrs.set_tree_height(0);
    hash_many(hs, kN, kForsLeaves,
              [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
                a = tree_adrs;
                a.set_tree_index(first + static_cast<std::uint32_t>(j));
                in = nodes[j];
                out = nodes[j];
              });
    for (std::uint32_t z = 1; z <= kA; ++z) {
      std::memcpy(tsig + z * kN, nodes[(indices[t] >> (z - 1)) ^ 1u], kN);
      tree_adrs.set_tree_height(z);
      const std::uint32_t level_first = t * static_cast<std::uint32_t>(kForsLeaves >> z);
      hash_many(hs, 2 * kN, kForsLeaves >> z,
                [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
                  a = tree_adrs;
                  a.set_tree_index(level_first + static_cast<std::uint32_t>(j));
                  in = nodes[2 * j];
                  out = nodes[j];
                });
    }
    std::memcpy(roots[t], nodes[0], kN);
  }
  scrub(nodes, sizeof nodes);
  Adrs roots_adrs = adrs;
  roots_adrs.set_type_and_clear(kForsRoots);
  std::memcpy(&roots_adrs.b[20], &adrs.b[20], 4);
  hash_t(hs, roots_adrs, &roots[0][0], sizeof roots, pk);
}

// fors_pkFromSig (FIPS 205, Algorithm 17), the 35 trees four at a time.
void fors_pk_from_sig(const Hasher& hs, const std::uint8_t* sig, const std::uint8_t* md,
                      const Adrs& adrs, std::uint8_t* pk) noexcept {
  std::uint32_t indices[kK];
  fors_indices(md, indices);
  std::uint8_t pair[kK][2 * kN];  // the current node sits in its half of the pair
  std::uint8_t roots[kK][kN];
  Adrs tree_adrs = adrs;
  tree_adrs.set_tree_height(0);
  // Leaf node into the half where level 1 expects it.
  hash_many(hs, kN, kK,
            [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
              const auto t = static_cast<std::uint32_t>(j);
              a = tree_adrs;
              a.set_tree_index(t * static_cast<std::uint32_t>(kForsLeaves) + indices[t]);
              in = sig + t * kForsTreeSigBytes;
              out = pair[t] + ((indices[t] & 1u) != 0 ? kN : 0);
            });
  for (std::uint32_t z = 1; z <= kA; ++z) {
    for (std::uint32_t t = 0; t < kK; ++t) {
      const std::uint8_t* auth = sig + t * kForsTreeSigBytes + z * kN;
      const bool right = ((indices[t] >> (z - 1)) & 1u) != 0;
      std::memcpy(pair[t] + (right ? 0 : kN), auth, kN);
    }
    tree_adrs.set_tree_height(z);
    hash_many(hs, 2 * kN, kK,
              [&](std::size_t j, Adrs& a, const std::uint8_t*& in, std::uint8_t*& out) noexcept {
                const auto t = static_cast<std::uint32_t>(j);
                const std::uint32_t node =
                    (t * static_cast<std::uint32_t>(kForsLeaves) + indices[t]) >> z;
                a = tree_adrs;
                a.set_tree_index(node);
                in = pair[t];
                if (z == kA) {
                  out = roots[t];
                } else {
                  out = pair[t] + (((indices[t] >> z) & 1u) != 0 ? kN : 0);
                }
              });
  }
  Adrs roots_adrs = adrs;
  roots_adrs.set_type_and_clear(kForsRoots);
  std::memcpy(&roots_adrs.b[20], &adrs.b[20], 4);
  hash_t(hs, roots_adrs, &roots[0][0], sizeof roots, pk);
}

// xmss_pkFromSig (FIPS 205, Algorithm 11) with wots_pkFromSig (Algorithm 8).
void xmss_pk_from_sig(const Hasher& hs, std::uint32_t layer, std::uint64_t tree, std::uint32_t idx,
                      const std::uint8_t* sig, const std::uint8_t* msg, std::uint8_t* root) noexcept {
  Adrs base;
  base.set_layer(layer);
  base.set_tree(tree);
  std::uint32_t digits[kLen];
  wots_digits(msg, digits);
  std::uint8_t tmp[kLen][kN];
  Adrs chain_adrs = base;
  chain_adrs.set_type_and_clear(kWotsHash);
  chain_adrs.set_keypair(idx);
  std::uint32_t i = 0;
  run_chains(hs, [&](ChainJob& job) noexcept {
    if (i == kLen) return false;
    job.adrs = chain_adrs;
    job.adrs.set_chain(i);
    job.in = sig + i * kN;
    job.out = tmp[i];
    job.start = digits[i];
    job.steps = kW - 1 - digits[i];
    ++i;
    return true;
  });
  Adrs pk_adrs = base;
  pk_adrs.set_type_and_clear(kWotsPk);
  pk_adrs.set_keypair(idx);
  std::uint8_t buf[2 * kN];
  std::uint8_t node[kN];
  hash_t(hs, pk_adrs, &tmp[0][0], sizeof tmp, node);

  Adrs tree_adrs = base;
  tree_adrs.set_type_and_clear(kTree);
  const std::uint8_t* auth = sig + kWotsSigBytes;
  for (std::uint32_t k = 0; k < kHp; ++k) {
    tree_adrs.set_tree_height(k + 1);
    tree_adrs.set_tree_index(idx >> (k + 1));
    if (((idx >> k) & 1u) == 0) {
      std::memcpy(buf, node, kN);
      std::memcpy(buf + kN, auth + k * kN, kN);
    } else {
      std::memcpy(buf, auth + k * kN, kN);
      std::memcpy(buf + kN, node, kN);
    }
    hash_block(hs, tree_adrs, buf, 2 * kN, node);
  }
  std::memcpy(root, node, kN);
}

// The pieces of M' = toByte(0, 1) || toByte(|ctx|, 1) || ctx || M (or one
// piece holding a caller-built M'), absorbed in order.
struct MsgParts {
  std::span<const std::uint8_t> p0;
  std::span<const std::uint8_t> p1;
  std::span<const std::uint8_t> p2;

  void absorb_into(Shake256& sp) const noexcept {
    sp.absorb(p0);
    sp.absorb(p1);
    sp.absorb(p2);
  }
};

// H_msg(R, PK.seed, PK.root, M') and its split (FIPS 205, Algorithm 19,
// lines 6-10).
void digest_indices(const std::uint8_t* r, const std::uint8_t* pk_seed, const std::uint8_t* pk_root,
                    const MsgParts& m, std::uint8_t md[kMdBytes], std::uint64_t& idx_tree,
                    std::uint32_t& idx_leaf) noexcept {
  std::uint8_t digest[kMBytes];
  Shake256 sp;
  sp.absorb(std::span<const std::uint8_t>(r, kN));
  sp.absorb(std::span<const std::uint8_t>(pk_seed, kN));
  sp.absorb(std::span<const std::uint8_t>(pk_root, kN));
  m.absorb_into(sp);
  sp.squeeze(digest);
  std::memcpy(md, digest, kMdBytes);
  idx_tree = 0;
  for (std::size_t i = 0; i < 8; ++i) idx_tree = (idx_tree << 8) | digest[kMdBytes + i];
  idx_leaf = digest[kMdBytes + 8] & ((1u << kHp) - 1);
}

// slh_sign_internal (FIPS 205, Algorithm 19) with ht_sign (Algorithm 12).
void sign_core(const std::uint8_t* sk, const MsgParts& m, const std::uint8_t* addrnd,
               std::uint8_t* sig) noexcept {
  const std::uint8_t* sk_seed = sk;
  const std::uint8_t* sk_prf = sk + kN;
  const std::uint8_t* pk_seed = sk + 2 * kN;
  const std::uint8_t* pk_root = sk + 3 * kN;
  const Hasher hs(pk_seed, sk_seed);

  // R = PRF_msg(SK.prf, opt_rand, M'); it is published as the first part of
  // the signature.
  {
    Shake256 sp;
    sp.absorb(std::span<const std::uint8_t>(sk_prf, kN));
    sp.absorb(std::span<const std::uint8_t>(addrnd, kN));
    m.absorb_into(sp);
    sp.squeeze(std::span<std::uint8_t>(sig, kN));
  }
  ct_declassify(sig, kN);

  std::uint8_t md[kMdBytes];
  std::uint64_t idx_tree = 0;
  std::uint32_t idx_leaf = 0;
  digest_indices(sig, pk_seed, pk_root, m, md, idx_tree, idx_leaf);

  Adrs adrs;
  adrs.set_tree(idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_keypair(idx_leaf);
  std::uint8_t root[kN];
  fors_sign(hs, md, adrs, sig + kN, root);
  // Each root below is recomputed from the signature by any verifier.
  ct_declassify(root, kN);

  std::uint8_t* ht = sig + kN + kForsSigBytes;
  for (std::uint32_t j = 0; j < kD; ++j) {
    std::uint8_t next[kN];
    xmss_tree(hs, j, idx_tree, root, idx_leaf, ht + j * kXmssSigBytes, next);
    ct_declassify(next, kN);
    std::memcpy(root, next, kN);
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((1u << kHp) - 1));
    idx_tree >>= kHp;
  }
}

// slh_verify_internal (FIPS 205, Algorithm 20) with ht_verify (Algorithm 13).
bool verify_core(const std::uint8_t* pk, const MsgParts& m, const std::uint8_t* sig) noexcept {
  const std::uint8_t* pk_seed = pk;
  const std::uint8_t* pk_root = pk + kN;
  const Hasher hs(pk_seed, nullptr);
  std::uint8_t md[kMdBytes];
  std::uint64_t idx_tree = 0;
  std::uint32_t idx_leaf = 0;
  digest_indices(sig, pk_seed, pk_root, m, md, idx_tree, idx_leaf);

  Adrs adrs;
  adrs.set_tree(idx_tree);
  adrs.set_type_and_clear(kForsTree);
  adrs.set_keypair(idx_leaf);
  std::uint8_t node[kN];
  fors_pk_from_sig(hs, sig + kN, md, adrs, node);

  const std::uint8_t* ht = sig + kN + kForsSigBytes;
  for (std::uint32_t j = 0; j < kD; ++j) {
    std::uint8_t next[kN];
    xmss_pk_from_sig(hs, j, idx_tree, idx_leaf, ht + j * kXmssSigBytes, node, next);
    std::memcpy(node, next, kN);
    idx_leaf = static_cast<std::uint32_t>(idx_tree & ((1u << kHp) - 1));
    idx_tree >>= kHp;
  }
  return std::memcmp(node, pk_root, kN) == 0;
}

}  // namespace

void keygen_internal(std::span<const std::uint8_t, 32> sk_seed,
                     std::span<const std::uint8_t, 32> sk_prf,
                     std::span<const std::uint8_t, 32> pk_seed,
                     std::span<std::uint8_t, kSecretKeyBytes> sk,
                     std::span<std::uint8_t, kPublicKeyBytes> pk) noexcept {
  // FIPS 205, Algorithm 18: PK.root is the root of the top XMSS tree.
  const Hasher hs(pk_seed.data(), sk_seed.data());
  std::uint8_t root[kN];
  xmss_tree(hs, kD - 1, 0, nullptr, 0, nullptr, root);
  std::memmove(sk.data(), sk_seed.data(), kN);
  std::memmove(sk.data() + kN, sk_prf.data(), kN);
  std::memmove(sk.data() + 2 * kN, pk_seed.data(), kN);
  std::memcpy(sk.data() + 3 * kN, root, kN);
  std::memmove(pk.data(), pk_seed.data(), kN);
  std::memcpy(pk.data() + kN, root, kN);
}

void sign_internal(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                   std::span<const std::uint8_t> mprime, std::span<const std::uint8_t, 32> addrnd,
                   std::span<std::uint8_t, kSignatureBytes> sig) noexcept {
  std::uint8_t rnd[kN];
  std::memcpy(rnd, addrnd.data(), kN);  // addrnd may alias sig
  sign_core(sk.data(), MsgParts{mprime, {}, {}}, rnd, sig.data());
}

std::expected<void, Error> sign(std::span<const std::uint8_t, kSecretKeyBytes> sk,
                                std::span<const std::uint8_t> msg,
                                std::span<const std::uint8_t> ctx,
                                std::span<std::uint8_t, kSignatureBytes> sig) noexcept {
  if (ctx.size() > kMaxContextBytes) {
    std::memset(sig.data(), 0, sig.size());
    return std::unexpected(Error::ContextTooLong);
  }
  // FIPS 205, Algorithm 22, deterministic variant: opt_rand = PK.seed.
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx.size())};
  std::uint8_t rnd[kN];
  std::memcpy(rnd, sk.data() + 2 * kN, kN);
  sign_core(sk.data(), MsgParts{prefix, ctx, msg}, rnd, sig.data());
  return {};
}

std::expected<void, Error> verify(std::span<const std::uint8_t> pk,
                                  std::span<const std::uint8_t> msg,
                                  std::span<const std::uint8_t> ctx,
                                  std::span<const std::uint8_t> sig) noexcept {
  // FIPS 205, Algorithm 24.
  if (ctx.size() > kMaxContextBytes) return std::unexpected(Error::ContextTooLong);
  if (pk.size() != kPublicKeyBytes || sig.size() != kSignatureBytes) {
    return std::unexpected(Error::BadSignature);
  }
  const std::uint8_t prefix[2] = {0, static_cast<std::uint8_t>(ctx.size())};
  if (!verify_core(pk.data(), MsgParts{prefix, ctx, msg}, sig.data())) {
    return std::unexpected(Error::BadSignature);
  }
  return {};
}

}  // namespace pqc::slhdsa

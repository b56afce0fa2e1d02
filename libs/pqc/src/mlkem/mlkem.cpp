// ML-KEM-768 and ML-KEM-1024 (FIPS 203): K-PKE (§5) and the ML-KEM
// algorithms of §6 and §7 on top of the arithmetic of poly.h.

#include "pqc/mlkem.h"

#include <algorithm>
#include <array>
#include <cstring>

#include "../keccak_x4.h"
#include "poly.h"
#include "pqc/keccak.h"
#include "sponge_lanes.h"

namespace pqc::mlkem {
namespace {

using detail::kPolyBytes;
using detail::Poly;
using detail::SpongeJob;
using detail::Wiped;

// FIPS 203 Table 2. eta_1 = eta_2 = 2 for both sets.
template <std::size_t K>
struct Set;
template <>
struct Set<3> {
  static constexpr int kDu = 10, kDv = 4;
};
template <>
struct Set<4> {
  static constexpr int kDu = 11, kDv = 5;
};

template <std::size_t K>
struct Sizes {
  static constexpr std::size_t kVec = K * kPolyBytes;    // ByteEncode_12 of a vector
  static constexpr std::size_t kEk = kVec + 32;           // t ‖ rho
  static constexpr std::size_t kDk = 2 * kVec + 96;       // dk_PKE ‖ ek ‖ H(ek) ‖ z
  static constexpr std::size_t kCtU = 32 * static_cast<std::size_t>(Set<K>::kDu) * K;
  static constexpr std::size_t kCt = kCtU + 32 * static_cast<std::size_t>(Set<K>::kDv);
  static constexpr std::size_t kHOff = kVec + kEk;        // offset of H(ek) in dk
  static constexpr std::size_t kZOff = kHOff + 32;        // offset of z in dk
};

static_assert(Sizes<3>::kEk == ek_bytes(Params::MlKem768) && Sizes<4>::kEk == ek_bytes(Params::MlKem1024));
static_assert(Sizes<3>::kDk == dk_bytes(Params::MlKem768) && Sizes<4>::kDk == dk_bytes(Params::MlKem1024));
static_assert(Sizes<3>::kCt == ct_bytes(Params::MlKem768) && Sizes<4>::kCt == ct_bytes(Params::MlKem1024));

template <std::size_t K>
using PolyVec = std::array<Poly, K>;

// H = SHA3-256, G = SHA3-512 (§4.1).
void hash_h(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept { sha3_256(in, out); }

void hash_g(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b,
            std::span<std::uint8_t, 64> out) noexcept {
  Sha3_512 g;
  g.absorb(a);
  g.absorb(b);
  g.squeeze(out);
}

// The public key material decoded once: t̂ and rho.
template <std::size_t K>
struct PublicKey {
  PolyVec<K> t;
  std::array<std::uint8_t, 32> rho;
};

// ByteDecode_12 of ek with the modulus check of §7.2 folded in.
template <std::size_t K>
bool decode_ek_checked(PublicKey<K>& pk, const std::uint8_t* ek) noexcept {
  bool ok = true;
  for (std::size_t i = 0; i < K; ++i) ok &= detail::from_bytes_checked(pk.t[i], ek + i * kPolyBytes);
  std::memcpy(pk.rho.data(), ek + Sizes<K>::kVec, 32);
  return ok;
}

template <std::size_t K>
void decode_ek(PublicKey<K>& pk, const std::uint8_t* ek) noexcept {
  for (std::size_t i = 0; i < K; ++i) detail::from_bytes(pk.t[i], ek + i * kPolyBytes);
  std::memcpy(pk.rho.data(), ek + Sizes<K>::kVec, 32);
}

template <std::size_t K>
using Matrix = std::array<PolyVec<K>, K>;

// Â of K-PKE (FIPS 203 Algorithm 13 lines 3-7): a[i][j] = SampleNTT(rho ‖ j ‖ i),
// or with `transposed` its transpose a[i][j] = SampleNTT(rho ‖ i ‖ j), which
// Algorithm 14 multiplies by. Four entries at a time; rho is public.
// Entries first .. first + W - 1 (those from end on into a spare).
template <std::size_t K, std::size_t W>
void gen_entries(Matrix<K>& a, const std::uint8_t rho[32], bool transposed, std::size_t first,
                 std::size_t end) noexcept {
  Poly spare;
  Poly* out[W];
  std::uint8_t x[W] = {}, y[W] = {};
  for (std::size_t j = 0; j < W; ++j) {
    if (first + j >= end) {
      out[j] = &spare;
      continue;
    }
    const std::size_t row = (first + j) / K, col = (first + j) % K;
    out[j] = &a[row][col];
    x[j] = static_cast<std::uint8_t>(transposed ? row : col);
    y[j] = static_cast<std::uint8_t>(transposed ? col : row);
  }
  if constexpr (W == 8) {
    detail::sample_ntt_x8(out, rho, x, y);
  } else {
    detail::sample_ntt_x4(out, rho, x, y);
  }
}

// Entries 0 .. end - 1 (row by row): eight a pass where the processor has
// the eight-way permutation, the rest four at a time.
template <std::size_t K>
void gen_matrix(Matrix<K>& a, const std::uint8_t rho[32], bool transposed, std::size_t end = K * K) noexcept {
  std::size_t e = 0;
  if (pqc::detail::x8_available()) {
    for (; e + 8 <= end; e += 8) gen_entries<K, 8>(a, rho, transposed, e, end);
  }
  for (; e < end; e += 4) gen_entries<K, 4>(a, rho, transposed, e, end);
}

// Entries of Â (or its transpose) sampled as sponge jobs beside other
// hashes (run_sponges); gen_matrix makes the others. rho is public.
template <std::size_t K>
struct MatrixJobs {
  std::uint8_t seeds[K * K][34];
  std::uint8_t stream[K * K][detail::kSampleStreamBytes];
};

constexpr std::size_t kSamplePermutations =
    detail::sponge_permutations(kShake128Rate, 34, detail::kSampleStreamBytes);

// How many entries fit in `free_lanes` lanes beside jobs of `permutations`
// permutations, so that they add none.
template <std::size_t K>
constexpr std::size_t side_entries(std::size_t free_lanes, std::size_t permutations) {
  return std::min(K * K, free_lanes * (permutations / kSamplePermutations));
}

// Jobs for entries first .. end - 1 (row by row).
template <std::size_t K>
void add_matrix_jobs(MatrixJobs<K>& mj, std::size_t first, std::size_t end, const std::uint8_t rho[32],
                     bool transposed, SpongeJob* jobs, std::size_t& n) noexcept {
  for (std::size_t e = first; e < end; ++e) {
    const std::size_t row = e / K, col = e % K;
    std::memcpy(mj.seeds[e], rho, 32);
    mj.seeds[e][32] = static_cast<std::uint8_t>(transposed ? row : col);
    mj.seeds[e][33] = static_cast<std::uint8_t>(transposed ? col : row);
    jobs[n++] = {kShake128Rate, 0x1F, mj.seeds[e], 34, nullptr, 0, mj.stream[e], detail::kSampleStreamBytes};
  }
}

// Entries first .. end - 1 once their jobs have run.
template <std::size_t K>
void finish_matrix(Matrix<K>& a, const MatrixJobs<K>& mj, std::size_t first, std::size_t end,
                   const std::uint8_t rho[32]) noexcept {
  for (std::size_t e = first; e < end; ++e) {
    detail::sample_ntt_from(a[e / K][e % K], mj.stream[e], detail::kSampleStreamBytes, rho, mj.seeds[e][32],
                            mj.seeds[e][33]);
  }
}

// Jobs for PRF_2(sigma, i) (§4.1), i < N, into out[i]; nonces holds the
// bytes i while they run.
template <std::size_t N>
void add_noise_jobs(std::array<std::array<std::uint8_t, 128>, N>& out, std::uint8_t (&nonces)[N],
                    const std::uint8_t sigma[32], SpongeJob* jobs, std::size_t& n) noexcept {
  for (std::size_t i = 0; i < N; ++i) {
    nonces[i] = static_cast<std::uint8_t>(i);
    jobs[n++] = {kShake256Rate, 0x1F, sigma, 32, &nonces[i], 1, out[i].data(), 128};
  }
}

// K-PKE.KeyGen (Algorithm 13): writes ek_PKE to ek and dk_PKE to dk_pke.
template <std::size_t K>
void pke_keygen(const std::uint8_t d[32], std::uint8_t* ek, std::uint8_t* dk_pke) noexcept {
  Wiped<std::array<std::uint8_t, 64>> rho_sigma;  // (rho, sigma) = G(d ‖ k)
  const std::uint8_t k = K;
  hash_g(std::span<const std::uint8_t>(d, 32), std::span<const std::uint8_t>(&k, 1), rho_sigma.v);
  const std::uint8_t* rho = rho_sigma.v.data();
  const std::uint8_t* sigma = rho_sigma.v.data() + 32;
  pqc::ct_declassify(rho, 32);  // rho is published in ek; SampleNTT may branch on it

  // s with nonces 0..K-1, e with K..2K-1, side by side with the entries of
  // Â that do not fill a whole group of the wide sampler.
  Wiped<std::array<std::array<std::uint8_t, 128>, 2 * K>> prf;
  std::uint8_t nonces[2 * K];
  MatrixJobs<K> mj;
  SpongeJob jobs[detail::kMaxSpongeJobs];
  std::size_t n = 0;
  const std::size_t first = K * K - K * K % (pqc::detail::x8_available() ? 8 : 4);
  add_matrix_jobs<K>(mj, first, K * K, rho, false, jobs, n);
  add_noise_jobs(prf.v, nonces, sigma, jobs, n);
  detail::run_sponges(std::span<const SpongeJob>(jobs, n));
  Wiped<PolyVec<K>> s;
  Wiped<PolyVec<K>> e;
  for (std::size_t i = 0; i < K; ++i) {
    detail::cbd2(s.v[i], prf.v[i].data());
    detail::cbd2(e.v[i], prf.v[K + i].data());
    detail::ntt(s.v[i]);
  }

  // t̂[i] = sum_j Â[i][j] ∘ ŝ[j] + ê[i].
  Matrix<K> a;
  gen_matrix<K>(a, rho, false, first);
  finish_matrix<K>(a, mj, first, K * K, rho);
  Poly t;
  for (std::size_t i = 0; i < K; ++i) {
    detail::basemul(t, a[i][0], s.v[0]);
    for (std::size_t j = 1; j < K; ++j) detail::basemul_acc(t, a[i][j], s.v[j]);
    detail::tomont(t);  // cancels the 2^-16 of the basemuls
    detail::ntt(e.v[i]);
    detail::add(t, e.v[i]);
    detail::reduce(t);
    detail::to_bytes(ek + i * kPolyBytes, t);
  }
  std::memcpy(ek + Sizes<K>::kVec, rho, 32);
  for (std::size_t i = 0; i < K; ++i) {
    detail::to_bytes(dk_pke + i * kPolyBytes, s.v[i]);
  }
  // t now holds the public t̂[K-1]; the partial sums before ê was added are
  // overwritten, so there is nothing left in it to wipe.
}

// K-PKE.Encrypt (Algorithm 14) with an already decoded ek. Entries
// `sampled` .. K²-1 of Â transposed have their streams in mj already; the
// others are sampled here beside the noise.
template <std::size_t K>
void pke_encrypt(std::uint8_t* ct, const PublicKey<K>& pk, MatrixJobs<K>& mj, std::size_t sampled,
                 const std::uint8_t m[32], const std::uint8_t r[32]) noexcept {
  constexpr int kDu = Set<K>::kDu;
  constexpr int kDv = Set<K>::kDv;
  // y with nonces 0..K-1, e1 with K..2K-1, e2 with 2K.
  Wiped<std::array<std::array<std::uint8_t, 128>, 2 * K + 1>> prf;
  std::uint8_t nonces[2 * K + 1];
  SpongeJob jobs[detail::kMaxSpongeJobs];
  std::size_t n = 0;
  add_matrix_jobs<K>(mj, 0, sampled, pk.rho.data(), true, jobs, n);
  add_noise_jobs(prf.v, nonces, r, jobs, n);
  detail::run_sponges(std::span<const SpongeJob>(jobs, n));
  Matrix<K> at;
  finish_matrix<K>(at, mj, 0, K * K, pk.rho.data());
  Wiped<PolyVec<K>> y;
  Wiped<PolyVec<K>> e1;
  Wiped<Poly> e2;
  for (std::size_t i = 0; i < K; ++i) {
    detail::cbd2(y.v[i], prf.v.at(i).data());
    detail::cbd2(e1.v[i], prf.v.at(K + i).data());
    detail::ntt(y.v[i]);
  }
  detail::cbd2(e2.v, prf.v.at(2 * K).data());

  // u[i] = NTT^-1(sum_j Â[j][i] ∘ ŷ[j]) + e1[i].
  Wiped<Poly> u;
  for (std::size_t i = 0; i < K; ++i) {
    detail::basemul(u.v, at[i][0], y.v[0]);
    for (std::size_t j = 1; j < K; ++j) detail::basemul_acc(u.v, at[i][j], y.v[j]);
    detail::reduce(u.v);
    detail::invntt_tomont(u.v);
    detail::add(u.v, e1.v[i]);
    detail::reduce(u.v);
    detail::compress<kDu>(ct + i * 32 * static_cast<std::size_t>(kDu), u.v);
  }
  // v = NTT^-1(t̂ ∘ ŷ) + e2 + Decompress_1(m).
  Wiped<Poly> v;
  detail::basemul(v.v, pk.t[0], y.v[0]);
  for (std::size_t j = 1; j < K; ++j) detail::basemul_acc(v.v, pk.t[j], y.v[j]);
  detail::reduce(v.v);
  detail::invntt_tomont(v.v);
  detail::add(v.v, e2.v);
  detail::from_msg(u.v, m);
  detail::add(v.v, u.v);
  detail::reduce(v.v);
  detail::compress<kDv>(ct + Sizes<K>::kCtU, v.v);
}

// K-PKE.Decrypt (Algorithm 15).
template <std::size_t K>
void pke_decrypt(std::uint8_t m[32], const std::uint8_t* dk_pke, const std::uint8_t* ct) noexcept {
  constexpr int kDu = Set<K>::kDu;
  constexpr int kDv = Set<K>::kDv;
  Wiped<Poly> s;
  Wiped<Poly> u;
  Wiped<Poly> w;
  for (std::size_t i = 0; i < K; ++i) {
    detail::decompress<kDu>(u.v, ct + i * 32 * static_cast<std::size_t>(kDu));
    detail::ntt(u.v);
    detail::from_bytes(s.v, dk_pke + i * kPolyBytes);
    if (i == 0) {
      detail::basemul(w.v, s.v, u.v);
    } else {
      detail::basemul_acc(w.v, s.v, u.v);
    }
  }
  detail::reduce(w.v);
  detail::invntt_tomont(w.v);
  detail::decompress<kDv>(u.v, ct + Sizes<K>::kCtU);
  detail::sub(w.v, u.v);  // w = v' - NTT^-1(ŝ ∘ û)
  detail::reduce(w.v);
  detail::to_msg(m, w.v);
}

template <std::size_t K>
void keygen_k(const std::uint8_t* d, const std::uint8_t* z, std::uint8_t* ek, std::uint8_t* dk) noexcept {
  using S = Sizes<K>;
  pke_keygen<K>(d, ek, dk);
  std::memcpy(dk + S::kVec, ek, S::kEk);
  hash_h(std::span<const std::uint8_t>(ek, S::kEk), std::span<std::uint8_t, 32>(dk + S::kHOff, 32));
  std::memcpy(dk + S::kZOff, z, 32);
}

// Algorithm 17 on a decoded, checked ek whose bytes are ek.
// H(ek) and as many entries of Â (transposed) as run beside it for free.
template <std::size_t K>
void encaps_k(const PublicKey<K>& pk, const std::uint8_t* ek, const std::uint8_t* m, std::uint8_t* ct,
              std::uint8_t* ss) noexcept {
  constexpr std::size_t kEk = Sizes<K>::kEk;
  std::array<std::uint8_t, 32> h;
  MatrixJobs<K> mj;
  SpongeJob jobs[detail::kMaxSpongeJobs];
  std::size_t n = 0;
  jobs[n++] = {kSha3_256Rate, 0x06, ek, kEk, nullptr, 0, h.data(), 32};
  const std::size_t sampled = K * K - side_entries<K>(3, detail::sponge_permutations(kSha3_256Rate, kEk, 32));
  add_matrix_jobs<K>(mj, sampled, K * K, pk.rho.data(), true, jobs, n);
  detail::run_sponges(std::span<const SpongeJob>(jobs, n));

  Wiped<std::array<std::uint8_t, 64>> kr;  // (K, r) = G(m ‖ H(ek))
  hash_g(std::span<const std::uint8_t>(m, 32), h, kr.v);
  pke_encrypt<K>(ct, pk, mj, sampled, m, kr.v.data() + 32);
  std::memcpy(ss, kr.v.data(), 32);
}

// Algorithm 18 on a dk and ct of the right sizes. With check_key, first
// the hash check of §7.3 (H(ek) stored in dk equals the hash of the ek
// stored in dk): false, and ss untouched, when it fails. The hashes that do
// not depend on m' (that check, J(z ‖ c) and as many entries of Â as fit
// beside them) run side by side.
template <std::size_t K>
bool decaps_k(const std::uint8_t* dk, const std::uint8_t* ct, std::uint8_t* ss, bool check_key) noexcept {
  using S = Sizes<K>;
  const std::uint8_t* ek = dk + S::kVec;
  const std::uint8_t* h = dk + S::kHOff;
  const std::uint8_t* z = dk + S::kZOff;
  const std::uint8_t* rho = ek + S::kVec;
  // ek ‖ H(ek) is public key material; the caller may have poisoned the
  // whole dk for the constant-time check.
  pqc::ct_declassify(ek, S::kEk + 32);

  std::array<std::uint8_t, 32> h_check;
  Wiped<std::array<std::uint8_t, 32>> kbar;  // K̄ = J(z ‖ c) = SHAKE256(z ‖ c, 32)
  MatrixJobs<K> mj;
  SpongeJob jobs[detail::kMaxSpongeJobs];
  std::size_t n = 0;
  if (check_key) jobs[n++] = {kSha3_256Rate, 0x06, ek, S::kEk, nullptr, 0, h_check.data(), 32};
  jobs[n++] = {kShake256Rate, 0x1F, z, 32, ct, S::kCt, kbar.v.data(), 32};
  const std::size_t permutations = detail::sponge_permutations(kShake256Rate, std::max(S::kEk, 32 + S::kCt), 32);
  const std::size_t sampled = K * K - side_entries<K>(4 - n, permutations);
  add_matrix_jobs<K>(mj, sampled, K * K, rho, true, jobs, n);
  detail::run_sponges(std::span<const SpongeJob>(jobs, n));
  if (check_key && std::memcmp(h_check.data(), h, 32) != 0) return false;

  Wiped<std::array<std::uint8_t, 32>> m;
  pke_decrypt<K>(m.v.data(), dk, ct);
  Wiped<std::array<std::uint8_t, 64>> kr;  // (K', r') = G(m' ‖ h)
  hash_g(m.v, std::span<const std::uint8_t>(h, 32), kr.v);

  PublicKey<K> pk;
  decode_ek<K>(pk, ek);
  Wiped<std::array<std::uint8_t, S::kCt>> ct2;
  pke_encrypt<K>(ct2.v.data(), pk, mj, sampled, m.v.data(), kr.v.data() + 32);

  // Constant-time compare and select: K' when c' = c, else K̄.
  const std::uint8_t equal = pqc::ct_memeq_mask(ct, ct2.v.data(), S::kCt);
  pqc::ct_cmov(kbar.v.data(), kr.v.data(), 32, equal);
  std::memcpy(ss, kbar.v.data(), 32);
  return true;
}

// H(ek) stored in dk equals the hash of the ek stored in dk (§7.3). Both are
// public, so the comparison need not be constant time; under the
// constant-time check they are declassified because the caller may have
// poisoned the whole dk.
template <std::size_t K>
bool decaps_key_hash_ok(const std::uint8_t* dk) noexcept {
  using S = Sizes<K>;
  pqc::ct_declassify(dk + S::kVec, S::kEk + 32);  // ek ‖ H(ek): public key material
  std::array<std::uint8_t, 32> h;
  hash_h(std::span<const std::uint8_t>(dk + S::kVec, S::kEk), h);
  return std::memcmp(h.data(), dk + S::kHOff, 32) == 0;
}

bool is768(Params p) { return p == Params::MlKem768; }

void zero(std::span<std::uint8_t> s) noexcept { pqc::wipe(s.data(), s.size()); }

}  // namespace

std::expected<void, Error> keygen_internal(Params p, std::span<const std::uint8_t, 32> d,
                                           std::span<const std::uint8_t, 32> z, std::span<std::uint8_t> ek,
                                           std::span<std::uint8_t> dk) noexcept {
  if (ek.size() != ek_bytes(p) || dk.size() != dk_bytes(p)) {
    zero(ek);
    zero(dk);
    return std::unexpected(Error::BadLength);
  }
  if (is768(p)) {
    keygen_k<3>(d.data(), z.data(), ek.data(), dk.data());
  } else {
    keygen_k<4>(d.data(), z.data(), ek.data(), dk.data());
  }
  return {};
}

GeneratedDecapsKey::~GeneratedDecapsKey() { pqc::wipe(dk_, sizeof dk_); }

std::span<const std::uint8_t> GeneratedDecapsKey::bytes() const noexcept { return {dk_, size_}; }

std::expected<void, Error> keygen_internal(Params p, std::span<const std::uint8_t, 32> d,
                                           std::span<const std::uint8_t, 32> z, std::span<std::uint8_t> ek,
                                           GeneratedDecapsKey& dk) noexcept {
  static_assert(sizeof dk.dk_ == dk_bytes(Params::MlKem1024));
  dk.size_ = 0;
  auto r = keygen_internal(p, d, z, ek, std::span<std::uint8_t>(dk.dk_, dk_bytes(p)));
  if (!r) {
    pqc::wipe(dk.dk_, sizeof dk.dk_);
    return r;
  }
  dk.size_ = dk_bytes(p);
  dk.params_ = p;
  return r;
}

bool check_encaps_key(Params p, std::span<const std::uint8_t> ek) noexcept {
  if (ek.size() != ek_bytes(p)) return false;
  if (is768(p)) {
    PublicKey<3> pk;
    return decode_ek_checked<3>(pk, ek.data());
  }
  PublicKey<4> pk;
  return decode_ek_checked<4>(pk, ek.data());
}

bool check_decaps_key(Params p, std::span<const std::uint8_t> dk) noexcept {
  if (dk.size() != dk_bytes(p)) return false;
  return is768(p) ? decaps_key_hash_ok<3>(dk.data()) : decaps_key_hash_ok<4>(dk.data());
}

namespace {
bool sizes_ok(Params p, std::span<const std::uint8_t> ek, std::span<std::uint8_t> ct) noexcept {
  return ek.size() == ek_bytes(p) && ct.size() == ct_bytes(p);
}

// The common tail of encaps_internal and encaps: the encapsulation-key
// check of §7.2 on the decoded key, then m from get_m (which may fail), then
// Algorithm 17. Every failure zeroes ct and ss.
template <std::size_t K, class GetM>
std::expected<void, Error> encaps_checked(std::span<const std::uint8_t> ek, GetM&& get_m,
                                          std::span<std::uint8_t> ct, std::span<std::uint8_t, 32> ss) noexcept {
  std::expected<void, Error> result;
  PublicKey<K> pk;
  Wiped<std::array<std::uint8_t, 32>> m;
  if (!decode_ek_checked<K>(pk, ek.data())) {
    result = std::unexpected(Error::BadKey);
  } else if (!get_m(std::span<std::uint8_t, 32>(m.v))) {
    result = std::unexpected(Error::RngFailure);
  } else {
    encaps_k<K>(pk, ek.data(), m.v.data(), ct.data(), ss.data());
    return result;
  }
  zero(ct);
  zero(ss);
  return result;
}

template <class GetM>
std::expected<void, Error> encaps_dispatch(Params p, std::span<const std::uint8_t> ek, GetM&& get_m,
                                           std::span<std::uint8_t> ct, std::span<std::uint8_t, 32> ss) noexcept {
  if (!sizes_ok(p, ek, ct)) {
    zero(ct);
    zero(ss);
    return std::unexpected(Error::BadLength);
  }
  return is768(p) ? encaps_checked<3>(ek, get_m, ct, ss) : encaps_checked<4>(ek, get_m, ct, ss);
}
}  // namespace

std::expected<void, Error> encaps_internal(Params p, std::span<const std::uint8_t> ek,
                                           std::span<const std::uint8_t, 32> m, std::span<std::uint8_t> ct,
                                           std::span<std::uint8_t, 32> ss) noexcept {
  auto copy_m = [m](std::span<std::uint8_t, 32> out) noexcept {
    std::memcpy(out.data(), m.data(), 32);
    return true;
  };
  return encaps_dispatch(p, ek, copy_m, ct, ss);
}

std::expected<void, Error> encaps(Params p, std::span<const std::uint8_t> ek, RandomSource& rng,
                                  std::span<std::uint8_t> ct, std::span<std::uint8_t, 32> ss) noexcept {
  auto draw_m = [&rng](std::span<std::uint8_t, 32> out) noexcept { return rng.fill(out); };
  return encaps_dispatch(p, ek, draw_m, ct, ss);
}

std::expected<void, Error> decaps(Params p, std::span<const std::uint8_t> dk, std::span<const std::uint8_t> ct,
                                  std::span<std::uint8_t, 32> ss) noexcept {
  if (dk.size() != dk_bytes(p) || ct.size() != ct_bytes(p)) {
    zero(ss);
    return std::unexpected(Error::BadLength);
  }
  const bool key_ok = is768(p) ? decaps_k<3>(dk.data(), ct.data(), ss.data(), true)
                               : decaps_k<4>(dk.data(), ct.data(), ss.data(), true);
  if (!key_ok) {
    zero(ss);
    return std::unexpected(Error::BadKey);
  }
  return {};
}

std::expected<void, Error> decaps_generated(Params p, const GeneratedDecapsKey& dk, std::span<const std::uint8_t> ct,
                                  std::span<std::uint8_t, 32> ss) noexcept {
  if (ct.size() != ct_bytes(p)) {
    zero(ss);
    return std::unexpected(Error::BadLength);
  }
  if (dk.size_ != dk_bytes(p) || dk.params_ != p) {
    zero(ss);
    return std::unexpected(Error::BadKey);
  }
  if (is768(p)) {
    decaps_k<3>(dk.dk_, ct.data(), ss.data(), false);
  } else {
    decaps_k<4>(dk.dk_, ct.data(), ss.data(), false);
  }
  return {};
}

}  // namespace pqc::mlkem

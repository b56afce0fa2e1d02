// Keccak-f[1600] and the sponge construction of FIPS 202.
#include "pqc/keccak.h"

#include <bit>
#include <algorithm>
#include <cstring>

#include "keccak_constants.h"
#include "keccak_x4.h"
#include "pqc/common.h"

namespace pqc {
namespace {

constexpr const std::uint64_t* kRoundConstants = detail::kKeccakRoundConstants;

inline std::uint64_t rotl(std::uint64_t x, int n) noexcept { return std::rotl(x, n); }

// Lanes are kept in memory in little-endian byte order; this build targets
// little-endian machines only.
static_assert(std::endian::native == std::endian::little, "little-endian host required");

inline void xor_bytes_into_state(std::uint64_t* s, std::size_t offset, const std::uint8_t* in,
                                 std::size_t n) noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s);
  for (std::size_t i = 0; i < n; ++i) bytes[offset + i] ^= in[i];
}

}  // namespace

namespace {

// FIPS 202 §3.3: theta, rho, pi, chi, iota; the round fully unrolled over
// the 25 lanes with rho and pi folded into one pass. Compiled twice (below):
// for the baseline instruction set and with BMI1/BMI2, whose and-not and
// three-operand rotate shorten chi and rho.
[[gnu::always_inline]] inline void permute_body(std::uint64_t st[25]) noexcept {
  std::uint64_t a00 = st[0], a01 = st[1], a02 = st[2], a03 = st[3], a04 = st[4];
  std::uint64_t a05 = st[5], a06 = st[6], a07 = st[7], a08 = st[8], a09 = st[9];
  std::uint64_t a10 = st[10], a11 = st[11], a12 = st[12], a13 = st[13], a14 = st[14];
  std::uint64_t a15 = st[15], a16 = st[16], a17 = st[17], a18 = st[18], a19 = st[19];
  std::uint64_t a20 = st[20], a21 = st[21], a22 = st[22], a23 = st[23], a24 = st[24];

  for (int round = 0; round < 24; ++round) {
    // theta
    const std::uint64_t c0 = a00 ^ a05 ^ a10 ^ a15 ^ a20;
    const std::uint64_t c1 = a01 ^ a06 ^ a11 ^ a16 ^ a21;
    const std::uint64_t c2 = a02 ^ a07 ^ a12 ^ a17 ^ a22;
    const std::uint64_t c3 = a03 ^ a08 ^ a13 ^ a18 ^ a23;
    const std::uint64_t c4 = a04 ^ a09 ^ a14 ^ a19 ^ a24;
    const std::uint64_t d0 = c4 ^ rotl(c1, 1);
    const std::uint64_t d1 = c0 ^ rotl(c2, 1);
    const std::uint64_t d2 = c1 ^ rotl(c3, 1);
    const std::uint64_t d3 = c2 ^ rotl(c4, 1);
    const std::uint64_t d4 = c3 ^ rotl(c0, 1);

    // rho and pi: B[y, 2x+3y] = rot(A[x, y] ^ D[x], r[x, y])
    const std::uint64_t b00 = a00 ^ d0;
    const std::uint64_t b10 = rotl(a01 ^ d1, 1);
    const std::uint64_t b20 = rotl(a02 ^ d2, 62);
    const std::uint64_t b05 = rotl(a03 ^ d3, 28);
    const std::uint64_t b15 = rotl(a04 ^ d4, 27);
    const std::uint64_t b16 = rotl(a05 ^ d0, 36);
    const std::uint64_t b01 = rotl(a06 ^ d1, 44);
    const std::uint64_t b11 = rotl(a07 ^ d2, 6);
    const std::uint64_t b21 = rotl(a08 ^ d3, 55);
    const std::uint64_t b06 = rotl(a09 ^ d4, 20);
    const std::uint64_t b07 = rotl(a10 ^ d0, 3);
    const std::uint64_t b17 = rotl(a11 ^ d1, 10);
    const std::uint64_t b02 = rotl(a12 ^ d2, 43);
    const std::uint64_t b12 = rotl(a13 ^ d3, 25);
    const std::uint64_t b22 = rotl(a14 ^ d4, 39);
    const std::uint64_t b23 = rotl(a15 ^ d0, 41);
    const std::uint64_t b08 = rotl(a16 ^ d1, 45);
    const std::uint64_t b18 = rotl(a17 ^ d2, 15);
    const std::uint64_t b03 = rotl(a18 ^ d3, 21);
    const std::uint64_t b13 = rotl(a19 ^ d4, 8);
    const std::uint64_t b14 = rotl(a20 ^ d0, 18);
    const std::uint64_t b24 = rotl(a21 ^ d1, 2);
    const std::uint64_t b09 = rotl(a22 ^ d2, 61);
    const std::uint64_t b19 = rotl(a23 ^ d3, 56);
    const std::uint64_t b04 = rotl(a24 ^ d4, 14);

    // chi
    a00 = b00 ^ (~b01 & b02);
    a01 = b01 ^ (~b02 & b03);
    a02 = b02 ^ (~b03 & b04);
    a03 = b03 ^ (~b04 & b00);
    a04 = b04 ^ (~b00 & b01);
    a05 = b05 ^ (~b06 & b07);
    a06 = b06 ^ (~b07 & b08);
    a07 = b07 ^ (~b08 & b09);
    a08 = b08 ^ (~b09 & b05);
    a09 = b09 ^ (~b05 & b06);
    a10 = b10 ^ (~b11 & b12);
    a11 = b11 ^ (~b12 & b13);
    a12 = b12 ^ (~b13 & b14);
    a13 = b13 ^ (~b14 & b10);
    a14 = b14 ^ (~b10 & b11);
    a15 = b15 ^ (~b16 & b17);
    a16 = b16 ^ (~b17 & b18);
    a17 = b17 ^ (~b18 & b19);
    a18 = b18 ^ (~b19 & b15);
    a19 = b19 ^ (~b15 & b16);
    a20 = b20 ^ (~b21 & b22);
    a21 = b21 ^ (~b22 & b23);
    a22 = b22 ^ (~b23 & b24);
    a23 = b23 ^ (~b24 & b20);
    a24 = b24 ^ (~b20 & b21);

    // iota
    a00 ^= kRoundConstants[round];
  }

  st[0] = a00; st[1] = a01; st[2] = a02; st[3] = a03; st[4] = a04;
  st[5] = a05; st[6] = a06; st[7] = a07; st[8] = a08; st[9] = a09;
  st[10] = a10; st[11] = a11; st[12] = a12; st[13] = a13; st[14] = a14;
  st[15] = a15; st[16] = a16; st[17] = a17; st[18] = a18; st[19] = a19;
  st[20] = a20; st[21] = a21; st[22] = a22; st[23] = a23; st[24] = a24;
}

void permute_portable(std::uint64_t st[25]) noexcept { permute_body(st); }

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::uint64_t st[25]) noexcept { permute_body(st); }
#endif

using PermuteFn = void (*)(std::uint64_t[25]) noexcept;

// The form for this processor, picked once; the portable cap of pqc/isa.h
// keeps the baseline one.
PermuteFn select_permute() noexcept {
#if defined(__x86_64__) && defined(__GNUC__)
  __builtin_cpu_init();
  if (detail::simd_allowed() && __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2")) return permute_bmi;
#endif
  return permute_portable;
}

}  // namespace

void keccak_f1600(std::uint64_t st[25]) noexcept {
  static const PermuteFn fn = select_permute();
  fn(st);
}

KeccakSponge::KeccakSponge(std::size_t rate, std::uint8_t suffix) noexcept
    : s_{}, rate_(rate), pos_(0), suffix_(suffix), squeezing_(false) {}

KeccakSponge::~KeccakSponge() { wipe(s_, sizeof s_); }

void KeccakSponge::reset() noexcept {
  std::memset(s_, 0, sizeof s_);
  pos_ = 0;
  squeezing_ = false;
}

void KeccakSponge::absorb(std::span<const std::uint8_t> in) noexcept {
  const std::uint8_t* p = in.data();
  std::size_t n = in.size();
  if (pos_ != 0) {
    const std::size_t take = std::min(n, rate_ - pos_);
    xor_bytes_into_state(s_, pos_, p, take);
    pos_ += take;
    p += take;
    n -= take;
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
  }
  while (n >= rate_) {
    for (std::size_t i = 0; i < rate_ / 8; ++i) {
      std::uint64_t lane;
      std::memcpy(&lane, p + 8 * i, 8);
      s_[i] ^= lane;
    }
    keccak_f1600(s_);
    p += rate_;
    n -= rate_;
  }
  if (n > 0) {
    xor_bytes_into_state(s_, 0, p, n);
    pos_ = n;
  }
}

// pad10*1 with the domain suffix (FIPS 202 §5.1 and §6).
void KeccakSponge::finish() noexcept {
  auto* bytes = reinterpret_cast<std::uint8_t*>(s_);
  bytes[pos_] ^= suffix_;
  bytes[rate_ - 1] ^= 0x80;
  keccak_f1600(s_);
  pos_ = 0;
  squeezing_ = true;
}

void KeccakSponge::squeeze(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(s_);
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  while (n > 0) {
    if (pos_ == rate_) {
      keccak_f1600(s_);
      pos_ = 0;
    }
    const std::size_t take = std::min(n, rate_ - pos_);
    std::memcpy(p, bytes + pos_, take);
    pos_ += take;
    p += take;
    n -= take;
  }
}

void KeccakSponge::squeeze_blocks(std::span<std::uint8_t> out) noexcept {
  if (!squeezing_) finish();
  if (pos_ != 0 && pos_ != rate_) {
    squeeze(out);  // a partial block is pending: fall back to the byte path
    return;
  }
  std::uint8_t* p = out.data();
  std::size_t n = out.size();
  // A freshly finished sponge holds a full unread block (pos_ == 0).
  bool first_ready = (pos_ == 0);
  while (n >= rate_) {
    if (!first_ready) keccak_f1600(s_);
    first_ready = false;
    std::memcpy(p, s_, rate_);
    p += rate_;
    n -= rate_;
    pos_ = rate_;
  }
  if (n > 0) squeeze(std::span<std::uint8_t>(p, n));
}

void sha3_256(std::span<const std::uint8_t> in, std::span<std::uint8_t, 32> out) noexcept {
  Sha3_256 h;
  h.absorb(in);
  h.squeeze(out);
}

void sha3_512(std::span<const std::uint8_t> in, std::span<std::uint8_t, 64> out) noexcept {
  Sha3_512 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake128(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake128 h;
  h.absorb(in);
  h.squeeze(out);
}

void shake256(std::span<const std::uint8_t> in, std::span<std::uint8_t> out) noexcept {
  Shake256 h;
  h.absorb(in);
  h.squeeze(out);
}

}  // namespace pqc

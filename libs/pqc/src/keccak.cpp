// Keccak-f[1600] and the sponge construction of FIPS 202.
#include "pqc/keccak.h"

#include <bit>
#include <algorithm>
#include <cstring>

#include "keccak_round.h"
#include "keccak_x4.h"
#include "pqc/common.h"

namespace pqc {
namespace {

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

// The permutation of keccak_round.h on 64-bit lanes, compiled twice: for
// the baseline instruction set and with BMI1/BMI2, whose and-not and
// three-operand rotate shorten chi and rho.
void permute_portable(std::uint64_t st[25]) noexcept { detail::keccak_permute(st); }

#if defined(__x86_64__) && defined(__GNUC__)
[[gnu::target("bmi,bmi2")]] void permute_bmi(std::uint64_t st[25]) noexcept {
  detail::keccak_permute(st);
}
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

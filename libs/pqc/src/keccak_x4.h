// Four (or, with AVX-512, eight) Keccak-f[1600] permutations computed side
// by side, for hashing layers that run independent sponges together
// (SLH-DSA's F/H/PRF calls and WOTS+ chains, FrodoKEM's rows of A, the
// ML-KEM and ML-DSA samplers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "pqc/isa.h"  // the cap on the instruction sets (simd_allowed, avx512_allowed)

namespace pqc::detail {

// The instruction sets the four-way permutation is compiled for. All give
// the same result.
enum class X4Impl : std::uint8_t { Generic, Avx2, Avx512 };

// True when the processor can run `impl`.
bool x4_impl_available(X4Impl impl) noexcept;

// s[i][j] is lane i of instance j (lane order as in FIPS 202: x + 5y).
// Uses the best implementation the processor supports within the cap of
// pqc/isa.h, picked once.
void keccak_f1600_x4(std::uint64_t s[25][4]) noexcept;

// The same with a given implementation; false (and s untouched) when the
// processor lacks it. For tests and benchmarks.
bool keccak_f1600_x4_using(X4Impl impl, std::uint64_t s[25][4]) noexcept;

// The implementation keccak_f1600_x4 runs: the processor's best within the
// cap of pqc/isa.h.
X4Impl x4_impl_in_use() noexcept;

// Moving whole blocks in and out of the four states of keccak_f1600_x4:
// lanes 0 .. lanes-1 (little-endian words) of state j from or to the bytes
// at in[j] or out[j]. With AVX2 (within the cap of pqc/isa.h) four lanes of
// the four states go at once, turned by a transpose in registers, which
// also spares the permutation's next loads from waiting on narrow stores.
void x4_xor_lanes(std::uint64_t s[25][4], const std::uint8_t* const in[4], std::size_t lanes) noexcept;
void x4_copy_lanes(const std::uint64_t s[25][4], std::uint8_t* const out[4], std::size_t lanes) noexcept;
// Zeroes state j for every j whose bit is set in `which`.
void x4_clear_states(std::uint64_t s[25][4], unsigned which) noexcept;

// Eight permutations side by side in AVX-512 registers, for hashing layers
// with eight or more independent sponges (FrodoKEM's rows of A):
// s[i][j] is lane i of instance j. Callable only when x8_available(), which
// is false without AVX-512F or when the cap of pqc/isa.h is below AVX-512;
// the callers fall back to the four-way form.
bool x8_available() noexcept;
void keccak_f1600_x8(std::uint64_t s[25][8]) noexcept;

template <std::size_t W>
class KeccakWide;

// True where a lane of the wide permutation costs well under a single
// permutation (the AVX2 and AVX-512 forms; the generic four-way form costs
// about three single ones), so that carrying a KeccakRider saves time.
bool riding_pays() noexcept;

// A Keccak sponge over a long input that rides in one lane of a KeccakWide
// while the other lanes sample: at each permutation of the wide state it
// takes the next block of its input (the padded last block included), so
// its own permutations come with the others' at no cost of their own. For
// a hash that nothing in the other lanes depends on: ML-DSA's tr = H(pk)
// beside ExpandA in verification, and the commitment hash of a signing
// attempt beside the next attempts' ExpandMask. Its output is the first
// block only.
// The state is wiped on destruction; nothing branches on the data.
class KeccakRider {
 public:
  // The sponge of `rate` and `domain` on in[0..len). `in` must outlive it.
  KeccakRider(std::size_t rate, std::uint8_t domain, const std::uint8_t* in, std::size_t len) noexcept;
  ~KeccakRider();
  KeccakRider(const KeccakRider&) = delete;
  KeccakRider& operator=(const KeccakRider&) = delete;

  // True while blocks of the input are left to absorb.
  bool absorbing() const noexcept { return absorbing_; }
  // Absorbs what is left on its own, with the single permutation.
  void finish() noexcept;
  // The first out_len <= rate bytes of output; call once absorbing() is false.
  void read(std::uint8_t* out, std::size_t out_len) const noexcept;

 private:
  template <std::size_t W>
  friend class KeccakWide;
  // Xors the next block of the input into the state (padding it when it is
  // the last); the caller then permutes the state.
  void take_block() noexcept;

  std::uint64_t s_[25];
  const std::uint8_t* in_;
  std::size_t len_;
  std::size_t off_ = 0;  // bytes of the input absorbed
  std::size_t rate_;
  std::uint8_t domain_;
  bool absorbing_ = true;
};

// W Keccak sponges (W = 4, or 8 where x8_available()) of one rate and
// domain byte (0x1F for SHAKE), run side by side on inputs of equal length,
// for samplers that expand several seeds at once (ML-KEM's matrix and
// noise, ML-DSA's ExpandA, ExpandS and ExpandMask). The inputs are absorbed
// whole at construction; the outputs are squeezed a block at a time. The
// state is wiped on destruction, so secret seeds may go through it;
// nothing branches on the data.
template <std::size_t W>
class KeccakWide {
 public:
  KeccakWide(std::size_t rate, std::uint8_t domain, const std::uint8_t* const in[W], std::size_t len) noexcept;
  ~KeccakWide();
  KeccakWide(const KeccakWide&) = delete;
  KeccakWide& operator=(const KeccakWide&) = delete;

  // Writes the next `blocks` rate-sized blocks of sponge j to out[j].
  void squeeze_blocks(std::uint8_t* const out[W], std::size_t blocks) noexcept;

  // From now on lane `lane` carries `rider` instead of its own sponge
  // (whose output, still written to out[lane], means nothing): each
  // permutation of squeeze_blocks while the rider is absorbing takes one
  // block of its input. The rider may go on in another KeccakWide after
  // this one is gone.
  void carry(KeccakRider& rider, std::size_t lane) noexcept {
    rider_ = &rider;
    rider_lane_ = lane;
  }

 private:
  void permute() noexcept;

  std::uint64_t s_[25][W];
  std::size_t rate_;
  KeccakRider* rider_ = nullptr;
  std::size_t rider_lane_ = 0;
};
using KeccakX4 = KeccakWide<4>;
using KeccakX8 = KeccakWide<8>;

}  // namespace pqc::detail

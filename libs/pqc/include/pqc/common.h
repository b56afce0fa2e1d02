// Shared vocabulary of the in-house post-quantum primitives: the error kinds,
// the randomness interface handed to primitives that draw their own bytes,
// wiping, and the constant-time annotations used by the memcheck-based
// secret-flow test.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace pqc {

// Error kinds of the primitives. A primitive never aborts: every refusal is
// one of these values.
enum class Error : std::uint8_t {
  BadLength,       // an input does not have the size the parameter set fixes
  BadKey,          // a key fails its standard's input check
  BadCiphertext,   // a ciphertext the primitive refuses outright
  BadSignature,    // a signature that does not verify or does not decode
  ContextTooLong,  // a signing context of 256 bytes or more
  SigningFailed,   // the signing loop gave up (never seen with real keys)
  RngFailure,      // the random source could not supply bytes
};

// A source of bytes for primitives that draw their own randomness or, for
// FrodoKEM key generation, consume a caller-supplied stream. fill() writes
// the whole buffer and returns true, or returns false and the caller must not
// use the buffer.
class RandomSource {
 public:
  virtual ~RandomSource() = default;
  [[nodiscard]] virtual bool fill(std::span<std::uint8_t> out) noexcept = 0;
};

// Overwrites memory with zeros through writes the compiler cannot drop.
void wipe(void* p, std::size_t n) noexcept;
template <class T, std::size_t N>
void wipe(std::span<T, N> s) noexcept {
  wipe(s.data(), s.size_bytes());
}

// Constant-time annotations. With OVRA_CT_CHECK the bytes are marked as
// undefined (poison) or defined (declassify) for valgrind memcheck, so that
// any branch or memory index that depends on them is reported. Without it
// they compile to nothing.
void ct_poison(const void* p, std::size_t n) noexcept;
void ct_declassify(const void* p, std::size_t n) noexcept;
// True when the process runs under valgrind with the checks compiled in.
bool ct_checking() noexcept;

// Constant-time helpers for secret data.
// 0xFF.. when a == b over n bytes, else 0.
std::uint8_t ct_memeq_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept;
// dst[i] = mask ? src[i] : dst[i], with mask 0x00 or 0xFF.
void ct_cmov(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t mask) noexcept;

}  // namespace pqc

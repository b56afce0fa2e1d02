#include "pqc/common.h"

#include <cstring>

#if defined(OVRA_CT_CHECK)
#include <valgrind/memcheck.h>
#endif

namespace pqc {

void wipe(void* p, std::size_t n) noexcept {
  if (n == 0) return;
  std::memset(p, 0, n);
  // The barrier makes the zeroed memory observable to the compiler, so the
  // memset cannot be dropped as a dead store before a free() or return.
  asm volatile("" : : "r"(p) : "memory");
}

void ct_poison([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(OVRA_CT_CHECK)
  VALGRIND_MAKE_MEM_UNDEFINED(p, n);
#endif
}

void ct_declassify([[maybe_unused]] const void* p, [[maybe_unused]] std::size_t n) noexcept {
#if defined(OVRA_CT_CHECK)
  VALGRIND_MAKE_MEM_DEFINED(p, n);
#endif
}

bool ct_checking() noexcept {
#if defined(OVRA_CT_CHECK)
  return RUNNING_ON_VALGRIND != 0;
#else
  return false;
#endif
}

std::uint8_t ct_memeq_mask(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) noexcept {
  std::uint32_t diff = 0;
  for (std::size_t i = 0; i < n; ++i) diff |= static_cast<std::uint32_t>(a[i] ^ b[i]);
  // diff in 0..255: (diff - 1) >> 8 is all ones only for diff == 0.
  return static_cast<std::uint8_t>((diff - 1u) >> 8);
}

void ct_cmov(std::uint8_t* dst, const std::uint8_t* src, std::size_t n, std::uint8_t mask) noexcept {
  for (std::size_t i = 0; i < n; ++i) {
    dst[i] = static_cast<std::uint8_t>(dst[i] ^ (mask & (dst[i] ^ src[i])));
  }
}

}  // namespace pqc

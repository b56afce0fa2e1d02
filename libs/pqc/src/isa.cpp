/*
 * Settles which instruction set the library may use, as the lower of an environment cap and what
 * the processor offers. Cap and result are each computed on first use and then kept, so later
 * environment changes have no effect.
 */
#include "pqc/isa.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

namespace pqc {

namespace detail {

Isa isa_cap_from(const char* isa, const char* portable) noexcept {
  // Empty or "0" leaves the choice to isa; "1" gives Portable even when isa is "avx2".
  const bool forced = portable != nullptr && portable[0] != '\0' && std::strcmp(portable, "0") != 0;
  if (forced) return Isa::Portable;
  if (isa == nullptr || isa[0] == '\0') return Isa::Avx512;
  const std::string_view v(isa);
  if (v == "best") return Isa::Avx512;
  if (v == "avx2") return Isa::Avx2;
  return Isa::Portable;  // "portable", or a value we do not know
}

bool simd_allowed() noexcept { return isa_cap() != Isa::Portable; }

bool avx512_allowed() noexcept { return isa_cap() == Isa::Avx512; }

}  // namespace detail

Isa isa_cap() noexcept {
  static const Isa cap = detail::isa_cap_from(std::getenv("OVRA_PQC_ISA"), std::getenv("OVRA_PQC_PORTABLE"));
  return cap;
}

Isa isa_in_use() noexcept {
  static const Isa road = [] {
    Isa offered = Isa::Portable;
#if defined(__x86_64__) && defined(__GNUC__)
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f")) {
      offered = Isa::Avx512;
    } else if (__builtin_cpu_supports("avx2")) {
      offered = Isa::Avx2;
    }
#endif
    // Relies on the enumerators rising from Portable through Avx2 to Avx512: an AVX-512 processor
    // capped at Avx2 yields Avx2.
    return std::min(offered, isa_cap());
  }();
  return road;
}

std::string_view isa_name(Isa isa) noexcept {
  switch (isa) {
    case Isa::Portable: return "portable";
    case Isa::Avx2: return "avx2";
    case Isa::Avx512: return "avx512";
  }
  return "portable";
}

}  // namespace pqc

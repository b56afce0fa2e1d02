// The instruction sets the primitives may use, and the cap on them.
//
// Every primitive has portable code and, where it pays, AVX2 and AVX-512
// forms of its hot loops (the four- and eight-way Keccak permutations, the
// ML-KEM and ML-DSA transforms and samplers, FrodoKEM's matrix products,
// HQC's carry-less multiplier). All forms give the same bytes; each is
// picked once, at first use, from what the processor offers.
//
// A process can cap that choice, so that every form can be run and checked
// on one machine. Without a cap the known-answer tests of a processor with
// AVX-512 would never run the code that a processor with AVX2 alone takes
// (the four-way permutation where the eight-way one would run, the AVX2
// transforms), and memcheck, which cannot run AVX-512 at all, needs a
// named road of its own. Benchmarks use the same cap to report every road.
//
// The cap is read once, at first use, from the environment:
//   OVRA_PQC_ISA=portable  no AVX2 or AVX-512 (nor BMI2, PCLMULQDQ)
//   OVRA_PQC_ISA=avx2      AVX2 at most: what a processor without AVX-512
//                          runs
//   OVRA_PQC_ISA=best      whatever the processor offers (also when unset
//                          or empty)
//   OVRA_PQC_PORTABLE=1    the older switch: the same as "portable",
//                          whatever OVRA_PQC_ISA says ("" and "0" leave it
//                          off)
// Any other value of OVRA_PQC_ISA takes the portable road: a misspelt cap
// must not quietly run the widest code, and the portable code is right on
// every processor. A cap never widens the choice: "avx2" on a processor
// without AVX2 takes the portable code.
#pragma once

#include <cstdint>
#include <string_view>

namespace pqc {

// The roads, narrowest first.
enum class Isa : std::uint8_t { Portable, Avx2, Avx512 };

// The cap in force for this process (Avx512 means no cap).
Isa isa_cap() noexcept;

// The road the primitives take: the widest the processor offers (Avx512
// with AVX-512F, Avx2 with AVX2), narrowed to isa_cap().
Isa isa_in_use() noexcept;

// "portable", "avx2" or "avx512"; for benchmark labels and test names.
std::string_view isa_name(Isa isa) noexcept;

namespace detail {

// The cap that the two environment values give (nullptr for unset).
Isa isa_cap_from(const char* isa, const char* portable) noexcept;

// True unless the cap is portable: the AVX2, BMI2 and PCLMULQDQ forms may
// run where the processor has them.
bool simd_allowed() noexcept;

// True when the cap allows AVX-512 forms (each caller still asks the
// processor for the features its form needs).
bool avx512_allowed() noexcept;

}  // namespace detail
}  // namespace pqc

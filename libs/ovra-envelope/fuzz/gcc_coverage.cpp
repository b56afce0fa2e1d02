// Coverage for libFuzzer when the fuzz target is built with GCC, which offers
// only -fsanitize-coverage=trace-pc (and trace-cmp): every callback site's
// return address is hashed into a table of 8-bit counters that libFuzzer
// reads as inline counters. Linked before libFuzzer's runtime with
// --allow-multiple-definition, this definition of the callback wins over the
// runtime's (which only says trace-pc is unsupported).
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* pcs_beg, const std::uintptr_t* pcs_end);

namespace {

constexpr std::size_t kSlots = 1u << 16;
alignas(64) std::uint8_t g_counters[kSlots];
// libFuzzer wants one (pc, flags) pair per counter; the slot number stands in
// for the pc.
alignas(64) std::uintptr_t g_pcs[2 * kSlots];

struct Register {
  Register() {
    for (std::size_t i = 0; i < kSlots; ++i) g_pcs[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(g_counters, g_counters + kSlots);
    __sanitizer_cov_pcs_init(g_pcs, g_pcs + 2 * kSlots);
  }
} g_register;

}  // namespace

extern "C" __attribute__((no_sanitize_address, no_instrument_function)) void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::uint64_t h = static_cast<std::uint64_t>(pc) * 0x9E37'79B9'7F4A'7C15ull;
  ++g_counters[(h >> 48) & (kSlots - 1)];
}

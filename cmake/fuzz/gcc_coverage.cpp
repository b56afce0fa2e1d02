// Coverage feedback for libFuzzer in a GCC build. GCC's
// -fsanitize-coverage=trace-pc calls __sanitizer_cov_trace_pc at every basic
// block, which libFuzzer itself no longer takes; this hook turns each call
// into an edge counter (a hash of this and the previous block) in a table of
// inline 8-bit counters that libFuzzer reads as usual. The comparison hooks
// of trace-cmp go to libFuzzer directly. This file itself is built without
// coverage instrumentation.
#include <array>
#include <cstddef>
#include <cstdint>

extern "C" void __sanitizer_cov_8bit_counters_init(std::uint8_t* start, std::uint8_t* stop);
extern "C" void __sanitizer_cov_pcs_init(const std::uintptr_t* begin, const std::uintptr_t* end);

namespace {

constexpr std::size_t kCounters = std::size_t{1} << 16;
std::array<std::uint8_t, kCounters> counters{};
std::array<std::uintptr_t, 2 * kCounters> pc_table{};  // (pc, flags) pairs
thread_local std::uintptr_t previous = 0;

struct Register {
  Register() {
    for (std::size_t i = 0; i < kCounters; ++i) pc_table[2 * i] = i + 1;
    __sanitizer_cov_8bit_counters_init(counters.data(), counters.data() + counters.size());
    __sanitizer_cov_pcs_init(pc_table.data(), pc_table.data() + pc_table.size());
  }
} const registered;

}  // namespace

extern "C" void __sanitizer_cov_trace_pc() {
  const auto pc = reinterpret_cast<std::uintptr_t>(__builtin_return_address(0));
  const std::size_t edge = static_cast<std::size_t>(pc ^ previous) & (kCounters - 1);
  previous = pc >> 1;
  ++counters[edge];
}

// GCC also reports floating-point comparisons, which libFuzzer has no hook
// for; they carry nothing useful here.
extern "C" void __sanitizer_cov_trace_cmpf(float, float) {}
extern "C" void __sanitizer_cov_trace_cmpd(double, double) {}

// Labels a benchmark run with the road the post-quantum primitives take
// (pqc/isa.h): the context block at the top of the output, and the JSON
// output's "context", say "pqc_road: avx2" and so on. Run a benchmark with
// OVRA_PQC_ISA=portable, avx2 or best to measure that road; pqc_roads.py runs
// every road side by side.
#pragma once

#include <benchmark/benchmark.h>

#include <string>

#include "pqc/isa.h"

namespace pqc_bench {
inline const bool kRoadNoted = [] {
  benchmark::AddCustomContext("pqc_road", std::string(pqc::isa_name(pqc::isa_in_use())));
  return true;
}();
}  // namespace pqc_bench

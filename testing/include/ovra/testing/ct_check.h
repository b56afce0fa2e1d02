// The frame of a constant-time check program (cmake/ct.cmake, and the
// post-quantum primitives' own in libs/pqc): failures are counted as they
// come and reported once at the end, so that valgrind sees every operation
// run even after one failed. It depends on no library, so that the lowest
// layer's checks can use it too.
#pragma once

#include <cstdio>
#include <string>

namespace ovra_testing::ct_check {

inline int& failures() {
  static int n = 0;
  return n;
}

inline void expect(bool ok, const std::string& what) {
  if (!ok) {
    std::fprintf(stderr, "FAIL: %s\n", what.c_str());
    ++failures();
  }
}

// Says so when the poisoning is not watched (`watched` false: not under
// valgrind, or a build without OVRA_CT_CHECK; the layer's own ct checking()
// says which): the checks still run.
inline void start(bool watched) {
  if (!watched)
    std::fprintf(stderr, "note: not under valgrind with OVRA_CT_CHECK; running the checks only\n");
}

// The program's exit status.
inline int finish(const char* name) {
  if (failures() != 0) {
    std::fprintf(stderr, "%s: %d failure(s)\n", name, failures());
    return 1;
  }
  std::printf("%s: done\n", name);
  return 0;
}

}  // namespace ovra_testing::ct_check

// The frame of a constant-time check program (cmake/ct.cmake): failures are
// counted as they come and reported once at the end, so that valgrind sees
// every operation run even after one failed.
#pragma once

#include <cstdio>
#include <string>

#include "ovra/crypto/ct.h"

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

// Says so when the poisoning is not watched (not under valgrind, or a build
// without OVRA_CT_CHECK): the checks still run.
inline void start() {
  if (!ovra_crypto::ct::checking())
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

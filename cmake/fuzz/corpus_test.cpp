// Runs a fuzz target's entry point on every file of its seed corpus, so the
// corpus, the checks inside the entry and each crash a fuzzer once found
// stay in working order without a fuzzer. Built by ovra_add_fuzz with
// OVRA_FUZZ_CORPUS (a directory), OVRA_FUZZ_MIN_FILES and OVRA_FUZZ_SUITE
// (the test suite name, one per target).
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(OVRA_FUZZ_SUITE, EveryFileRunsCleanly) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OVRA_FUZZ_CORPUS)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> raw{std::istreambuf_iterator<char>(in), {}};
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    SCOPED_TRACE(entry.path().filename().string());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0);
    ++files;
  }
  EXPECT_GE(files, std::size_t{OVRA_FUZZ_MIN_FILES});
}

TEST(OVRA_FUZZ_SUITE, EdgeInputsRunCleanly) {
  EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  for (int b = 0; b < 256; ++b) {
    const auto one = static_cast<std::uint8_t>(b);
    EXPECT_EQ(LLVMFuzzerTestOneInput(&one, 1), 0) << b;
  }
}

}  // namespace

// Runs the fuzz entry over every file of the seed corpus, so the corpus and
// the checks inside the entry stay in working order without a fuzzer.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

TEST(FuzzCorpus, EveryFileRunsCleanly) {
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(OVRA_ENVELOPE_CORPUS_DIR)) {
    if (!entry.is_regular_file()) continue;
    std::ifstream in(entry.path(), std::ios::binary);
    const std::vector<char> raw((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::vector<std::uint8_t> bytes(raw.begin(), raw.end());
    EXPECT_EQ(LLVMFuzzerTestOneInput(bytes.data(), bytes.size()), 0) << entry.path();
    ++files;
  }
  EXPECT_GE(files, 10u);
  // Edge inputs that need no file.
  EXPECT_EQ(LLVMFuzzerTestOneInput(nullptr, 0), 0);
  const std::uint8_t one = 'O';
  EXPECT_EQ(LLVMFuzzerTestOneInput(&one, 1), 0);
}

}  // namespace

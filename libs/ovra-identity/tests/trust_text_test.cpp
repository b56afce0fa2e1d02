// The trust records against tests/data/trust_records.txt: texts their
// writers produced with every member set and every alternative present,
// texts that read into something written otherwise, and bad texts with the
// exact error each gives (ovra/testing/record_texts.h).
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <vector>

#include "ovra/identity/trust.h"
#include "ovra/testing/record_texts.h"

namespace {

using namespace ovra_identity::trust;
using ovra_testing::round_trip;

TEST(TrustRecordTexts, ReadAndWrittenAsWhenTheFileWasMade) {
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "trust_records.txt",
                                    {{"Pin", round_trip<Pin>},
                                     {"TrustState", round_trip<TrustState>},
                                     {"TrustEvent", round_trip<TrustEvent>},
                                     {"TimedEvent", round_trip<TimedEvent>},
                                     {"OptionalPin", round_trip<std::optional<Pin>>},
                                     {"Events", round_trip<std::vector<TimedEvent>>}});
}

}  // namespace

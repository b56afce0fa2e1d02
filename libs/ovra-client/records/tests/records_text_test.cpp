// The message payload records against tests/data/message_records.txt: texts
// their writers produced with every member set and every alternative
// present, texts that read into something written otherwise, and bad texts
// with the exact error each gives (ovra/testing/record_texts.h).
#include <gtest/gtest.h>

#include <filesystem>

#include "ovra/client/message.h"
#include "ovra/testing/record_texts.h"

namespace {

using namespace ovra_client;
using ovra_testing::round_trip;

TEST(MessageRecordTexts, ReadAndWrittenAsWhenTheFileWasMade) {
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "message_records.txt",
                                    {{"MessagePolicy", round_trip<MessagePolicy>},
                                     {"GroupMeta", round_trip<GroupMeta>},
                                     {"GroupMap", round_trip<GroupMap>},
                                     {"Control", round_trip<Control>},
                                     {"Attachment", round_trip<Attachment>},
                                     {"MessageBody", round_trip<MessageBody>}});
}

}  // namespace

// The cloud vault's texts: each text of tests/data/records (entry metadata,
// backups) reads and writes back as recorded there, or fails with the
// recorded error.
#include <gtest/gtest.h>

#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/testing/record_texts.h"

namespace ovra_client {
namespace {

TEST(VaultRecordTexts, ReadAndWrittenAsRecorded) {
  const auto dir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "records";
  ovra_testing::expect_record_texts(dir / "cloud_meta.txt", {{"CloudMeta", ovra_testing::round_trip<CloudMeta>}});
  ovra_testing::expect_record_texts(dir / "backup.txt", {{"Backup", ovra_testing::round_trip<Backup>}});
}

}  // namespace
}  // namespace ovra_client

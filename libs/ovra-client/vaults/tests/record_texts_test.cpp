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
  ovra_testing::expect_record_texts("cloud_meta.txt", ovra_testing::read_and_write<CloudMeta>);
  ovra_testing::expect_record_texts("backup.txt", ovra_testing::read_and_write<Backup>);
}

}  // namespace
}  // namespace ovra_client

// The leniently read answers and parts: each text of tests/data/records reads
// as recorded there (a prekey count as the test shows it, listed parts as
// their completion request writes them back), or fails with the recorded
// error.
#include <gtest/gtest.h>

#include <string>

#include "ovra/testing/record_texts.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {
namespace {

std::string shown(const Count& c) { return c.value ? std::to_string(*c.value) : "-"; }
std::string shown(const SuiteCounts& s) { return shown(s.one_time) + "/" + shown(s.signed_); }

// "one_time/signed suites {suite:one_time/signed,...}", "-" for no count,
// "none" for no suites.
std::expected<std::string, std::string> shown_counts(std::string_view text) {
  auto r = ovra_json::from_bytes<PrekeyCountAnswer>(text);
  if (!r) return std::unexpected(r.error().to_string());
  std::string s = shown(r->top) + " suites ";
  if (!r->suites) return s + "none";
  std::string list;
  for (const auto& [suite, counts] : *r->suites)
    list += (list.empty() ? "" : ",") + suite + ":" + (counts ? shown(*counts) : "null");
  return s + "{" + list + "}";
}

TEST(LenientRecordTexts, ReadAsRecorded) {
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "records" / "prekey_count.txt", {{"PrekeyCountAnswer", shown_counts}});
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "records" / "listed_part.txt",
                                    {{"BlobCompleteRequest", ovra_testing::round_trip<BlobCompleteRequest>}});
}

}  // namespace
}  // namespace ovra_client

// The stored records against texts their writers and readers gave before:
// tests/data/records holds a state, a key store's secrets and a key store
// file in which every member and every nested record is set, the state
// file sealed under that key store, and a table of small texts of each
// record (written forms, forms read and written back differently, and bad
// inputs with their exact error texts). Every text must read and write back
// to the same bytes, every bad one fail with the same error.
#include <gtest/gtest.h>

#include <expected>
#include <string>

#include "ovra/testing/record_texts.h"

#include "storage_support.h"

namespace {

using namespace ovra_client;
using storage_test::read_all;
using storage_test::TempDir;
using storage_test::text_of;

const std::filesystem::path kDir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "records";
constexpr std::string_view kPassphrase = "records passphrase";

// The key store file is written by its own layout writer, not as a value.
std::expected<std::string, std::string> keystore_file_round_trip(std::string_view text) {
  auto r = ovra_json::from_bytes<KeystoreFile>(text);
  if (!r) return std::unexpected(r.error().to_string());
  return r->to_text();
}

TEST(RecordTexts, EveryCaseReadsAndWritesAsBefore) {
  using ovra_testing::round_trip;
  const auto kinds = ovra_testing::expect_record_texts(kDir / "cases.txt",
                                    {
                                        {"Contact", round_trip<Contact>},
                                        {"StoredMessage", round_trip<StoredMessage>},
                                        {"Conversation", round_trip<Conversation>},
                                        {"VaultItem", round_trip<VaultItem>},
                                        {"SecurityEvent", round_trip<SecurityEvent>},
                                        {"SuiteSecret", round_trip<SuiteSecret>},
                                        {"ChannelKeySecret", round_trip<ChannelKeySecret>},
                                        {"PrekeySecret", round_trip<PrekeySecret>},
                                        {"Secrets", round_trip<Secrets>},
                                        {"PendingRekey", round_trip<PendingRekey>},
                                        {"EnrollmentRequest", round_trip<EnrollmentRequest>},
                                        {"ProtectedView", round_trip<ProtectedView>},
                                        {"State", round_trip<State>},
                                        {"KeystoreFile", keystore_file_round_trip},
                                    });
  EXPECT_GT(kinds.at("good") + kinds.at("read") + kinds.at("bad"), 180u);
  EXPECT_GT(kinds.at("bad"), 100u);
}

// A written text that holds every member: no optional value absent, no list
// or map empty, no flag left false.
void expect_everything_set(std::string_view text) {
  for (std::string_view unset : {"null", "[]", "{}", "false"}) EXPECT_EQ(text.find(unset), text.npos) << unset;
}

TEST(RecordTexts, FullStateWritesBackByteForByte) {
  const std::string text = read_all(kDir / "state_full.json");
  ASSERT_FALSE(text.empty());
  expect_everything_set(text);
  EXPECT_EQ(ovra_testing::round_trip<State>(text), text);
  auto state = ovra_json::from_bytes<State>(text);
  ASSERT_TRUE(state);
  EXPECT_TRUE(state->pending_rekey.has_value());
  EXPECT_EQ(state->spk_created_by_suite.size(), 3u);
}

TEST(RecordTexts, FullSecretsWriteBackByteForByte) {
  const std::string text = read_all(kDir / "secrets_full.json");
  ASSERT_FALSE(text.empty());
  expect_everything_set(text);
  EXPECT_EQ(ovra_testing::round_trip<Secrets>(text), text);
}

TEST(RecordTexts, KeyStoreFilesWriteBackByteForByte) {
  for (const char* name : {"keystore_full.json", "keystore_keychain.json"}) {
    const std::string text = read_all(kDir / name);
    ASSERT_FALSE(text.empty()) << name;
    EXPECT_EQ(keystore_file_round_trip(text), text) << name;
  }
}

TEST(RecordTexts, TheFullKeyStoreAndStateFileOpen) {
  TempDir dir;
  std::filesystem::copy_file(kDir / "keystore_full.json", dir / "keystore.json");
  auto ks = Keystore::open(dir / "keystore.json", storage_test::light(kPassphrase));
  ASSERT_TRUE(ks) << ks.error();
  EXPECT_EQ(text_of(ovra_json::to_bytes(ks->secrets)), read_all(kDir / "secrets_full.json"));
  EXPECT_EQ(ks->file.to_text(), read_all(kDir / "keystore_full.json"));

  // The checked-in state file was written while one unfinished re-keying
  // was kept at a time, under "pending_rekey", its last key: it loads with
  // that record among the others, "pending_rekeys".
  auto state = State::load(kDir / "state_full.bin", *ks);
  ASSERT_TRUE(state) << state.error();
  std::string expected = read_all(kDir / "state_full.json");
  const std::string single = R"("pending_rekey":)";
  const auto at = expected.rfind(single);
  ASSERT_NE(at, std::string::npos);
  ASSERT_EQ(expected.back(), '}');
  expected.insert(expected.size() - 1, "]");
  expected.replace(at, single.size(), R"("pending_rekeys":[)");
  EXPECT_EQ(text_of(ovra_json::to_bytes(*state)), expected);
}

}  // namespace

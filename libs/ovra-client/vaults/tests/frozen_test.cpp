// Frozen vectors of the two records the cloud vault keeps longest: the
// sealed metadata of an entry (CloudMeta) and the backup record. Each is
// written from fixed values, compared byte for byte with tests/data/frozen
// and read back from that file into the same record.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/json/read.h"
#include "ovra/json/write.h"
#include "ovra/testing/bytes.h"
#include "ovra/testing/frozen.h"
#include "ovra/testing/sample_contacts.h"

namespace ovra_client {
namespace {

const std::filesystem::path kDir = std::filesystem::path(OVRA_TEST_DATA_DIR) / "frozen";

// A text that cannot be read is recorded as a failure and gives a default T, so the caller's
// comparison still runs without touching a missing value.
template <class T>
T read_back(const std::filesystem::path& file) {
  auto r = ovra_json::from_bytes<T>(ovra_testing::read_frozen(file));
  EXPECT_TRUE(r) << (r ? std::string() : r.error().to_string());
  return r ? std::move(*r) : T{};
}

CloudMeta file_meta() {
  return CloudMeta{"Report 2024.pdf", "work/taxes", {"tax", "2024"}, 1'234'567, "application/pdf",
                   "00112233445566778899aabbccddeeff"};
}

// As a backup writes it: no MIME type, so "mime" is null.
CloudMeta backup_meta() {
  return CloudMeta{"Morvex backup 1700000000", ".morvex-backups", {"backup"}, 4'096, std::nullopt,
                   "ffeeddccbbaa99887766554433221100"};
}

// Builds a backup from constants alone, since any value that varied between runs would change the
// bytes compared with the frozen file. The two messages differ on purpose: the first is outgoing,
// with no attachment, server_id or read_at set, and the second is incoming with all three, so the
// optional parts are written both ways.
Backup sample_backup() {
  Backup b;
  b.created_at = 1'700'000'123;

  const Contact bob = ovra_testing::sample_bob();
  b.contacts.emplace(bob.account_id, bob);
  const Contact stranger = ovra_testing::sample_stranger();
  b.contacts.emplace(stranger.account_id, stranger);

  Conversation conv;
  conv.id = std::string(96, 'e');
  conv.members = {"11111111-1111-4111-8111-111111111111", bob.account_id};
  for (int i = 0; i < 2; ++i) {
    StoredMessage m;
    m.body.id = "6f1c2a3e-0000-4000-8000-00000000000" + std::to_string(i);
    m.body.conv = conv.id;
    m.body.members = conv.members;
    // The quotes need escaping in JSON and \xc3\xa9 is one character of two UTF-8 bytes, so the
    // frozen text also pins how the writer treats both.
    m.body.text = "message " + std::to_string(i) + " with \"quotes\" and \xc3\xa9";
    m.body.sent_at = 1'700'000'000 + i;
    if (i == 1) {
      Attachment a;
      a.blob_id = "blob-1";
      a.key = ovra_testing::secret("AAOUQcKWAjlOICtPVF3QEyQEBmHSUZHGCWpkAhzeDp3");
      a.name = "photo.jpg";
      a.size = 123'456;
      a.mime = "image/jpeg";
      a.suite = 2;
      m.body.attachments.push_back(std::move(a));
    }
    m.from_account = i == 0 ? conv.members[0] : bob.account_id;
    m.from_device = i == 0 ? "33333333-3333-4333-8333-333333333333" : "dev-2";
    m.outgoing = i == 0;
    if (i == 1) m.server_id = "srv-1";
    m.sender_state = TrustState::Verified;
    // Kept 10 apart from sent_at (1'700'000'010 against 1'700'000'000 for the first message), so
    // that mixing up the two fields would show.
    m.at = 1'700'000'010 + i;
    if (i == 1) m.read_at = 1'700'000'500;
    m.suite = static_cast<std::uint16_t>(2 + i);
    conv.messages.push_back(std::move(m));
  }
  // std::move is only a cast here: the key is copied from conv.id before the conversation is moved
  // into the map's value, as a pair builds its first member before its second.
  b.conversations.emplace(conv.id, std::move(conv));
  return b;
}

TEST(FrozenVaults, CloudMetaIsTheCheckedInText) {
  const struct {
    const char* file;
    CloudMeta meta;
  } cases[] = {{"cloud_meta.json", file_meta()}, {"cloud_meta_backup.json", backup_meta()}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    ovra_testing::expect_frozen(kDir / c.file, ovra_json::to_bytes(c.meta).bytes());
    // Reads the checked-in file, not the text just written, so a change made alike to writer and
    // reader is still noticed.
    EXPECT_EQ(read_back<CloudMeta>(kDir / c.file), c.meta);
  }
}

TEST(FrozenVaults, BackupIsTheCheckedInText) {
  const Backup b = sample_backup();
  ovra_testing::expect_frozen(kDir / "backup.json", ovra_json::to_bytes(b).bytes());
  // With == inside EXPECT_TRUE, a mismatch is reported without printing either backup.
  EXPECT_TRUE(read_back<Backup>(kDir / "backup.json") == b);
}

TEST(FrozenVaults, BackupReaderFollowsTheCommonRules) {
  // The members without the enclosing braces and without vault_index, so that a case can append
  // its own ending. Closed as it stands, it is the "vault_index missing" case.
  const std::string base = R"("v":1,"created_at":7,"contacts":{},"conversations":{})";
  struct Case {
    const char* name;
    std::string text;
    const char* error;  // nullptr: reads
  };
  const Case cases[] = {
      {"all keys", "{" + base + R"(,"vault_index":{}})", nullptr},
      {"keys in another order", R"({"vault_index":{},"conversations":{},"contacts":{},"created_at":7,"v":1})",
       nullptr},
      {"unknown key skipped", "{" + base + R"(,"vault_index":{},"extra":[1,{"a":2}]})", nullptr},
      {"another version is not checked", R"({"v":2,"created_at":7,"contacts":{},"conversations":{},"vault_index":{}})",
       nullptr},
      {"vault_index missing", "{" + base + "}", "missing field `vault_index`"},
      {"created_at missing", R"({"v":1,"contacts":{},"conversations":{},"vault_index":{}})",
       "missing field `created_at`"},
      {"key twice", "{" + base + R"(,"vault_index":{},"contacts":{}})", "duplicate field `contacts`"},
      {"vault_index not an object", "{" + base + R"(,"vault_index":[]})", "invalid type: sequence"},
      {"vault_index with a bad item", "{" + base + R"(,"vault_index":{"x":{}}})", "missing field `id`"},
      {"created_at a fraction", R"({"v":1,"created_at":7.5,"contacts":{},"conversations":{},"vault_index":{}})",
       "invalid type: floating point"},
      {"null where required", R"({"v":1,"created_at":7,"contacts":null,"conversations":{},"vault_index":{}})",
       "invalid type: null"},
      {"not an object", "5", "invalid type: integer"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = ovra_json::from_bytes<Backup>(c.text);
    if (c.error == nullptr) {
      // ASSERT leaves the whole test, so the cases after a failing one do not run; going on would
      // read a value that is not there.
      ASSERT_TRUE(r) << r.error().to_string();
      // Each readable text above has created_at 7 and no contacts, whatever its key order, version
      // or extra keys.
      EXPECT_EQ(r->created_at, 7);
      EXPECT_TRUE(r->contacts.empty());
    } else {
      ASSERT_FALSE(r);
      // rfind from position 0 can match only at the start, so this is a prefix test: "invalid
      // type: sequence" also accepts a message that goes on after those words.
      EXPECT_EQ(r.error().message.rfind(c.error, 0), 0u) << r.error().message;
    }
  }
}

}  // namespace
}  // namespace ovra_client

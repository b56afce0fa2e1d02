// The pieces of enrollment and revocation that need no server: the
// comparison code's digits, the commitment's inputs, the provisioning
// record's reading rules and the revocation reasons.
#include "ovra/client/enrollment.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ovra/client/devices.h"
#include "ovra/testing/record_texts.h"

namespace ovra_client {
namespace {

// The code is the first four bytes read as a big-endian number, taken modulo 1,000,000, padded
// with zeros to six digits and split three and three. For example 00 00 03 e9 is 1001, padded to
// 001001 and shown as "001 001".
TEST(EnrollmentCode, DigitsOfTheFirstFourBytes) {
  struct Row {
    std::array<std::uint8_t, 4> head;
    const char* code;
  };
  // The rows pin the wrap and the padding: 999,999 is the last value shown as it is, 1,000,000
  // starts again at zero, and the largest four-byte value keeps only its last six digits.
  const Row rows[] = {
      {{0x00, 0x00, 0x00, 0x00}, "000 000"},
      {{0xff, 0xff, 0xff, 0xff}, "967 295"},  // 4,294,967,295
      {{0x00, 0x0f, 0x42, 0x40}, "000 000"},  // 1,000,000
      {{0x00, 0x0f, 0x42, 0x3f}, "999 999"},
      {{0x00, 0x00, 0x03, 0xe9}, "001 001"},
  };
  for (const Row& r : rows) {
    ovra_crypto::Digest d{};
    std::copy(r.head.begin(), r.head.end(), d.begin());
    d[4] = 0x5a;  // bytes after the fourth do not count
    EXPECT_EQ(client::sas_digits(d), r.code) << r.code;
  }
}

// The commitment covers four of the seven inputs of the code: `sig`, `kem`, `extra` and `dn`. The
// code also takes `fp`, the id and `mn`.
TEST(EnrollmentCode, EveryInputChangesTheCodeAndTheCommitment) {
  const std::vector<std::uint8_t> fp(48, 1), sig(32, 2), kem(40, 3), extra{0}, dn(32, 4), mn(32, 5);
  const std::string base = client::enroll_sas(fp, "id", sig, kem, extra, dn, mn);
  const auto commit = client::enroll_commit(sig, kem, extra, dn);
  std::vector<std::uint8_t> other(32, 9);
  EXPECT_NE(client::enroll_commit(other, kem, extra, dn), commit);
  EXPECT_NE(client::enroll_commit(sig, kem, extra, other), commit);
  // Part boundaries count: moving a byte from one part to the next is another input.
  std::vector<std::uint8_t> kem_short(kem.begin(), kem.end() - 1), extra_long{3, 0};
  // Joined without lengths or separators, both calls would give the same bytes here: 40 threes and
  // a zero, or 39 threes followed by 3, 0. They differ only if the encoding marks where each part
  // ends.
  EXPECT_NE(client::enroll_commit(sig, kem_short, extra_long, dn), commit);
  // Counts how many of three changed inputs still give the base code; each call changes one input
  // and keeps the others.
  int same = 0;
  same += client::enroll_sas(fp, "id2", sig, kem, extra, dn, mn) == base;
  same += client::enroll_sas(fp, "id", sig, kem, extra, dn, other) == base;
  same += client::enroll_sas(other, "id", sig, kem, extra, dn, mn) == base;
  EXPECT_LE(same, 1);  // a collision of six digits is possible, three are not
  // The same inputs must give the same code again, or two sides could not compare theirs.
  EXPECT_EQ(client::enroll_sas(fp, "id", sig, kem, extra, dn, mn), base);
}

// A record needs both `v` and `contacts`. Unknown members are skipped and a null `aik` is
// accepted, but a repeated member, a number for `aik` or a top-level array fails the whole read.
TEST(ProvisioningRecord, ReadingRules) {
  struct Row {
    const char* json;
    bool reads;
  };
  const Row rows[] = {
      {R"({"v":1,"aik":null,"aik_suite":0,"contacts":{},"recovery_backup_pk":null})", true},
      {R"({"v":7,"contacts":{}})", true},  // the version is not checked
      {R"({"v":1,"contacts":{},"later":[1,2]})", true},
      {R"({"contacts":{}})", false},
      {R"({"v":1})", false},
      {R"({"v":1,"contacts":{},"contacts":{}})", false},
      {R"({"v":1,"aik":5,"contacts":{}})", false},
      {R"([])", false},
  };
  for (const Row& r : rows) EXPECT_EQ(ovra_json::from_bytes<Provisioning>(std::string_view(r.json)).has_value(), r.reads) << r.json;

  // Members left out are no error: the optional ones stay empty and `aik_suite` falls back to 0.
  auto absent = ovra_json::from_bytes<Provisioning>(std::string_view(R"({"v":1,"contacts":{}})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->aik.has_value());
  EXPECT_EQ(absent->aik_suite, 0);
  EXPECT_FALSE(absent->recovery_backup_pk.has_value());
}

// `v` is not set here, so the 1 in the text is the default of a new record. The two searches fix
// the start and the tail of the text and leave the contact's own members open.
TEST(ProvisioningRecord, WrittenInKeyOrderAndReadBack) {
  Provisioning p;
  p.aik = ovra_crypto::SecretBytes(std::vector<std::uint8_t>{'s', 'e', 'e', 'd'});
  p.aik_suite = 3;
  Contact c;
  c.account_id = "a";
  c.username = "bob";
  p.contacts.emplace("a", c);
  p.recovery_backup_pk = "pk";
  const auto bytes = ovra_json::to_bytes(p);
  const std::string text(bytes.bytes().begin(), bytes.bytes().end());
  EXPECT_EQ(text.find(R"({"v":1,"aik":"seed","aik_suite":3,"contacts":{"a":)"), 0u) << text;
  EXPECT_NE(text.find(R"(,"recovery_backup_pk":"pk"})"), std::string::npos) << text;
  auto back = ovra_json::from_bytes<Provisioning>(bytes.bytes());
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->contacts.at("a").username, "bob");
  EXPECT_EQ(back->aik_suite, 3);
}

// Each text of tests/data/records/provisioning.txt reads and writes back as
// recorded there, or fails with the recorded error.
TEST(ProvisioningRecord, TextsReadAndWrittenAsRecorded) {
  ovra_testing::expect_record_texts(std::filesystem::path(OVRA_TEST_DATA_DIR) / "records" / "provisioning.txt",
                                    {{"Provisioning", ovra_testing::round_trip<Provisioning>}});
}

TEST(Revocation, ReasonWords) {
  struct Row {
    const char* word;
    std::uint8_t code;
  };
  // Only the exact lower-case word matches: another case, a trailing blank, an empty or an unknown
  // word all give 0, which no known reason uses.
  const Row rows[] = {{"lost", 1},  {"compromised", 2}, {"retired", 3}, {"superseded", 4},
                      {"Lost", 0},  {"LOST", 0},        {"", 0},        {"lost ", 0},
                      {"stolen", 0}};
  for (const Row& r : rows) EXPECT_EQ(client::revocation_reason(r.word), r.code) << r.word;
}

}  // namespace
}  // namespace ovra_client

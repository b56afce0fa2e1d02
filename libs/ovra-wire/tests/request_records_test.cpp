// The request bodies: the exact text the client writes for each, read back by
// the same record the account server reads it with, and every request
// refusing a repeated or missing member and any form but an object.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra/wire/server_answers.h"
#include "ovra/wire/server_records.h"
#include "ovra/wire/trees.h"

namespace {

using namespace ovra_client;

ovra_crypto::SecretBytes secret(std::string_view s) {
  return ovra_crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

std::string body_text(const RequestBody& b) {
  EXPECT_TRUE(b.writable());
  return {b.bytes().begin(), b.bytes().end()};
}

// One request: its body as written, the member given twice in the refusal
// case, and a reader that reads a text as the record and writes it again.
struct Row {
  std::string name;
  std::string written;   // the body the client sends
  std::string repeated;  // a required member
  std::function<ovra_json::Result<std::string>(std::string_view)> read_and_write;
};

template <class T>
Row row(std::string name, const T& sample, std::string repeated) {
  return Row{std::move(name), body_text(to_body(sample)), std::move(repeated),
             [](std::string_view text) -> ovra_json::Result<std::string> {
               auto r = ovra_json::from_bytes<T>(text);
               if (!r) return std::unexpected(std::move(r.error()));
               return body_text(to_body(*r));
             }};
}

std::vector<Row> rows() {
  EnrollBeginRequest enroll{"Alice", secret("pw"), "d", "Laptop", "desktop", 2, "s", "k", std::nullopt, "c"};
  MessagePost post{{{"a1", "d1"}, {"a2", "d2"}}, "RQ", "message", std::nullopt, std::nullopt};
  return {
      row("challenge", ChallengeRequest{"d"}, "device_id"),
      row("session", SessionRequest{"d", "n", "s"}, "signature"),
      row("account", CreateAccountRequest{"a", "alice", secret("pw"), {"e1", "e2"}}, "password"),
      row("log append", LogAppendRequest{{"e1"}}, "entries"),
      row("prekeys", PrekeyUpload{{"p1", "p2"}}, "prekeys"),
      row("enrollment", enroll, "suite"),
      row("reveal", RevealRequest{"t", "n"}, "nonce"),
      row("manager nonce", ManagerNonceRequest{"n"}, "nonce"),
      row("approve", ApproveRequest{"p"}, "provisioning"),
      row("recovery kit", RecoveryKitRequest{"k", secret("au")}, "auth"),
      row("recovery fetch", RecoveryFetchRequest{"alice", secret("au")}, "username"),
      row("recovery log", RecoveryLogRequest{"t"}, "recovery_token"),
      row("recovery complete", RecoveryCompleteRequest{"t", {"e"}}, "entries"),
      row("push", PushRegisterRequest{"fcm", "t", std::nullopt, false}, "provider"),
      row("messages", post, "wake"),
      row("ack", AckRequest{{"m1", "m2"}}, "ids"),
      row("vault entry", VaultEntryRequest{"b", "m"}, "enc_meta"),
      row("blob", BlobCreateRequest{std::nullopt, 8388608, "vault", 5}, "part_size"),
      row("blob with lifetime", BlobCreateRequest{3600, 8388608, "transfer", 0}, "size"),
      row("completion", BlobCompleteRequest{std::nullopt, "ab"}, "parts_digest"),
      row("completion with parts", BlobCompleteRequest{{{{0, "d0"}, {1, "d1"}}}, "ab"}, "parts_digest"),
      row("grant", BlobGrantRequest{{"a1", "a2"}, std::nullopt}, "account_ids"),
      row("grant with expiry", BlobGrantRequest{{}, 99}, "account_ids"),
  };
}

// The exact bodies: members in key order, absent optional members as null.
TEST(RequestRecords, BodiesAreWrittenExactly) {
  const std::vector<std::string> want = {
      R"({"device_id":"d"})",
      R"({"device_id":"d","nonce":"n","signature":"s"})",
      R"({"account_id":"a","entries":["e1","e2"],"password":"pw","username":"alice"})",
      R"({"entries":["e1"]})",
      R"({"prekeys":["p1","p2"]})",
      R"({"commit":"c","device_id":"d","device_name":"Laptop","extra_keys":null,"kem_pk":"k","kind":"desktop",)"
      R"("password":"pw","sig_pk":"s","suite":2,"username":"Alice"})",
      R"({"nonce":"n","token":"t"})",
      R"({"nonce":"n"})",
      R"({"provisioning":"p"})",
      R"({"auth":"au","kit":"k"})",
      R"({"auth":"au","username":"alice"})",
      R"({"recovery_token":"t"})",
      R"({"entries":["e"],"recovery_token":"t"})",
      R"({"provider":"fcm","sandbox":false,"token":"t","voip_token":null})",
      R"({"envelope":"RQ","expires_at":null,"to":[{"account_id":"a1","device_id":"d1"},)"
      R"({"account_id":"a2","device_id":"d2"}],"wake":"message"})",
      R"({"ids":["m1","m2"]})",
      R"({"blob_id":"b","enc_meta":"m"})",
      R"({"expires_in":null,"part_size":8388608,"purpose":"vault","size":5})",
      R"({"expires_in":3600,"part_size":8388608,"purpose":"transfer","size":0})",
      R"({"parts_digest":"ab"})",
      R"({"parts":[{"n":0,"sha384":"d0"},{"n":1,"sha384":"d1"}],"parts_digest":"ab"})",
      R"({"account_ids":["a1","a2"],"expires_at":null})",
      R"({"account_ids":[],"expires_at":99})",
  };
  const auto all = rows();
  ASSERT_EQ(all.size(), want.size());
  for (std::size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].written, want[i]) << all[i].name;
}

// A text that is not UTF-8 makes no body at all, wherever it stands: the
// client never sends a replaced character in a name or a password.
// A post's own id is written only when it has one, so a post without one
// is the same bytes as before; the server reads it back.
TEST(RequestRecords, APostIdIsWrittenOnlyWhenSet) {
  MessagePost post{{{"a1", "d1"}}, "RQ", "message", std::nullopt, std::nullopt};
  EXPECT_EQ(body_text(to_body(post)),
            R"({"envelope":"RQ","expires_at":null,"to":[{"account_id":"a1","device_id":"d1"}],"wake":"message"})");
  post.id = "m.0";
  const std::string text = body_text(to_body(post));
  EXPECT_EQ(text, R"({"envelope":"RQ","expires_at":null,"id":"m.0","to":[{"account_id":"a1","device_id":"d1"}],)"
                  R"("wake":"message"})");
  auto back = ovra_json::from_bytes<MessagePost>(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->id, "m.0");
}

TEST(RequestRecords, ATextThatIsNotUtf8MakesNoBody) {
  EXPECT_FALSE(to_body(ChallengeRequest{"d\xff"}).writable());
  EXPECT_FALSE(to_body(CreateAccountRequest{"a", "alice", secret("p\xc3"), {}}).writable());
  EXPECT_FALSE(to_body(MessagePost{{{"a1", "\xed\xa0\x80"}}, "RQ", "message", std::nullopt, std::nullopt}).writable());
  EXPECT_FALSE(to_body(BlobCompleteRequest{{{{0, "\xc0\xaf"}}}, "ab"}).writable());
  EXPECT_TRUE(to_body(ChallengeRequest{"d\xc3\xa9"}).writable());
}

TEST(RequestRecords, TheServerReadsWhatTheClientWrites) {
  for (const Row& r : rows()) {
    auto back = r.read_and_write(r.written);
    ASSERT_TRUE(back) << r.name << ": " << back.error().to_string();
    EXPECT_EQ(*back, r.written) << r.name;
  }
}

TEST(RequestRecords, ARepeatedMemberIsRefusedInEveryKindOfRequest) {
  for (const Row& r : rows()) {
    const nlohmann::json tree = nlohmann::json::parse(r.written);
    // The member again, with the same value, at the end of the object.
    std::string twice = r.written;
    twice.insert(twice.size() - 1, ",\"" + r.repeated + "\":" + tree.at(r.repeated).dump());
    auto read = r.read_and_write(twice);
    ASSERT_FALSE(read) << r.name;
    EXPECT_EQ(read.error().message, "duplicate field `" + r.repeated + "`") << r.name;
  }
}

TEST(RequestRecords, AMissingMemberAndOtherFormsAreRefused) {
  for (const Row& r : rows()) {
    nlohmann::json tree = nlohmann::json::parse(r.written);
    tree.erase(r.repeated);
    auto missing = r.read_and_write(tree.dump());
    ASSERT_FALSE(missing) << r.name;
    EXPECT_EQ(missing.error().message, "missing field `" + r.repeated + "`") << r.name;
    // Bodies are objects: no array form, no other value.
    for (const char* other : {"[]", "null", "\"x\"", "1"}) EXPECT_FALSE(r.read_and_write(other)) << r.name << other;
  }
}

TEST(RequestRecords, MembersOfTheWrongTypeNameTheMember) {
  struct Case {
    std::string text;
    std::string field;
  };
  const std::vector<Case> cases = {
      {R"({"to":[{"account_id":"a","device_id":7}],"envelope":"e","wake":"message"})", "device_id"},
      {R"({"to":[["a","d"]],"envelope":"e","wake":"message"})", "to"},
      {R"({"to":[],"envelope":"e","wake":"message","expires_at":"soon"})", "expires_at"},
      {R"({"to":[],"envelope":"e","wake":"message","expires_at":1.5})", "expires_at"},
  };
  for (const Case& c : cases) {
    auto r = ovra_json::from_bytes<MessagePost>(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().field, c.field) << c.text;
  }
  for (const char* text : {R"({"parts":"p","parts_digest":"ab"})", R"({"parts":{},"parts_digest":"ab"})"}) {
    auto r = ovra_json::from_bytes<BlobCompleteRequest>(text);
    ASSERT_FALSE(r) << text;
    EXPECT_EQ(r.error().field, "parts") << text;
  }
  // A listed part of another form still reads, as a part that matches none.
  auto odd = ovra_json::from_bytes<BlobCompleteRequest>(R"({"parts":[7,{"n":"0","sha384":1},{"n":2}],"parts_digest":"ab"})");
  ASSERT_TRUE(odd);
  ASSERT_EQ(odd->parts->size(), 3u);
  EXPECT_FALSE((*odd->parts)[0].n || (*odd->parts)[0].sha384);
  EXPECT_FALSE((*odd->parts)[1].n || (*odd->parts)[1].sha384);
  EXPECT_EQ((*odd->parts)[2].n, 2u);
  // Optional members may be null or absent; the push flag reads as absent.
  auto push = ovra_json::from_bytes<PushRegisterRequest>(R"({"provider":"apns","token":"t","sandbox":null})");
  ASSERT_TRUE(push);
  EXPECT_FALSE(push->sandbox.has_value());
  EXPECT_FALSE(push->voip_token.has_value());
}

}  // namespace

// An answer list written straight from its records is the text its tree
// gives, for the empty list, plain items and a text that is not UTF-8 (its
// bad bytes replaced either way).
TEST(AnswerText, AListIsWrittenAsItsTreeWouldBe) {
  const std::vector<std::vector<InboxItem>> lists = {
      {},
      {InboxItem{"m1", "a1", "d1", "ZW52", 7}},
      {InboxItem{"m1", "a1", "d1", "ZW52", -3}, InboxItem{"m\"2\\", "a\x01", "d\xff", "", 0}},
  };
  for (const auto& list : lists) {
    const std::string tree = to_tree(list).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(to_text(list), tree);
  }
}

// One answer record written straight is the text its tree gives too: an
// absent optional member, nested lists, and texts that need escaping or
// are not UTF-8.
TEST(AnswerText, ARecordIsWrittenAsItsTreeWouldBe) {
  const auto check = [](const auto& record) {
    const std::string tree = to_tree(record).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    EXPECT_EQ(to_text(record), tree);
  };
  check(LogHeadAnswer{std::nullopt, 0, ""});
  check(LogHeadAnswer{"a1", 18'446'744'073'709'551'615u, "ab01"});
  check(ErrorAnswer{std::nullopt});
  check(ErrorAnswer{"bad \"x\"\\\n\x01 \xff\xfe end"});
  check(LogAnswer{{}, "a1"});
  check(LogAnswer{{LogText{"ZW4x"}, LogText{"\xc3\xa9\x7f"}}, "a\x02"});
}

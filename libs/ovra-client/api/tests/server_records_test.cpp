// The server records: reading under the common rules, lists failing as a
// whole, and the writers of DeviceInfo and To.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra/client/api.h"
#include "ovra/json/write.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/server_records.h"
#include "ovra/wire/trees.h"

namespace {

using namespace ovra_client;
using Kind = ClientError::Kind;

// Decodes `text` through `Api::decode`, the shared entry for the tests below. A refusal comes back
// as the error side of the Result, so callers check the Result before they dereference it.
template <class T>
Result<T> read(std::string_view text) {
  // The span only borrows the characters of `text`, so no terminator is counted and the text must
  // stay alive for the length of the call.
  return Api::decode<T>(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
}

// Copies the bytes into a string of its own, which lets callers pass the view of a temporary
// buffer and compare the result afterwards.
std::string text_of(std::span<const std::uint8_t> b) { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// A complete device without the two optional times. Tests build variants by editing this text: one
// inserts at index 1, right after the brace, others search for `"suite":2` (9 characters) or
// `"current":true` (14 characters). Changing the spelling, spacing or values here breaks those
// edits and the expected outputs.
const char* kDevice =
    R"({"id":"d1","name":"Laptop","kind":"desktop","status":"active","serial":3,"suite":2,)"
    R"("sig_fp":"ab","enrolled_at":10,"not_after":20,"current":true})";

TEST(ServerRecords, InboxItemReadsAllMembers) {
  auto r = read<std::vector<InboxItem>>(
      R"([{"message_id":"m","sender_account":"a","sender_device":"d","envelope":"QUJD","created_at":7,"priority":true}])");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  // The input has six members and the expected record five values: `priority` is unknown to the
  // record and is skipped without an error. The envelope stays the base64 text it arrived as,
  // since nothing is decoded at this stage.
  EXPECT_EQ((*r)[0], (InboxItem{"m", "a", "d", "QUJD", 7}));
}

// The first item is valid and only the second has 1.5 as its time, so the test shows that no
// partial list is returned and that a fraction is neither rounded nor cut to 1.
TEST(ServerRecords, InboxItemWithFractionalTimeFailsTheWholeAnswer) {
  auto r = read<std::vector<InboxItem>>(
      R"([{"message_id":"m","sender_account":"a","sender_device":"d","envelope":"x","created_at":1},)"
      R"({"message_id":"m","sender_account":"a","sender_device":"d","envelope":"x","created_at":1.5}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_NE(r.error().detail().find("error decoding response body"), std::string::npos);
}

TEST(ServerRecords, VaultObjectListFailsWhenOneLacksEncMeta) {
  auto r = read<std::vector<VaultObject>>(
      R"([{"id":"o","blob_id":"b","enc_meta":"e","size":1,"created_at":2,"updated_at":3},)"
      R"({"id":"o","blob_id":"b","size":1,"created_at":2,"updated_at":3}])");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  // The error names the absent member, which ties the refusal to `enc_meta` and not to some other
  // fault in the text.
  EXPECT_NE(r.error().detail().find("missing field `enc_meta`"), std::string::npos);

  // An empty list is a valid answer and must stay distinct from a failed one.
  auto empty = read<std::vector<VaultObject>>("[]");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());

  auto one = read<VaultObject>(R"({"id":"o","blob_id":"b","enc_meta":"e","size":1,"created_at":2,"updated_at":3})");
  ASSERT_TRUE(one);
  EXPECT_EQ(*one, (VaultObject{"o", "b", "e", 1, 2, 3}));
}

TEST(ServerRecords, DeviceInfoOptionalTimesAbsentOrNull) {
  auto absent = read<DeviceInfo>(kDevice);
  ASSERT_TRUE(absent) << absent.error();
  EXPECT_FALSE(absent->last_seen);
  EXPECT_FALSE(absent->revoked_at);
  std::string with_null = kDevice;
  // Index 1 lies just behind the opening brace, so the inserted text ends in a comma and the
  // original first member follows it.
  with_null.insert(1, R"("last_seen":null,"revoked_at":null,)");
  auto nulls = read<DeviceInfo>(with_null);
  ASSERT_TRUE(nulls) << nulls.error();
  // Absent and null must lead to equal records, because the writers below cannot tell the two
  // apart either.
  EXPECT_EQ(*absent, *nulls);

  // Written again, both come out as null: in declaration order by the
  // writer, in key order in the value tree.
  EXPECT_EQ(text_of(ovra_json::to_bytes(*absent).bytes()),
            R"({"id":"d1","name":"Laptop","kind":"desktop","status":"active","serial":3,"suite":2,)"
            R"("sig_fp":"ab","enrolled_at":10,"not_after":20,"last_seen":null,"revoked_at":null,"current":true})");
  EXPECT_EQ(to_tree(*absent).dump(),
            R"({"current":true,"enrolled_at":10,"id":"d1","kind":"desktop","last_seen":null,"name":"Laptop",)"
            R"("not_after":20,"revoked_at":null,"serial":3,"sig_fp":"ab","status":"active","suite":2})");
  DeviceInfo seen = *absent;
  seen.last_seen = 15;
  // Covers the other state of the optional: once set, the time appears in the tree as a plain
  // number, also when the device sits inside a list.
  EXPECT_EQ(to_tree(std::vector<DeviceInfo>{seen})[0]["last_seen"], 15);
}

TEST(ServerRecords, DeviceInfoSuiteOutOfRangeFailsTheList) {
  std::string big = kDevice;
  // 2147483648 is 2^31, one more than a signed 32-bit integer can hold. The 9 replaced characters
  // are exactly `"suite":2`, so the rest of the device stays valid and the range is the only
  // reason to refuse it.
  big.replace(big.find("\"suite\":2"), 9, "\"suite\":2147483648");
  auto r = read<std::vector<DeviceInfo>>("[" + std::string(kDevice) + "," + big + "]");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  std::string max = kDevice;
  // The largest signed 32-bit value still reads, which pins the limit from both sides: 2147483647
  // passes and 2147483648 fails.
  max.replace(max.find("\"suite\":2"), 9, "\"suite\":2147483647");
  EXPECT_TRUE(read<DeviceInfo>(max));
}

TEST(ServerRecords, PendingNonceNullAndMissingManagerFlag) {
  // Holds the shared members without the enclosing braces, so that each case can append its own
  // members and then close the object.
  const std::string base =
      R"("id":"e","device_id":"d","device_name":"Phone","kind":"mobile","suite":1,"sig_pk":"s","kem_pk":"k",)"
      R"("commit":"c","created_at":5)";
  auto r = read<std::vector<Pending>>("[{" + base + R"(,"device_nonce":null,"manager_nonce_set":false}])");
  ASSERT_TRUE(r) << r.error();
  // A null nonce and a wholly absent `extra_keys` both read as empty optionals.
  EXPECT_FALSE((*r)[0].device_nonce);
  EXPECT_FALSE((*r)[0].extra_keys);
  auto revealed = read<Pending>("{" + base + R"(,"device_nonce":"n","manager_nonce_set":true,"extra_keys":"x"})");
  ASSERT_TRUE(revealed);
  EXPECT_EQ(revealed->device_nonce, "n");
  EXPECT_EQ(revealed->extra_keys, "x");
  EXPECT_TRUE(revealed->manager_nonce_set);
  // The manager flag has no default: leaving it out is an error, not false. The device nonce is
  // absent here too, yet the error is about the flag.
  auto missing = read<std::vector<Pending>>("[{" + base + "}]");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().detail().find("missing field `manager_nonce_set`"), std::string::npos);
}

TEST(ServerRecords, DeviceBundleWithoutPrekey) {
  auto r = read<std::vector<DeviceBundle>>(R"([{"device_id":"d"},{"device_id":"e","prekey":"p"}])");
  ASSERT_TRUE(r);
  EXPECT_EQ((*r)[0], (DeviceBundle{"d", std::nullopt}));
  EXPECT_EQ((*r)[1], (DeviceBundle{"e", "p"}));
}

TEST(ServerRecords, RepeatedMemberIsRefused) {
  // Both occurrences carry the same value, so the refusal rests on the repeated name alone and not
  // on a conflict between values.
  auto r = read<DeviceBundle>(R"({"device_id":"d","device_id":"d"})");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().detail().find("duplicate field `device_id`"), std::string::npos);
  auto v = read<VaultObject>(R"({"id":"o","id":"o","blob_id":"b","enc_meta":"e","size":1,"created_at":2,"updated_at":3})");
  ASSERT_FALSE(v);
}

TEST(ServerRecords, WrongTypesAndTrailingTextFail) {
  EXPECT_FALSE(read<DeviceBundle>(R"({"device_id":5})"));
  // Null is accepted for optional members only; for a required string it fails just as a number
  // does.
  EXPECT_FALSE(read<DeviceBundle>(R"({"device_id":null})"));
  EXPECT_FALSE(read<std::vector<DeviceBundle>>(R"([{"device_id":"d"}] x)"));
  // A lone object is not taken as a list of one.
  EXPECT_FALSE(read<std::vector<DeviceBundle>>(R"({"device_id":"d"})"));
  // Whitespace after the value is allowed, unlike the stray `x` two cases above.
  EXPECT_TRUE(read<std::vector<DeviceBundle>>("[{\"device_id\":\"d\"}]  \n"));
  std::string current_text = kDevice;
  current_text.replace(current_text.find("\"current\":true"), 14, "\"current\":\"yes\"");
  EXPECT_FALSE(read<DeviceInfo>(current_text));
}

TEST(ServerRecords, ToIsWrittenWithBothMembers) {
  const std::vector<To> to = {{"a1", "d1"}, {"a2", "d2"}};
  EXPECT_EQ(to_tree(to).dump(), R"([{"account_id":"a1","device_id":"d1"},{"account_id":"a2","device_id":"d2"}])");
  EXPECT_EQ(text_of(ovra_json::to_bytes(to[0]).bytes()), R"({"account_id":"a1","device_id":"d1"})");
}

}  // namespace

namespace {

// Reads `text` as T and reports whether it was refused for a repeated member.
template <class T>
bool refused_as_repeated(std::string_view text) {
  // Both conditions matter: a text that is refused for another reason, such as a missing member or
  // a wrong type, yields false and so fails the calling test.
  auto r = read<T>(text);
  return !r && r.error().detail().find("duplicate field") != std::string::npos;
}

TEST(ServerAnswers, ARepeatedMemberIsRefusedInEveryKindOfAnswer) {
  const std::string device = kDevice;
  // Drops the closing brace and appends a second `current` with the opposite value. Taking either
  // the first or the last value would hide the disagreement.
  const std::string device_twice = device.substr(0, device.size() - 1) + R"(,"current":false})";
  EXPECT_TRUE(refused_as_repeated<ErrorAnswer>(R"({"error":"a","error":"b"})"));
  EXPECT_TRUE(refused_as_repeated<ChallengeAnswer>(R"({"nonce":"a","nonce":"b"})"));
  EXPECT_TRUE(refused_as_repeated<SessionAnswer>(R"({"token":"a","token":"b"})"));
  EXPECT_TRUE(refused_as_repeated<DirectoryAnswer>(R"({"account_id":"a","account_id":"b"})"));
  EXPECT_TRUE(refused_as_repeated<LogAnswer>(R"({"entries":[],"entries":["QUJD"]})"));
  EXPECT_TRUE(refused_as_repeated<RecoveryFetchAnswer>(R"({"kit":"a","account_id":"b","kit":"c"})"));
  EXPECT_TRUE(refused_as_repeated<PrekeyCountAnswer>(R"({"one_time":1,"signed":1,"signed":0})"));
  // The repeat sits one level down, inside the counts of a single suite, so checking only the
  // outer object would miss it.
  EXPECT_TRUE(refused_as_repeated<PrekeyCountAnswer>(R"({"suites":{"1":{"one_time":1,"one_time":2}}})"));
  EXPECT_TRUE(refused_as_repeated<std::vector<InboxItem>>(
      R"([{"message_id":"m","message_id":"n","sender_account":"a","sender_device":"d","envelope":"x","created_at":1}])"));
  EXPECT_TRUE(refused_as_repeated<VaultObject>(
      R"({"id":"o","blob_id":"b","enc_meta":"e","size":1,"size":2,"created_at":2,"updated_at":3})"));
  EXPECT_TRUE(refused_as_repeated<DeviceInfo>(device_twice));
  // The first `prekey` is null. A check that merely asked whether the optional already holds a
  // value would let the second one through, so the name itself has to be remembered.
  EXPECT_TRUE(refused_as_repeated<std::vector<DeviceBundle>>(R"([{"device_id":"a","prekey":null,"prekey":"x"}])"));
  EXPECT_TRUE(refused_as_repeated<Pending>(
      R"({"id":"p","id":"q","device_id":"d","device_name":"n","kind":"desktop","suite":1,"sig_pk":"s",)"
      R"("kem_pk":"k","commit":"c","manager_nonce_set":false,"created_at":1})"));
}

// Every answer record, one case each, with the member it repeats; a lenient
// member (one of another type reads as absent) is repeated too.
TEST(ServerAnswers, ARepeatedMemberIsRefusedInEveryAnswerRecord) {
  // Each instance of `refused_as_repeated` has the same signature whatever record it reads, so
  // plain function pointers let one table cover different types. `record` serves only to name the
  // failing row.
  struct Case {
    const char* record;
    bool (*refused)(std::string_view);
    const char* text;
  };
  // Rows with a suffix test a further place in the same record: another member, a nested object,
  // or, in `IceAnswer other`, a member `b` that has no meaning to the test beyond being repeated.
  const Case cases[] = {
      {"EnrollBegin", refused_as_repeated<answers::EnrollBegin>, R"({"account_id":"a","poll_token":1,"account_id":"b"})"},
      {"EnrollStatus", refused_as_repeated<answers::EnrollStatus>, R"({"status":"pending","status":"approved"})"},
      {"VaultCreated", refused_as_repeated<answers::VaultCreated>, R"({"id":"a","id":"b"})"},
      {"PushRegistered", refused_as_repeated<answers::PushRegistered>, R"({"push_enabled":false,"push_enabled":true})"},
      {"MessagePosted", refused_as_repeated<answers::MessagePosted>, R"({"message_id":"m1","message_id":"m2"})"},
      {"BlobCreated", refused_as_repeated<answers::BlobCreated>, R"({"blob_id":"a","direct":false,"direct":true})"},
      {"BlobCreated urls", refused_as_repeated<answers::BlobCreated>, R"({"upload_urls":[],"upload_urls":["x"]})"},
      {"BlobStatus", refused_as_repeated<answers::BlobStatus>, R"({"parts_received":[0],"parts_received":[]})"},
      {"BlobUrls size", refused_as_repeated<answers::BlobUrls>, R"({"size":1,"direct":false,"size":9})"},
      {"BlobUrls urls", refused_as_repeated<answers::BlobUrls>, R"({"direct":true,"urls":["a"],"urls":["b"]})"},
      {"IceAnswer", refused_as_repeated<IceAnswer>, R"({"ice_servers":[],"ice_servers":[{"urls":["x"]}]})"},
      {"IceAnswer nested", refused_as_repeated<IceAnswer>, R"({"ice_servers":[{"urls":["a"],"urls":["b"]}]})"},
      {"IceAnswer other", refused_as_repeated<IceAnswer>, R"({"ice_servers":[],"b":1,"b":2})"},
      {"StorageUsageAnswer", refused_as_repeated<StorageUsageAnswer>, R"({"used_bytes":1,"used_bytes":0})"},
      {"StorageUsageAnswer nested", refused_as_repeated<StorageUsageAnswer>, R"({"plan":{"a":1,"a":1}})"},
  };
  for (const Case& c : cases) EXPECT_TRUE(c.refused(c.text)) << c.record;
}

TEST(ServerAnswers, LenientMembersReadAsAbsentWhenOfAnotherType) {
  // The wrongly typed `blob_id` and `direct` become empty without failing the answer, and the
  // number in `upload_urls` is dropped while the texts around it keep their order.
  auto created = read<answers::BlobCreated>(R"({"blob_id":7,"direct":"yes","upload_urls":["a",1,"b"]})");
  ASSERT_TRUE(created) << created.error();
  EXPECT_FALSE(created->blob_id.value);
  EXPECT_FALSE(created->direct.value);
  EXPECT_EQ(created->upload_urls.texts, (std::vector<std::string>{"a", "b"}));
  // Of six elements only 0 and 4 survive. The negative, the fraction and the quoted 3 are dropped,
  // and so is 9223372036854775808, which is 2^63: it would fit the unsigned result type but
  // exceeds the signed 64-bit range.
  auto status = read<answers::BlobStatus>(R"({"parts_received":[0,-1,2.5,"3",9223372036854775808,4]})");
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->parts_received.numbers, (std::vector<std::uint64_t>{0, 4}));
  auto urls = read<answers::BlobUrls>(R"({"size":-5,"direct":true,"urls":["a",2]})");
  ASSERT_TRUE(urls) << urls.error();
  EXPECT_EQ(urls->size.value.value_or(0), 0u);
  // Unlike `upload_urls` above, this list does not silently skip an element of another type; it
  // raises `bad`, so a caller can tell a damaged list from a shorter one.
  EXPECT_TRUE(urls->urls.bad);
  auto posted = read<answers::MessagePosted>(R"({"message_id":null})");
  ASSERT_TRUE(posted) << posted.error();
  EXPECT_FALSE(posted->message_id.value);
}

TEST(ServerAnswers, PassedOnAnswersKeepEveryMember) {
  auto ice = read<IceAnswer>(R"({"ice_servers":[{"urls":["stun:h:3478"]}],"b":1.5})");
  ASSERT_TRUE(ice) << ice.error();
  ASSERT_EQ(ice->settings.kind(), ovra_json::Value::Kind::Object);
  // Counts `b` as well as `ice_servers`: the whole object is retained, not just the member with a
  // known name.
  EXPECT_EQ(ice->settings.object().size(), 2u);
  auto usage = read<StorageUsageAnswer>(R"({"used_bytes":3,"quota_bytes":null,"plan":"free","objects":1})");
  ASSERT_TRUE(usage) << usage.error();
  // The null `quota_bytes` counts as one of the four members, so null is not treated as absent
  // here.
  EXPECT_EQ(usage->usage.object().size(), 4u);
}

TEST(ServerAnswers, AnswersOfSingleEndpointsAreObjects) {
  EXPECT_FALSE(read<ChallengeAnswer>(R"(["nonce"])"));
  EXPECT_FALSE(read<LogAnswer>(R"([["QUJD"]])"));
  EXPECT_FALSE(read<ErrorAnswer>(R"(["boom"])"));
  EXPECT_FALSE(read<answers::EnrollStatus>(R"(["pending"])"));
  EXPECT_FALSE(read<answers::MessagePosted>(R"(["m1"])"));
  EXPECT_FALSE(read<answers::BlobCreated>(R"(["b"])"));
  // The elements would fit `size`, `direct` and `urls` by position, yet an array is still refused:
  // members are matched by name only.
  EXPECT_FALSE(read<answers::BlobUrls>(R"([1,true,[]])"));
}

// The answers the front end reads are handed on whatever their shape.
TEST(ServerAnswers, PassedOnAnswersOfAnyShapeAreKept) {
  struct Row {
    const char* text;
    ovra_json::Value::Kind kind;
  };
  // The texts are JSON, so the string row keeps its own quotes inside the raw literal.
  const Row rows[] = {
      {R"([{"urls":["x"]}])", ovra_json::Value::Kind::Array},
      {"-1", ovra_json::Value::Kind::Integer},
      {R"("busy")", ovra_json::Value::Kind::String},
      {"null", ovra_json::Value::Kind::Null},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    auto ice = read<IceAnswer>(r.text);
    ASSERT_TRUE(ice) << ice.error();
    EXPECT_EQ(ice->settings.kind(), r.kind);
    auto usage = read<StorageUsageAnswer>(r.text);
    ASSERT_TRUE(usage) << usage.error();
    EXPECT_EQ(usage->usage.kind(), r.kind);
  }
  // Accepting any shape does not relax the rule on repeated members, even when the object is
  // inside a top-level array.
  EXPECT_TRUE(refused_as_repeated<IceAnswer>(R"([{"urls":["a"],"urls":["b"]}])"));
}

TEST(ServerAnswers, DecodeErrorsDoNotQuoteTheAnswer) {
  // Four ways to fail with the token text nearby: a repeated member, an array as value, trailing
  // text, and an object that has the text as a member name.
  for (const char* text : {R"({"token":"hunter2-secret","token":"x"})", R"({"token":["hunter2-secret"]})",
                           R"({"token":"hunter2-secret"} x)", R"({"token":{"hunter2-secret":1}})"}) {
    auto bad = read<SessionAnswer>(text);
    ASSERT_FALSE(bad) << text;
    // Searches the full error string for just the first part of the token, so a shortened
    // quotation would be caught too.
    EXPECT_EQ(bad.error().to_string().find("hunter2"), std::string::npos) << bad.error();
  }
}

TEST(ServerAnswers, LogEntriesAreAllDecodedOrRefused) {
  // `_-8` uses the URL-safe base64 alphabet and has no padding; its three characters stand for two
  // bytes.
  auto good = read<LogAnswer>(R"({"entries":["QUJD","_-8"]})");
  ASSERT_TRUE(good);
  auto entries = api::log_entries(*good);
  ASSERT_TRUE(entries);
  EXPECT_EQ(entries->size(), 2u);
  // In both texts the first entry is good. The second is a number in one and carries `=` padding
  // in the other, which this decoder refuses.
  for (const char* text : {R"({"entries":["QUJD",1]})", R"({"entries":["QUJD","QQ=="]})"}) {
    auto answer = read<LogAnswer>(text);
    // Reading still succeeds with a bad entry in the list. The refusal comes only from
    // `log_entries`, which returns an error instead of the entries that did decode.
    ASSERT_TRUE(answer) << text;
    auto bad = api::log_entries(*answer);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().to_string(), "network: bad entry");
  }
}

}  // namespace

// The message payload records: exact written bytes, and per record one table
// of texts with what each reads as or the error it fails with.
#include "ovra/client/message.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using ovra_client::Attachment;
using ovra_client::Control;
using ovra_client::GroupKind;
using ovra_client::GroupMeta;
using ovra_client::MessageBody;
using ovra_client::MessagePolicy;

// Copies the bytes into an ordinary string, so that the expectations can compare them and print
// them when they differ.
std::string text(const ovra_crypto::SecretBytes& b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Takes the characters as they stand, with no base64 decoding: secret("seed") is written to JSON
// as "seed".
ovra_crypto::SecretBytes secret(std::string_view s) {
  return ovra_crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

// Goes through the layer's to_bytes, so the expectations see the bytes a caller would get for a
// whole text.
template <class T>
std::string written(const T& record) {
  return text(ovra_json::to_bytes(record));
}

// One row: the text, then either the error message it fails with or a check
// of what it reads as.
template <class T>
struct Case {
  // Both the check and the error can be left empty. A row with an empty error and no check still
  // proves that the text reads and survives the round trip in run().
  Case(std::string in, std::string err, std::function<void(const T&)> chk = nullptr)
      : input(std::move(in)), error(std::move(err)), check(std::move(chk)) {}
  std::string input;
  std::string error;                    // empty: must read
  std::function<void(const T&)> check;  // run when it reads
};

// Returns void because the ASSERT macros leave the function with a plain return. One failed ASSERT
// therefore ends the whole table, and the rows after it are not run.
template <class T>
void run(const std::vector<Case<T>>& cases) {
  for (const auto& c : cases) {
    // The rows share the same few expectations, so the trace is what tells which text failed.
    SCOPED_TRACE(c.input);
    const auto r = ovra_json::from_bytes<T>(c.input);
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error().to_string();
      if (c.check) c.check(*r);
      // What reads writes back and reads again as the same value.
      const auto again = ovra_json::from_bytes<T>(written(*r));
      ASSERT_TRUE(again) << again.error().to_string();
      // Values are compared, not texts: a policy read from `{}` is written back with all six keys,
      // so the text may differ from the input while the value may not.
      EXPECT_TRUE(*again == *r);
    } else {
      ASSERT_FALSE(r);
      // Only the message is compared, without the position; ErrorsNameTheirPosition covers the
      // line and column.
      EXPECT_EQ(r.error().message, c.error);
    }
  }
}

// The exact text of example_body(), used as the expected output of the writer and as an input of
// the read table. A change to one needs the same change to the other. The members that the example
// leaves unset appear as null, and the default policy is spelled out in full.
constexpr const char* kExample =
    R"({"v":1,"id":"m1","conv":"c1","members":["a1","a2"],"text":"hi","attachments":[],)"
    R"("sent_at":1700000000,"policy":{"read_once":false,"expires_at":null,)"
    R"("expire_after_read_secs":null,"no_forward":false,"no_copy":false,"screen_protect":false},)"
    R"("plenked":null,"group":null,"control":null})";

// Leaves "v" at 1 and the attachments, policy, plenked, group and control at their defaults. Other
// tests start from this body and change single fields, so a value changed here shows up in their
// expected texts too.
MessageBody example_body() {
  MessageBody b;
  b.id = "m1";
  b.conv = "c1";
  b.members = {"a1", "a2"};
  b.text = "hi";
  b.sent_at = 1700000000;
  return b;
}

// Holds the format in both directions: the writer has to give exactly these bytes, and the reader
// has to give back an equal body from them.
TEST(MessageBodyWrite, TheExampleByteForByte) {
  const MessageBody b = example_body();
  const auto bytes = b.to_bytes();
  EXPECT_EQ(text(bytes), kExample);
  const auto back = MessageBody::from_bytes(bytes.bytes());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);
}

// Fills every nested record once, so that one text shows the key order at each level, how absent
// values look and how names and numbers at their edges are written.
TEST(MessageBodyWrite, NestedRecordsInDeclarationOrder) {
  MessageBody b = example_body();
  b.text.reset();
  // Negative times are allowed, here and in "expires_at", since both fields are signed.
  b.sent_at = -1;
  b.policy.expires_at = -5;
  // The greatest u64, 2^64 - 1. It has to come out digit for digit; passing through a signed or
  // floating point number would change it.
  b.policy.expire_after_read_secs = 18446744073709551615u;
  b.policy.screen_protect = true;
  // The quotes in the name must be escaped and the slash of "c/d" below must not. The absent mime
  // is written as null, and suite 3 differs from the default of 1, so a reader that dropped it
  // would fail the comparison further down.
  b.attachments.push_back(Attachment{"b1", secret("K-_0"), "a \"b\".txt", 42, std::nullopt, 3});
  b.attachments.push_back(Attachment{"b2", secret("K2"), "c/d", 0, "image/png", 1});
  b.plenked = std::vector<std::string>{"one", "tw\to"};
  GroupMeta g;
  g.id = "g";
  g.creator = "c";
  g.nonce = "N";
  g.name = "\xC3\xA9t\xC3\xA9";
  g.kind = GroupKind::Channel;
  g.owners = {"c"};
  g.members = {"c", "d"};
  g.version = 2;
  g.epoch = 3;
  // Given out of order on purpose. The map sorts by bytes, so the uppercase "B" (0x42) is written
  // before "c" (0x63) and "d" (0x64).
  g.names = {{"d", "Dee"}, {"B", "Bee"}, {"c", "See"}};
  // "base" and "merged" stay empty in this group, and the expected text has neither key: unlike
  // absent optionals they are left out and not written as null.
  b.group = g;
  b.control = Control{Control::ChannelKey{"g", 3, 2, secret("seed")}};
  EXPECT_EQ(written(b),
            R"({"v":1,"id":"m1","conv":"c1","members":["a1","a2"],"text":null,"attachments":[)"
            R"({"blob_id":"b1","key":"K-_0","name":"a \"b\".txt","size":42,"mime":null,"suite":3},)"
            R"({"blob_id":"b2","key":"K2","name":"c/d","size":0,"mime":"image/png","suite":1}],)"
            R"("sent_at":-1,"policy":{"read_once":false,"expires_at":-5,)"
            R"("expire_after_read_secs":18446744073709551615,"no_forward":false,"no_copy":false,)"
            R"("screen_protect":true},"plenked":["one","tw\to"],)"
            R"("group":{"id":"g","creator":"c","nonce":"N","name":"été","kind":"channel",)"
            R"("owners":["c"],"members":["c","d"],"version":2,"epoch":3,)"
            R"("names":{"B":"Bee","c":"See","d":"Dee"}},)"
            R"("control":{"type":"channel_key","group":"g","epoch":3,"suite":2,"seed":"seed"}})");
  // The second to_bytes() result is a temporary, which lives until the end of this full expression
  // and so outlasts the reading.
  const auto back = MessageBody::from_bytes(b.to_bytes().bytes());
  ASSERT_TRUE(back) << back.error().to_string();
  EXPECT_EQ(*back, b);
  const MessageBody copy = b.clone();
  EXPECT_EQ(copy, b);
  // Equality cannot tell a shared buffer from a copied one, so the addresses are compared. Were
  // the buffer shared, wiping the key of one body would destroy the key of the other.
  EXPECT_NE(copy.attachments[0].key.data(), b.attachments[0].key.data());
}

// Covers the five variants, each with "type" first and its own members after it in declaration
// order.
TEST(ControlWrite, EachVariantTagFirst) {
  // The first row holds the upper limits, 2^64 - 1 for the epoch and 65535 for the suite. In the
  // offer the sdp ends in a real carriage return and line feed, while its raw expected text holds
  // the escapes \r\n as letters.
  const std::vector<std::pair<Control, std::string>> cases = {
      {Control{Control::ChannelKey{"g", 18446744073709551615u, 65535, secret("s")}},
       R"({"type":"channel_key","group":"g","epoch":18446744073709551615,"suite":65535,"seed":"s"})"},
      {Control{Control::GroupUpdate{"added Ann, Bo; removed Cy"}},
       R"({"type":"group_update","summary":"added Ann, Bo; removed Cy"})"},
      {Control{Control::CallOffer{"id", "v=0\r\n", true, secret("x")}},
       R"({"type":"call_offer","call_id":"id","sdp":"v=0\r\n","video":true,"secret":"x"})"},
      {Control{Control::CallAnswer{"id", "", secret("y")}},
       R"({"type":"call_answer","call_id":"id","sdp":"","secret":"y"})"},
      {Control{Control::CallEnd{"id", "declined"}},
       R"({"type":"call_end","call_id":"id","reason":"declined"})"},
  };
  // The same text serves as expected output and as input, so the writer and the reader cannot
  // drift apart unnoticed.
  for (const auto& [control, want] : cases) {
    EXPECT_EQ(written(control), want);
    const auto back = ovra_json::from_bytes<Control>(want);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, control);
  }
}

// Covers both forms of the record. A key may be missing, and so may places at the end of the
// array, but a known key may not be repeated. Null stands for an absent optional and is refused
// for a plain boolean. Whole numbers must be written as integers, so 1.0 and 1e3 both fail, and
// 9223372036854775808 is 2^63, one more than an i64 holds.
TEST(MessagePolicyRead, Table) {
  const MessagePolicy none;
  // Shared by the rows that must read as the default; the lambda keeps its own copy of the policy
  // because the table stores it.
  auto is_default = [none](const MessagePolicy& p) { EXPECT_EQ(p, none); };
  run<MessagePolicy>({
      {"{}", "", is_default},
      {"[]", "", is_default},
      {R"({"expires_at":null})", "", is_default},
      {R"({"expires_at":-5})", "", [](const MessagePolicy& p) { EXPECT_EQ(p.expires_at, -5); }},
      {R"({"expire_after_read_secs":18446744073709551615})", "",
       [](const MessagePolicy& p) { EXPECT_EQ(p.expire_after_read_secs, 18446744073709551615u); }},
      {R"({"x":{"a":[1,{}]},"screen_protect":true,"x":null,"Read_once":true})", "",
       [](const MessagePolicy& p) {
         // The unknown key "x" is skipped although it comes twice with different shapes. Keys are
         // matched by exact case, so "Read_once" is unknown as well and leaves read_once false.
         EXPECT_TRUE(p.screen_protect);
         EXPECT_FALSE(p.read_once);
       }},
      {"[true]", "", [](const MessagePolicy& p) {
         // One element fills the first place only, and the five left off the end keep their
         // defaults.
         EXPECT_TRUE(p.read_once);
         EXPECT_FALSE(p.no_copy);
       }},
      {"[false,-5,7,true,false,true]", "", [](const MessagePolicy& p) {
         // Places follow the declaration order: false is read_once, -5 expires_at, 7
         // expire_after_read_secs, true no_forward, false no_copy and true screen_protect.
         EXPECT_EQ(p.expire_after_read_secs, 7u);
         EXPECT_TRUE(p.no_forward);
         EXPECT_TRUE(p.screen_protect);
       }},
      {R"({"read_once":true,"read_once":true})", "duplicate field `read_once`"},
      {R"({"expires_at":null,"expires_at":null})", "duplicate field `expires_at`"},
      {R"({"read_once":null})", "invalid type: null, expected a boolean"},
      {R"({"no_copy":1})", "invalid type: integer `1`, expected a boolean"},
      {R"({"expire_after_read_secs":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"expires_at":1.0})", "invalid type: floating point `1.0`, expected i64"},
      {R"({"expires_at":1e3})", "invalid type: floating point `1e3`, expected i64"},
      {R"({"expires_at":"5"})", "invalid type: string, expected i64"},
      {R"({"expires_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {"[false,null,null,false,false,false,false]",
       "trailing characters: 7 elements, expected struct MessagePolicy with 6 elements"},
      {"null", "invalid type: null, expected struct MessagePolicy"},
      {"true", "invalid type: boolean `true`, expected struct MessagePolicy"},
  });
}

// Default values are written too: a default policy is an object with all six keys, not `{}`.
TEST(MessagePolicyWrite, DefaultPolicy) {
  EXPECT_EQ(written(MessagePolicy{}),
            R"({"read_once":false,"expires_at":null,"expire_after_read_secs":null,)"
            R"("no_forward":false,"no_copy":false,"screen_protect":false})");
}

// An object with the eight required fields. The tail is put in before the closing brace and so has
// to bring its own leading comma, as in `,"epoch":9`; a tail that names one of the eight again
// makes a duplicate.
std::string group_json(const std::string& tail = "") {
  return R"({"id":"g1","creator":"c","nonce":"n","name":"N","kind":"group","owners":["c"],)"
         R"("members":["c"],"version":1)" +
         tail + "}";
}

// Several failing rows hold a single bad field and nothing else. They expect the error of that
// value and not a missing field, because missing fields are reported only once the whole object
// has been read. The array form needs its first eight places and takes at most ten: seven and
// eleven elements both fail, and "base" and "merged" have no place in it.
TEST(GroupMetaRead, Table) {
  run<GroupMeta>({
      {group_json(), "", [](const GroupMeta& g) {
         // With the eight required fields alone, epoch and names take their defaults.
         EXPECT_EQ(g.epoch, 0u);
         EXPECT_TRUE(g.names.empty());
         EXPECT_EQ(g.kind, GroupKind::Group);
       }},
      {group_json(R"(,"names":{"m":"A","z":"Z","m":"B"})"), "",
       [](const GroupMeta& g) {
         // Inside "names" a repeated key is no error, unlike a repeated field of the record: "m"
         // is given as "A" and then "B", and the later one stays.
         ASSERT_EQ(g.names.size(), 2u);
         EXPECT_EQ(g.names.at("m"), "B");
       }},
      {R"({"kind":{"channel":null},"id":"g","creator":"c","nonce":"n","name":"N","owners":[],)"
       R"("members":[],"version":0,"x":{"y":[{}]},"x":1})",
       "", [](const GroupMeta& g) {
         // The kind may also be the one-key object `{"channel":null}`. The row puts it first to
         // show that key order is free, and version 0 and empty lists pass because reading checks
         // shapes only.
         EXPECT_EQ(g.kind, GroupKind::Channel);
         EXPECT_EQ(g.version, 0u);
         EXPECT_TRUE(g.members.empty());
       }},
      {R"(["g","c","n","N","channel",["c"],["c","d"],5])", "",
       [](const GroupMeta& g) {
         // Eight places end at version, which is 5 here; epoch and names are left off and take
         // their defaults.
         EXPECT_EQ(g.members.size(), 2u);
         EXPECT_EQ(g.epoch, 0u);
       }},
      {R"(["g","c","n","N","group",[],[],5,7,{"a":"b"}])", "",
       [](const GroupMeta& g) { EXPECT_EQ(g.names.at("a"), "b"); }},
      {R"({"id":"g","nonce":"n","name":"N","kind":"group","owners":[],"version":1})",
       "missing field `creator`"},
      {group_json(R"(,"version":1)"), "duplicate field `version`"},
      {group_json(R"(,"names":{},"names":{})"), "duplicate field `names`"},
      {R"({"id":"g1","creator":"c","nonce":"n","name":"N","kind":"Group","owners":[],"members":[],"version":1})",
       "unknown variant `Group`, expected `group` or `channel`"},
      {R"({"kind":""})", "unknown variant ``, expected `group` or `channel`"},
      {R"({"kind":1})", "expected value"},
      {R"({"version":-1})", "invalid value: integer `-1`, expected u64"},
      {R"({"version":1.5})", "invalid type: floating point `1.5`, expected u64"},
      {R"({"version":18446744073709551616})",
       "invalid value: integer `18446744073709551616`, expected u64"},
      {group_json(R"(,"epoch":null)"), "invalid type: null, expected u64"},
      {group_json(R"(,"names":{"a":1})"), "invalid type: integer `1`, expected a string"},
      {group_json(R"(,"names":[])"), "invalid type: sequence, expected a map"},
      {R"({"owners":["a",null]})", "invalid type: null, expected a string"},
      {R"({"name":null})", "invalid type: null, expected a string"},
      {R"(["g","c","n","N","group",[],[]])",
       "invalid length 7, expected struct GroupMeta with 10 elements"},
      {R"(["g","c","n","N","group",[],[],1,0,{},null])",
       "trailing characters: 11 elements, expected struct GroupMeta with 10 elements"},
      {"null", "invalid type: null, expected struct GroupMeta"},
  });
}

// The map is no record with described members, so the test parses a tree first and hands it to
// read_value itself.
TEST(GroupMapRead, LaterEntryWinsAndOnlyObjectsAreMaps) {
  // Three entries under two ids: "g1" comes twice, the second time with epoch 9, and the
  // description under "a" uses the array form.
  const auto tree =
      ovra_json::parse(R"({"g1":)" + group_json() + R"(,"g1":)" +
                       group_json(R"(,"epoch":9)") + R"(,"a":["a","c","n","N","group",[],[],1]})");
  ASSERT_TRUE(tree);
  ovra_client::GroupMap groups;
  ASSERT_TRUE(ovra_json::read_value(*tree, groups));
  ASSERT_EQ(groups.size(), 2u);
  // Epoch 9 shows that the second "g1" replaced the first, whose epoch was 0.
  EXPECT_EQ(groups.at("g1").epoch, 9u);
  ovra_json::Writer w;
  ovra_json::write_value(w, groups);
  // Twelve characters are enough to show two things: "a" is written before "g1" although it came
  // last in the input, and its description is now an object although it was read from an array.
  EXPECT_EQ(text(w.take()).substr(0, 12), R"({"a":{"id":")");

  // An error inside a description comes out of the map reader with its message unchanged.
  const auto bad = ovra_json::parse(R"({"g":{"id":1}})");
  ASSERT_TRUE(bad);
  const auto r = ovra_json::read_value(*bad, groups);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "invalid type: integer `1`, expected a string");
  // An empty array is refused too, although `[]` is a valid policy: a map has no array form.
  const auto list = ovra_json::parse("[]");
  ASSERT_TRUE(list);
  EXPECT_EQ(ovra_json::read_value(*list, groups).error().message,
            "invalid type: sequence, expected a map");
}

// The tag may stand anywhere in the object, and an unknown tag is reported even when a field
// before it has the wrong type. In the array form the tag comes first and is not counted in the
// lengths: `["call_end","c"]` has length 1 where 2 are needed. No variant has defaults, so each
// missing or surplus place is an error.
TEST(ControlRead, Table) {
  // The list follows the order of the alternatives in Control::Variant, so adding or moving one
  // changes this text.
  const std::string tags =
      "one of `channel_key`, `group_update`, `call_offer`, `call_answer`, `call_end`";
  run<Control>({
      {R"({"call_id":"c","reason":"ended","type":"call_end"})", "",
       [](const Control& c) {
         // The tag comes last in this row. The extra parentheses keep the macro from splitting the
         // argument at the comma inside the braces.
         EXPECT_EQ(c, (Control{Control::CallEnd{"c", "ended"}}));
       }},
      {R"({"type":"call_answer","call_id":"c","video":true,"sdp":"s","x":[{}],"x":1,"secret":"k"})",
       "", [](const Control& c) {
         // "video" belongs to the offer, so in an answer it is an unknown key and is skipped, as
         // is the repeated "x".
         EXPECT_EQ(c, (Control{Control::CallAnswer{"c", "s", secret("k")}}));
       }},
      {R"({"type":"channel_key","group":"g","epoch":18446744073709551615,"suite":65535,"seed":"s"})",
       "", [](const Control& c) {
         // 65535 is the greatest suite a u16 holds; a row further down shows 65536 refused.
         EXPECT_EQ(std::get<Control::ChannelKey>(c.value).suite, 65535);
       }},
      {R"(["call_end","c","ended"])", "",
       [](const Control& c) { EXPECT_EQ(c.type(), "call_end"); }},
      {R"(["call_offer","c","s",false,"k"])", "",
       [](const Control& c) { EXPECT_FALSE(std::get<Control::CallOffer>(c.value).video); }},
      {"{}", "missing field `type`"},
      {"[]", "missing field `type`"},
      {R"({"type":1})", "invalid type: integer `1`, expected variant identifier"},
      {R"({"type":null})", "invalid type: null, expected variant identifier"},
      {R"({"type":true})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"type":"Call_end"})", "unknown variant `Call_end`, expected " + tags},
      {R"({"type":"call-end"})", "unknown variant `call-end`, expected " + tags},
      {R"({"reason":5,"type":"nope"})", "unknown variant `nope`, expected " + tags},
      {R"({"type":"call_end","call_id":"c","reason":"r","type":"call_end"})",
       "duplicate field `type`"},
      {R"({"type":"call_offer","call_id":"c","sdp":"s","secret":"k"})", "missing field `video`"},
      {R"({"type":"channel_key","epoch":1,"suite":1})", "missing field `group`"},
      {R"({"type":"call_end","call_id":1})", "invalid type: integer `1`, expected a string"},
      {R"({"type":"call_offer","call_id":"c","sdp":"s","video":"true","secret":"k"})",
       "invalid type: string, expected a boolean"},
      {R"({"type":"channel_key","group":"g","epoch":1.0,"suite":1,"seed":"s"})",
       "invalid type: floating point `1.0`, expected u64"},
      {R"({"type":"channel_key","group":"g","epoch":"1","suite":1,"seed":"s"})",
       "invalid type: string, expected u64"},
      {R"({"type":"channel_key","group":"g","epoch":-1,"suite":1,"seed":"s"})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"type":"channel_key","group":"g","epoch":1,"suite":65536,"seed":"s"})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"type":"channel_key","group":"g","epoch":1,"suite":3e0,"seed":"s"})",
       "invalid type: floating point `3e0`, expected u16"},
      {R"({"type":"channel_key","group":"g","epoch":1,"suite":1,"seed":null})",
       "invalid type: null, expected a string"},
      {R"({"type":"call_end","call_id":"a","call_id":"a","reason":"x"})",
       "duplicate field `call_id`"},
      {R"(["call_end","c"])", "invalid length 1, expected struct variant Control::CallEnd with 2 elements"},
      {R"(["group_update"])",
       "invalid length 0, expected struct variant Control::GroupUpdate with 1 element"},
      {R"(["channel_key","g",1,1])",
       "invalid length 3, expected struct variant Control::ChannelKey with 4 elements"},
      {R"(["call_end","c","ended","x"])", "invalid length 3, expected 2 elements in sequence"},
      {R"(["group_update","s","x"])", "invalid length 2, expected 1 element in sequence"},
      {R"("call_end")", "invalid type: string, expected internally tagged enum Control"},
      {"null", "invalid type: null, expected internally tagged enum Control"},
  });
}

// In the object form both "mime" and "suite" may be missing. In the array form only "suite" may be
// left off the end: four elements fail, and five with null for the mime read.
TEST(AttachmentRead, Table) {
  run<Attachment>({
      {R"({"blob_id":"b","key":"k","name":"n","size":1})", "",
       [](const Attachment& a) {
         // The key is kept as the text it came as, "k", without a check that it decodes.
         EXPECT_EQ(a.suite, 1);
         EXPECT_FALSE(a.mime);
         EXPECT_EQ(text(a.key), "k");
       }},
      {R"({"suite":3,"mime":"text/plain","size":18446744073709551615,"name":"n","key":"k","blob_id":"b"})",
       "", [](const Attachment& a) {
         // The keys come in reverse order, which makes no difference to the reader; the size is
         // the greatest u64.
         EXPECT_EQ(a.suite, 3);
         EXPECT_EQ(a.mime, "text/plain");
       }},
      {R"(["b","k","n",1,null])", "", [](const Attachment& a) { EXPECT_EQ(a.suite, 1); }},
      {R"(["b","k","n",1,"m",2])", "", [](const Attachment& a) { EXPECT_EQ(a.suite, 2); }},
      {R"({"blob_id":"b","key":"k","name":"n","size":1,"suite":65536})",
       "invalid value: integer `65536`, expected u16"},
      {R"({"blob_id":"b","key":"k","name":"n","size":-1})",
       "invalid value: integer `-1`, expected u64"},
      {R"({"blob_id":"b","key":null,"name":"n","size":1})", "invalid type: null, expected a string"},
      {R"({"blob_id":"b","key":"k","key":"k","name":"n","size":1})", "duplicate field `key`"},
      {R"({"blob_id":"b","name":"n"})", "missing field `key`"},
      {R"({"blob_id":"b","key":"k","name":"n","size":1,"suite":null})",
       "invalid type: null, expected u16"},
      {R"(["b","k","n",1])", "invalid length 4, expected struct Attachment with 6 elements"},
      {R"(["b","k","n",1,null,1,1])",
       "trailing characters: 7 elements, expected struct Attachment with 6 elements"},
      {"null", "invalid type: null, expected struct Attachment"},
  });
}

// The six required fields, with the tail placed before the closing brace, so it starts with a
// comma or is white space. Text after the closing brace is added by the row itself.
std::string body_with(const std::string& tail) {
  return R"({"v":1,"id":"m","conv":"c","members":["a"],"attachments":[],"sent_at":5)" + tail + "}";
}

// The row for "v" 7 cuts six characters, `"v":1,`, out after the brace, since a second "v" would
// be a duplicate. Unknown keys are skipped whatever they hold, yet 200 nested arrays in one still
// reach the recursion limit. White space may follow the body; another value, a stray letter or a
// leading byte-order mark may not.
TEST(MessageBodyRead, Table) {
  run<MessageBody>({
      {kExample, "", [](const MessageBody& b) { EXPECT_EQ(b, example_body()); }},
      {body_with(""), "", [](const MessageBody& b) {
         // With the required fields alone, the policy is the default one and the optional members
         // are unset.
         EXPECT_FALSE(b.text);
         EXPECT_EQ(b.policy, MessagePolicy{});
         EXPECT_FALSE(b.plenked || b.group || b.control);
       }},
      {body_with(R"(,"v":7)").replace(1, 6, ""), "",
       [](const MessageBody& b) { EXPECT_EQ(b.v, 7); }},
      {body_with(R"(,"text":null,"plenked":["l1","l2"],"control":null,"group":null)"), "",
       [](const MessageBody& b) {
         // Null and a missing key mean the same for these optional members, but not for the
         // policy: a null policy is refused further down.
         EXPECT_FALSE(b.text);
         EXPECT_EQ(b.plenked->size(), 2u);
       }},
      {body_with(R"(,"u":[[[{"x":[{}]}]]],"u":1,"u":{"id":1})"), ""},
      {body_with(R"(,"control":{"type":"call_end","call_id":"x","reason":"ended"})"), "",
       [](const MessageBody& b) { EXPECT_EQ(b.control->type(), "call_end"); }},
      {body_with(" \n\t\r") + " \n\t\r", ""},
      {R"([1,"m","c",["a"],null,[],5])", "", [](const MessageBody& b) {
         // Seven elements are the fewest that read. The text is optional too, but places behind it
         // are required, so it has to be given as null; six elements fail.
         EXPECT_EQ(b.sent_at, 5);
         EXPECT_EQ(b.policy, MessagePolicy{});
         EXPECT_FALSE(b.group);
       }},
      {R"([1,"m","c",["a"],"t",[["b","k","n",1,null]],5,[true],null,null,["call_end","x","y"]])", "",
       [](const MessageBody& b) {
         // Nested records may use the array form as well: an attachment without its suite, a
         // policy with its first place only, and a control that starts with its tag.
         EXPECT_TRUE(b.policy.read_once);
         EXPECT_EQ(b.attachments.size(), 1u);
       }},
      {body_with(R"(,"id":"m")"), "duplicate field `id`"},
      {body_with(R"(,"policy":{},"policy":{})"), "duplicate field `policy`"},
      {R"({"v":1,"conv":"c","members":[],"attachments":[]})", "missing field `id`"},
      {R"({"v":1,"id":"m","conv":"c","members":[],"sent_at":1})", "missing field `attachments`"},
      {R"({"v":256})", "invalid value: integer `256`, expected u8"},
      {R"({"v":-1})", "invalid value: integer `-1`, expected u8"},
      {R"({"v":1.0})", "invalid type: floating point `1.0`, expected u8"},
      {R"({"v":null})", "invalid type: null, expected u8"},
      {R"({"v":1,"sent_at":1e3})", "invalid type: floating point `1e3`, expected i64"},
      {R"({"v":1,"sent_at":9223372036854775808})",
       "invalid value: integer `9223372036854775808`, expected i64"},
      {body_with(R"(,"policy":null)"), "invalid type: null, expected struct MessagePolicy"},
      {R"({"attachments":null})", "invalid type: null, expected a sequence"},
      {R"({"members":null})", "invalid type: null, expected a sequence"},
      {R"({"attachments":[{"blob_id":"b"}]})", "missing field `key`"},
      {body_with(R"(,"group":{"kind":"team"})"), "unknown variant `team`, expected `group` or `channel`"},
      {body_with(R"(,"control":{"type":"call_end"})"), "missing field `call_id`"},
      {R"([1,"m","c",["a"],null,[]])", "invalid length 6, expected struct MessageBody with 11 elements"},
      {R"([1,"m","c",["a"],null,[],5,{},null,null,null,1])",
       "trailing characters: 12 elements, expected struct MessageBody with 11 elements"},
      {body_with("") + "x", "trailing characters"},
      {body_with("") + " {}", "trailing characters"},
      {"\xEF\xBB\xBF" + body_with(""), "expected value (byte-order mark)"},
      {"", "EOF while parsing a value"},
      {body_with("").substr(0, 30), "EOF while parsing a value"},
      {body_with(R"(,"u":)" + std::string(200, '[') + std::string(200, ']')), "recursion limit exceeded"},
      {R"("body")", "invalid type: string, expected struct MessageBody"},
      {"null", "invalid type: null, expected struct MessageBody"},
  });
}

// The length is passed with the literal because a string built from "\0" alone would be empty and
// the test would prove nothing.
TEST(MessageBodyRead, NulAfterBodyIsTrailing) {
  // nlohmann alone takes a NUL byte for the end of the text.
  const std::string input = body_with("") + std::string("\0", 1);
  // The span takes its length from the string, so the NUL is part of the text to be read.
  const auto r = MessageBody::from_bytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(input.data()), input.size()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, "trailing characters");
}

// The three lines of the input make the line number count as well as the column.
TEST(MessageBodyRead, ErrorsNameTheirPosition) {
  const std::string input = "{\"v\":1,\n\"id\":\"m\",\n\"id\":\"m\"}";
  const auto r = ovra_json::from_bytes<MessageBody>(input);
  ASSERT_FALSE(r);
  // Column 4 of the third line is the closing quote of the second "id", so the repeat is reported
  // at the key, before its value is read.
  EXPECT_EQ(r.error().to_string(), "duplicate field `id` at line 3 column 4");
}

// Covers each kind of character that is escaped or left alone, since two writers of the same body
// have to agree on every byte.
TEST(MessageBodyWrite, TextsEscapedAsTheFormatFixes) {
  MessageBody b = example_body();
  // The length has to match the literal or the text is cut short: 23 one-byte characters, four
  // bytes for the emoji and three for the last character make 30.
  b.text = std::string("a/b \"q\" \\ \x7f \x01 \x1f \b\f\n\r\t \xF0\x9F\x98\x80 \xE2\x80\xA8", 30);
  const std::string out = written(b);
  EXPECT_NE(out.find(R"("text":"a/b \"q\" \\ )"
                     "\x7f"
                     R"( \u0001 \u001f \b\f\n\r\t )"
                     "\xF0\x9F\x98\x80 \xE2\x80\xA8\""),
            std::string::npos)
      << out;
}

}  // namespace

// Request bodies are read as the client's request records: for every kind of
// request, a repeated member, a missing one and one of the wrong type are
// refused with 400 before anything is done, in fixed words that name the
// member and quote nothing that was sent.
#include "support.h"

namespace ast {
namespace {

using RequestsTest = ServerTest;

struct Route {
  std::string method;
  std::string path;
  json body;        // well-formed in shape; the values need not be acceptable
  std::string key;  // a required member
  bool number = false;  // whether the member is an integer
};

// `eid` names no enrollment; `blob` is an incomplete blob of the caller.
std::vector<Route> routes(const std::string& eid, const std::string& blob) {
  const json entries = json::array({"QUJD"});
  return {
      {"POST", "/auth/challenge", {{"device_id", "d"}}, "device_id"},
      {"POST", "/auth/session", {{"device_id", "d"}, {"nonce", "n"}, {"signature", "s"}}, "nonce"},
      {"POST", "/accounts", {{"account_id", "a"}, {"username", "u"}, {"password", "p"}, {"entries", entries}}, "password"},
      {"POST", "/identity-log", {{"entries", entries}}, "entries"},
      {"POST", "/prekeys", {{"prekeys", json::array({"QUJD"})}}, "prekeys"},
      {"POST", "/enrollments",
       {{"username", "u"}, {"password", "p"}, {"device_id", "d"}, {"device_name", "n"}, {"kind", "desktop"},
        {"suite", 1}, {"sig_pk", "s"}, {"kem_pk", "k"}, {"commit", "c"}},
       "suite", true},
      {"POST", "/enrollments/" + eid + "/reveal", {{"token", "t"}, {"nonce", "n"}}, "token"},
      {"POST", "/enrollments/" + eid + "/manager-nonce", {{"nonce", "n"}}, "nonce"},
      {"POST", "/enrollments/" + eid + "/approve", {{"provisioning", "p"}}, "provisioning"},
      {"PUT", "/recovery/kit", {{"kit", "k"}, {"auth", "a"}}, "auth"},
      {"POST", "/recovery/fetch", {{"username", "u"}, {"auth", "a"}}, "username"},
      {"POST", "/recovery/log", {{"recovery_token", "t"}}, "recovery_token"},
      {"POST", "/recovery/complete", {{"recovery_token", "t"}, {"entries", entries}}, "entries"},
      {"POST", "/push/register", {{"provider", "fcm"}, {"token", "t"}}, "token"},
      {"POST", "/messages",
       {{"to", json::array({{{"account_id", "a"}, {"device_id", "d"}}})}, {"envelope", "RQ"}, {"wake", "message"}},
       "wake"},
      {"POST", "/messages/ack", {{"ids", json::array({"m"})}}, "ids"},
      {"POST", "/vault", {{"blob_id", "b"}, {"enc_meta", "bQ"}}, "enc_meta"},
      {"POST", "/blobs", {{"part_size", 8388608}, {"purpose", "vault"}, {"size", 1}}, "size", true},
      {"POST", "/blobs/" + blob + "/complete", {{"parts_digest", "ab"}}, "parts_digest"},
      {"POST", "/blobs/" + blob + "/grants", {{"account_ids", json::array()}}, "account_ids"},
  };
}

// The body text with `key` given once more at the end, with `value`.
std::string with_member_again(const json& body, const std::string& key, const std::string& value) {
  std::string text = body.dump();
  text.insert(text.size() - 1, ",\"" + key + "\":" + value);
  return text;
}

TEST_F(RequestsTest, EveryRequestRefusesARepeatedMissingOrMistypedMember) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  Resp blob = post("/blobs", {{"part_size", 8388608}, {"purpose", "vault"}, {"size", 1}}, t);
  ASSERT_EQ(blob.status, 200);
  for (const Route& r : routes(uuid(), blob.j.at("blob_id").get<std::string>())) {
    SCOPED_TRACE(r.method + " " + r.path);
    // Given twice, even with the same value.
    Resp twice = request(r.method, r.path, with_member_again(r.body, r.key, r.body.at(r.key).dump()), t);
    EXPECT_EQ(twice.status, 400);
    EXPECT_EQ(twice.error(), "a key is given twice in the body");
    // A member the record does not know, given twice: refused, not named.
    Resp unknown = request(r.method, r.path, with_member_again(r.body, "hunter2", "1").insert(1, "\"hunter2\":0,"), t);
    EXPECT_EQ(unknown.status, 400);
    EXPECT_EQ(unknown.error().find("hunter2"), std::string::npos) << unknown.error();
    // Missing.
    json without = r.body;
    without.erase(r.key);
    Resp missing = request(r.method, r.path, without.dump(), t);
    EXPECT_EQ(missing.status, 400);
    EXPECT_EQ(missing.error(), "missing field `" + r.key + "`");
    // Of the wrong type: the member is named, the value is not quoted.
    json mistyped = r.body;
    mistyped[r.key] = r.number ? json("hunter2-424242") : json(424242);
    Resp wrong = request(r.method, r.path, mistyped.dump(), t);
    EXPECT_EQ(wrong.status, 400);
    EXPECT_EQ(wrong.error(), "invalid type for `" + r.key + "`");
  }
}

TEST_F(RequestsTest, AMistypedMemberInsideATargetIsNamed) {
  Account a = new_account("alice");
  create_and_login(a);
  const std::string& t = a.devices[0].token;
  const std::vector<std::pair<json, std::string>> cases = {
      {json::array({{{"account_id", "a"}, {"device_id", 424242}}}), "invalid type for `device_id`"},
      {json::array({json::array({"a", "d"})}), "invalid type for `to`"},
      {json::array({{{"account_id", "a"}}}), "missing field `device_id`"},
      {json("424242"), "invalid type for `to`"},
  };
  for (const auto& [to, want] : cases) {
    SCOPED_TRACE(to.dump());
    Resp r = post("/messages", {{"to", to}, {"envelope", "RQ"}, {"wake", "message"}}, t);
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.error(), want);
  }
}

}  // namespace
}  // namespace ast

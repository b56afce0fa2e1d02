// The cloud vault's entries: only the account's own completed blobs, sizes
// taken from the blob, every entry reached through its own account only, and
// the quota.
#include "ovra/crypto/hash.h"
#include "support.h"

namespace ast {
namespace {

class VaultEntriesTest : public ServerTest {
 protected:
  void SetUp() override {
    options_.vault_quota_bytes = 100;
    ServerTest::SetUp();
    a_.emplace(new_account("alice"));
    b_.emplace(new_account("bob"));
    for (Account* x : {&*a_, &*b_}) create_and_login(*x);
  }
  const std::string& ta() { return a_->devices[0].token; }
  const std::string& tb() { return b_->devices[0].token; }

  // A blob of `content` owned by the token's account, completed or not.
  std::string blob(const std::string& content, const std::string& token, bool complete = true) {
    Resp made = post("/blobs", {{"expires_in", nullptr}, {"part_size", 8'388'608}, {"purpose", "vault"},
                                {"size", content.size()}},
                     token);
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = made.j["blob_id"];
    EXPECT_EQ(request("PUT", "/blobs/" + id + "/parts/0", content, token, "application/octet-stream").status, 200);
    if (complete) {
      const std::span<const std::uint8_t> bytes(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
      const auto d = ovra_crypto::hash::sha384(bytes);
      const auto all = ovra_crypto::hash::sha384(d);
      EXPECT_EQ(post("/blobs/" + id + "/complete", {{"parts_digest", ovra_crypto::hash::to_hex(all)}}, token).status,
                200);
    }
    return id;
  }

  std::optional<Account> a_;
  std::optional<Account> b_;
};

TEST_F(VaultEntriesTest, EntriesOfOwnCompletedBlobsWithinTheQuota) {
  const std::string mine = blob(std::string(60, 'a'), ta());
  const std::string open = blob(std::string(10, 'b'), ta(), false);
  const std::string theirs = blob(std::string(10, 'c'), tb());
  struct Row {
    json body;
    int status;
  };
  const std::vector<Row> rows = {
      {{{"blob_id", theirs}, {"enc_meta", "AAAA"}}, 404},
      {{{"blob_id", open}, {"enc_meta", "AAAA"}}, 409},
      {{{"blob_id", "../blobs"}, {"enc_meta", "AAAA"}}, 400},
      {{{"blob_id", mine}, {"enc_meta", ""}}, 400},
      {{{"blob_id", mine}, {"enc_meta", "A+/="}}, 400},
      {{{"blob_id", mine}}, 400},
  };
  for (const auto& r : rows) EXPECT_EQ(post("/vault", r.body, ta()).status, r.status) << r.body.dump();

  Resp made = post("/vault", {{"blob_id", mine}, {"enc_meta", "AAAA"}, {"size", 1}}, ta());
  ASSERT_EQ(made.status, 200) << made.body;
  const std::string id = made.j["id"];
  EXPECT_EQ(made.j["size"], 60);  // the blob's, not the request's
  // 60 + 60 is over the quota of 100: 507; replacing the entry itself is not.
  EXPECT_EQ(post("/vault", {{"blob_id", mine}, {"enc_meta", "AAAA"}}, ta()).status, 507);
  EXPECT_EQ(put("/vault/" + id, {{"blob_id", mine}, {"enc_meta", "BBBB"}}, ta()).status, 200);
  Resp one = get("/vault/" + id, ta());
  ASSERT_EQ(one.status, 200);
  EXPECT_EQ(one.j["enc_meta"], "BBBB");
  Resp usage = get("/storage/usage", ta());
  EXPECT_EQ(usage.j["used_bytes"], 70);  // every blob the account stores: the entry's and the open one
  EXPECT_EQ(usage.j["quota_bytes"], 100);
  EXPECT_EQ(usage.j["objects"], 1);
  EXPECT_EQ(usage.j["plan"], "local");

  // Another account reaches none of it.
  EXPECT_EQ(get("/vault/" + id, tb()).status, 404);
  EXPECT_EQ(put("/vault/" + id, {{"blob_id", theirs}, {"enc_meta", "AAAA"}}, tb()).status, 404);
  EXPECT_EQ(del("/vault/" + id, tb()).status, 404);
  EXPECT_EQ(get("/vault", tb()).j, json::array());
  EXPECT_EQ(get("/vault/" + id).status, 401);

  EXPECT_EQ(del("/vault/" + id, ta()).status, 200);
  EXPECT_EQ(get("/vault/" + id, ta()).status, 404);
  // The blob stays stored (and counted) until it is collected.
  EXPECT_EQ(get("/storage/usage", ta()).j["used_bytes"], 70);
  EXPECT_EQ(get("/storage/usage", ta()).j["objects"], 0);
}

}  // namespace
}  // namespace ast

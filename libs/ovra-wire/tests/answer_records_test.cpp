// The answers the local account server writes from their records: each
// record's tree is the tree the answer had when it was written member by
// member, members the client does not use included (and a member left out
// where the answer never had it); the client still reads each as before,
// skipping the members it does not use whatever they hold; and the records
// only the server writes read back as written.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra/wire/answers.h"
#include "ovra/wire/server_answers.h"
#include "ovra/wire/server_records.h"
#include "ovra/wire/trees.h"

namespace {

using namespace ovra_client;
using nlohmann::json;

// One answer: its tree as written from the record, and the tree the answer
// had when it was built by hand.
struct Written {
  std::string name;
  json from_record;
  json by_hand;
};

std::vector<Written> written() {
  answers::BlobCreated direct{{"b"}, {true}, {}, 2};
  direct.upload_urls.texts = std::vector<std::string>{"u0", "u1"};
  PrekeyCountAnswer counts;
  counts.suites.emplace();
  (*counts.suites)["1"] = SuiteCounts{{5}, {1}};
  (*counts.suites)["2"] = SuiteCounts{{0}, {0}};
  const Pending pending{"e", "d", "Laptop", "desktop", 2, "s", "k", "c", std::nullopt, true, std::nullopt, 7, 9};
  return {
      {"error", to_tree(ErrorAnswer{"not found"}), {{"error", "not found"}}},
      {"challenge", to_tree(ChallengeAnswer{"n", 5}), {{"nonce", "n"}, {"expires_at", 5}}},
      {"session", to_tree(SessionAnswer{"t", 5, "a", "d"}),
       {{"token", "t"}, {"expires_at", 5}, {"account_id", "a"}, {"device_id", "d"}}},
      {"directory", to_tree(DirectoryAnswer{"a", "alice"}), {{"account_id", "a"}, {"username", "alice"}}},
      {"log", to_tree(LogAnswer{{{"e1"}, {"e2"}}, "a"}), {{"account_id", "a"}, {"entries", json::array({"e1", "e2"})}}},
      {"account", to_tree(AccountCreated{"a", "alice", 2}), {{"account_id", "a"}, {"username", "alice"}, {"log_len", 2}}},
      {"append", to_tree(LogHeadAnswer{std::nullopt, 3, "ab"}), {{"len", 3}, {"head", "ab"}}},
      {"restore", to_tree(LogHeadAnswer{"a", 3, "ab"}), {{"account_id", "a"}, {"len", 3}, {"head", "ab"}}},
      {"pending", to_tree(pending),
       {{"id", "e"}, {"device_id", "d"}, {"device_name", "Laptop"}, {"kind", "desktop"}, {"suite", 2},
        {"sig_pk", "s"}, {"kem_pk", "k"}, {"extra_keys", nullptr}, {"commit", "c"}, {"device_nonce", nullptr},
        {"manager_nonce_set", true}, {"created_at", 7}, {"expires_at", 9}}},
      {"enroll", to_tree(answers::EnrollBegin{{"a"}, {"e"}, {"p"}, {"f"}, 9}),
       {{"account_id", "a"}, {"enrollment_id", "e"}, {"poll_token", "p"}, {"aik_fp", "f"}, {"expires_at", 9}}},
      {"enroll status", to_tree(answers::EnrollStatus{{"pending"}, {"m"}, {}, 9}),
       {{"status", "pending"}, {"manager_nonce", "m"}, {"provisioning", nullptr}, {"expires_at", 9}}},
      {"push", to_tree(answers::PushRegistered{{true}, "fcm"}), {{"push_enabled", true}, {"provider", "fcm"}}},
      {"push off", to_tree(answers::PushRegistered{{false}, std::nullopt}), {{"push_enabled", false}}},
      {"prekey counts", to_tree(counts),
       {{"suites", {{"1", {{"one_time", 5}, {"signed", 1}}}, {"2", {{"one_time", 0}, {"signed", 0}}}}}}},
      {"blob", to_tree(answers::BlobCreated{{"b"}, {false}, {}, 2}),
       {{"blob_id", "b"}, {"part_count", 2}, {"direct", false}}},
      {"blob direct", to_tree(direct),
       {{"blob_id", "b"}, {"part_count", 2}, {"direct", true}, {"upload_urls", json::array({"u0", "u1"})}}},
      {"blob status", to_tree(answers::BlobStatus{{{0, 2}}, "b", 9, 3, false}),
       {{"blob_id", "b"}, {"size", 9}, {"part_count", 3}, {"complete", false}, {"parts_received", {0, 2}}}},
      {"blob urls", to_tree(answers::BlobUrls{{9}, {false}, {}}),
       {{"direct", false}, {"size", 9}, {"urls", json::array()}}},
      {"ice", to_tree(IceSettings{{IceServer{{"stun:h:1"}}}}),
       {{"ice_servers", json::array({{{"urls", json::array({"stun:h:1"})}}})}}},
      {"usage", to_tree(StorageUsage{1, 2, 3, "local"}),
       {{"objects", 1}, {"used_bytes", 2}, {"quota_bytes", 3}, {"plan", "local"}}},
      {"vault", to_tree(answers::VaultCreated{{"v"}, 4, 5}), {{"id", "v"}, {"size", 4}, {"created_at", 5}}},
  };
}

TEST(AnswerRecords, EachAnswerIsWrittenAsItWasBuiltByHand) {
  for (const auto& w : written()) {
    SCOPED_TRACE(w.name);
    EXPECT_EQ(w.from_record.dump(), w.by_hand.dump());
  }
}

// The members the client does not use are skipped when it reads: of any
// type and repeated, as a key no member knows; a member it reads still
// refuses a repeat.
TEST(AnswerRecords, TheClientSkipsTheMembersItDoesNotUse) {
  auto challenge = ovra_json::from_bytes<ChallengeAnswer>(R"({"nonce":"n","expires_at":"x","expires_at":[1]})");
  ASSERT_TRUE(challenge.has_value());
  EXPECT_EQ(challenge->nonce, "n");
  EXPECT_EQ(challenge->expires_at, 0);
  EXPECT_FALSE(ovra_json::from_bytes<ChallengeAnswer>(R"({"nonce":"n","nonce":"n"})").has_value());
  auto status = ovra_json::from_bytes<answers::BlobStatus>(R"({"parts_received":[1],"blob_id":3,"blob_id":null})");
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->parts_received.numbers, std::vector<std::uint64_t>{1});
  EXPECT_EQ(status->blob_id, "");
  // In the array form an unread member takes no place.
  auto pending = ovra_json::from_bytes<Pending>(R"(["e","d","n","desktop",1,"s","k","c",null,false,null,7])");
  ASSERT_TRUE(pending.has_value());
  EXPECT_EQ(pending->created_at, 7);
}

// The records only the server writes read back as written.
template <class T>
std::function<bool()> reads_back(T record) {
  return [record] {
    auto r = ovra_json::from_bytes<T>(to_tree(record).dump());
    return r.has_value() && *r == record;
  };
}

TEST(AnswerRecords, ServerOnlyAnswersReadBackAsWritten) {
  const std::vector<std::function<bool()>> cases = {
      reads_back(AccountCreated{"a", "alice", 2}),   reads_back(LogHeadAnswer{std::nullopt, 3, "ab"}),
      reads_back(LogHeadAnswer{"a", 3, "ab"}),       reads_back(PrekeysStored{4}),
      reads_back(NonceRevealed{"pending", true}),    reads_back(ManagerNonceSet{true}),
      reads_back(EnrollDecided{"rejected"}),         reads_back(KitStored{5}),
      reads_back(Acknowledged{6}),                   reads_back(IceSettings{{IceServer{{"stun:h:1", "turn:h:2"}}}}),
      reads_back(VaultReplaced{"v", 7, 8}),          reads_back(StorageUsage{1, 2, 3, "local"}),
      reads_back(PartStored{9}),                     reads_back(BlobCompleted{"b", 10}),
      reads_back(BlobGranted{11}),
  };
  for (std::size_t i = 0; i < cases.size(); ++i) EXPECT_TRUE(cases[i]()) << "case " << i;
}

}  // namespace

// The retry rules of owed work: what a failure means, how long the next
// automatic try waits, and finished work answering a repeat once.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "ovra/client/owed.h"

namespace {

using namespace ovra_client;

TEST(Owed, FailuresWaitLongerEachTimeAndARefusalStops) {
  Attempts a;
  a.request = "r";
  const std::int64_t t = 1'000'000;
  EXPECT_TRUE(due(a, t));
  // Each failure that may be retried doubles the wait, up to an hour.
  const std::vector<std::int64_t> waits = {5, 10, 20, 40, 80, 160, 320, 640, 1280, 2560, 3600, 3600};
  for (std::size_t i = 0; i < waits.size(); ++i) {
    const ClientError e = i % 2 == 0 ? ClientError::server(503, "down") : ClientError::server(429, "slow down");
    EXPECT_NE(note_failure(a, e, t), api::Failure::Refused);
    EXPECT_EQ(a.attempts, i + 1);
    EXPECT_EQ(a.next_try, t + waits[i]) << i;
    EXPECT_FALSE(due(a, t + waits[i] - 1));
    EXPECT_TRUE(due(a, t + waits[i]));
  }
  EXPECT_FALSE(a.refused);
  // A refusal for good: never due again. Its text is the client's own, not
  // the server's words.
  EXPECT_EQ(note_failure(a, ClientError::server(400, "secret words"), t), api::Failure::Refused);
  EXPECT_TRUE(a.refused);
  EXPECT_FALSE(due(a, t + 1'000'000));
  ASSERT_TRUE(a.last_error.has_value());
  EXPECT_EQ(a.last_error->find("secret"), std::string::npos) << *a.last_error;
  EXPECT_EQ(a.request, "r");
}

TEST(Owed, FinishedWorkAnswersARepeatOnce) {
  State s;
  remember_finished(s, "send", "k1", "m1");
  remember_finished(s, "create_group", "k1", "g1");
  remember_finished(s, "send", "", "nobody's");  // no request: nothing to recognise
  remember_finished(s, "send", "k1", "m2");      // the same request again: the later result
  EXPECT_EQ(s.finished_work.size(), 2u);
  EXPECT_EQ(take_finished(s, "send", "k2"), std::nullopt);
  EXPECT_EQ(take_finished(s, "send", "k1"), "m2");
  EXPECT_EQ(take_finished(s, "send", "k1"), std::nullopt);
  EXPECT_EQ(take_finished(s, "create_group", "k1"), "g1");
  // Bounded: the oldest goes first.
  for (std::size_t i = 0; i <= kMaxFinishedWork; ++i) remember_finished(s, "send", "k" + std::to_string(i), "m");
  EXPECT_EQ(s.finished_work.size(), kMaxFinishedWork);
  EXPECT_EQ(take_finished(s, "send", "k0"), std::nullopt);
  EXPECT_EQ(take_finished(s, "send", "k1"), "m");
}

}  // namespace

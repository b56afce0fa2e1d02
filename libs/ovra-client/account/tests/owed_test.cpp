// The retry rules of owed work: what a failure means, how long the next
// automatic try waits, and finished work answering a repeat once.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <map>
#include <string>
#include <vector>

#include "ovra/client/clock.h"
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

// The mark of a subject as a test sets it: each result's subject shows
// what `now` holds for it.
MarkOf marks(const std::map<std::string, std::string>& now) {
  return [&now](std::string_view result) {
    const auto it = now.find(std::string(result));
    return it == now.end() ? std::string() : it->second;
  };
}

TEST(Owed, FinishedWorkAnswersARepeatOnce) {
  State s;
  const std::map<std::string, std::string> same{{"m1", "v"}, {"m2", "v"}, {"g1", "v"}, {"m", "v"}};
  remember_finished(s, "send", "k1", "m1", "v");
  remember_finished(s, "create_group", "k1", "g1", "v");
  remember_finished(s, "send", "", "nobody's", "v");  // no request: nothing to recognise
  remember_finished(s, "send", "k1", "m2", "v");      // the same request again: the later result
  EXPECT_EQ(s.finished_work.size(), 2u);
  EXPECT_EQ(take_finished(s, "send", "k2", marks(same)), std::nullopt);
  EXPECT_EQ(take_finished(s, "send", "k1", marks(same)), "m2");
  EXPECT_EQ(take_finished(s, "send", "k1", marks(same)), std::nullopt);
  EXPECT_EQ(take_finished(s, "create_group", "k1", marks(same)), "g1");
  // Bounded: the oldest goes first.
  for (std::size_t i = 0; i <= kMaxFinishedWork; ++i)
    remember_finished(s, "send", "k" + std::to_string(i), "m", "v");
  EXPECT_EQ(s.finished_work.size(), kMaxFinishedWork);
  EXPECT_EQ(take_finished(s, "send", "k0", marks(same)), std::nullopt);
  EXPECT_EQ(take_finished(s, "send", "k1", marks(same)), "m");
}

// Finished work answers only while it can still be the repeat: its subject
// unchanged and remembered recently. Work that cannot is forgotten, so a
// later request with the same key is new work even once things look as
// they did.
TEST(Owed, FinishedWorkAnswersOnlyWhileItsSubjectIsUnchangedAndRecent) {
  struct Row {
    const char* name;
    std::string mark_now;      // what the subject shows when the repeat comes
    std::int64_t age;          // seconds since it was remembered
    bool answers;
  };
  const std::vector<Row> rows = {
      {"unchanged, at once", "v2", 0, true},
      {"unchanged, at the limit", "v2", kRepeatWithinSecs, true},
      {"unchanged, past the limit", "v2", kRepeatWithinSecs + 1, false},
      {"remembered in the future", "v2", -60, false},
      {"the subject moved on", "v3", 0, false},
      {"the subject is gone", "", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    State s;
    remember_finished(s, "update_group", "k", "2", "v2");
    ASSERT_EQ(s.finished_work.size(), 1u);
    s.finished_work.front().at -= row.age;
    const std::map<std::string, std::string> now{{"2", row.mark_now}};
    EXPECT_EQ(take_finished(s, "update_group", "k", marks(now)).has_value(), row.answers);
    EXPECT_TRUE(s.finished_work.empty());
    // Forgotten either way: the subject showing the mark again answers nothing.
    const std::map<std::string, std::string> back{{"2", "v2"}};
    EXPECT_EQ(take_finished(s, "update_group", "k", marks(back)), std::nullopt);
  }
  // A record an earlier version wrote, without a mark, answers nothing; old
  // records go when new work is remembered.
  State s;
  s.finished_work.push_back(FinishedWork{"send", "k", "m", now(), "", ""});
  const std::map<std::string, std::string> shows{{"m", "m"}};
  EXPECT_EQ(take_finished(s, "send", "k", marks(shows)), std::nullopt);
  s.finished_work.push_back(FinishedWork{"send", "old", "m", now() - kRepeatWithinSecs - 1, "m", ""});
  remember_finished(s, "send", "new", "m", "m");
  ASSERT_EQ(s.finished_work.size(), 1u);
  EXPECT_EQ(s.finished_work.front().request, "new");
}

// What the files of the next test hold as a repeat reads them: their
// bytes, or nothing readable (missing, no regular file).
std::optional<std::string> g_files_hold;

bool read_test_files(std::span<const std::filesystem::path> files, BytesDigest& d) {
  if (!g_files_hold) return false;
  for (std::size_t i = 0; i < files.size(); ++i) {
    d.file(g_files_hold->size());
    d.update({reinterpret_cast<const std::uint8_t*>(g_files_hold->data()), g_files_hold->size()});
  }
  return true;
}

// A repeat whose files do not hold the bytes the work read, for now, is
// not answered and drops nothing: the repeat after it, the file back as it
// was, is answered, once.
TEST(Owed, ARepeatWhoseFilesDifferLeavesTheWork) {
  std::array<std::uint8_t, 32> k{};
  k.fill(3);
  const ovra_crypto::SecretKey32 master(k);
  const std::vector<std::filesystem::path> files{"notes.txt"};
  auto d = BytesDigest::begin(master);
  ASSERT_TRUE(d);
  const std::string first = "the first bytes";
  d->file(first.size());
  d->update({reinterpret_cast<const std::uint8_t*>(first.data()), first.size()});
  State s;
  remember_finished(s, "send", "k", "m", "v", d->finish());
  const std::map<std::string, std::string> same{{"m", "v"}};
  const std::vector<std::optional<std::string>> meanwhile_rows = {std::nullopt, "other bytes"};
  for (const std::optional<std::string>& meanwhile : meanwhile_rows) {
    g_files_hold = meanwhile;
    FilesNow now(files, master, read_test_files);
    EXPECT_EQ(take_finished(s, "send", "k", marks(same), &now), std::nullopt);
    EXPECT_EQ(s.finished_work.size(), 1u);
  }
  g_files_hold = first;
  FilesNow back(files, master, read_test_files);
  EXPECT_EQ(take_finished(s, "send", "k", marks(same), &back), "m");
  FilesNow again(files, master, read_test_files);
  EXPECT_EQ(take_finished(s, "send", "k", marks(same), &again), std::nullopt);
  EXPECT_TRUE(s.finished_work.empty());
}

// Owed work answers a repeat by the same rule as finished work: the same
// request, made within the limit, its subject showing what it showed then.
TEST(Owed, OwedWorkAnswersARepeatByTheSameRule) {
  struct Row {
    const char* name;
    std::string request;   // the repeat's key
    std::string mark_now;  // what its subject shows
    std::int64_t age;      // seconds since the owed work was asked for
    bool answers;
  };
  const std::vector<Row> rows = {
      {"the same, at once", "k", "m", 0, true},
      {"the same, at the limit", "k", "m", kRepeatWithinSecs, true},
      {"past the limit", "k", "m", kRepeatWithinSecs + 1, false},
      {"asked in the future", "k", "m", -60, false},
      {"another request", "k2", "m", 0, false},
      {"the subject moved on", "k", "m2", 0, false},
      {"no request", "", "m", 0, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Attempts a;
    stamp(a, "k", "m");
    a.at -= row.age;
    EXPECT_EQ(answers_repeat(a, row.request, row.mark_now), row.answers);
  }
  // A record written before owed work was stamped answers nothing.
  Attempts unstamped;
  unstamped.request = "k";
  EXPECT_FALSE(answers_repeat(unstamped, "k", ""));
}

// A group's mark moves with every change of its description, with a change
// received and left aside, and with every message in it; an entry's with
// its content.
TEST(Owed, SubjectMarksMoveWithEveryChange) {
  State s;
  GroupMeta g;
  g.id = "g";
  g.members = {"a", "b"};
  g.version = 2;
  s.groups.emplace("g", g);
  EXPECT_TRUE(group_mark(s, "other").empty());
  std::vector<std::string> seen{group_mark(s, "g")};
  const auto moved = [&](const char* what) {
    const std::string m = group_mark(s, "g");
    for (const auto& earlier : seen) EXPECT_NE(m, earlier) << what;
    seen.push_back(m);
  };
  s.groups.at("g").members = {"a", "c"};  // the same version, other members
  moved("members");
  s.group_seen["g"] = "a change at version 2";
  moved("a change received and left aside");
  s.conversations["g"].messages.emplace_back().body.id = "m1";
  moved("a message");
  EXPECT_EQ(conversation_mark(s, "g"), "m1");
  EXPECT_EQ(group_mark(s, "g"), seen.back());
  EXPECT_NE(entry_mark("e1", "one"), entry_mark("e1", "two"));
  EXPECT_NE(entry_mark("e1", "one"), entry_mark("e2", "one"));
}

}  // namespace

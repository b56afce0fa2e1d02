// Messages and call signals whose post is cut before the server, or whose
// answer is lost after the server took it, end to end: what the sender
// shows, what a repeat or the next sync sends, and what the peers hold.
#include <gtest/gtest.h>

#include <algorithm>

#include "messaging_world.h"
#include "ovra/client/messaging/calls.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/owed.h"
#include "ovra/testing/files.h"

namespace messaging_e2e {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

constexpr const char* kMessages = "/api/v1/messages";

// The next post of an envelope fails: cut before the server, or taken by
// it with the answer lost.
void cut_next_post(World& w, bool after) {
  Faults f;
  f.routes.push_back(RouteFault{"POST", kMessages, FaultKind::Drop, after, 0, "", 1});
  w.server().set_faults(std::move(f));
}

// Whether an envelope was posted since the server's request log was last
// cleared.
bool posted_since_cleared(World& w) {
  const auto& log = w.server().request_log();
  return std::any_of(log.begin(), log.end(), [](const auto& r) { return r.method == "POST" && r.path == kMessages; });
}

// The messages of a conversation with this body id.
std::vector<const StoredMessage*> copies(const Client& c, const std::string& conv, const std::string& id) {
  std::vector<const StoredMessage*> out;
  if (auto it = c.state().conversations.find(conv); it != c.state().conversations.end())
    for (const auto& m : it->second.messages)
      if (m.body.id == id) out.push_back(&m);
  return out;
}

// What a row of a send table sends from `sender`: to the group or to `peer`,
// with `file` or without, and the conversation the message lands in.
struct RowSend {
  std::optional<std::string> conv;
  std::vector<std::string> to;
  std::vector<fs::path> files;
  std::string conv_of;
};
RowSend row_send(const Client& sender, const Client& peer, const std::string& group, bool in_group,
                 const fs::path& file, bool with_file) {
  RowSend r;
  if (in_group) r.conv = group;
  else r.to = {peer.state().account_id};
  if (with_file) r.files.push_back(file);
  r.conv_of = in_group ? group : conv_id(std::vector<std::string>{sender.state().account_id, peer.state().account_id});
  return r;
}

std::size_t outgoing_in(const Client& c, const std::string& conv) {
  auto it = c.state().conversations.find(conv);
  if (it == c.state().conversations.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.messages.begin(), it->second.messages.end(),
                                                [](const StoredMessage& m) { return m.outgoing && !m.notice; }));
}

// How a cut send is followed up.
enum class Then { Repeat, Sync };

struct Cut {
  bool after;  // the server took the post and its answer was lost
  Then then;
};

std::string cut_name(const ::testing::TestParamInfo<Cut>& info) {
  return std::string(info.param.after ? "AnswerLost" : "CutBefore") +
         (info.param.then == Then::Repeat ? "ThenRepeat" : "ThenSync");
}

class CutSends : public ThreeAccounts, public ::testing::WithParamInterface<Cut> {};

// One send of each kind: direct text, direct with a file, a group, an
// Ultra-Plenked text. Each is cut once, then repeated with the same
// arguments or left to the next sync; every reader then holds it once, and
// the sender holds it once, as sent.
TEST_P(CutSends, EveryoneEndsWithOneCopyAndTheSenderShowsIt) {
  const Cut cut = GetParam();
  const fs::path file = w_.root() / "minutes.txt";
  ovra_testing::write_file(file, "the minutes of the meeting");
  std::vector<std::string> bc{id(b_), id(c_)};
  auto group = create_group(*a1_, "planning", bc, 1, false);
  ASSERT_TRUE(group) << group.error();
  for (Client* r : {b_, c_, a2_}) ASSERT_TRUE(sync(*r));

  struct Row {
    const char* name;
    bool in_group;
    bool with_file;
    bool plenked;
  };
  const std::vector<Row> rows = {
      {"direct", false, false, false},
      {"file", false, true, false},
      {"group", true, false, false},
      {"plenked", false, false, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string("hello, ") + row.name;
    const auto [conv, to, files, conv_of] = row_send(*a1_, *b_, *group, row.in_group, file, row.with_file);
    SendOptions opts;
    opts.plenked = row.plenked;
    if (row.plenked) opts.level = 3;
    const std::size_t before = outgoing_in(*a1_, conv_of);

    cut_next_post(w_, cut.after);
    auto failed = send_message_with(*a1_, conv, to, text, files, opts, {});
    ASSERT_FALSE(failed);
    w_.server().clear_faults();
    // The sender shows the message, not yet sent.
    ASSERT_EQ(outgoing_in(*a1_, conv_of), before + 1);
    const StoredMessage held = a1_->state().conversations.at(conv_of).messages.back().clone();
    EXPECT_TRUE(held.outgoing);
    EXPECT_TRUE(held.unsent.has_value());
    if (!row.plenked) {
      EXPECT_EQ(held.body.text, text);
    }

    std::optional<StoredMessage> sent;
    if (cut.then == Then::Repeat) {
      auto again = send_message_with(*a1_, conv, to, text, files, opts, {});
      ASSERT_TRUE(again) << again.error();
      sent = std::move(*again);
      EXPECT_EQ(sent->body.id, held.body.id);
      EXPECT_EQ(sent->body.attachments.size(), held.body.attachments.size());
      if (row.with_file) {
        EXPECT_EQ(sent->body.attachments.at(0).blob_id, held.body.attachments.at(0).blob_id);
      }
    } else {
      ASSERT_TRUE(sync(*a1_));
    }
    const auto mine = copies(*a1_, conv_of, held.body.id);
    ASSERT_EQ(mine.size(), 1u);
    EXPECT_EQ(outgoing_in(*a1_, conv_of), before + 1);
    // Every copy, a plenk one too (which keeps no lines), owes its post as
    // sealed the first time: a repeat or the next sync sends it.
    EXPECT_FALSE(mine[0]->unsent.has_value());
    EXPECT_TRUE(mine[0]->server_id.has_value());
    EXPECT_TRUE(a1_->state().owed_posts.empty());

    std::vector<Client*> readers{b_};
    if (row.in_group) readers.push_back(c_);
    if (!row.plenked) readers.push_back(a2_);
    for (Client* r : readers) {
      SCOPED_TRACE(r->state().username);
      auto got = sync(*r);
      ASSERT_TRUE(got) << got.error();
      const auto theirs = copies(*r, conv_of, held.body.id);
      EXPECT_EQ(theirs.size(), 1u);
      if (!theirs.empty() && !row.plenked) {
        EXPECT_EQ(theirs[0]->body.text, text);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutSends,
                         ::testing::Values(Cut{false, Then::Repeat}, Cut{true, Then::Repeat}, Cut{false, Then::Sync},
                                           Cut{true, Then::Sync}),
                         cut_name);

class CutCalls : public ThreeAccounts, public ::testing::WithParamInterface<bool> {
 protected:
  std::string pair_conv() const { return conv_id(std::vector<std::string>{a1_->state().account_id, b_->state().account_id}); }
  static bool same_keys(const CallKeys& x, const CallKeys& y) {
    return std::equal(x.send_key.bytes().begin(), x.send_key.bytes().end(), y.recv_key.bytes().begin()) &&
           std::equal(x.recv_key.bytes().begin(), x.recv_key.bytes().end(), y.send_key.bytes().begin()) &&
           x.sas == y.sas;
  }
  // A call from A to B that rings on B.
  std::string ringing_call() {
    auto call = call_start(*a1_, id(b_), "offer-sdp", false, 1);
    EXPECT_TRUE(call) << call.error();
    EXPECT_TRUE(sync(*b_));
    EXPECT_EQ(calls(*b_).size(), 1u);
    return call ? *call : std::string();
  }
  // B's call_end of `call` with its post cut as the case asks; whether it
  // answered ok (it should not).
  bool end_cut(const std::string& call) {
    cut_next_post(w_, GetParam());
    const bool ended = call_end(*b_, call).has_value();
    w_.server().clear_faults();
    return ended;
  }
};

// A start whose offer could not be posted holds no call. An offer that may
// have reached the server (a cut post cannot tell) rings at the callee until
// the caller's next sync posts the end it owes for it. A start done again
// is a new call with its own offer, and only it rings on.
TEST_P(CutCalls, AStartWhoseOfferFailedHoldsNoCallAndItsRetryIsANewOne) {
  const bool lost = GetParam();
  cut_next_post(w_, lost);
  auto first = call_start(*a1_, id(b_), "offer-sdp", false, 1);
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().to_string(), "network: the connection broke off");
  w_.server().clear_faults();
  EXPECT_TRUE(calls(*a1_).empty());
  ASSERT_TRUE(sync(*b_));
  const auto rang = calls(*b_);
  ASSERT_EQ(rang.size(), lost ? 1u : 0u);

  auto again = call_start(*a1_, id(b_), "offer-sdp-2", false, 1);
  ASSERT_TRUE(again) << again.error();
  const auto mine = calls(*a1_);
  ASSERT_EQ(mine.size(), 1u);
  EXPECT_EQ(mine[0].id, *again);
  EXPECT_EQ(mine[0].offer_sdp, "offer-sdp-2");
  if (lost) {
    EXPECT_NE(rang[0].id, *again);
  }
  for (int round = 0; round < 2; ++round) {
    ASSERT_TRUE(sync(*a1_));
    ASSERT_TRUE(sync(*b_));
  }
  const auto ringing = calls(*b_);
  ASSERT_EQ(ringing.size(), 1u);
  EXPECT_EQ(ringing[0].id, *again);
  EXPECT_EQ(ringing[0].offer_sdp, "offer-sdp-2");
  EXPECT_EQ(ringing[0].status, "ringing");
  // The first ring ended as a missed call; the caller logs nothing of a
  // call it never held.
  const std::vector<std::string> missed = lost ? std::vector<std::string>{"Missed voice call"}
                                                : std::vector<std::string>{};
  EXPECT_EQ(notices(*b_, pair_conv()), missed);
  EXPECT_TRUE(notices(*a1_, pair_conv()).empty());

  auto b_keys = call_answer(*b_, *again, "answer-sdp");
  ASSERT_TRUE(b_keys) << b_keys.error();
  ASSERT_TRUE(sync(*a1_));
  auto a_keys = call_keys(*a1_, *again);
  ASSERT_TRUE(a_keys && *a_keys);
  EXPECT_TRUE(same_keys(**a_keys, *b_keys));
  ASSERT_EQ(calls(*a1_).size(), 1u);
  EXPECT_EQ(calls(*a1_).at(0).status, "active");
  ASSERT_EQ(calls(*b_).size(), 1u);
  EXPECT_EQ(calls(*b_).at(0).status, "active");
  // A start once the offer went out is a new call.
  auto other = call_start(*a1_, id(c_), "offer-sdp", false, 1);
  ASSERT_TRUE(other) << other.error();
  EXPECT_NE(*other, *again);
}

TEST_P(CutCalls, ARepeatedAnswerReachesTheCaller) {
  const std::string call = ringing_call();
  cut_next_post(w_, GetParam());
  ASSERT_FALSE(call_answer(*b_, call, "answer-sdp"));
  w_.server().clear_faults();
  auto keys = call_answer(*b_, call, "answer-sdp");
  ASSERT_TRUE(keys) << keys.error();
  ASSERT_TRUE(sync(*a1_));
  auto a_keys = call_keys(*a1_, call);
  ASSERT_TRUE(a_keys && *a_keys);
  EXPECT_TRUE(same_keys(**a_keys, *keys));
  // Once delivered, an active call is not answered again.
  auto late = call_answer(*b_, call, "answer-sdp");
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().to_string(), "invalid input: call is not ringing");
}

// A decline or a hang-up whose post failed: a repeat of call_end posts it,
// and without one the next sync does.
TEST_P(CutCalls, AnEndThatFailedIsPostedAgain) {
  for (const bool repeat : {true, false}) {
    for (const bool answered : {false, true}) {
      SCOPED_TRACE(std::string(repeat ? "repeat" : "sync") + (answered ? " hang-up" : " decline"));
      const std::string call = ringing_call();
      if (answered) {
        ASSERT_TRUE(call_answer(*b_, call, "answer-sdp"));
        ASSERT_TRUE(sync(*a1_));
      }
      ASSERT_FALSE(end_cut(call));
      EXPECT_TRUE(calls(*b_).empty());
      if (repeat) {
        auto again = call_end(*b_, call);
        ASSERT_TRUE(again) << again.error();
      } else {
        ASSERT_TRUE(sync(*b_));
      }
      ASSERT_TRUE(sync(*a1_));
      EXPECT_TRUE(calls(*a1_).empty());
      // The end a sync posted answers the person's repeat of it, once.
      if (!repeat) {
        auto told = call_end(*b_, call);
        EXPECT_TRUE(told) << told.error();
      }
      auto unknown = call_end(*b_, call);
      ASSERT_FALSE(unknown);
      EXPECT_EQ(unknown.error().to_string(), "not found: call");
    }
  }
}

// An end whose post was cut is kept with the profile: after a lock (the
// client dropped and opened again from disk) the next sync posts it, and
// the call ends at the caller too. It posts the bytes sealed before, taking
// none of the caller's one-time prekeys, unless their deletion time has
// come, as after a longer lock: then it is sealed again.
TEST_P(CutCalls, AnEndThatFailedOutlivesALock) {
  const fs::path dir = b_->dir();
  std::optional<Client> reopened;
  struct Row {
    const char* name;
    bool answered;
    bool posts_expired;
  };
  const std::vector<Row> rows = {
      {"decline", false, false},
      {"hang-up", true, false},
      {"hang-up, posts expired", true, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string call = ringing_call();
    if (row.answered) {
      ASSERT_TRUE(call_answer(*b_, call, "answer-sdp"));
      ASSERT_TRUE(sync(*a1_));
    }
    ASSERT_FALSE(end_cut(call));

    if (!reopened) w_.close(*b_);
    reopened.reset();
    auto opened = Client::open(dir, light_protector());
    ASSERT_TRUE(opened) << opened.error();
    reopened.emplace(std::move(*opened));
    b_ = &*reopened;
    EXPECT_TRUE(calls(*b_).empty());
    if (row.posts_expired) b_->state().owed_call_ends.at(call).expires_at = now() - 1;
    const auto prekeys = w_.server().one_time_prekeys(id(a1_));
    w_.server().clear_request_log();
    ASSERT_TRUE(sync(*b_));
    EXPECT_TRUE(posted_since_cleared(w_));
    if (!row.posts_expired) {
      EXPECT_EQ(w_.server().one_time_prekeys(id(a1_)), prekeys);
    }
    EXPECT_TRUE(b_->state().owed_call_ends.empty());
    ASSERT_TRUE(sync(*a1_));
    ASSERT_TRUE(calls(*a1_).empty());
    const std::string line = notices(*a1_, pair_conv()).back();
    EXPECT_TRUE(row.answered ? line.starts_with("Outgoing voice call \u00b7 ") : line == "voice call not answered")
        << line;
  }
}

// An end whose post was cut, repeated after the program was closed and
// opened again (a lock or a restart: the profile is read from disk, and the
// client holds no session yet). Still owed, the repeat signs in and posts
// it; posted by a sync before the restart, the repeat is answered with that.
// Either way it is answered once: a further repeat is "not found: call",
// also when the program was killed right after the answer.
TEST_P(CutCalls, AnEndRepeatedAfterARestartSignsInAndIsAnsweredOnce) {
  const fs::path dir = b_->dir();
  std::optional<Client> reopened;
  auto restart = [&] {
    if (!reopened) w_.close(*b_);
    reopened.reset();
    auto opened = Client::open(dir, light_protector());
    EXPECT_TRUE(opened) << opened.error();
    if (opened) reopened.emplace(std::move(*opened));
    b_ = reopened ? &*reopened : nullptr;
    return b_ != nullptr;
  };
  auto repeat_after_restart = [&](bool synced) {
    SCOPED_TRACE(synced ? "posted by a sync before the restart" : "still owed at the restart");
    const std::string call = ringing_call();
    ASSERT_FALSE(end_cut(call));
    if (synced) {
      ASSERT_TRUE(sync(*b_));
    }
    ASSERT_TRUE(restart());
    auto again = call_end(*b_, call);
    ASSERT_TRUE(again) << again.error();
    EXPECT_TRUE(b_->state().owed_call_ends.empty());
    ASSERT_TRUE(sync(*a1_));
    EXPECT_TRUE(calls(*a1_).empty());
    EXPECT_EQ(notices(*a1_, pair_conv()).back(), "voice call not answered");

    ASSERT_TRUE(restart());
    auto further = call_end(*b_, call);
    ASSERT_FALSE(further);
    EXPECT_EQ(further.error().to_string(), "not found: call");
  };
  repeat_after_restart(false);
  repeat_after_restart(true);
}

// The end of a call_end that failed answers the person's repeat only within
// the time limit of remembered work, still owed or posted by a sync since;
// later the call is not found. An end still owed is posted by the next sync
// all the same, and the call ends at the caller.
TEST_P(CutCalls, AnEndAnswersARepeatOnlyWithinTheTimeLimit) {
  for (const bool synced : {false, true}) {
    SCOPED_TRACE(synced ? "posted by a sync" : "still owed");
    const std::string call = ringing_call();
    ASSERT_FALSE(end_cut(call));
    if (synced) {
      ASSERT_TRUE(sync(*b_));
      ASSERT_EQ(b_->state().finished_work.size(), 1u);
      b_->state().finished_work[0].at -= kRepeatWithinSecs + 1;
    } else {
      b_->state().owed_call_ends.at(call).attempts.at -= kRepeatWithinSecs + 1;
    }
    auto late = call_end(*b_, call);
    ASSERT_FALSE(late);
    EXPECT_EQ(late.error().to_string(), "not found: call");
    ASSERT_TRUE(sync(*b_));
    EXPECT_TRUE(b_->state().owed_call_ends.empty());
    ASSERT_TRUE(sync(*a1_));
    EXPECT_TRUE(calls(*a1_).empty());
    auto again = call_end(*b_, call);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().to_string(), "not found: call");
  }
}

// No clock ends a call this side started: it is listed however long it
// rings. A callee whose answer was cut ends the call itself (the page ends
// an accept that failed), and that end, owed until posted, ends the call at
// the caller too.
TEST_P(CutCalls, ACallerRingsOnWhateverTheClockUntilTheCalleeEnds) {
  const bool lost = GetParam();
  const std::string call = ringing_call();
  cut_next_post(w_, lost);
  ASSERT_FALSE(call_answer(*b_, call, "answer-sdp"));
  w_.server().clear_faults();
  for (const std::int64_t rung : {std::int64_t{95}, std::int64_t{3'600}}) {
    SCOPED_TRACE(rung);
    live_calls(*a1_).at(call).started = now() - rung;
    ASSERT_TRUE(sync(*a1_));
    const auto listed = calls(*a1_);
    ASSERT_EQ(listed.size(), 1u);
    EXPECT_EQ(listed[0].id, call);
    EXPECT_EQ(listed[0].status, lost ? "active" : "ringing");
  }
  EXPECT_TRUE(notices(*a1_, pair_conv()).empty());

  cut_next_post(w_, false);
  ASSERT_FALSE(call_end(*b_, call));
  w_.server().clear_faults();
  EXPECT_TRUE(calls(*b_).empty());
  ASSERT_TRUE(sync(*b_));
  ASSERT_TRUE(sync(*a1_));
  EXPECT_TRUE(calls(*a1_).empty());
  ASSERT_EQ(notices(*a1_, pair_conv()).size(), 1u);
  if (lost) {
    EXPECT_EQ(notices(*a1_, pair_conv()).back().rfind("Outgoing voice call \u00b7 1:00:0", 0), 0u);
  } else {
    EXPECT_EQ(notices(*a1_, pair_conv()).back(), "voice call not answered");
  }
}

std::string lost_name(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "AnswerLost" : "CutBefore";
}

INSTANTIATE_TEST_SUITE_P(Cuts, CutCalls, ::testing::Values(false, true), lost_name);

// What a failure of an end's sealing or post means decides what follows:
// refused for good, it is dropped and no sync tries it again; asked to try
// later, the next sync posts it and the call ends at the caller.
class FailedEnds : public ThreeAccounts {};

TEST_F(FailedEnds, ARefusedEndStopsAndAnyOtherIsPostedByTheNextSync) {
  struct Row {
    const char* name;
    const char* method;
    const char* path;
    int status;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"sealing refused", "GET", "/api/v1/accounts/*", 400, false},
      {"post refused", "POST", kMessages, 400, false},
      {"sealing asked to wait", "GET", "/api/v1/accounts/*", 408, true},
      {"post asked to wait", "POST", kMessages, 408, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    auto call = call_start(*a1_, id(b_), "offer-sdp", false, 1);
    ASSERT_TRUE(call) << call.error();
    ASSERT_TRUE(sync(*b_));
    Faults f;
    f.routes.push_back(RouteFault{row.method, row.path, FaultKind::Json, false, row.status, R"({"error":"no"})", 1});
    w_.server().set_faults(std::move(f));
    auto ended = call_end(*b_, *call);
    ASSERT_FALSE(ended);
    EXPECT_EQ(ended.error().to_string(), "server error " + std::to_string(row.status) + ": no");
    w_.server().clear_faults();
    EXPECT_TRUE(calls(*b_).empty());

    w_.server().clear_request_log();
    ASSERT_TRUE(sync(*b_));
    EXPECT_EQ(posted_since_cleared(w_), row.kept);
    ASSERT_TRUE(sync(*a1_));
    const auto mine = calls(*a1_);
    const bool rings = std::any_of(mine.begin(), mine.end(), [&](const LiveCall& c) { return c.id == *call; });
    EXPECT_EQ(rings, !row.kept);
    // A refused end is not owed any more; a posted one answers the
    // person's repeat once.
    auto again = call_end(*b_, *call);
    if (row.kept) {
      EXPECT_TRUE(again) << again.error();
    } else {
      ASSERT_FALSE(again);
      EXPECT_EQ(again.error().to_string(), "not found: call");
    }
    if (rings) {
      ASSERT_TRUE(call_end(*a1_, *call));
    }
  }
}

// An offer the server refused reached no one: the caller holds no call and
// owes no end for it.
class RefusedOffer : public ThreeAccounts {};

TEST_F(RefusedOffer, LeavesNoCallAndNoEndOwed) {
  Faults f;
  f.routes.push_back(RouteFault{"POST", kMessages, FaultKind::Json, false, 400, R"({"error":"bad request"})", 1});
  w_.server().set_faults(std::move(f));
  auto refused = call_start(*a1_, id(b_), "offer-sdp", false, 1);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().to_string(), "server error 400: bad request");
  w_.server().clear_faults();
  EXPECT_TRUE(calls(*a1_).empty());
  EXPECT_TRUE(a1_->state().owed_call_ends.empty());
  w_.server().clear_request_log();
  ASSERT_TRUE(sync(*a1_));
  for (const auto& r : w_.server().request_log()) EXPECT_FALSE(r.method == "POST" && r.path == kMessages) << r.path;
}

}  // namespace
}  // namespace messaging_e2e

namespace messaging_e2e {
namespace {

class EndedSends : public ThreeAccounts {};

std::size_t with_text(const Client& c, const std::string& conv, const std::string& text) {
  auto it = c.state().conversations.find(conv);
  if (it == c.state().conversations.end()) return 0;
  return static_cast<std::size_t>(std::count_if(it->second.messages.begin(), it->second.messages.end(),
                                                [&text](const StoredMessage& m) { return m.body.text == text; }));
}

// A send that went out leaves nothing behind that could answer a later
// request: whether it answered, or the program ended right after the save
// that marks it sent and before it could answer, the person sees the
// message as sent, and the same again is a new message. (Of a rare
// duplicate and a lost message, the duplicate is the lesser harm.) Every
// reader holds each message once.
TEST_F(EndedSends, TheSameAgainAfterASendWentOutIsANewMessage) {
  const fs::path file = w_.root() / "agenda.txt";
  ovra_testing::write_file(file, "the agenda of the meeting");
  std::vector<std::string> bc{id(b_), id(c_)};
  auto group = create_group(*a1_, "planning", bc, 1, false);
  ASSERT_TRUE(group) << group.error();
  for (Client* r : {b_, c_}) ASSERT_TRUE(sync(*r));
  const fs::path alice_dir = a1_->dir();
  std::optional<Client> reopened;
  Client* a = a1_;

  struct Row {
    const char* name;
    bool in_group;
    bool with_file;
    bool ended;  // the program ended after the send's last save
  };
  const std::vector<Row> rows = {
      {"direct", false, false, true},
      {"file", false, true, true},
      {"group", true, false, true},
      {"answered", false, false, false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    const std::string text = std::string("see you, ") + row.name;
    const auto [conv, to, files, conv_of] = row_send(*a, *b_, *group, row.in_group, file, row.with_file);
    const std::size_t before = outgoing_in(*a, conv_of);

    auto first = send_message_with(*a, conv, to, text, files, SendOptions{}, {});
    ASSERT_TRUE(first) << first.error();
    std::vector<std::string> ids{first->body.id};
    if (row.ended) {
      // Nothing is written after that save: the profile on disk is what
      // the ended program left. The person unlocks it and sends again.
      if (a == a1_) w_.close(*a1_);
      reopened.reset();
      reopened.emplace(*Client::open(alice_dir, light_protector()));
      a = &*reopened;
      EXPECT_TRUE(a->state().finished_work.empty());
      auto again = send_message_with(*a, conv, to, text, files, SendOptions{}, {});
      ASSERT_TRUE(again) << again.error();
      EXPECT_EQ(again->body.attachments.size(), first->body.attachments.size());
      EXPECT_NE(again->body.id, first->body.id);
      ids.push_back(again->body.id);
      EXPECT_EQ(outgoing_in(*a, conv_of), before + ids.size());
    }
    // And once more, in the same run: a new message again.
    auto deliberate = send_message_with(*a, conv, to, text, files, SendOptions{}, {});
    ASSERT_TRUE(deliberate) << deliberate.error();
    EXPECT_EQ(std::count(ids.begin(), ids.end(), deliberate->body.id), 0);
    ids.push_back(deliberate->body.id);
    EXPECT_EQ(outgoing_in(*a, conv_of), before + ids.size());
    EXPECT_TRUE(a->state().owed_posts.empty());

    std::vector<Client*> readers{b_};
    if (row.in_group) readers.push_back(c_);
    for (Client* r : readers) {
      SCOPED_TRACE(r->state().username);
      auto got = sync(*r);
      ASSERT_TRUE(got) << got.error();
      for (const auto& m : ids) EXPECT_EQ(copies(*r, conv_of, m).size(), 1u);
      EXPECT_EQ(with_text(*r, conv_of, text), ids.size());
    }
  }
}

class FailedRepeats : public ThreeAccounts {};

// A send with an empty file whose post was cut (its post still owed) or
// whose answer was lost and the next sync posted it (its work finished),
// repeated while the file is away or something else stands in its place:
// each such repeat fails with a clear error, at once, and drops nothing;
// the repeat made with the file back answers with the first message, and
// every reader holds it once. A pipe or a device is not told from an empty
// file by name and size alone.
TEST_F(FailedRepeats, ASendRepeatThatFailsBeforeItsWorkBeganDropsNothing) {
  struct Row {
    const char* name;
    bool synced;  // the answer was lost and the next sync posted it
    std::vector<Stands> meanwhile;
  };
  const std::vector<Row> rows = {
      {"owed, a pipe", false, {Stands::Pipe}},
      {"owed, each in turn", false, {Stands::Missing, Stands::Directory, Stands::LinkToZero}},
      {"finished, a pipe", true, {Stands::Pipe}},
      {"finished, a link to a device without end", true, {Stands::LinkToZero}},
      {"finished, each in turn", true, {Stands::Missing, Stands::Pipe, Stands::Directory}},
  };
  const std::string conv_of = conv_id(std::vector<std::string>{id(a1_), id(b_)});
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    SCOPED_TRACE(row.name);
    const fs::path file = w_.root() / ("empty-" + std::to_string(i));
    ovra_testing::write_file(file, "");
    const std::vector<fs::path> files{file};
    const std::vector<std::string> to{id(b_)};
    const std::string text = std::string("with an empty file, ") + row.name;
    const std::size_t before = outgoing_in(*a1_, conv_of);

    cut_next_post(w_, row.synced);
    ASSERT_FALSE(send_message_with(*a1_, std::nullopt, to, text, files, SendOptions{}, {}));
    w_.server().clear_faults();
    const std::string first = a1_->state().conversations.at(conv_of).messages.back().body.id;
    if (row.synced) {
      ASSERT_TRUE(sync(*a1_));
      ASSERT_TRUE(a1_->state().owed_posts.empty());
    }
    const std::size_t owed = a1_->state().owed_posts.size();
    const std::size_t finished = a1_->state().finished_work.size();

    for (const Stands what : row.meanwhile) {
      put_in_place(file, what);
      auto failed = send_message_with(*a1_, std::nullopt, to, text, files, SendOptions{}, {});
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string().find(file.filename().string()), std::string::npos) << failed.error();
      EXPECT_EQ(outgoing_in(*a1_, conv_of), before + 1);
      EXPECT_EQ(a1_->state().owed_posts.size(), owed);
      EXPECT_EQ(a1_->state().finished_work.size(), finished);
    }
    fs::remove_all(file);
    ovra_testing::write_file(file, "");
    auto back = send_message_with(*a1_, std::nullopt, to, text, files, SendOptions{}, {});
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(back->body.id, first);
    EXPECT_EQ(outgoing_in(*a1_, conv_of), before + 1);
    EXPECT_TRUE(a1_->state().owed_posts.empty());
    auto got = sync(*b_);
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(copies(*b_, conv_of, first).size(), 1u);
    EXPECT_EQ(with_text(*b_, conv_of, text), 1u);
  }
}

}  // namespace
}  // namespace messaging_e2e

namespace messaging_e2e {
namespace {

// A program killed at any moment of a send loses nothing it holds: as each
// of the send's requests goes out, the profile on disk holds exactly the
// state in memory, so a save skipped for having nothing new left nothing
// unwritten. Whatever happens to the request (cut, lost, or the program
// ending there), reopening finds what the send had done up to it.
class KilledSends : public ThreeAccounts {};

TEST_F(KilledSends, AsEachRequestGoesOutTheDiskHoldsWhatTheClientHolds) {
  const std::vector<std::string> to{id(b_)};
  // The first send meets Bob's identity; the ones measured find it as it was.
  ASSERT_TRUE(send_message_with(*a1_, std::nullopt, to, std::string("first"), {}, SendOptions{}, {}));
  std::size_t requests = 0;
  std::vector<std::string> behind;  // requests that went out with the disk behind memory
  Faults f;
  f.on_request = [&](std::string_view method, std::string_view path) {
    ++requests;
    auto on_disk = State::load(a1_->dir() / State::kFileName, a1_->keystore());
    if (!on_disk || !(*on_disk == a1_->state())) behind.push_back(std::string(method) + " " + std::string(path));
  };
  w_.server().set_faults(std::move(f));
  std::string conv;
  for (const char* text : {"second", "third", "second"}) {
    auto sent = send_message_with(*a1_, std::nullopt, to, std::string(text), {}, SendOptions{}, {});
    ASSERT_TRUE(sent) << sent.error();
    conv = sent->body.conv;
  }
  w_.server().clear_faults();
  EXPECT_GE(requests, 3u);
  EXPECT_TRUE(behind.empty()) << behind.front();
  ASSERT_TRUE(sync(*b_));
  EXPECT_EQ(with_text(*b_, conv, "second"), 2u);
}

}  // namespace
}  // namespace messaging_e2e

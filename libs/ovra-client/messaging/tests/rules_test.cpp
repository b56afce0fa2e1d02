// Message rules at their bounds, Ultra-Plenked lines, reading protected
// messages, the purge, redaction and the profile-path check.
#include <gtest/gtest.h>

#include <fstream>

#include "local_profile.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/messaging/saturating.h"

namespace {

using namespace ovra_client;
using namespace messaging_test;

// A fixed time passed in as the current one, so the rows can sit exactly on a bound without a
// running clock shifting them.
constexpr std::int64_t kNow = 1'800'000'000;
const char* const kTimeSentence = "invalid input: deletion time must be between 30 seconds and 30 days from now";
const char* const kDelaySentence = "invalid input: delete-after-reading time must be between 5 seconds and 30 days";

TEST(EffectivePolicy, BoundsOfBothTimes) {
  struct Row {
    std::optional<std::int64_t> expires_at;
    std::optional<std::uint64_t> after_read;
    const char* error;  // null: accepted
  };
  // Both ranges include their ends: 30 days are 2,592,000 seconds, so that value passes and one
  // more is refused. The extreme rows check that comparing with the current time does not overflow
  // into the accepted range.
  const Row rows[] = {
      {kNow + 30, {}, nullptr},
      {kNow + 2'592'000, {}, nullptr},
      {kNow + 29, {}, kTimeSentence},
      {kNow + 2'592'001, {}, kTimeSentence},
      {sat::kMin, {}, kTimeSentence},
      {sat::kMax, {}, kTimeSentence},
      {{}, 5, nullptr},
      {{}, 2'592'000, nullptr},
      {{}, 4, kDelaySentence},
      {{}, 0, kDelaySentence},
      {{}, 2'592'001, kDelaySentence},
      {{}, UINT64_MAX, kDelaySentence},
      {kNow + 29, 4, kTimeSentence},  // the deletion time is reported first
  };
  for (const auto& r : rows) {
    // An unset deletion time shows as -1 and an unset delay as 0 in a failure message; the latter
    // looks the same as the row that sets 0.
    SCOPED_TRACE(testing::Message() << "expires_at " << r.expires_at.value_or(-1) << " after "
                                    << r.after_read.value_or(0));
    SendOptions o;
    o.policy.expires_at = r.expires_at;
    o.policy.expire_after_read_secs = r.after_read;
    auto out = effective_policy_at(o, kNow);
    if (r.error == nullptr) {
      ASSERT_TRUE(out) << out.error();
      // An accepted policy comes back unchanged: the check neither rounds nor clamps a time.
      EXPECT_EQ(out->policy, o.policy);
    } else {
      ASSERT_FALSE(out);
      EXPECT_EQ(out.error().to_string(), r.error);
    }
  }
}

TEST(EffectivePolicy, PlenkedForcesUltraAndEveryProtection) {
  SendOptions o;
  // Starts from level 1 with no protection set, so whatever is on in the result was put there by
  // the `plenked` flag.
  o.level = 1;
  o.plenked = true;
  o.policy.expires_at = kNow + 60;
  auto out = effective_policy_at(o, kNow);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->level, 3);
  EXPECT_TRUE(out->policy.read_once && out->policy.no_forward && out->policy.no_copy && out->policy.screen_protect);
  // Forcing the protections leaves the sender's own deletion time in place.
  EXPECT_EQ(out->policy.expires_at, kNow + 60);
  // The same options without the flag keep their level and gain no protection, which shows that
  // the first call did not write into `o`.
  o.plenked = false;
  o.level = 2;
  out = effective_policy_at(o, kNow);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->level, 2);
  EXPECT_FALSE(out->policy.read_once);
}

TEST(PlenkedLines, SplittingTrimmingAndBounds) {
  // The text splits at line feeds, then each piece loses its trailing white space, the carriage
  // return included. Pieces left empty are dropped, while leading space stays: " b " becomes " b".
  auto lines = plenked_lines("a\r\n\n  \n b \n");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"a", " b"}));
  // Unicode white space at the end goes (no-break space, ideographic space, tab).
  lines = plenked_lines("x\xC2\xA0\xE3\x80\x80\t\ny");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"x", "y"}));
  // A lone carriage return inside a line is not a break.
  lines = plenked_lines("p\rq");
  ASSERT_TRUE(lines);
  EXPECT_EQ(*lines, (std::vector<std::string>{"p\rq"}));

  const std::string refused = "invalid input: an Ultra-Plenked message needs 1\u2013500 lines";
  // Inputs made only of white space leave zero lines after trimming, which falls below the lower
  // bound just as the empty string does.
  for (std::string_view bad : {"", " \n\t\n\r\n", "\n"}) {
    auto out = plenked_lines(bad);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().to_string(), refused);
  }
  // The final line feed adds no 501st line, so 500 terminated lines are accepted; the unterminated
  // "one more" then makes 501.
  std::string many;
  for (int i = 0; i < 500; ++i) many += "line\n";
  EXPECT_TRUE(plenked_lines(many));
  many += "one more";
  auto out = plenked_lines(many);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().to_string(), refused);
}

// Builds a received, unread message with both a text and an attachment that has a key, so tests
// can see each kind of content being erased or hidden. Callers set the policy and the flags they
// need.
StoredMessage incoming(std::string id, std::string text) {
  StoredMessage m;
  m.body.id = std::move(id);
  m.body.text = std::move(text);
  Attachment a;
  a.blob_id = "blob";
  a.key = ovra_crypto::SecretBytes(std::vector<std::uint8_t>{'k', 'e', 'y'});
  a.name = "photo.jpg";
  a.size = 10;
  m.body.attachments.push_back(a);
  m.from_account = kBob;
  return m;
}

TEST(MessageDeadline, ReadDelayCappedByDeletionTimeAndSaturating) {
  StoredMessage m = incoming("m", "t");
  // With neither time set there is no deadline at all, rather than a deadline of zero.
  EXPECT_FALSE(message_deadline(m));
  m.body.policy.expire_after_read_secs = 60;
  EXPECT_FALSE(message_deadline(m));  // never opened: no deadline from the delay
  m.read_at = 1000;
  // The delay counts from the time of reading: 1000 + 60 = 1060. Once a deletion time of 1030 is
  // added below, the earlier of the two wins.
  EXPECT_EQ(message_deadline(m), 1060);
  m.body.policy.expires_at = 1030;
  EXPECT_EQ(message_deadline(m), 1030);
  m.body.policy.expires_at.reset();
  m.read_at = sat::kMax - 10;  // a hostile read time does not wrap
  EXPECT_EQ(message_deadline(m), sat::kMax);
  // This delay does not fit a signed 64-bit integer; a plain cast would make it -1 and move the
  // deadline before the reading. The result has to be the maximum instead.
  m.body.policy.expire_after_read_secs = UINT64_MAX;
  m.read_at = sat::kMin;
  EXPECT_EQ(message_deadline(m), sat::kMax);
}

TEST(Purge, ErasesAtTheDeadlineAndDropsDueViews) {
  LocalProfile p;
  // The purge is given this moment as a parameter, so messages one second apart fall reliably on
  // either side of it.
  const std::int64_t t = kNow;
  Conversation conv{"c", {kMe, kBob}, {}};
  StoredMessage past = incoming("past", "x");
  past.body.policy.expires_at = t;  // now >= deadline: erased
  StoredMessage ahead = incoming("ahead", "x");
  ahead.body.policy.expires_at = t + 1;
  StoredMessage read_due = incoming("read-due", "x");
  read_due.body.policy.expire_after_read_secs = 60;
  // Read 60 seconds ago with a delay of 60, the deadline is exactly `t` and the message is due.
  // The next one, read 59 seconds ago, has its deadline at t + 1 and stays.
  read_due.read_at = t - 60;
  StoredMessage read_not_due = incoming("read-not-due", "x");
  read_not_due.body.policy.expire_after_read_secs = 60;
  read_not_due.read_at = t - 59;
  StoredMessage never_read = incoming("never-read", "x");
  // A delay without a reading time gives no deadline, so an unopened message is kept however short
  // its delay.
  never_read.body.policy.expire_after_read_secs = 5;
  StoredMessage mine = incoming("mine", "x");
  // The sender's own copy is subject to the deletion time as well.
  mine.outgoing = true;
  mine.body.policy.expires_at = t - 100;
  // The order here is the order of the `expired` list checked below; a message added in the middle
  // has to be added there too.
  for (auto* m : {&past, &ahead, &read_due, &read_not_due, &never_read, &mine}) conv.messages.push_back(*m);
  p.state().conversations.emplace("c", conv);

  const fs::path due = p.client().view_dir() / "v" / "due-view";
  fs::create_directories(due.parent_path());
  std::ofstream(due) << "plain";
  // The first entry names a file that does not exist, and it must still be dropped and counted.
  // Together with the one due exactly at `t` that makes two; the entries due later keep their
  // order.
  p.state().protected_views = {{(p.root() / "gone").string(), t - 5}, {due.string(), t}, {"keep-1", t + 1},
                               {"keep-2", t + 100}};
  const PurgeOutcome out = purge_state(p.state(), p.client().view_dir(), t);
  // The three are "past", "read-due" and "mine".
  EXPECT_EQ(out.erased, 3u);
  EXPECT_EQ(out.views_dropped, 2u);
  EXPECT_FALSE(fs::exists(due));
  EXPECT_EQ(p.state().protected_views, (std::vector<ProtectedView>{{"keep-1", t + 1}, {"keep-2", t + 100}}));
  const auto& msgs = p.state().conversations.at("c").messages;
  const std::vector<bool> expired{true, false, true, false, false, true};
  // Erasing empties a message but leaves it in the conversation, so the indexes still match and
  // the user interface can show that something was there.
  for (std::size_t i = 0; i < msgs.size(); ++i) {
    SCOPED_TRACE(msgs[i].body.id);
    EXPECT_EQ(msgs[i].expired, expired[i]);
    EXPECT_EQ(msgs[i].body.text.has_value(), !expired[i]);
    EXPECT_EQ(msgs[i].body.attachments.empty(), expired[i]);
  }
  // Nothing more to do: nothing changes.
  EXPECT_EQ(purge_state(p.state(), p.client().view_dir(), t).erased, 0u);
}

// What a sent message still owes the server goes with its deadline or its
// copy: erased content is never posted. The copy stays marked unsent.
TEST(Purge, DropsThePostsOfMessagesPastTheirDeadlineOrGone) {
  LocalProfile p;
  const std::int64_t t = now();
  StoredMessage due = incoming("due", "x");
  due.outgoing = true;
  due.unsent = "r1";
  due.body.policy.expires_at = t - 1;
  StoredMessage kept = incoming("kept", "x");
  kept.outgoing = true;
  kept.unsent = "r2";
  kept.body.policy.expires_at = t + 100;
  p.state().conversations.emplace("c", Conversation{"c", {kMe, kBob}, {due, kept}});
  // Each owed post carries its own expiry, separate from the policy of the message it belongs to;
  // the map key links the two by message id.
  auto owed = [](std::optional<std::int64_t> expires) {
    OwedPost o;
    o.conv = "c";
    o.posts = {"{}"};
    o.expires_at = expires;
    return o;
  };
  // The three entries cover a post past its deadline, one still ahead of it, and one with no
  // expiry whose message is not in the conversation.
  p.state().owed_posts = {{"due", owed(t - 1)}, {"kept", owed(t + 100)}, {"gone", owed(std::nullopt)}};
  const PurgeOutcome out = purge_state(p.state(), p.client().view_dir(), t);
  EXPECT_EQ(out.erased, 1u);
  // "due" goes for its deadline and "gone" for its missing message, though only one message was
  // erased.
  EXPECT_EQ(out.posts_dropped, 2u);
  EXPECT_EQ(p.state().owed_posts.size(), 1u);
  EXPECT_TRUE(p.state().owed_posts.contains("kept"));
  EXPECT_EQ(p.state().conversations.at("c").messages.at(0).unsent, "r1");
}

TEST(Purge, SavesOnlyWhenSomethingChanged) {
  LocalProfile p;
  Conversation conv{"c", {kMe, kBob}, {incoming("m", "x")}};
  p.state().conversations.emplace("c", conv);
  // This variant works on the client and the real clock, and writes the state itself when the
  // purge changed something.
  auto n = purge_expired(p.client());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  // The profile was last saved when it was constructed, before the conversation was added, so an
  // empty file shows that no save took place.
  EXPECT_TRUE(p.saved().conversations.empty());  // not saved
  // A deadline one second in the past is due whatever moment the purge reads from the clock.
  p.state().conversations.at("c").messages[0].body.policy.expires_at = now() - 1;
  n = purge_expired(p.client());
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 1u);
  EXPECT_TRUE(p.saved().conversations.at("c").messages[0].expired);
}

TEST(OpenMessage, ReadOnceShowsTheTextExactlyOnce) {
  LocalProfile p;
  StoredMessage m = incoming("m", "secret words");
  m.body.policy.read_once = true;
  p.state().conversations.emplace("c", Conversation{"c", {kMe, kBob}, {m}});

  // The call hands back a copy with the text while the stored message is erased, so the result is
  // the caller's one chance to show it.
  auto first = open_message(p.client(), "c", "m");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ(first->body.text, "secret words");
  EXPECT_TRUE(first->read_at);
  // Read from the file rather than from memory: if the erasure were not saved, restarting the
  // client would bring the text back.
  const StoredMessage stored = p.saved().conversations.at("c").messages[0];
  EXPECT_TRUE(stored.expired);
  EXPECT_FALSE(stored.body.text);
  EXPECT_TRUE(stored.body.attachments.empty());
  EXPECT_EQ(stored.read_at, first->read_at);

  // Opening a used-up message succeeds and returns the erased copy; callers have to check
  // `expired` or the missing text, not the error.
  auto second = open_message(p.client(), "c", "m");
  ASSERT_TRUE(second);
  EXPECT_FALSE(second->body.text);
  EXPECT_TRUE(second->expired);

  // An unknown message and an unknown conversation give the same error.
  for (auto [conv, id] : {std::pair{"c", "nope"}, std::pair{"nope", "m"}}) {
    auto missing = open_message(p.client(), conv, id);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().to_string(), "not found: message");
  }
}

TEST(OpenMessage, OutgoingAndPlainMessages) {
  LocalProfile p;
  StoredMessage out = incoming("out", "mine");
  out.outgoing = true;
  out.body.policy.read_once = true;
  StoredMessage plain = incoming("plain", "hello");
  p.state().conversations.emplace("c", Conversation{"c", {kMe, kBob}, {out, plain}});
  // Looking at one's own sent copy is not a reading: even with `read_once` the text stays and no
  // reading time is set.
  auto o = open_message(p.client(), "c", "out");
  ASSERT_TRUE(o);
  EXPECT_EQ(o->body.text, "mine");
  EXPECT_FALSE(o->read_at);
  EXPECT_TRUE(p.saved().conversations.empty());  // nothing saved for an outgoing copy
  auto pl = open_message(p.client(), "c", "plain");
  ASSERT_TRUE(pl);
  EXPECT_EQ(pl->body.text, "hello");
  // Opening an ordinary message sets its reading time and saves it, but leaves it unexpired. Index
  // 1 is "plain", since the outgoing copy comes first.
  const auto saved = p.saved().conversations.at("c").messages[1];
  EXPECT_EQ(saved.read_at, pl->read_at);
  EXPECT_FALSE(saved.expired);
}

TEST(RevealLine, LinesOneByOneThenNothing) {
  LocalProfile p;
  StoredMessage m = incoming("m", "");
  m.body.text.reset();
  m.body.attachments.clear();
  // A message of this kind has its content in `plenked` and no text; `plenked_total` keeps the
  // original count for the "n of total" shown with each line.
  m.body.plenked = std::vector<std::string>{"one", "two", "three"};
  m.plenked_total = 3;
  StoredMessage plain = incoming("plain", "hi");
  // Keeps the lines of `m`, so the refusal below comes from the outgoing flag and not from having
  // nothing to reveal.
  StoredMessage mine = m;
  mine.body.id = "mine";
  mine.outgoing = true;
  p.state().conversations.emplace("c", Conversation{"c", {kMe, kBob}, {m, plain, mine}});

  auto opened = open_message(p.client(), "c", "m");
  ASSERT_TRUE(opened);
  EXPECT_FALSE(opened->body.plenked);  // lines come only one at a time
  const auto read_at = opened->read_at;
  ASSERT_TRUE(read_at);
  // Opening hides the lines from the returned copy only; the stored message must keep them for the
  // reveals that follow.
  EXPECT_TRUE(p.saved().conversations.at("c").messages[0].body.plenked);

  // Line numbers start at 1, and the total stays 3 while the lines are used up.
  for (std::uint64_t n = 1; n <= 3; ++n) {
    auto line = reveal_next_line(p.client(), "c", "m");
    ASSERT_TRUE(line && *line);
    EXPECT_EQ((*line)->n, n);
    EXPECT_EQ((*line)->total, 3u);
    EXPECT_EQ((*line)->line, std::vector<std::string>({"one", "two", "three"})[n - 1]);
  }
  // Revealing the last line also drops the list and marks the message expired in the saved state.
  // The reading time set by the opening is not moved by the reveals.
  const StoredMessage after = p.saved().conversations.at("c").messages[0];
  EXPECT_TRUE(after.expired);
  EXPECT_FALSE(after.body.plenked);
  EXPECT_EQ(after.plenked_revealed, 3u);
  EXPECT_EQ(after.read_at, read_at);
  // No line left is a success holding an empty value, so callers check two levels: the result for
  // an error, then the optional for a line.
  auto none = reveal_next_line(p.client(), "c", "m");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  // A message that has no lines gives the same empty success, not an error.
  auto plain_line = reveal_next_line(p.client(), "c", "plain");
  ASSERT_TRUE(plain_line);
  EXPECT_FALSE(*plain_line);
  auto sender = reveal_next_line(p.client(), "c", "mine");
  ASSERT_FALSE(sender);
  EXPECT_EQ(sender.error().to_string(), "invalid input: the sender keeps no copy of an Ultra-Plenked message");

  // An empty list left behind: dropped, expired, saved, no line.
  p.state().conversations.at("c").messages[1].body.plenked = std::vector<std::string>{};
  auto empty = reveal_next_line(p.client(), "c", "plain");
  ASSERT_TRUE(empty);
  EXPECT_FALSE(*empty);
  EXPECT_TRUE(p.saved().conversations.at("c").messages[1].expired);
}

TEST(Redact, OnlyUnreadProtectedAndPlenkedIncomingCopies) {
  StoredMessage once = incoming("m", "text");
  once.body.policy.read_once = true;
  StoredMessage r = redact_if_protected(once);
  EXPECT_FALSE(r.body.text);
  // The attachment stays listed with its name, so the reader can see what is waiting, but its key
  // is blanked and the copy cannot be used to decrypt it.
  ASSERT_EQ(r.body.attachments.size(), 1u);
  EXPECT_EQ(r.body.attachments[0].name, "photo.jpg");
  EXPECT_TRUE(r.body.attachments[0].key.empty());

  StoredMessage delayed = incoming("m", "text");
  // A delay after reading protects an unread message just as `read_once` does: showing the text
  // early would bypass the start of the delay.
  delayed.body.policy.expire_after_read_secs = 10;
  EXPECT_FALSE(redact_if_protected(delayed).body.text);

  StoredMessage lines = incoming("m", "");
  lines.body.text.reset();
  lines.body.plenked = std::vector<std::string>{"l"};
  lines.read_at = 5;  // read, but lines stay hidden
  EXPECT_FALSE(redact_if_protected(lines).body.plenked);

  // These three copies each differ from `once` in a single field, so each field alone must be
  // enough to have the message returned unchanged, attachment key included.
  StoredMessage read = once;
  read.read_at = 5;
  StoredMessage out = once;
  out.outgoing = true;
  StoredMessage expired = once;
  expired.expired = true;
  for (const auto* m : {&read, &out, &expired}) EXPECT_EQ(redact_if_protected(*m), *m);
}

TEST(ProtectedPath, InsideTheProfileThroughLinksToo) {
  LocalProfile p;
  const fs::path view = p.dir() / "tmp" / "view" / "v1" / "file.txt";
  fs::create_directories(view.parent_path());
  std::ofstream(view) << "x";
  const fs::path outside = p.root() / "outside.txt";
  std::ofstream(outside) << "y";
  // "profile-other" begins with the profile directory's name, so a comparison of path strings by
  // prefix would wrongly take it for the inside; whole path components have to match.
  const fs::path sibling = p.root() / "profile-other" / "f";
  fs::create_directories(sibling.parent_path());
  std::ofstream(sibling) << "z";
  // The link lies outside the profile and its target inside, so only a check that resolves links
  // finds it.
  const fs::path link = p.root() / "link-to-keystore";
  fs::create_symlink(p.dir() / "keystore.json", link);
  const fs::path dir_link = p.root() / "dir-link";
  fs::create_directory_symlink(p.dir(), dir_link);

  struct Row {
    fs::path path;
    bool protected_;
  };
  // The directory itself counts as protected, and a path with ".." is judged by where it leads. A
  // path outside that does not exist is simply not protected, not an error.
  const Row rows[] = {
      {view, true},
      {p.dir() / "keystore.json", true},
      {p.dir(), true},
      {p.dir() / "tmp" / ".." / "state.bin", true},
      {link, true},
      {dir_link / "state.bin", true},
      {outside, false},
      {sibling, false},
      {p.root() / "does-not-exist", false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path.string());
    EXPECT_EQ(is_protected_path(p.client(), r.path), r.protected_);
  }
  // The profile named through a link resolves the same way.
  EXPECT_TRUE(is_protected_path(dir_link, view));
}

TEST(CloseViews, DeletesFilesAndTheViewDirectoryAndSaves) {
  LocalProfile p;
  const fs::path v = p.client().view_dir() / "a" / "f";
  fs::create_directories(v.parent_path());
  std::ofstream(v) << "x";
  // One view is not due for a long time and the other has no file; closing drops both, since it
  // ignores the deadlines and a missing file is no failure.
  p.state().protected_views = {{v.string(), now() + 1000}, {"/nonexistent/file", 1}};
  ASSERT_TRUE(close_protected_views(p.client()));
  EXPECT_TRUE(p.state().protected_views.empty());
  // The whole view directory goes, including the subdirectory made for the view, not just the
  // listed files.
  EXPECT_FALSE(fs::exists(p.client().view_dir()));
  EXPECT_TRUE(p.saved().protected_views.empty());
  EXPECT_TRUE(close_protected_views(p.client()));  // again, with nothing to do
}

// A copy of a profile lists its views by the original's paths; whatever the
// list says, the copy deletes only in its own view directory.
TEST(CloseViews, ACopiedProfileNeverDeletesOutsideItsOwnViews) {
  LocalProfile p;
  const std::string id = "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f";
  const fs::path original = p.client().view_dir() / id / "photo.png";
  fs::create_directories(original.parent_path());
  std::ofstream(original) << "the original's view";
  p.state().protected_views = {{original.string(), now() + 1000}};
  // The list has to be in the state file before the copy is made, so that the copy starts with
  // entries holding the original's absolute paths.
  ASSERT_TRUE(p.client().save());
  const fs::path copy_dir = p.root() / "copy";
  fs::copy(p.dir(), copy_dir, fs::copy_options::recursive);
  ASSERT_TRUE(fs::exists(copy_dir / "tmp" / "view" / id / "photo.png"));

  // Unlocked elsewhere: the copy's own view of the ended process goes, and
  // its entry with it.
  auto copy = Client::open(copy_dir, Protector::passphrase_with("pass", {256, 1, 1}));
  ASSERT_TRUE(copy) << copy.error();
  // Opening a profile already clears the views left in it. The file goes from the copy's directory
  // although the entry names the original's path.
  EXPECT_TRUE(copy->state().protected_views.empty());
  EXPECT_FALSE(fs::exists(copy->view_dir() / id / "photo.png"));

  // Entries naming the original, due or not, and crafted ones naming what
  // lies outside: the purge and the lock delete the copy's file at the same
  // place, and nothing else.
  const fs::path victim = p.root() / "victim";
  std::ofstream(victim) << "not a view";
  // Starts with the copy's view directory as text, but its four ".." climb past `id`, "view",
  // "tmp" and "copy" to reach the victim in the root.
  const std::string crafted = (copy->view_dir() / id / ".." / ".." / ".." / ".." / "victim").string();
  const fs::path own = copy->view_dir() / id / "photo.png";
  // Opening the copy removed its view, so the directory and file are made anew for the purge to
  // act on.
  fs::create_directories(own.parent_path());
  std::ofstream(own) << "the copy's view";
  // All three are due, so the purge handles each of them. The first matches the copy's file by its
  // last two parts, the view id and the file name.
  copy->state().protected_views = {{original.string(), now() - 1}, {victim.string(), now() - 1}, {crafted, now() - 1}};
  ASSERT_TRUE(purge_expired(*copy));
  // Entries that lead outside are dropped from the list as well, so they are not tried again at
  // the next purge.
  EXPECT_TRUE(copy->state().protected_views.empty());
  EXPECT_FALSE(fs::exists(own));
  std::ofstream(own) << "the copy's view";
  // With times in the future the purge would leave these entries alone; closing has to apply the
  // same limits on its own path.
  copy->state().protected_views = {{original.string(), now() + 1000}, {victim.string(), now() + 1000}};
  ASSERT_TRUE(close_protected_views(*copy));
  EXPECT_TRUE(copy->state().protected_views.empty());
  EXPECT_FALSE(fs::exists(copy->view_dir()));

  // Checked at the end, so the two files have outlived the opening, the purge and the closing of
  // the copy.
  EXPECT_TRUE(fs::exists(original));
  EXPECT_TRUE(fs::exists(victim));
}

}  // namespace

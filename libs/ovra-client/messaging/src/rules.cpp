/*
 * Decides how long a message's content may be kept and removes it when its time is up. Sending
 * rules are settled first by effective_policy, and plenked text is cut into lines. On the
 * receiving side, open_message purges, stamps the first reading and hands out a copy, while
 * reveal_next_line gives plenked content out one line per call. Both change the stored message and
 * save before returning content, so a reading cannot be repeated from the saved state. purge_state
 * applies the deadlines without saving; purge_expired wraps it with the clock and the save.
 */
#include "ovra/client/messaging/rules.h"

#include <sys/stat.h>

#include <algorithm>
#include <system_error>

#include "ovra/client/account.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/messaging/saturating.h"
#include "ovra/client/secrets.h"
#include "ovra/client/text.h"
#include "ovra/client/view_files.h"

namespace ovra_client {

namespace fs = std::filesystem;

namespace {

// The message of a conversation with this body id, or null.
StoredMessage* find_message(State& s, std::string_view conv, std::string_view id) {
  auto it = s.conversations.find(std::string(conv));
  if (it == s.conversations.end()) return nullptr;
  // The pointer returned leads into the conversation's own vector, so it holds only until messages
  // are added or removed there.
  for (auto& m : it->second.messages)
    if (m.body.id == id) return &m;
  return nullptr;
}

// The line with trailing Unicode white space removed (leading kept).
std::string trim_end(std::string_view line) {
  const std::string core = client::trim_unicode(line);
  if (core.empty()) return {};
  // The trimmed core starts at the first character that is not white space,
  // which is where it first occurs in the line.
  const std::size_t at = line.find(core);
  // For two spaces, "hi" and two more spaces, the core "hi" is found at 2, so the first 2 + 2 = 4
  // characters are kept.
  return std::string(line.substr(0, at + core.size()));
}

// Each string is overwritten before the reset, which by itself would only free the memory.
void wipe_lines(std::optional<std::vector<std::string>>& lines) noexcept {
  if (!lines) return;
  for (auto& l : *lines) wipe_text(l);
  lines.reset();
}

}  // namespace

Result<EffectivePolicy> effective_policy(const SendOptions& options) { return effective_policy_at(options, now()); }

// Plenked sends ignore the level asked for and turn on four restrictions; other sends keep the
// options as given. Both time limits are inclusive, and an absent time passes unchecked.
Result<EffectivePolicy> effective_policy_at(const SendOptions& options, std::int64_t now) {
  EffectivePolicy out;
  out.policy = options.policy;
  out.level = options.plenked ? 3 : options.level;
  if (options.plenked) {
    out.policy.read_once = true;
    out.policy.no_forward = true;
    out.policy.no_copy = true;
    out.policy.screen_protect = true;
  }
  // The saturating sums keep a clock near the integer limit from wrapping round and turning the
  // range check over.
  if (const auto& t = out.policy.expires_at;
      t && (*t < sat::add(now, kMinDeletionDelay) || *t > sat::add(now, kMaxRuleSeconds)))
    return std::unexpected(ClientError::invalid_input("deletion time must be between 30 seconds and 30 days from now"));
  if (const auto& d = out.policy.expire_after_read_secs;
      d && (*d < kMinAfterReading || *d > static_cast<std::uint64_t>(kMaxRuleSeconds)))
    return std::unexpected(ClientError::invalid_input("delete-after-reading time must be between 5 seconds and 30 days"));
  return out;
}

// Blank lines are dropped and leading white space is kept, so "a \r\n\n b" gives "a" and " b". The
// limit counts the lines kept, not those in the text.
Result<std::vector<std::string>> plenked_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // Worked out before end is clamped: a last line without a newline sets next to the text's
    // size, which ends the loop.
    const std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (end < text.size() && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (std::string kept = trim_end(line); !kept.empty()) lines.push_back(std::move(kept));
    start = next;
  }
  if (lines.empty() || lines.size() > kMaxPlenkedLines)
    return std::unexpected(ClientError::invalid_input("an Ultra-Plenked message needs 1\u2013500 lines"));
  return lines;
}

// The after-reading time counts only once read_at is set, and the earlier deadline wins: read at
// 1000 with 60 seconds allowed and expiry at 1030 gives min(1060, 1030) = 1030. Null means that
// time alone does not end the message.
std::optional<std::int64_t> message_deadline(const StoredMessage& m) noexcept {
  const MessagePolicy& p = m.body.policy;
  if (m.read_at && p.expire_after_read_secs) {
    const std::int64_t after_read = sat::add(*m.read_at, *p.expire_after_read_secs);
    return p.expires_at ? std::min(after_read, *p.expires_at) : after_read;
  }
  return p.expires_at;
}

// The record itself stays in its conversation, with its id and policy; the expired flag tells
// later callers that the content is gone.
void erase(StoredMessage& m) noexcept {
  if (m.body.text) {
    wipe_text(*m.body.text);
    m.body.text.reset();
  }
  wipe_lines(m.body.plenked);
  for (auto& a : m.body.attachments) a.key.clear();
  m.body.attachments.clear();
  m.expired = true;
}

// Works on its own argument, so the caller must pass a clone to keep the stored message whole.
// Unlike erase, it leaves the attachments listed with empty keys and does not mark the message
// expired.
StoredMessage redact_if_protected(StoredMessage m) {
  const MessagePolicy& p = m.body.policy;
  const bool unread_protected = !m.read_at && (p.read_once || p.expire_after_read_secs.has_value());
  if (!m.outgoing && !m.expired && (m.body.plenked.has_value() || unread_protected)) {
    if (m.body.text) {
      wipe_text(*m.body.text);
      m.body.text.reset();
    }
    wipe_lines(m.body.plenked);
    for (auto& a : m.body.attachments) a.key.clear();
  }
  return m;
}

bool is_protected_path(const fs::path& profile_dir, const fs::path& path) {
  struct stat profile{};
  if (::stat(profile_dir.c_str(), &profile) != 0) return false;
  std::error_code ec;
  // Resolves symbolic links first, so that the parents walked below are the real ones; a path that
  // does not exist gives false.
  const fs::path target = fs::canonical(path, ec);
  if (ec) return false;
  // Judged by identity, not by name: the profile reached through a bind
  // mount has a path of its own but the profile directory's device and
  // inode, and so has the mount's directory among the path's parents.
  for (fs::path p = target;; p = p.parent_path()) {
    struct stat st{};
    if (::stat(p.c_str(), &st) == 0 && st.st_dev == profile.st_dev && st.st_ino == profile.st_ino) return true;
    // The root is its own parent, which ends the walk.
    if (p.parent_path() == p) return false;
  }
}

bool is_protected_path(const Client& c, const fs::path& path) { return is_protected_path(c.dir(), path); }

Result<StoredMessage> open_message(Client& c, std::string_view conv, std::string_view id) {
  // Comes before the lookup so that a message already past its deadline is returned erased, not
  // read.
  if (auto purged = purge_expired(c); !purged) return std::unexpected(std::move(purged.error()));
  const std::int64_t t = now();
  StoredMessage* m = find_message(c.state(), conv, id);
  if (m == nullptr) return std::unexpected(ClientError::not_found("message"));
  if (m->outgoing || m->expired) return m->clone();
  // Set at the first opening only; a later one must not push the after-reading deadline back.
  if (!m->read_at) m->read_at = t;
  // Taken before the erase below, since a read-once message's text survives only in this copy.
  StoredMessage copy = m->clone();
  if (!m->body.plenked) {
    if (m->body.policy.read_once) {
      // The one reading's attachments stay openable, in memory only, until
      // the copy's view deadline or the lock.
      if (!copy.body.attachments.empty())
        opened_copies(c).insert_or_assign({std::string(conv), std::string(id)},
                                           OpenedCopy{copy.clone(), view_deadline(copy, t)});
      erase(*m);
    }
  } else {
    // Only the copy loses its lines; the stored ones wait for reveal_next_line.
    wipe_lines(copy.body.plenked);
  }
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return copy;
}

Result<std::optional<RevealedLine>> reveal_next_line(Client& c, std::string_view conv, std::string_view id) {
  const std::int64_t t = now();
  StoredMessage* m = find_message(c.state(), conv, id);
  if (m == nullptr) return std::unexpected(ClientError::not_found("message"));
  if (m->outgoing)
    return std::unexpected(ClientError::invalid_input("the sender keeps no copy of an Ultra-Plenked message"));
  // No lines left, or none ever held, is an empty result and not an error.
  if (!m->body.plenked) return std::optional<RevealedLine>{};
  auto& lines = *m->body.plenked;
  if (lines.empty()) {
    m->body.plenked.reset();
    m->expired = true;
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
    return std::optional<RevealedLine>{};
  }
  if (!m->read_at) m->read_at = t;
  RevealedLine out;
  out.line = std::move(lines.front());
  // The line leaves the stored list before the save. Of three lines, the first call returns n = 1
  // and the third n = 3, which also marks the message expired.
  lines.erase(lines.begin());
  m->plenked_revealed += 1;
  if (lines.empty()) {
    m->body.plenked.reset();
    m->expired = true;
  }
  out.n = m->plenked_revealed;
  out.total = m->plenked_total;
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return std::optional<RevealedLine>(std::move(out));
}

PurgeOutcome purge_state(State& state, const fs::path& view_dir, std::int64_t now) {
  PurgeOutcome out;
  for (auto& [id, conv] : state.conversations) {
    for (auto& m : conv.messages) {
      if (m.expired) continue;
      // A deadline equal to now is already due. Skipping expired messages above keeps each from
      // being counted twice.
      if (auto d = message_deadline(m); d && now >= *d) {
        erase(m);
        ++out.erased;
      }
    }
  }
  auto& views = state.protected_views;
  // The two partitions order the views as live, due but not deleted, and deleted; only the last
  // group is erased. With five views, two live and one of the three due ones stuck, two are
  // dropped.
  const auto kept = std::stable_partition(views.begin(), views.end(),
                                          [now](const ProtectedView& v) { return now < v.deadline; });
  // A view whose file could not be deleted stays listed, so that a later
  // purge or the lock tries again; one already gone is dropped.
  const auto still_there = std::stable_partition(
      kept, views.end(), [&view_dir](const ProtectedView& v) { return !remove_view_file(view_dir, v); });
  out.views_dropped = static_cast<std::size_t>(views.end() - still_there);
  views.erase(still_there, views.end());
  // An owed post goes when its time is up or its outgoing message is no longer listed. The expired
  // flag is not consulted, because a sender's plenked copy is recorded as expired before it is
  // posted.
  out.posts_dropped = std::erase_if(state.owed_posts, [&state, now](const auto& e) {
    const OwedPost& owed = e.second;
    if (owed.expires_at && now >= *owed.expires_at) return true;
    const auto conv = state.conversations.find(owed.conv);
    if (conv == state.conversations.end()) return true;
    const auto& list = conv->second.messages;
    return std::none_of(list.begin(), list.end(), [&e](const StoredMessage& m) { return m.outgoing && m.body.id == e.first; });
  });
  return out;
}

Result<std::uint64_t> purge_expired(Client& c) {
  const std::int64_t t = now();
  // These copies live in memory only, so dropping them does not call for a save.
  std::erase_if(opened_copies(c), [t](const auto& e) { return t >= e.second.until; });
  const PurgeOutcome out = purge_state(c.state(), c.view_dir(), t);
  if (out.erased > 0 || out.views_dropped > 0 || out.posts_dropped > 0) {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  }
  return out.erased;
}

// Ignores deadlines: every view is closed now. Files are tried one by one before the directory,
// and a view whose file remains stays listed for another try.
Result<void> close_protected_views(Client& c) {
  opened_copies(c).clear();
  auto& views = c.state().protected_views;
  const fs::path dir = c.view_dir();
  std::erase_if(views, [&dir](const ProtectedView& v) { return remove_view_file(dir, v); });
  remove_view_dir(dir);
  // What the directory's removal took is gone as well.
  std::erase_if(views, [&dir](const ProtectedView& v) { return view_file_gone(dir, v); });
  return c.save();
}

}  // namespace ovra_client

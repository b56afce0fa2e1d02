// The message queue: devices post sealed envelopes for targets (active
// devices of named accounts), each device fetches its own queue in order
// and acknowledges what it has handled. The sender's account and device
// are always those of the session; the envelope is stored once per post
// and never opened here.
#include <algorithm>
#include <set>

#include "ovra/identity/b64.h"
#include "service.h"
#include "util.h"

namespace ovra_account_server {

namespace {

// The limits are those the client keeps to (ovra/wire/message_limits.h):
// kPostBatch targets per post, kInboxFetchCount queued messages per fetch
// when none are named and kMaxInboxFetch at most, and as many ids per
// acknowledgement, which names one fetch's items.
using ovra_client::kInboxFetchCount;
using ovra_client::kMaxInboxFetch;
using ovra_client::kPostBatch;

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS messages(
  id TEXT PRIMARY KEY,
  sender_account TEXT NOT NULL,
  sender_device TEXT NOT NULL,
  envelope BLOB NOT NULL,
  wake TEXT NOT NULL,
  created_at INTEGER NOT NULL,
  expires_at INTEGER);
CREATE TABLE IF NOT EXISTS inbox(
  seq INTEGER PRIMARY KEY AUTOINCREMENT,
  device_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  acked INTEGER NOT NULL DEFAULT 0,
  UNIQUE(device_id, message_id));
CREATE INDEX IF NOT EXISTS inbox_device ON inbox(device_id, acked, seq);
CREATE TABLE IF NOT EXISTS posts(
  sender_device TEXT NOT NULL,
  post_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  queued INTEGER NOT NULL,
  PRIMARY KEY(sender_device, post_id));
)sql";

// A sender's own post id: at most this long.
constexpr std::size_t kMaxPostId = 128;

// The targets of a post: at least one, at most kPostBatch.
void check_targets(const std::vector<ovra_client::To>& to) {
  if (to.empty()) fail(400, "no targets");
  if (to.size() > kPostBatch) fail(413, "at most 1000 targets per message");
}

}  // namespace

void Service::add_message_routes() {
  db().exec(kSchema);
  route("POST", "/messages", &Service::post_messages);
  route("GET", "/messages", &Service::fetch_messages);
  route("POST", "/messages/ack", &Service::ack_messages);
  route("GET", "/calls/ice", &Service::ice_servers);
}

Reply Service::post_messages(Call& c) {
  const auto post = c.read<ovra_client::MessagePost>();
  // A post the device made before under the same id is answered as it was
  // then, whatever became of its message since: the sender lost that answer.
  if (post.id) {
    if (post.id->empty() || post.id->size() > kMaxPostId) fail(400, "id must be 1 to 128 characters");
    auto s = db().q("SELECT message_id, queued FROM posts WHERE sender_device = ?1 AND post_id = ?2",
                    c.who().device_id, *post.id);
    if (s.step()) return Reply{200, ovra_client::answers::MessagePosted{{s.text(0)}, s.i64(1)}};
  }
  const auto& targets = post.to;
  check_targets(targets);
  const auto envelope = b64_field(post.envelope, "envelope");
  if (envelope.empty()) fail(400, "empty envelope");
  const std::string& wake = post.wake;
  if (wake != "message" && wake != "call" && wake != "sync") fail(400, "wake must be message, call or sync");
  const std::int64_t t = now();
  const auto& expires_at = post.expires_at;
  if (expires_at && *expires_at <= t) fail(400, "the message has already expired");

  // Every target must be an active device of the account it is named with.
  std::set<std::string> devices;
  for (const auto& target : targets) {
    auto s = db().q(
        "SELECT 1 FROM devices WHERE id = ?1 AND account_id = ?2 AND revoked_at IS NULL AND not_before <= ?3 "
        "AND not_after >= ?3",
        target.device_id, target.account_id, t);
    if (!s.step()) fail(404, "a target is not an active device of its account");
    devices.insert(target.device_id);
  }
  const std::string id = new_uuid();
  db().run(
      "INSERT INTO messages(id, sender_account, sender_device, envelope, wake, created_at, expires_at) "
      "VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7)",
      id, c.who().account_id, c.who().device_id, envelope, wake, t, expires_at);
  // Queued in the order the targets were named (a device named twice once).
  std::set<std::string> queued;
  for (const auto& target : targets) {
    if (!queued.insert(target.device_id).second) continue;
    db().run("INSERT INTO inbox(device_id, message_id) VALUES(?1, ?2)", target.device_id, id);
  }
  const auto count = static_cast<std::int64_t>(queued.size());
  if (post.id)
    db().run("INSERT INTO posts(sender_device, post_id, message_id, queued) VALUES(?1, ?2, ?3, ?4)",
             c.who().device_id, *post.id, id, count);
  return Reply{200, ovra_client::answers::MessagePosted{{id}, count}};
}

Reply Service::fetch_messages(Call& c) {
  auto limit = static_cast<std::int64_t>(kInboxFetchCount);
  if (auto q = c.query.find("limit"); q != c.query.end()) {
    const std::string& text = q->second;
    if (text.empty() || text.size() > 4 || !std::all_of(text.begin(), text.end(), [](char ch) { return ch >= '0' && ch <= '9'; }))
      fail(400, "limit must be a number from 1 to 1000");
    limit = std::stoll(text);
    if (limit < 1 || limit > static_cast<std::int64_t>(kMaxInboxFetch)) fail(400, "limit must be a number from 1 to 1000");
  }
  const std::string& device = c.who().device_id;
  const std::int64_t t = now();
  // Expired messages are never handed out.
  db().run(
      "DELETE FROM inbox WHERE device_id = ?1 AND message_id IN "
      "(SELECT id FROM messages WHERE expires_at IS NOT NULL AND expires_at < ?2)",
      device, t);
  const bool redeliver = faults.redeliver_acked > 0;
  if (redeliver) --faults.redeliver_acked;
  auto s = db().q(
      "SELECT m.id, m.sender_account, m.sender_device, m.envelope, m.created_at FROM inbox i "
      "JOIN messages m ON m.id = i.message_id WHERE i.device_id = ?1 AND (i.acked = 0 OR ?2 = 1) "
      "ORDER BY i.seq LIMIT ?3",
      device, static_cast<std::int64_t>(redeliver ? 1 : 0), limit);
  std::vector<ovra_client::InboxItem> list;
  std::size_t bytes = 0;
  while (s.step()) {
    std::string envelope = ovra_identity::b64::enc(s.blob(3));
    if (!list.empty() && envelope.size() > options().max_fetch_bytes - std::min(bytes, options().max_fetch_bytes)) break;
    bytes += envelope.size();
    list.push_back(ovra_client::InboxItem{s.text(0), s.text(1), s.text(2), std::move(envelope), s.i64(4)});
  }
  return Reply{200, list};
}

Reply Service::ack_messages(Call& c) {
  const auto ids = c.read<ovra_client::AckRequest>().ids;
  if (ids.size() > kMaxInboxFetch) fail(413, "at most 1000 ids per acknowledgement");
  if (faults.drop_acks > 0) {
    --faults.drop_acks;
    return Reply{200, ovra_client::Acknowledged{0}};
  }
  std::int64_t done = 0;
  for (const auto& id : ids) {
    // Only the caller's own items: another device's queue is never touched.
    db().run("UPDATE inbox SET acked = 1 WHERE device_id = ?1 AND message_id = ?2 AND acked = 0", c.who().device_id, id);
    done += db().changes();
  }
  // Acknowledged items are kept only while the fault switch may hand them
  // out again.
  if (faults.redeliver_acked == 0) db().run("DELETE FROM inbox WHERE device_id = ?1 AND acked = 1", c.who().device_id);
  db().run("DELETE FROM messages WHERE id NOT IN (SELECT message_id FROM inbox)");
  return Reply{200, ovra_client::Acknowledged{done}};
}

Reply Service::ice_servers(Call&) {
  return Reply{200, ovra_client::IceSettings{{ovra_client::IceServer{{"stun:127.0.0.1:3478"}}}}};
}

std::string Service::inject_message(const InjectedMessage& m) {
  const std::string id = new_uuid();
  db().run(
      "INSERT INTO messages(id, sender_account, sender_device, envelope, wake, created_at, expires_at) "
      "VALUES(?1, ?2, ?3, ?4, 'message', ?5, NULL)",
      id, m.sender_account, m.sender_device, m.envelope, now());
  db().run("INSERT INTO inbox(device_id, message_id) VALUES(?1, ?2)", m.to_device, id);
  return id;
}

}  // namespace ovra_account_server

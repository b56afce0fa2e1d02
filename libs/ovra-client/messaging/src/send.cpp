#include "ovra/client/messaging/send.h"

#include <algorithm>
#include <cmath>
#include <string_view>


#include "ovra/client/account.h"
#include "ovra/wire/answers.h"
#include "ovra/client/client.h"
#include "ovra/client/text.h"
#include "ovra/client/clock.h"
#include "ovra/client/keys.h"
#include "ovra/client/secrets.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/file_io.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/group_history.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/messaging/saturating.h"
#include "ovra/client/owed.h"
#include "ovra/client/request_key.h"
#include "ovra/wire/server_records.h"
#include "ovra/client/session.h"
#include "ovra/client/uuid.h"
#include "ovra/crypto/hash.h"
#include "ovra/identity/b64.h"

namespace ovra_client {

namespace fs = std::filesystem;
namespace format = ovra_envelope::format;

namespace {

// The conversation a send goes into, as step 6 works it out.
struct SendRoute {
  std::optional<GroupMeta> group;
  std::vector<std::string> members;  // the own account included
  std::vector<std::string> others;   // addressed besides the own account
  std::string conv;
};

bool is_member(std::span<const std::string> list, const std::string& id) {
  return std::find(list.begin(), list.end(), id) != list.end();
}

Result<SendRoute> route_for(Client& c, const std::optional<std::string>& conv, std::span<const std::string> to,
                        bool plenked) {
  const std::string& self = c.state().account_id;
  SendRoute r;
  if (conv) {
    if (auto g = c.state().groups.find(*conv); g != c.state().groups.end()) {
      r.group = g->second.clone();
      const GroupMeta& group = *r.group;
      if (!is_member(group.members, self))
        return std::unexpected(ClientError::invalid_input("you are no longer a member of this group"));
      if (group.kind == GroupKind::Channel) {
        if (!is_member(group.owners, self))
          return std::unexpected(ClientError::invalid_input(std::string(kOwnersOnly)));
        if (plenked)
          return std::unexpected(ClientError::invalid_input("Ultra-Plenked messages are for direct and group chats"));
      }
      if (auto ok = ensure_group_contacts(c, group); !ok) return std::unexpected(std::move(ok.error()));
      r.members = group.members;
      for (const auto& m : group.members)
        if (m != self) r.others.push_back(m);
      r.conv = group.id;
      return r;
    }
  }
  if (to.empty()) return std::unexpected(ClientError::invalid_input(std::string(kNoRecipients)));
  r.members.assign(to.begin(), to.end());
  r.members.push_back(self);
  std::sort(r.members.begin(), r.members.end());
  r.members.erase(std::unique(r.members.begin(), r.members.end()), r.members.end());
  for (const auto& id : to)
    if (!c.state().contacts.contains(id)) return std::unexpected(ClientError::not_found("contact " + id));
  r.conv = conv_id(r.members);
  if (conv && *conv != r.conv) return std::unexpected(ClientError::invalid_input("conversation does not match its members"));
  r.others.assign(to.begin(), to.end());
  return r;
}

// Progress over all files: `done` bytes finished before the current file.
// A file's sealing and its upload run together and count half each: its
// plaintext sealed and its sealed bytes sent, each scaled to half its size.
struct SendProgress {
  const TransferProgress& report;
  std::uint64_t total = 0;
  std::uint64_t done = 0;
  std::uint64_t size = 0;    // the current file's
  double sealed_half = 0;    // of the current file, in plaintext bytes
  double uploaded_half = 0;  // likewise

  void start(std::uint64_t file_size) {
    size = file_size;
    sealed_half = 0;
    uploaded_half = 0;
  }
  void sealing(std::uint64_t sealed) {
    sealed_half = std::floor(static_cast<double>(size / 2) * static_cast<double>(sealed) /
                             static_cast<double>(std::max<std::uint64_t>(size, 1)));
    emit();
  }
  void uploading(std::uint64_t sent, std::uint64_t of) {
    uploaded_half = std::floor(static_cast<double>(size / 2) * static_cast<double>(sent) /
                               static_cast<double>(std::max<std::uint64_t>(of, 1)));
    emit();
  }
  void emit() const {
    if (!report) return;
    const double v = static_cast<double>(done) + sealed_half + uploaded_half;
    report(v >= 18446744073709551615.0 ? UINT64_MAX : v <= 0 ? 0 : static_cast<std::uint64_t>(v), total);
  }
};

// Seals one file to a key made for it alone while uploading it (no work
// file), grants it to the other members and returns its attachment; the
// bytes it sealed are fed to `bytes` (when given) as they are read.
Result<Attachment> send_attachment(Client& c, const fs::path& path, std::uint16_t suite,
                                   std::optional<std::int64_t> lifetime, const SendRoute& route,
                                   const MessagePolicy& policy, SendProgress& progress, BytesDigest* bytes) {
  auto key = ovra_crypto::KemSecretKey::generate(suite);
  if (!key) return std::unexpected(ClientError(key.error()));
  auto file_meta = file_metadata(c, path);
  if (!file_meta) return std::unexpected(std::move(file_meta.error()));
  ovra_envelope::Metadata& meta = *file_meta;
  const std::uint64_t z = *meta.size;
  auto signer = device_keys(c, suite);
  if (!signer) return std::unexpected(std::move(signer.error()));
  auto in = files::File::open_read(path);
  if (!in) return std::unexpected(std::move(in.error()));
  const ovra_envelope::Recipient one{key->public_key()};
  const ovra_envelope::EncryptSettings settings{std::span(&one, 1), signer->first, meta, kFileChunk, suite};
  auto sealed_size = format::sealed_length(settings, z);
  if (!sealed_size) return std::unexpected(ClientError(std::move(sealed_size.error())));
  progress.start(z);
  const BlobProducer seal = [&](ovra_envelope::ByteSink& sink) -> Result<void> {
    files::BufferedSource file(*in);
    files::SizedSource src(file, z, *in);
    files::DigestingSource read(src, bytes, z);
    auto sealed = format::encrypt_stream(settings, read, sink, [&progress](std::uint64_t s) { progress.sealing(s); });
    if (!sealed) {
      if (src.changed()) return std::unexpected(files::changed_error());
      return std::unexpected(ClientError(std::move(sealed.error())));
    }
    return {};
  };
  auto blob = upload_produced(c, *sealed_size, blob_purpose::kTransfer, lifetime, seal,
                              [&progress](std::uint64_t sent, std::uint64_t of) { progress.uploading(sent, of); });
  if (!blob) return std::unexpected(std::move(blob.error()));
  BlobGrantRequest grant{{}, policy.expires_at};
  // Members except the own account, in member order.
  for (const auto& m : route.members)
    if (m != c.state().account_id) grant.account_ids.push_back(m);
  if (auto ok = c.api().post("/blobs/" + api::escape(*blob) + "/grants", to_body(grant)); !ok)
    return std::unexpected(std::move(ok.error()));
  Attachment a;
  a.blob_id = std::move(*blob);
  a.key = ovra_identity::b64::enc_secret(key->to_seed_bytes().bytes());
  a.name = std::move(*meta.name);
  a.size = z;
  a.mime = std::move(meta.mime);
  a.suite = suite;
  return a;
}


// Step 9 to 11: the body, its size, the recipients and the sealed post.
struct Outgoing {
  MessageBody body;
  std::uint16_t suite = 1;
  std::optional<ovra_crypto::KemSecretKey> channel;
};

// Steps 9 to 11 up to the post: the body's size, the recipients and the
// sealing. Nothing goes to the server's inbox here.
Result<SealedMessage> prepare(Client& c, const Outgoing& out, const SendRoute& route, bool plenked) {
  const ovra_crypto::SecretBytes json = out.body.to_bytes();
  if (json.size() > kMaxBodyBytes) return std::unexpected(ClientError::invalid_input("message too long; send as a file"));
  const std::string& self = c.state().account_id;
  MessageTargets to;
  if (out.channel) {
    to.recipients.push_back(ovra_envelope::Recipient{out.channel->public_key()});
    auto targets = routing_devices(c, route.members);
    if (!targets) return std::unexpected(std::move(targets.error()));
    to.targets = std::move(*targets);
  } else {
    std::vector<std::string> addressed = route.others;
    if (!plenked) addressed = route.members;  // this account's other devices too
    auto found = message_recipients(c, addressed, out.suite);
    if (!found) return std::unexpected(std::move(found.error()));
    to = std::move(*found);
  }
  if (std::all_of(to.targets.begin(), to.targets.end(), [&self](const To& t) { return t.account_id == self; }))
    return std::unexpected(ClientError::invalid_input("recipients have no active devices"));
  if (to.left_out > 0) {
    const std::string level(client::level_name(out.suite));
    c.state().security_event(security_kind::kPrekeyMissing,
                             std::to_string(to.left_out) + " device(s) could not receive this " + level +
                                 " message (no valid " + level + " keys) and did not get it.");
  }
  if (!out.channel) return seal_message(c, to, json.bytes(), out.suite);
  auto keys = device_keys(c, out.suite);
  if (!keys) return std::unexpected(std::move(keys.error()));
  const ovra_envelope::Metadata meta = c.metadata(ovra_envelope::meta::kMessage);
  auto sealed = format::encrypt_bytes(
      ovra_envelope::EncryptSettings{to.recipients, keys->first, meta, kMessageChunk, out.suite}, json.bytes());
  if (!sealed) return std::unexpected(ClientError(std::move(sealed.error())));
  SealedMessage one;
  one.parts.push_back(SealedMessage::Part{std::move(to.targets), std::move(*sealed)});
  return one;
}

// What makes two sends the same when the person repeats one (request_key):
// the conversation, the text, the files as named and as they are now, and
// every option with its value. The deletion time counts as the lifetime it
// was asked with (`lifetime`: the deletion time less the clock as the send
// began), since a caller works it out from its clock on each attempt.
std::string request_digest(const std::string& conv, const std::optional<std::string>& text,
                           std::span<const fs::path> files, const SendOptions& o,
                           std::optional<std::int64_t> lifetime) {
  const MessagePolicy& p = o.policy;
  std::string options = std::to_string(o.level) + (o.plenked ? "p" : "-") + (p.read_once ? "r" : "-") +
                        (p.no_forward ? "f" : "-") + (p.no_copy ? "c" : "-") + (p.screen_protect ? "s" : "-") +
                        (lifetime ? "e" + std::to_string(*lifetime) : std::string("-")) + "/" +
                        (p.expire_after_read_secs ? std::to_string(*p.expire_after_read_secs) : "");
  std::vector<std::string> parts{conv, options, text ? "t" + *text : std::string("-")};
  std::string key = request_key("send-request", parts, files);
  wipe_text(parts[2]);
  return key;
}

// The message in `conv` whose post a repeat of `request` still owes: one
// that can still answer that repeat (answers_repeat: asked within the time
// limit, and nothing followed it in its conversation); one whose post was
// refused for good owes nothing (a repeat is a new message).
std::optional<std::string> owed_for(const Client& c, const std::string& conv, const std::string& request,
                                    FilesNow& files) {
  const std::string newest = conversation_mark(c.state(), conv);
  const auto it = c.state().owed_posts.find(newest);
  if (it == c.state().owed_posts.end()) return std::nullopt;
  const OwedPost& owed = it->second;
  if (owed.conv != conv || owed.attempts.refused || !answers_repeat(owed.attempts, request, newest, &files))
    return std::nullopt;
  return newest;
}

// A sender's copy left unsent by a version that kept no owed post for it:
// the newest message of `conv`, when `request` made it and it can still
// answer its repeat, by the same rule, as recorded at the copy's time. Its
// files' bytes were never taken, so it answers no request with files.
StoredMessage* unsent_copy(Client& c, const std::string& conv, const std::string& request, FilesNow& files) {
  auto it = c.state().conversations.find(conv);
  if (it == c.state().conversations.end() || it->second.messages.empty()) return nullptr;
  StoredMessage& m = it->second.messages.back();
  if (m.outgoing && m.unsent == request && !m.expired && !c.state().owed_posts.contains(m.body.id) &&
      answers_repeat(m.at, m.body.id, conversation_mark(c.state(), conv)) && files.hold({}))
    return &m;
  return nullptr;
}

StoredMessage* held_copy(Client& c, const std::string& conv, const std::string& id) {
  auto it = c.state().conversations.find(conv);
  if (it == c.state().conversations.end()) return nullptr;
  for (auto& m : it->second.messages)
    if (m.body.id == id && m.outgoing) return &m;
  return nullptr;
}

// The owed post of a message: what sealing `sealed` for `route` made,
// posted as it is on every attempt.
OwedPost owed_post(const SealedMessage& sealed, const std::string& id, const std::string& conv,
                   const std::string& request, std::optional<std::int64_t> expires, std::string bytes = {}) {
  OwedPost owed;
  // Made now, its message the newest of its conversation, from files that
  // held `bytes`.
  stamp(owed.attempts, request, id);
  owed.attempts.bytes = std::move(bytes);
  owed.conv = conv;
  owed.posts = post_bodies(sealed, expires, "message", id);
  owed.expires_at = expires;
  return owed;
}

// The finished work of a send that a sync posted after the person's
// command had failed; its mark is the message itself, which must still be
// the newest of its conversation.
constexpr std::string_view kSyncSend = "send";

// The message a repeat of `request` into `conv` answers with, taken out of
// the memory: the one a sync finished for it, while nothing followed it.
std::optional<std::string> take_finished_send(State& s, const std::string& conv, const std::string& request,
                                              FilesNow& files) {
  return take_finished(
      s, kSyncSend, request, [&s, &conv](std::string_view) { return conversation_mark(s, conv); }, &files);
}

// Posts what message `id` owes, as it was first made. Answered, the owed
// post goes, the copy is marked sent with the server's id, and the state is
// saved, whose error is returned although the message went out. A sync's
// post (`finished_for_request`) is remembered as the finished work of the
// request that made the message, so that the person's repeat of the
// command that failed answers with it; the person's own call answers by
// itself and leaves nothing behind: a send made after it is a new message.
// Failed, the attempt is noted: a refused post is never made again
// automatically, any other waits for its next try; a person's own attempt
// leaves the next try due at once.
Result<StoredMessage> post_owed(Client& c, const std::string& id, bool finished_for_request) {
  auto it = c.state().owed_posts.find(id);
  if (it == c.state().owed_posts.end()) return std::unexpected(ClientError::not_found("message"));
  auto answer = post_bodies_again(c, it->second.posts);
  if (!answer) {
    const std::int64_t t = now();
    // A refused post is kept, without its bytes, only to mark its message
    // as one that did not go out.
    if (note_failure(it->second.attempts, answer.error(), t) == api::Failure::Refused)
      it->second.posts.clear();
    else if (!finished_for_request)
      it->second.attempts.next_try = t;
    (void)c.save();
    return std::unexpected(std::move(answer.error()));
  }
  const OwedPost done = std::move(it->second);
  c.state().owed_posts.erase(it);
  StoredMessage* copy = held_copy(c, done.conv, id);
  if (copy == nullptr) {
    (void)c.save();
    return std::unexpected(ClientError::not_found("message"));
  }
  copy->unsent.reset();
  // The message is on the server by now, so an answer that does not read
  // (not an object, a repeated member) costs only the server's id of it,
  // never the sender's copy.
  if (auto posted = ovra_json::read_as<answers::MessagePosted>(*answer)) copy->server_id = std::move(posted->message_id.value);
  StoredMessage out = copy->clone();
  if (finished_for_request)
    remember_finished(c.state(), kSyncSend, done.attempts.request, id, id, done.attempts.bytes);
  if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
  return out;
}

// Steps 1 to 5: sign-in, rules, level, plenk content, forwarding.
Result<EffectivePolicy> check_request(Client& c, const std::optional<std::string>& text,
                                      std::span<const fs::path> files, const SendOptions& options) {
  if (auto ok = ensure_session(c); !ok) return std::unexpected(std::move(ok.error()));
  auto rules = effective_policy(options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const auto suites = device_suites(c);
  if (std::find(suites.begin(), suites.end(), rules->level) == suites.end())
    return std::unexpected(client::no_keys_error(rules->level));
  // A plenk message is text only; any other message may carry neither text
  // nor files.
  if (options.plenked && (!files.empty() || !text || !client::has_text(*text)))
    return std::unexpected(ClientError::invalid_input("an Ultra-Plenked message is text only"));
  for (const auto& f : files)
    if (is_protected_path(c, f))
      return std::unexpected(ClientError::invalid_input("this file was shared with forwarding disabled"));
  return rules;
}


// The lines of a plenk body leave memory as the send ends, whatever it did.
struct WipedLines {
  MessageBody& body;
  ~WipedLines() {
    if (!body.plenked) return;
    for (auto& l : *body.plenked) wipe_text(l);
    body.plenked.reset();
  }
};

// The sender's copy of a new message, recorded before it is posted.
StoredMessage copy_of(Client& c, const Outgoing& out, std::uint64_t lines, bool plenked, const std::string& request) {
  StoredMessage copy;
  copy.body = out.body.clone();
  // The sender keeps no lines of a plenk message, only their count.
  if (copy.body.plenked) {
    for (auto& l : *copy.body.plenked) wipe_text(l);
    copy.body.plenked.reset();
  }
  copy.from_account = c.state().account_id;
  copy.from_device = c.state().device_id;
  copy.outgoing = true;
  copy.sender_state = TrustState::Verified;
  copy.at = now();
  copy.expired = plenked;
  copy.plenked_total = lines;
  copy.suite = out.suite;
  copy.unsent = plenked ? std::string() : request;
  return copy;
}

// Records the copy in its conversation, with the post it owes, and saves
// before anything is posted; a failed save takes both out again.
Result<void> record(Client& c, const SendRoute& route, StoredMessage copy, OwedPost owed) {
  auto& conversations = c.state().conversations;
  const bool had = conversations.contains(route.conv);
  std::optional<std::vector<std::string>> members_before;
  if (had) members_before = conversations.at(route.conv).members;
  Conversation& kept = conversations[route.conv];
  kept.id = route.conv;
  kept.members = route.members;
  const std::string id = copy.body.id;
  kept.messages.push_back(std::move(copy));
  c.state().owed_posts.insert_or_assign(id, std::move(owed));
  auto saved = c.save();
  if (saved) return {};
  c.state().owed_posts.erase(id);
  if (!had) {
    conversations.erase(route.conv);
  } else {
    Conversation& back = conversations.at(route.conv);
    back.messages.pop_back();
    back.members = std::move(*members_before);
  }
  return std::unexpected(std::move(saved.error()));
}

// A copy left unsent without an owed post (by an earlier version): its
// body, with its body id and attachments, sealed once more for the current
// recipients as the post it owes from now on (receivers holding that id
// already drop it), and saved.
Result<void> owe_again(Client& c, const StoredMessage& copy, Outgoing out, const SendRoute& route) {
  out.body = copy.body.clone();
  auto sealed = prepare(c, out, route, false);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  OwedPost owed = owed_post(*sealed, copy.body.id, route.conv, *copy.unsent, copy.body.policy.expires_at);
  // Asked when the copy was made, not now.
  owed.attempts.at = copy.at;
  c.state().owed_posts.insert_or_assign(copy.body.id, std::move(owed));
  return c.save();
}

// The channel key a post to a channel is sealed with, that of the
// description held (standing_channel_key); nothing for other
// conversations.
Result<void> channel_of(Client& c, const SendRoute& route, Outgoing& out) {
  if (!route.group || route.group->kind != GroupKind::Channel) return {};
  auto key = standing_channel_key(c.keystore().secrets, *route.group, c.state().device_id);
  if (!key) return std::unexpected(std::move(key.error()));
  out.suite = key->suite().value();
  out.channel = std::move(*key);
  return {};
}

// A repeat of a send that failed, made before anything followed its
// message: the message a sync finished for it, once; else the post its
// message still owes, made again as it was; else, for a copy left unsent by
// an earlier version, that copy sealed again. Nothing when no such work is
// held: the send is a new message.
std::optional<Result<StoredMessage>> repeated(Client& c, const SendRoute& route, const std::string& request,
                                              std::span<const fs::path> files, Outgoing& out) {
  FilesNow now(files, c.keystore().dmk, files::digest_files);
  if (auto done = take_finished_send(c.state(), route.conv, request, now)) {
    if (auto saved = c.save(); !saved) return std::unexpected(std::move(saved.error()));
    if (const StoredMessage* m = held_copy(c, route.conv, *done)) return m->clone();
  }
  if (auto id = owed_for(c, route.conv, request, now)) return post_owed(c, *id, false);
  if (const StoredMessage* held = unsent_copy(c, route.conv, request, now)) {
    const StoredMessage copy = held->clone();
    if (auto owed = owe_again(c, copy, std::move(out), route); !owed) return std::unexpected(std::move(owed.error()));
    return post_owed(c, copy.body.id, false);
  }
  return std::nullopt;
}

}  // namespace

Result<StoredMessage> send_message_with(Client& c, std::optional<std::string> conv, std::span<const std::string> to,
                                        std::optional<std::string> text, std::span<const fs::path> files,
                                        const SendOptions& options, const TransferProgress& progress) {
  // The lifetime asked for, read before anything else takes time.
  std::optional<std::int64_t> asked;
  if (options.policy.expires_at) asked = sat::sub(*options.policy.expires_at, now());
  auto rules = check_request(c, text, files, options);
  if (!rules) return std::unexpected(std::move(rules.error()));
  const std::int64_t t = now();
  std::optional<std::int64_t> lifetime;
  if (rules->policy.expires_at) lifetime = std::max<std::int64_t>(60, *rules->policy.expires_at - t);
  auto route = route_for(c, conv, to, options.plenked);
  if (!route) return std::unexpected(std::move(route.error()));
  // A channel post is sealed with a key every member of the description
  // held was sent: when this device holds none, it makes one, owed before
  // the post.
  if (route->group && route->group->kind == GroupKind::Channel &&
      std::find(route->group->owners.begin(), route->group->owners.end(), c.state().account_id) !=
          route->group->owners.end())
    if (auto key = ensure_held_channel_key(c, *route->group, rules->level); !key)
      return std::unexpected(std::move(key.error()));
  // What the group's last change owes its members goes out before the post.
  if (route->group)
    if (auto owed = deliver_before_post(c, route->group->id); !owed) return std::unexpected(std::move(owed.error()));
  Outgoing out;
  out.suite = rules->level;
  if (auto ok = channel_of(c, *route, out); !ok) return std::unexpected(std::move(ok.error()));
  const std::string request = request_digest(route->conv, text, files, options, asked);
  if (auto again = repeated(c, *route, request, files, out)) {
    if (text) wipe_text(*text);
    return std::move(*again);
  }
  SendProgress report{progress};
  for (const auto& f : files) report.total += files::file_size(f).value_or(0);
  // The bytes of the files as they were sealed: what a repeat's files must
  // hold.
  std::optional<BytesDigest> read;
  if (!files.empty()) read = BytesDigest::begin(c.keystore().dmk);
  for (const auto& f : files) {
    auto a = send_attachment(c, f, out.suite, lifetime, *route, rules->policy, report, read ? &*read : nullptr);
    if (!a) return std::unexpected(std::move(a.error()));
    report.done += a->size;
    out.body.attachments.push_back(std::move(*a));
  }
  out.body.id = *uuid::v4();
  out.body.conv = route->conv;
  out.body.members = route->members;
  out.body.sent_at = now();
  out.body.policy = rules->policy;
  if (route->group) out.body.group = route->group->clone();
  WipedLines wiped{out.body};
  std::uint64_t lines = 0;
  if (options.plenked) {
    auto split = plenked_lines(*text);
    if (!split) return std::unexpected(std::move(split.error()));
    lines = split->size();
    out.body.plenked = std::move(*split);
  } else {
    out.body.text = std::move(text);
  }
  if (text) wipe_text(*text);
  auto sealed = prepare(c, out, *route, options.plenked);
  if (!sealed) return std::unexpected(std::move(sealed.error()));
  if (auto kept = record(c, *route, copy_of(c, out, lines, options.plenked, request),
                         owed_post(*sealed, out.body.id, route->conv, request, out.body.policy.expires_at,
                                   read ? read->finish() : std::string()));
      !kept)
    return std::unexpected(std::move(kept.error()));
  auto sent = post_owed(c, out.body.id, false);
  if (sent && progress) progress(report.total, report.total);
  return sent;
}

Result<std::size_t> resend_unsent(Client& c) {
  const std::int64_t t = now();
  // Copies an earlier version left unsent owe their post from now on.
  std::vector<std::pair<std::string, std::string>> legacy;  // conversation, body id
  for (const auto& [id, conv] : c.state().conversations)
    for (const auto& m : conv.messages)
      if (m.outgoing && m.unsent && !m.unsent->empty() && !m.expired && !c.state().owed_posts.contains(m.body.id))
        legacy.emplace_back(id, m.body.id);
  for (const auto& [conv, id] : legacy) {
    const StoredMessage* copy = held_copy(c, conv, id);
    if (copy == nullptr) continue;
    const StoredMessage held = copy->clone();
    std::vector<std::string> to;
    for (const auto& m : held.body.members)
      if (m != c.state().account_id) to.push_back(m);
    auto route = route_for(c, conv, to, false);
    Outgoing out;
    out.suite = held.suite;
    if (!route || !channel_of(c, *route, out)) continue;
    // One that cannot be sealed now is tried again by the next run; a
    // server that cannot be reached fails the due posts below as well.
    (void)owe_again(c, held, std::move(out), *route);
  }
  std::vector<std::string> due_now;
  for (const auto& [id, owed] : c.state().owed_posts)
    if (due(owed.attempts, t)) due_now.push_back(id);
  std::size_t sent = 0;
  for (const auto& id : due_now) {
    const std::string conv = c.state().owed_posts.at(id).conv;
    // As a first send, the post waits for what the group's last change owes
    // its members.
    if (c.state().groups.contains(conv))
      if (auto delivered = deliver_before_post(c, conv); !delivered) return std::unexpected(std::move(delivered.error()));
    auto done = post_owed(c, id, true);
    if (!done) {
      if (api::failure_of(done.error()) != api::Failure::Refused) return std::unexpected(std::move(done.error()));
      continue;
    }
    ++sent;
  }
  return sent;
}

}  // namespace ovra_client

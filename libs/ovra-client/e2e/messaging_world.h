// Three accounts on the local account server, for the messaging tests end
// to end: A with two devices (the second added by a restore that keeps the
// first), B and C, each with the others as contacts. Messages are sealed
// and posted with the outbound operations, as sending does.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/prekeys.h"
#include "ovra/client/session.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/clock.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/uuid.h"
#include "ovra/envelope/format.h"

namespace messaging_e2e {

namespace fs = std::filesystem;
using namespace ovra_client;

inline Protector light_protector() { return Protector::passphrase_with("correct horse battery staple", {256, 1, 1}); }

inline ovra_account_server::Options server_options() {
  ovra_account_server::Options o;
  o.argon2_t = 1;
  o.argon2_m_kib = 256;
  return o;
}

class World {
 public:
  explicit World(ovra_account_server::Options options = server_options()) {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-messaging-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_);
    server_ = std::make_unique<ovra_account_server::AccountServer>(options);
    auto port = server_->start(0, root_ / "server");
    EXPECT_TRUE(port.has_value());
    base_ = "http://127.0.0.1:" + std::to_string(*port);
  }
  ~World() {
    clients_.clear();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  // Creates an account; its recovery code is kept for a second device.
  Client& create(const std::string& name) {
    auto made = create_account(root_ / name, light_protector(), base_, name, "password-" + name,
                                       name + " laptop", "desktop");
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    codes_.push_back(made->recovery.code);
    clients_.push_back(std::make_unique<Client>(std::move(made->client)));
    return *clients_.back();
  }
  // A further device of an account made by create (restore keeping the
  // other devices).
  // `n` numbers the account's devices: 2 for the second, 3 for a third...
  Client& second_device(const std::string& name, std::size_t account_index, int n = 2) {
    const std::string number = n == 2 ? std::string() : " " + std::to_string(n);
    auto made = recover(root_ / (name + "-" + std::to_string(n)), light_protector(), base_, name,
                        codes_[account_index], name + " phone" + number, false, "mobile");
    EXPECT_TRUE(made) << (made ? "" : made.error().to_string());
    clients_.push_back(std::make_unique<Client>(std::move(*made)));
    return *clients_.back();
  }

  // Releases a client made here (the reference goes stale), so that
  // another process can open its profile.
  void close(const Client& c) {
    std::erase_if(clients_, [&c](const std::unique_ptr<Client>& p) { return p.get() == &c; });
  }

  static void befriend(Client& a, Client& b) {
    auto c = add_contact(a, b.state().username);
    EXPECT_TRUE(c) << (c ? "" : c.error().to_string());
  }

  ovra_account_server::AccountServer& server() { return *server_; }
  // The server's data directory (blob parts lie under "blobs").
  fs::path server_dir() const { return root_ / "server"; }
  const fs::path& root() const { return root_; }

 private:
  fs::path root_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::string base_;
  std::vector<std::string> codes_;
  std::vector<std::unique_ptr<Client>> clients_;
};

// What may stand at a command's file when the person repeats the command.
enum class Stands { Missing, Directory, Pipe, LinkToZero };

// Puts `what` where the file `f` was.
inline void put_in_place(const fs::path& f, Stands what) {
  fs::remove_all(f);
  switch (what) {
    case Stands::Missing: break;
    case Stands::Directory: fs::create_directory(f); break;
    case Stands::Pipe: ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0); break;
    case Stands::LinkToZero: fs::create_symlink("/dev/zero", f); break;
  }
}

// A direct message body from `from` to `to`.
// The notices of `conv` on `c`, oldest first.
inline std::vector<std::string> notices(const Client& c, const std::string& conv) {
  std::vector<std::string> out;
  if (auto it = c.state().conversations.find(conv); it != c.state().conversations.end())
    for (const auto& m : it->second.messages)
      if (m.notice) out.push_back(*m.notice);
  return out;
}

inline MessageBody direct_body(const Client& from, const std::string& to, std::string text) {
  MessageBody b;
  b.id = *uuid::v4();
  b.members = {from.state().account_id, to};
  b.conv = conv_id(b.members);
  b.text = std::move(text);
  b.sent_at = now();
  return b;
}

// Seals a body for the accounts' reachable devices and this account's other
// devices, as a message send does, and posts it.
inline Result<ovra_json::Value> post_body(Client& from, const MessageBody& body, std::vector<std::string> accounts,
                                          std::uint16_t suite = 1) {
  accounts.push_back(from.state().account_id);
  auto to = message_recipients(from, accounts, suite);
  if (!to) return std::unexpected(std::move(to.error()));
  const auto json = body.to_bytes();
  return seal_and_post(from, *to, json.bytes(), suite, std::nullopt, "message");
}

// A group or channel message body of `from`'s stored description.
inline MessageBody group_body(const Client& from, const std::string& gid, std::string text) {
  const GroupMeta& g = from.state().groups.at(gid);
  MessageBody b;
  b.id = *uuid::v4();
  b.conv = gid;
  b.group = g.clone();
  b.members = g.members;
  b.text = std::move(text);
  b.sent_at = now();
  return b;
}

// The suite-1 long-term KEM key of `owner`'s device, as `viewer` verifies it.
inline ovra_crypto::KemPublicKey device_key(Client& viewer, const Client& owner) {
  auto identity = identity_for(viewer, owner.state().account_id);
  EXPECT_TRUE(identity);
  return identity->devices.at(owner.state().device_id).keys_for(1)->kem_pk;
}

// An envelope signed by `signer`'s suite-1 device key with the given
// metadata, sealed to one key: the start of every crafted item.
inline std::vector<std::uint8_t> sealed(const Client& signer, const ovra_envelope::Metadata& meta,
                                        std::span<const std::uint8_t> plain, ovra_crypto::KemPublicKey key) {
  auto keys = device_keys(signer, 1);
  EXPECT_TRUE(keys);
  const ovra_envelope::Recipient r{std::move(key)};
  auto env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta, 65'536, 1}, plain);
  EXPECT_TRUE(env);
  return *env;
}

// A, B and C, each the others' contact, and A's second device with B and C
// as contacts.
struct Cast {
  Client* a1 = nullptr;
  Client* a2 = nullptr;
  Client* b = nullptr;
  Client* c = nullptr;
};
inline Cast three_accounts(World& w) {
  Cast k;
  k.a1 = &w.create("alice");
  k.b = &w.create("bob");
  k.c = &w.create("carol");
  k.a2 = &w.second_device("alice", 0);
  for (Client* x : {k.a1, k.b, k.c})
    for (Client* y : {k.a1, k.b, k.c})
      if (x != y) World::befriend(*x, *y);
  World::befriend(*k.a2, *k.b);
  World::befriend(*k.a2, *k.c);
  return k;
}

class ThreeAccounts : public ::testing::Test {
 protected:
  void SetUp() override {
    const Cast k = three_accounts(w_);
    a1_ = k.a1;
    a2_ = k.a2;
    b_ = k.b;
    c_ = k.c;
  }
  const std::string& id(Client* c) const { return c->state().account_id; }

  World w_;
  Client* a1_ = nullptr;
  Client* a2_ = nullptr;
  Client* b_ = nullptr;
  Client* c_ = nullptr;
};

inline std::size_t count_events(const State& s, std::string_view kind) {
  std::size_t n = 0;
  for (const auto& e : s.security_events)
    if (e.kind == kind) ++n;
  return n;
}

inline std::size_t stored_messages(const State& s) {
  std::size_t n = 0;
  for (const auto& [id, c] : s.conversations) n += c.messages.size();
  return n;
}

}  // namespace messaging_e2e

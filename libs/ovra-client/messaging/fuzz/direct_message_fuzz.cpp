// Fuzz target for receiving a direct message: the input is the plaintext of
// an envelope that a known contact signed and sealed to this device, and it
// goes the whole way through process_inbound against a local account server.
// Any input is either stored as a message of a conversation both accounts
// belong to, taken as call signalling, or refused with an error that leaves
// nothing stored.
//
// The accounts' ids are made by the server at start, so an input names them
// by stand-ins, replaced before sealing: 11111111-1111-4111-8111-111111111111
// for the sender, 33333333-3333-4333-8333-333333333333 for this account and
// cccccccc-cccc-4ccc-8ccc-cccccccccccc for the id of their conversation.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/client.h"
#include "ovra/client/contacts.h"
#include "ovra/client/keys.h"
#include "ovra/client/clock.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/messaging/conversations.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/uuid.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"

namespace {

namespace fs = std::filesystem;
using namespace ovra_client;

void check(bool ok) {
  if (!ok) std::abort();
}

// Two accounts on a server of this process, each the other's contact.
class Pair {
 public:
  Pair() {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-direct-fuzz-" + std::to_string(rd()) + std::to_string(rd()));
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<ovra_account_server::AccountServer>(o);
    auto port = server_->start(0, root_ / "server");
    check(port.has_value());
    const std::string base = "http://127.0.0.1:" + std::to_string(*port);
    sender_.emplace(make(base, "alice"));
    me_.emplace(make(base, "bob"));
    check(add_contact(*sender_, "bob").has_value());
    check(add_contact(*me_, "alice").has_value());
    auto identity = identity_for(*sender_, me_->state().account_id);
    check(identity.has_value());
    key_.emplace(identity->devices.at(me_->state().device_id).keys_for(1)->kem_pk);
    const std::vector<std::string> members{sender_->state().account_id, me_->state().account_id};
    conv_ = conv_id(members);
  }
  ~Pair() {
    me_.reset();
    sender_.reset();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  Pair(const Pair&) = delete;
  Pair& operator=(const Pair&) = delete;

  Client& sender() { return *sender_; }
  Client& me() { return *me_; }
  const ovra_crypto::KemPublicKey& my_key() const { return *key_; }
  const std::string& conv() const { return conv_; }

 private:
  Client make(const std::string& base, const std::string& name) {
    auto made = create_account(root_ / name, Protector::passphrase_with("fuzz", {256, 1, 1}), base, name,
                               "password-" + name, name + " laptop", "desktop");
    check(made.has_value());
    return std::move(made->client);
  }

  fs::path root_;
  std::unique_ptr<ovra_account_server::AccountServer> server_;
  std::optional<Client> sender_;
  std::optional<Client> me_;
  std::optional<ovra_crypto::KemPublicKey> key_;
  std::string conv_;
};

void replace_all(std::string& s, const std::string& from, const std::string& to) {
  for (auto at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
}

bool has(const std::vector<std::string>& v, const std::string& x) {
  return std::find(v.begin(), v.end(), x) != v.end();
}

std::size_t stored(const State& s) {
  std::size_t n = 0;
  for (const auto& [id, c] : s.conversations) n += c.messages.size();
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  static Pair pair;
  Client& me = pair.me();
  const std::string& from = pair.sender().state().account_id;
  std::string plain(reinterpret_cast<const char*>(data), size);
  replace_all(plain, "11111111-1111-4111-8111-111111111111", from);
  replace_all(plain, "33333333-3333-4333-8333-333333333333", me.state().account_id);
  replace_all(plain, "cccccccc-cccc-4ccc-8ccc-cccccccccccc", pair.conv());

  auto keys = device_keys(pair.sender(), 1);
  check(keys.has_value());
  ovra_envelope::Metadata meta(1, from, pair.sender().state().device_id);
  meta.created = static_cast<std::uint64_t>(now());
  const ovra_envelope::Recipient r{pair.my_key()};
  auto env = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&r, 1), keys->first, meta, 65'536, 1},
      std::span(reinterpret_cast<const std::uint8_t*>(plain.data()), plain.size()));
  check(env.has_value());

  const std::size_t contacts = me.state().contacts.size();
  const InboxItem item{*uuid::v4(), from, pair.sender().state().device_id, ovra_identity::b64::enc(*env), now()};
  auto got = process_inbound(me, item);
  check(me.state().contacts.size() == contacts);
  if (!got) {
    check(!got.error().own_text().empty());
    check(stored(me.state()) == 0);
  } else if (*got) {
    const StoredMessage& m = **got;
    check(m.from_account == from && !m.outgoing && m.suite == 1 && !m.body.plenked);
    check(has(m.body.members, from) && has(m.body.members, me.state().account_id));
    auto it = me.state().conversations.find(m.body.conv);
    check(it != me.state().conversations.end() && !it->second.messages.empty());
    if (!m.body.group) check(m.body.conv == conv_id(m.body.members));
  }
  // Each input starts from the same state.
  me.state().conversations.clear();
  me.state().groups.clear();
  return 0;
}

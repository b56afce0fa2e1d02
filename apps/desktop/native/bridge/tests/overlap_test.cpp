// "unlock" against the local account server while other commands run: the
// profile it reads without the lock must never replace what the loaded
// client or the files hold. The test runs the two halves of "unlock" itself
// (command.h), with other commands between reading the profile and
// settling under the lock.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "command.h"
#include "server_fixture.h"

namespace ovra_bridge {
namespace {

using test::json;

// "unlock" with `meanwhile` run after it has read the profile and before it
// takes the lock, answered as the command answers.
Answer unlock_around(Core& core, const std::function<void()>& meanwhile) {
  const ovra_client::Protector protector = core.protector(test::kPassphrase);
  auto read = read_profile(core, protector);
  if (!read) return Answer{false, err(read.error())};
  meanwhile();
  Reply reply = settle_unlock(core, protector, std::move(*read));
  if (!reply) return Answer{false, std::move(reply.error())};
  return Answer{true, reply->dump()};
}

using UnlockOverlap = test::ServerTest;
using test::Device;

std::vector<std::string> vault_ids(Device& d) {
  std::vector<std::string> ids;
  for (const json& item : d.ok("vault_list")) ids.push_back(item["id"]);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// What the gap held: the vault items added and the conversation whose
// messages were received, with their count.
struct Stored {
  std::vector<std::string> items;
  std::string conv;
  std::size_t messages = 0;
};

TEST_F(UnlockOverlap, WhatCommandsStoredMeanwhileStays) {
  Device alice(tmp_.path() / "alice");
  Device bob(tmp_.path() / "bob");
  const std::string alice_id = alice.ok("create_account", account("alice"))["account"]["account_id"];
  const std::string bob_id = bob.ok("create_account", account("bob"))["account"]["account_id"];
  alice.ok("add_contact", {{"username", "bob"}});
  bob.ok("add_contact", {{"username", "alice"}});
  const std::string conv = bob.ok("start_direct", {{"account_id", alice_id}})["conv"];

  struct Row {
    const char* name;
    bool locked_first;                 // the slot is empty when "unlock" reads the profile
    std::function<Stored()> meanwhile;  // what runs while "unlock" is held
  };
  int files = 0;
  const auto add = [&](Stored& s) {
    const json item = bob.ok("vault_add", {{"path", file("doc" + std::to_string(++files))}});
    s.items.push_back(item["id"]);
  };
  const Row rows[] = {
      // The loaded client stores an item and receives messages, whose
      // acknowledgement makes the server drop them.
      {"a vault add and a sync", false,
       [&] {
         Stored s;
         add(s);
         for (int i = 0; i < 3; ++i) alice.ok("send", {{"to", {bob_id}}, {"text", "note " + std::to_string(i)}});
         EXPECT_EQ(bob.ok("sync"), json::parse(R"({"new":3})"));
         s.conv = conv;
         s.messages = 3;
         return s;
       }},
      // The client that stored the item leaves the slot before the swap.
      {"a vault add and a lock", false,
       [&] {
         Stored s;
         add(s);
         bob.ok("lock");
         return s;
       }},
      // Nothing loaded while the profile was read; another unlock, an item,
      // and a lock since.
      {"an unlock, a vault add and a lock", true,
       [&] {
         Stored s;
         bob.ok("unlock", unlock_args());
         add(s);
         bob.ok("lock");
         return s;
       }},
  };
  std::vector<std::string> items = vault_ids(bob);
  std::size_t messages = 0;
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    if (row.locked_first) bob.ok("lock");
    Stored stored;
    const Answer unlocked = unlock_around(bob.core(), [&] { stored = row.meanwhile(); });
    ASSERT_TRUE(unlocked.ok) << unlocked.text;
    EXPECT_EQ(json::parse(unlocked.text)["account"]["account_id"], bob_id);

    items.insert(items.end(), stored.items.begin(), stored.items.end());
    std::sort(items.begin(), items.end());
    messages += stored.messages;
    // In the client now loaded, and on disk once it has saved again.
    for (const bool reopened : {false, true}) {
      SCOPED_TRACE(reopened ? "after a save, a lock and an unlock" : "in the loaded client");
      if (reopened) {
        bob.ok("set_default_level", {{"level", "strong"}});
        bob.ok("lock");
        bob.ok("unlock", unlock_args());
      }
      EXPECT_EQ(vault_ids(bob), items);
      EXPECT_EQ(bob.ok("messages", {{"conv", conv}}).size(), messages);
    }
  }
}

}  // namespace
}  // namespace ovra_bridge

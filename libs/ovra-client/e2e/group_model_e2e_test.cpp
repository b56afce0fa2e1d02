// Random worlds of one group or channel: the owner account has two to four
// devices, B (two devices) and C are members, D is added and removed along
// the way. The
// owner's devices add and remove members, undo what another device did
// after seeing it, and change the same member beside each other; syncs
// come in random order, some devices stay behind, posts are cut before the
// server, their answers lost or held back while others go on, and syncs
// fail at their acknowledgement. Then every device syncs until nothing
// moves, and the world at rest must hold:
//  - one description on every device of the owner, and every member's
//    device at its member list and version; no removed account counting
//    itself in;
//  - every change that was stored on its device in effect, unless a change
//    made on a description that showed it changed that member again, or a
//    change made beside it changed that member otherwise and the losing
//    device told its person "Your change of the members did not take effect";
//  - nothing owed, and another round of syncs changes nothing;
//  - a post of every device that may post read exactly by the devices of
//    the description's members, and by no one else;
//  - no security event recorded during the world.
// OVRA_GROUP_MODEL_SEEDS (split over the shards; by default 200, 4 in the
// sanitized build) and
// OVRA_GROUP_MODEL_FIRST_SEED (default 1) choose the worlds;
// OVRA_GROUP_MODEL_SEED replays one; OVRA_GROUP_MODEL_TRACE=1 prints every
// world's trace. A failing world prints its seed and its trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "messaging_world.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/owed.h"

namespace messaging_e2e {
namespace {

constexpr int kShards = 4;
constexpr std::string_view kGivenUp = "Your change of the members did not take effect";

std::uint64_t env_number(const char* name, std::uint64_t fallback) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return fallback;
  return std::strtoull(v, nullptr, 10);
}

// The seeds shard `shard` runs: every kShards-th of the configured range,
// or the one replayed seed (on shard 0 only).
std::vector<std::uint64_t> shard_seeds(int shard) {
  std::vector<std::uint64_t> out;
  if (const char* one = std::getenv("OVRA_GROUP_MODEL_SEED"); one != nullptr && *one != '\0') {
    if (shard == 0) out.push_back(env_number("OVRA_GROUP_MODEL_SEED", 1));
    return out;
  }
  const std::uint64_t first = env_number("OVRA_GROUP_MODEL_FIRST_SEED", 1);
  const std::uint64_t count = env_number("OVRA_GROUP_MODEL_SEEDS", OVRA_GROUP_MODEL_DEFAULT_SEEDS);
  for (std::uint64_t i = static_cast<std::uint64_t>(shard); i < count; i += kShards) out.push_back(first + i);
  return out;
}

std::string short_id(std::string_view s) { return std::string(s.substr(0, 6)); }

// A person's change of one member, stored on its device: what it made is
// the description the device held right after the command.
struct Change {
  int device = 0;
  std::string member;  // a name: "B", "C" or "D"
  bool add = false;
  std::string made;    // group_digest of the description it made
  bool answered_ok = false;
  std::size_t step = 0;
};

// The accounts of the worlds: A with `devices` devices, B with two, C and D, each
// the others' contact on every device. Making them takes most of a world's
// time, so the worlds of one shard share a cast while they end at rest:
// each world has a group of its own.
struct Cast {
  std::unique_ptr<World> world = std::make_unique<World>();
  std::vector<Client*> owners;
  Client* b = nullptr;
  Client* b2 = nullptr;  // B's second device: a member's devices follow together
  Client* c = nullptr;
  Client* d = nullptr;
};

// How far the process's client clock was moved; a new server's clock starts
// as far ahead, as requests carry the client's time.
std::int64_t g_clock_moved = 0;

void move_clocks(World& w, std::int64_t seconds) {
  w.server().advance_clock(seconds);
  advance_clock(seconds);
  g_clock_moved += seconds;
}

std::unique_ptr<Cast> make_cast(int devices) {
  auto k = std::make_unique<Cast>();
  World& w = *k->world;
  w.server().advance_clock(g_clock_moved);
  k->owners.push_back(&w.create("alice"));
  k->b = &w.create("bob");
  k->c = &w.create("carol");
  k->d = &w.create("dave");
  for (int n = 2; n <= devices; ++n) k->owners.push_back(&w.second_device("alice", 0, n));
  k->b2 = &w.second_device("bob", 1);
  for (Client* x : {k->owners[0], k->b, k->c, k->d})
    for (Client* y : {k->owners[0], k->b, k->c, k->d})
      if (x != y) World::befriend(*x, *y);
  for (std::size_t i = 1; i < k->owners.size(); ++i)
    for (Client* y : {k->b, k->c, k->d}) World::befriend(*k->owners[i], *y);
  for (Client* y : {k->owners[0], k->c, k->d}) World::befriend(*k->b2, *y);
  return k;
}

// How many devices the owner has in the world of `seed`: 2 to 4.
int owner_devices(std::uint64_t seed) { return 2 + static_cast<int>(std::mt19937_64(seed * 7919 + 17)() % 3); }

class ModelWorld {
 public:
  ModelWorld(std::uint64_t seed, Cast& cast)
      : seed_(seed), rng_(seed), w_(cast.world.get()), owners_(cast.owners), b_(cast.b), b2_(cast.b2),
        c_(cast.c), d_(cast.d) {}

  // Runs the world and returns what it broke (empty: nothing).
  std::vector<std::string> run();
  const std::vector<std::string>& trace() const { return trace_; }
  // Whether the world ended at rest with nothing owed, so that its cast
  // can hold the next world.
  bool left_clean() const { return clean_; }

 private:
  int pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  bool chance(int percent) { return pick(100) < percent; }
  void note(std::string s) { trace_.push_back(std::to_string(step_) + ": " + std::move(s)); }
  void problem(std::string s) { problems_.push_back(std::move(s)); }

  std::vector<Client*> everyone() const;
  Client& owner(int i) const { return *owners_[static_cast<std::size_t>(i)]; }
  std::string name_of(const Client* c) const;
  std::string account_of(std::string_view name) const;
  const GroupMeta* held(const Client& c) const;
  void observe();
  bool saw(const std::string& from, const std::string& target) const;

  // One flip: a member's name and whether it is added (else removed).
  using Flips = std::vector<std::pair<std::string, bool>>;
  void step();
  void change_step(int i, bool undo);
  Result<std::uint64_t> call_change(int i, const Flips& flips);
  void record_change(int i, const Flips& flips, const std::string& before, const Result<std::uint64_t>& r,
                     std::string_view how);
  void held_back_change(int i, const Flips& flips);
  Flips random_flips(const GroupMeta& g);
  Flips undo_flip(int i);
  void sync_step(Client& c, bool ack_cut);
  void post_step(int i);
  void cut(std::string_view path, bool after);
  std::string describe(const GroupMeta& g) const;
  std::string who(const std::string& account) const;

  bool come_to_rest();
  std::string fingerprint(const Client& c) const;
  void check_descriptions();
  void check_changes();
  void check_nothing_owed();
  void check_posts();
  void check_events();
  void describe_end();

  std::uint64_t seed_;
  std::mt19937_64 rng_;
  World* w_;
  std::vector<Client*> owners_;
  Client* b_ = nullptr;
  Client* b2_ = nullptr;
  Client* c_ = nullptr;
  Client* d_ = nullptr;
  bool channel_ = false;
  std::string gid_;
  std::map<std::string, GroupMeta> seen_;  // every description observed, by digest
  std::vector<Change> changes_;
  std::map<const Client*, std::size_t> events_at_start_;
  std::vector<std::string> trace_;
  std::vector<std::string> problems_;
  std::size_t step_ = 0;
  bool clean_ = false;
  Client* busy_ = nullptr;  // the device whose change is held back at the server
  int laggard_ = 0;         // an owner device that seldom syncs
};

std::vector<Client*> ModelWorld::everyone() const {
  std::vector<Client*> out = owners_;
  for (Client* x : {b_, b2_, c_, d_}) out.push_back(x);
  return out;
}

std::string ModelWorld::name_of(const Client* c) const {
  for (std::size_t i = 0; i < owners_.size(); ++i)
    if (owners_[i] == c) return "A" + std::to_string(i + 1);
  return c == b_ ? "B" : c == b2_ ? "B2" : c == c_ ? "C" : "D";
}

std::string ModelWorld::account_of(std::string_view name) const {
  const Client* c = name == "B" ? b_ : name == "C" ? c_ : d_;
  return c->state().account_id;
}

const GroupMeta* ModelWorld::held(const Client& c) const {
  auto it = c.state().groups.find(gid_);
  return it == c.state().groups.end() ? nullptr : &it->second;
}

// Notes every description any device holds or keeps in a message of the
// group's conversation, so that ancestry can be walked.
void ModelWorld::observe() {
  for (Client* c : everyone()) {
    if (c == busy_) continue;
    if (const GroupMeta* g = held(*c)) seen_.emplace(group_digest(*g), *g);
    auto conv = c->state().conversations.find(gid_);
    if (conv == c->state().conversations.end()) continue;
    for (const StoredMessage& m : conv->second.messages)
      if (m.body.group) seen_.emplace(group_digest(*m.body.group), *m.body.group);
  }
  // A description an owner device made and replaced within one command or
  // sync is held by no one, yet its history keeps what it was made on.
  for (Client* c : owners_) {
    if (c == busy_) continue;
    auto h = c->state().group_history.find(gid_);
    if (h == c->state().group_history.end()) continue;
    for (const SeenGroup& e : h->second) {
      if (seen_.contains(e.digest)) continue;
      GroupMeta links;
      links.base = e.base;
      links.merged = e.merged;
      seen_.emplace(e.digest, std::move(links));
    }
  }
}

// Whether the description `from` was made after seeing `target`: `target`
// is reached from it through "base" and "merged".
bool ModelWorld::saw(const std::string& from, const std::string& target) const {
  std::set<std::string> visited;
  std::vector<std::string> todo{from};
  while (!todo.empty()) {
    std::string d = std::move(todo.back());
    todo.pop_back();
    if (d == target) return true;
    if (d.empty() || !visited.insert(d).second) continue;
    auto it = seen_.find(d);
    if (it == seen_.end()) continue;
    todo.push_back(it->second.base);
    todo.push_back(it->second.merged);
  }
  return false;
}


std::string ModelWorld::who(const std::string& account) const {
  if (account == owners_[0]->state().account_id) return "A";
  for (const char* n : {"B", "C", "D"})
    if (account == account_of(n)) return n;
  return short_id(account);
}

std::string ModelWorld::describe(const GroupMeta& g) const {
  std::string out = "{";
  for (const auto& m : g.members) out += (out.size() > 1 ? "," : "") + who(m);
  out += "} v" + std::to_string(g.version) + " " + short_id(group_digest(g));
  if (!g.base.empty()) out += " on " + short_id(g.base);
  if (!g.merged.empty()) out += "+" + short_id(g.merged);
  return out;
}

void ModelWorld::cut(std::string_view path, bool after) {
  ovra_account_server::Faults f;
  f.routes.push_back({"POST", std::string(path), ovra_account_server::FaultKind::Drop, after, 0, "", 1, 0});
  w_->server().set_faults(std::move(f));
}

void ModelWorld::step() {
  const int roll = pick(100);
  int i = pick(static_cast<int>(owners_.size()));
  if (busy_ == &owner(i)) i = (i + 1) % static_cast<int>(owners_.size());
  if (roll < 35) return change_step(i, false);
  if (roll < 50) return change_step(i, true);
  if (roll < 85) {
    std::vector<Client*> all = everyone();
    Client* c = all[static_cast<std::size_t>(pick(static_cast<int>(all.size())))];
    if (c == busy_ || (c == &owner(laggard_) && chance(70))) return note("(no sync)");
    return sync_step(*c, chance(10));
  }
  post_step(i);
}

ModelWorld::Flips ModelWorld::random_flips(const GroupMeta& g) {
  std::vector<std::string> names{"B", "C", "D"};
  std::shuffle(names.begin(), names.end(), rng_);
  names.resize(chance(25) ? 2 : 1);
  Flips out;
  std::size_t others = g.members.size() - 1;
  for (const auto& n : names) {
    const bool in = std::ranges::count(g.members, account_of(n)) > 0;
    // A group of the owner alone has no one to post to.
    if (in && others == 1) continue;
    others = in ? others - 1 : others + 1;
    out.emplace_back(n, !in);
  }
  return out;
}

// After syncing, undoes one member change another device made that the
// description held shows and was made on.
ModelWorld::Flips ModelWorld::undo_flip(int i) {
  sync_step(owner(i), false);
  const GroupMeta* g = held(owner(i));
  if (g == nullptr) return {};
  const std::string mine = group_digest(*g);
  std::vector<const Change*> seen;
  for (const Change& ch : changes_)
    if (ch.device != i && saw(mine, ch.made) &&
        (std::ranges::count(g->members, account_of(ch.member)) > 0) == ch.add)
      seen.push_back(&ch);
  if (seen.empty()) return {};
  const Change& ch = *seen[static_cast<std::size_t>(pick(static_cast<int>(seen.size())))];
  if (ch.add && g->members.size() == 2) return {};
  note("A" + std::to_string(i + 1) + " undoes step " + std::to_string(ch.step));
  return {{ch.member, !ch.add}};
}

void ModelWorld::change_step(int i, bool undo) {
  const GroupMeta* g = held(owner(i));
  if (g == nullptr) return note("A" + std::to_string(i + 1) + " holds no group");
  const Flips flips = undo ? undo_flip(i) : random_flips(*g);
  if (flips.empty()) return note("A" + std::to_string(i + 1) + " has nothing to undo");
  const int roll = pick(100);
  if (roll >= 85 && busy_ == nullptr) return held_back_change(i, flips);
  const std::string before = group_digest(*held(owner(i)));
  const bool cut_here = roll >= 65;
  if (cut_here) cut("/api/v1/messages", roll >= 75);
  const auto r = call_change(i, flips);
  w_->server().clear_faults();
  record_change(i, flips, before, r, !cut_here ? "" : roll >= 75 ? " [answer lost]" : " [cut]");
}

Result<std::uint64_t> ModelWorld::call_change(int i, const Flips& flips) {
  std::vector<std::string> add;
  std::vector<std::string> remove;
  for (const auto& [n, in] : flips) (in ? add : remove).push_back(account_of(n));
  return update_group_members(owner(i), gid_, add, remove);
}

// A change counts once the device stores a new description that shows it,
// answered ok or owed; one answered ok that its device does not hold is a
// fault of its own.
void ModelWorld::record_change(int i, const Flips& flips, const std::string& before, const Result<std::uint64_t>& r,
                               std::string_view how) {
  std::string what = "A" + std::to_string(i + 1);
  for (const auto& [n, in] : flips) what += (in ? " +" : " -") + n;
  what += how;
  const GroupMeta* g = held(owner(i));
  const std::string after = g != nullptr ? group_digest(*g) : "";
  bool shows = g != nullptr && after != before;
  for (const auto& [n, in] : flips)
    shows = shows && (std::ranges::count(g->members, account_of(n)) > 0) == in;
  note(what + " -> " + (r ? "ok" : r.error().to_string()) + (g != nullptr ? ", holds " + describe(*g) : ""));
  if (!shows) {
    if (r) problem("[step] a change answered ok is not held on its device: " + what);
    return;
  }
  seen_.emplace(after, *g);
  for (const auto& [n, in] : flips) changes_.push_back(Change{i, n, in, after, r.has_value(), step_});
}

// The change's post waits at the server while other devices go on; then it
// is taken and answered.
void ModelWorld::held_back_change(int i, const Flips& flips) {
  std::mutex mu;
  std::condition_variable cv;
  bool armed = true;
  bool taken = false;
  bool released = false;
  bool done = false;
  w_->server().set_body_tap([&](std::string_view method, std::string_view path, std::string_view) {
    std::unique_lock lock(mu);
    if (!armed || method != "POST" || path != "/api/v1/messages") return;
    armed = false;
    taken = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
  });
  const std::string before = group_digest(*held(owner(i)));
  Result<std::uint64_t> r = std::unexpected(ClientError::invalid_input("not made"));
  busy_ = &owner(i);
  std::thread t([&] {
    r = call_change(i, flips);
    std::lock_guard lock(mu);
    done = true;
    cv.notify_all();
  });
  bool was_held = false;
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return taken || done; });
    armed = false;
    was_held = taken;
  }
  if (was_held) {
    note("A" + std::to_string(i + 1) + "'s change is held back");
    for (int n = 1 + pick(3); n > 0; --n) step();
  }
  {
    std::lock_guard lock(mu);
    released = true;
  }
  cv.notify_all();
  t.join();
  w_->server().set_body_tap({});
  busy_ = nullptr;
  record_change(i, flips, before, r, " [held back]");
}

void ModelWorld::sync_step(Client& c, bool ack_cut) {
  if (ack_cut) cut("/api/v1/messages/ack", false);
  auto r = sync(c);
  w_->server().clear_faults();
  std::string line = name_of(&c) + " syncs" + (ack_cut ? " [ack cut]" : "");
  if (!r) {
    line += ": " + r.error().to_string();
    if (!ack_cut) problem("[step] " + line);
  }
  if (const GroupMeta* g = held(c)) line += ", holds " + describe(*g);
  note(line);
}

void ModelWorld::post_step(int i) {
  const int roll = pick(100);
  if (roll >= 60) cut("/api/v1/messages", roll >= 80);
  const std::string text = "mid " + std::to_string(step_);
  auto r = send_message_with(owner(i), gid_, {}, text, {}, {}, {});
  w_->server().clear_faults();
  note("A" + std::to_string(i + 1) + " posts" + (roll >= 80 ? " [answer lost]" : roll >= 60 ? " [cut]" : "") + ": " +
       (r ? "ok" : r.error().to_string()));
}

std::string ModelWorld::fingerprint(const Client& c) const {
  const State& s = c.state();
  const GroupMeta* g = held(c);
  std::ostringstream os;
  os << (g != nullptr ? group_digest(*g) : "-") << ' ' << s.owed_controls.size() << ' ' << s.owed_posts.size() << ' '
     << stored_messages(s) << ' ' << s.security_events.size() << ' ' << s.own_group_changes.size() << ' '
     << s.group_seen.size();
  return os.str();
}

// Every device syncs, in a random order each round, until a whole round
// changes nothing and nothing is owed; what waits for its retry is made
// due by moving the clock. The quiet round is the idle sync at rest.
bool ModelWorld::come_to_rest() {
  constexpr int kRounds = 12;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<Client*> order = everyone();
    std::shuffle(order.begin(), order.end(), rng_);
    bool quiet = true;
    for (Client* c : order) {
      const std::string was = fingerprint(*c);
      auto r = sync(*c);
      if (!r) problem("[rest] " + name_of(c) + "'s sync failed: " + r.error().to_string());
      quiet = quiet && r && r->messages.empty() && r->left_queued == 0 && fingerprint(*c) == was;
    }
    observe();
    bool owed = false;
    for (Client* c : order) owed = owed || !c->state().owed_controls.empty() || !c->state().owed_posts.empty();
    if (quiet && !owed) {
      note("at rest after " + std::to_string(round + 1) + " rounds");
      return true;
    }
    if (owed) {
      // Server and client move together: requests carry the client's time.
      move_clocks(*w_, kLongestRetryDelaySecs + 1);
    }
  }
  problem("[rest] the world did not come to rest (a round of syncs without any change and nothing owed) in " +
          std::to_string(kRounds) + " rounds");
  check_nothing_owed();
  return false;
}

void ModelWorld::check_nothing_owed() {
  for (Client* c : everyone()) {
    const State& s = c->state();
    if (!s.owed_controls.empty() || !s.owed_posts.empty())
      problem("[owed] " + name_of(c) + " still owes " + std::to_string(s.owed_controls.size()) + " controls and " +
              std::to_string(s.owed_posts.size()) + " posts");
  }
}

void ModelWorld::check_descriptions() {
  const GroupMeta& end = *held(owner(0));
  const std::string digest = group_digest(end);
  for (std::size_t i = 1; i < owners_.size(); ++i) {
    const GroupMeta* g = held(*owners_[i]);
    if (g == nullptr || group_digest(*g) != digest)
      problem("[one description] " + name_of(owners_[i]) + " holds " + (g ? describe(*g) : "nothing") + ", A1 " +
              describe(end));
  }
  for (Client* m : {b_, b2_, c_, d_}) {
    const GroupMeta* g = held(*m);
    const bool member = std::ranges::count(end.members, m->state().account_id) > 0;
    if (member && (g == nullptr || g->members != end.members || g->version != end.version))
      problem("[one description] member " + name_of(m) + " holds " + (g ? describe(*g) : "nothing") + ", A1 " +
              describe(end));
    if (!member && g != nullptr && std::ranges::count(g->members, m->state().account_id) > 0)
      problem("[one description] removed " + name_of(m) + " counts itself in: " + describe(*g) + ", A1 " +
              describe(end));
  }
}

// A change is in effect, or a change made on a description that showed it
// changed its member again, or one made beside it changed its member the
// other way and its device's person was told.
void ModelWorld::check_changes() {
  const GroupMeta& end = *held(owner(0));
  auto beside = [&](const Change& ch) {
    return std::ranges::any_of(changes_, [&](const Change& o) {
      return o.member == ch.member && o.add != ch.add && !saw(o.made, ch.made) && !saw(ch.made, o.made);
    });
  };
  for (const Change& ch : changes_) {
    if ((std::ranges::count(end.members, account_of(ch.member)) > 0) == ch.add) continue;
    const bool undone = std::ranges::any_of(changes_, [&](const Change& o) {
      return o.member == ch.member && o.made != ch.made && saw(o.made, ch.made);
    });
    if (undone) continue;
    const bool conflict = beside(ch);
    if (conflict && std::ranges::count(notices(owner(ch.device), gid_), std::string(kGivenUp)) > 0) continue;
    problem(std::string("[change lost] step ") + std::to_string(ch.step) + ": A" + std::to_string(ch.device + 1) +
            (ch.add ? " +" : " -") + ch.member + (ch.answered_ok ? " (ok)" : " (owed)") + " made " +
            short_id(ch.made) + " is not in effect in " + describe(end) +
            (conflict ? "; a change beside it changed that member otherwise, and its person was not told" : ""));
  }
  // The person is told once for each change that lost: never more often
  // than its device made changes that met one beside them.
  for (std::size_t i = 0; i < owners_.size(); ++i) {
    const auto told =
        static_cast<std::size_t>(std::ranges::count(notices(*owners_[i], gid_), std::string(kGivenUp)));
    const auto could_lose = static_cast<std::size_t>(std::ranges::count_if(
        changes_, [&](const Change& ch) { return ch.device == static_cast<int>(i) && beside(ch); }));
    if (told > could_lose)
      problem("[notice] " + name_of(owners_[i]) + " was told " + std::to_string(told) +
              " times that a change did not take effect; only " + std::to_string(could_lose) +
              " of its changes met one beside them");
  }
}

// One post from each owner device and, in a group, each member's device,
// read exactly by the devices of the members of the description at rest.
void ModelWorld::check_posts() {
  const GroupMeta& end = *held(owner(0));
  if (end.members.size() == 1) {
    clean_ = true;
    return note("the owner alone is left: no posts");
  }
  std::vector<std::pair<Client*, std::string>> posts;
  for (Client* from : everyone()) {
    const bool member = std::ranges::count(end.members, from->state().account_id) > 0;
    const bool owner_device = std::ranges::count(owners_, from) > 0;
    if (!member || (channel_ && !owner_device)) continue;
    const std::string text = "at rest from " + name_of(from);
    auto sent = send_message_with(*from, gid_, {}, text, {}, {}, {});
    if (!sent) problem("[post] " + name_of(from) + " cannot post at rest: " + sent.error().to_string());
    posts.emplace_back(from, text);
  }
  if (!come_to_rest()) return;
  clean_ = true;
  for (const auto& [from, text] : posts)
    for (Client* r : everyone()) {
      if (r == from) continue;
      const bool member = std::ranges::count(end.members, r->state().account_id) > 0;
      std::size_t got = 0;
      if (auto conv = r->state().conversations.find(gid_); conv != r->state().conversations.end())
        got = static_cast<std::size_t>(std::ranges::count_if(
            conv->second.messages, [&](const StoredMessage& m) { return m.body.text == text; }));
      if (got != (member ? 1u : 0u))
        problem("[post] " + name_of(r) + (member ? "" : " (no member)") + " read \"" + text + "\" " +
                std::to_string(got) + " times");
    }
}

void ModelWorld::check_events() {
  for (Client* c : everyone()) {
    const auto& ev = c->state().security_events;
    for (std::size_t k = events_at_start_[c]; k < ev.size(); ++k) {
      // A removed member refusing a post an owner device made on a
      // description that still listed it is told apart: the owner sent it.
      const bool left = ev[k].detail.find("message for a group I left") != std::string::npos;
      problem(std::string(left ? "[event, post of an owner refused] " : "[event] ") + name_of(c) + " recorded " +
              ev[k].kind + ": " + ev[k].detail);
    }
  }
}

void ModelWorld::describe_end() {
  for (Client* c : everyone()) {
    const GroupMeta* g = held(*c);
    note("end: " + name_of(c) + " holds " + (g ? describe(*g) : "nothing") + ", owes " +
         std::to_string(c->state().owed_controls.size()) + "/" + std::to_string(c->state().owed_posts.size()) +
         ", " + std::to_string(notices(*c, gid_).size()) + " notices");
    if (auto h = c->state().group_history.find(gid_); h != c->state().group_history.end())
      for (const auto& e : h->second)
        note("   hist " + name_of(c) + " v" + std::to_string(e.version) + " " + short_id(e.digest) + " on " +
             short_id(e.base) + "+" + short_id(e.merged) + (e.own ? " own" : "") + (e.told ? " told" : ""));
  }
}

std::vector<std::string> ModelWorld::run() {
  const auto t0 = std::chrono::steady_clock::now();
  auto ms = [&] {
    const auto d = std::chrono::steady_clock::now() - t0;
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
  };
  // The worlds of a cast share its accounts, and the server bounds how
  // often one device fetches another account's prekeys in a minute: each
  // world begins a minute after the last.
  move_clocks(*w_, 61);
  channel_ = chance(40);
  laggard_ = pick(static_cast<int>(owners_.size()));
  std::vector<std::string> start{account_of("B"), account_of("C")};
  if (chance(50)) start.push_back(account_of("D"));
  auto made = create_group(owner(0), "Crew", start, 1, channel_);
  if (!made) return {"[step] the group was not created: " + made.error().to_string()};
  gid_ = *made;
  for (int round = 0; round < 2; ++round)
    for (Client* c : everyone())
      if (auto r = sync(*c); !r) problem("[step] " + name_of(c) + "'s first sync failed: " + r.error().to_string());
  for (Client* c : everyone()) events_at_start_[c] = c->state().security_events.size();
  observe();
  note("seed " + std::to_string(seed_) + ": " + (channel_ ? "channel " : "group ") + describe(*held(owner(0))) + ", " +
       std::to_string(owners_.size()) + " owner devices, A" + std::to_string(laggard_ + 1) + " lags");
  const std::size_t steps = 6 + static_cast<std::size_t>(pick(7));
  for (step_ = 1; step_ <= steps; ++step_) {
    step();
    observe();
  }
  note("steps done at " + ms());
  if (come_to_rest()) {
    note("at rest at " + ms());
    check_descriptions();
    check_changes();
    check_nothing_owed();
    check_posts();
  }
  check_events();
  note("checked at " + ms());
  if (!problems_.empty()) describe_end();
  return problems_;
}

class GroupModelE2E : public ::testing::TestWithParam<int> {
 protected:
  static void TearDownTestSuite() { casts.clear(); }
  // By the owner's device count, shared by the shards one process runs.
  static inline std::map<int, std::unique_ptr<Cast>> casts;
};

// scripts/group-model.sh runs many more worlds, in parallel processes.
TEST_P(GroupModelE2E, EveryWorldComesToRestOnOneDescription) {
  const std::vector<std::uint64_t> seeds = shard_seeds(GetParam());
  const bool always = env_number("OVRA_GROUP_MODEL_TRACE", 0) != 0;
  std::vector<std::uint64_t> failed;
  const auto began = std::chrono::steady_clock::now();
  for (std::uint64_t seed : seeds) {
    std::vector<std::string> problems;
    std::vector<std::string> trace;
    {
      std::unique_ptr<Cast>& cast = casts[owner_devices(seed)];
      if (!cast) cast = make_cast(owner_devices(seed));
      ModelWorld world(seed, *cast);
      problems = world.run();
      trace = world.trace();
      // A world that did not end at rest may leave work behind: the next
      // world of that size gets a fresh cast.
      if (!world.left_clean()) casts.erase(owner_devices(seed));
    }
    if (!problems.empty()) failed.push_back(seed);
    for (const auto& p : problems) std::cout << "[model] seed " << seed << " " << p << "\n";
    if (always || (!problems.empty() && failed.size() <= 3)) {
      std::cout << "[model] trace of seed " << seed << ":\n";
      for (const auto& t : trace) std::cout << "    " << t << "\n";
    }
    std::cout << std::flush;
  }
  const auto ms =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - began).count();
  std::ostringstream list;
  for (std::uint64_t s : failed) list << ' ' << s;
  std::cout << "[model] shard " << GetParam() << ": " << seeds.size() - failed.size() << " passed, " << failed.size()
            << " failed in " << ms << " ms; failing seeds:" << list.str() << std::endl;
  EXPECT_TRUE(failed.empty()) << "failing seeds (replay one with OVRA_GROUP_MODEL_SEED):" << list.str();
}

INSTANTIATE_TEST_SUITE_P(Shards, GroupModelE2E, ::testing::Range(0, kShards));

}  // namespace
}  // namespace messaging_e2e

// Verdicts on identity logs kept while a profile is unlocked: every verdict
// equals a full verification, on the fault switch's forked, rolled-back and
// foreign logs as on good ones.
#include <gtest/gtest.h>

#include "messaging_world.h"
#include "ovra/client/keys.h"
#include "ovra/identity/b64.h"

namespace messaging_e2e {
namespace {

using ovra_identity::trust::RefreshOutcome;

void expect_same(const RefreshOutcome& a, const RefreshOutcome& b) {
  EXPECT_EQ(a.trust, b.trust);
  EXPECT_EQ(a.pin, b.pin);
  EXPECT_EQ(a.events, b.events);
  ASSERT_EQ(a.state.has_value(), b.state.has_value());
  if (a.state) {
    EXPECT_EQ(a.state->account_id, b.state->account_id);
    EXPECT_EQ(a.state->len, b.state->len);
    EXPECT_EQ(a.state->head, b.state->head);
    EXPECT_EQ(a.state->devices, b.state->devices);
    EXPECT_EQ(a.state->revoked, b.state->revoked);
  }
}

TEST(VerifiedLogs, CachedVerdictsEqualFullVerification) {
  World w;
  Client& a = w.create("alice");
  Client& b = w.create("bob");
  Client& m = w.create("mallory");
  World::befriend(b, a);
  World::befriend(a, b);
  const std::string alice = a.state().account_id;
  const std::optional<Pin> pin = b.state().contacts.at(alice).pin;

  struct Case {
    const char* name;
    ovra_account_server::Faults faults;
  };
  std::vector<Case> cases;
  cases.push_back({"good", {}});
  {
    ovra_account_server::Faults f;
    f.log_rollback[alice] = 1;
    cases.push_back({"rolled back", f});
  }
  {
    ovra_account_server::Faults f;
    f.log_foreign[alice] = m.state().account_id;
    cases.push_back({"foreign", f});
  }
  {
    auto key = aik(a);
    ASSERT_TRUE(key);
    auto log = ovra_identity::IdentityLog::genesis(*key, alice, now());
    auto dev = new_device_secrets();
    auto cert = issue_cert(*key, alice, "6f1c4c2e-8a3b-4d5e-9f60-1a2b3c4d5e6f", "fork", 1, 1, true,
                           dev->sig.verifying_key(), dev->kem.public_key(), dev->extra);
    ASSERT_TRUE(log->append(*key, ovra_identity::LogEvent::device_added(*cert), now()));
    ovra_account_server::Faults f;
    for (const auto& e : log->entries) f.log_override[alice].push_back(ovra_identity::b64::enc(e.encode()));
    cases.push_back({"forked", f});
  }
  // Every case twice, so that the second round is answered from the table.
  const std::size_t held = b.verified_logs().size();
  for (int round = 0; round < 2; ++round) {
    for (const auto& k : cases) {
      SCOPED_TRACE(std::string(k.name) + " round " + std::to_string(round));
      w.server().set_faults(k.faults);
      auto log = fetch_log(b, alice);
      ASSERT_TRUE(log) << log.error();
      const RefreshOutcome full = ovra_identity::trust::evaluate_refresh(*log, pin);
      expect_same(b.verified_logs().judge(*log, pin), full);
      expect_same(b.verified_logs().judge(*log, std::nullopt), ovra_identity::trust::evaluate_refresh(*log, std::nullopt));
      // A log with its entry hashes worked out beforehand has the same verdict.
      expect_same(b.verified_logs().judge(HashedLog::of(*log), pin), full);
    }
  }
  EXPECT_EQ(b.verified_logs().size(), held + 2 * cases.size());

  // Through the inbox: a judged good log, then a rolled-back one, refuses
  // the sender as a full verification does.
  w.server().clear_faults();
  const MessageBody first = direct_body(a, b.state().account_id, "first");
  ASSERT_TRUE(post_body(a, first, {b.state().account_id}));
  auto got = sync(b);
  ASSERT_TRUE(got) << got.error();
  ASSERT_EQ(got->messages.size(), 1u);
  const MessageBody second = direct_body(a, b.state().account_id, "second");
  ASSERT_TRUE(post_body(a, second, {b.state().account_id}));
  ovra_account_server::Faults f;
  f.log_rollback[alice] = 1;
  w.server().set_faults(f);
  got = sync(b);
  ASSERT_TRUE(got) << got.error();
  EXPECT_TRUE(got->messages.empty());
  EXPECT_EQ(b.state().contacts.at(alice).state, TrustState::Warning);
  EXPECT_EQ(b.state().security_events.back().detail,
            "A message could not be authenticated and was discarded (contact " + alice +
                " requires re-verification before sending).");
}

}  // namespace
}  // namespace messaging_e2e

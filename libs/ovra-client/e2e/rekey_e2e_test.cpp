// Re-keyings of the cloud vault that do not finish at once, end to end
// against the local account server: an approval whose re-keying is cut
// short by the disk or by the network, an approval made while a
// revocation's re-keying is unfinished, the lookup of the own identity log
// that builds a re-keying's recipients cut before or after the server, and
// a revocation made from a device that cannot open every entry. Whatever
// happens, every entry stays listed and opens on every device that should
// have it, once the fault is gone and the next command ran, and no entry
// is said to fail its checks.
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "failing_writes.h"
#include "ovra/account_server/server.h"
#include "ovra/client/clock.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/owed.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/rekey.h"

namespace ovra_client {
namespace {

namespace fs = std::filesystem;
using ovra_account_server::AccountServer;
using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

Protector light_protector() {
  return Protector::passphrase_with("correct horse battery staple",
                                    {256, 1, 1});
}

std::vector<std::uint8_t> read_all(const fs::path &p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i)
    v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

// The details of the re-keying events that say an entry is at fault or
// that a level has no device: none of them may come from a fault on this
// side or of the network.
std::vector<std::string> blaming_events(const State &s) {
  std::vector<std::string> out;
  for (const SecurityEvent &e : s.security_events) {
    if (e.kind != security_kind::kVaultRewrapSkipped)
      continue;
    const std::string_view d = e.detail;
    if (d.ends_with(" failed verification during re-keying.") ||
        d.starts_with("A cloud vault entry failed") ||
        d.find("no active device") != std::string_view::npos)
      out.push_back(e.detail);
  }
  return out;
}

class RekeyE2E : public ::testing::Test {
protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() /
            ("ovra-rekey-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "files");
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<AccountServer>(o);
    auto port = server_->start(0, root_ / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    auto made = create_account(root_ / "manager", light_protector(), base_,
                               "alice", "password-alice", "laptop", "desktop");
    ASSERT_TRUE(made.has_value()) << made.error();
    code_ = made->recovery.code;
    clients_.push_back(std::make_unique<Client>(std::move(made->client)));
  }
  void TearDown() override {
    server_->set_body_tap({});
    ovra_e2e::stop_failing_writes();
    clients_.clear();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Client &manager() { return *clients_.front(); }

  Client &keep(Client c) {
    clients_.push_back(std::make_unique<Client>(std::move(c)));
    return *clients_.back();
  }

  // A new device whose request waits for approval, its code shown on both
  // sides.
  Client &joining(const std::string &name) {
    auto c = begin_enrollment(root_ / name, light_protector(), base_, "alice",
                              "password-alice", name, "desktop");
    EXPECT_TRUE(c.has_value()) << (c ? "" : c.error().to_string());
    if (!c)
      std::abort();
    Client &n = keep(std::move(*c));
    EXPECT_TRUE(enrollment_code(n).has_value());
    EXPECT_TRUE(pending_enrollments(manager()).has_value());
    EXPECT_TRUE(enrollment_code(n).has_value());
    return n;
  }

  Client &enrolled(const std::string &name) {
    Client &n = joining(name);
    auto approved =
        approve_enrollment(manager(), n.state().pending_enrollment->id, false);
    EXPECT_TRUE(approved.has_value())
        << (approved ? "" : approved.error().to_string());
    auto done = complete_enrollment(n);
    EXPECT_TRUE(done.has_value() && *done)
        << (done ? "" : done.error().to_string());
    return n;
  }

  // Uploads a file from `c` and remembers its content.
  void upload(Client &c, std::size_t size) {
    const auto bytes =
        pattern(size, static_cast<std::uint8_t>(contents_.size() + 1));
    const fs::path p =
        root_ / "files" / ("f" + std::to_string(contents_.size()));
    std::ofstream(p, std::ios::binary)
        .write(reinterpret_cast<const char *>(bytes.data()),
               static_cast<std::streamsize>(bytes.size()));
    auto id = cloud_upload(c, p, "", {});
    ASSERT_TRUE(id.has_value()) << id.error();
    contents_.emplace(*id, bytes);
  }

  // Every entry uploaded is listed on `c` and opens there as uploaded.
  void expect_all_open(Client &c, const std::string &who) {
    SCOPED_TRACE(who);
    auto items = cloud_list(c);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(items->size(), contents_.size());
    for (const auto &[id, bytes] : contents_) {
      const fs::path out = root_ / ("got-" + id);
      auto got = cloud_download(c, id, out);
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error();
      EXPECT_EQ(read_all(out), bytes) << id;
    }
  }

  // The manager's profile as the next process opens it.
  Client &reopened_manager() {
    const fs::path dir = manager().dir();
    clients_.front().reset();
    auto r = Client::open(dir, light_protector());
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().to_string());
    if (!r)
      std::abort();
    clients_.front() = std::make_unique<Client>(std::move(*r));
    return manager();
  }

  // How many requests of `method` to paths that begin with `prefix` five
  // quick cloud listings on the manager make.
  std::size_t asked_by_five_listings(const std::string &method,
                                     const std::string &prefix) {
    server_->clear_request_log();
    for (int i = 0; i < 5; ++i)
      EXPECT_TRUE(cloud_list(manager()).has_value());
    const auto log = server_->request_log();
    return static_cast<std::size_t>(
        std::count_if(log.begin(), log.end(), [&](const auto &r) {
          return r.method == method && r.path.starts_with(prefix);
        }));
  }

  std::string log_path() const {
    return "/api/v1/accounts/" + clients_.front()->state().account_id +
           "/identity-log";
  }

  fs::path root_;
  std::unique_ptr<AccountServer> server_;
  std::string base_;
  std::string code_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::map<std::string, std::vector<std::uint8_t>>
      contents_; // entry id -> plaintext
};

// ----- an approval whose re-keying is cut short
// ------------------------------------------

struct ApprovalCut {
  std::string name;
  std::optional<RouteFault> fault; // the network's fault, lasting until cleared
  bool disk_full; // writes of the re-keyed copies fail as on a full disk
  bool retried; // finished by the approval asked again, else by a cloud command
};

void PrintTo(const ApprovalCut &cut, std::ostream *os) { *os << cut.name; }

class ApprovalCutE2E : public RekeyE2E,
                       public ::testing::WithParamInterface<ApprovalCut> {};

// The approval stands and the new device completes its enrollment; once the
// fault is gone, the next process of the manager finishes the re-keying
// (the retried approval answers ok, not "not found"), the new device opens
// every entry, and still does after it revoked the approving device.
TEST_P(ApprovalCutE2E, TheNewDeviceGetsEveryEntry) {
  const ApprovalCut &cut = GetParam();
  Client &m = manager();
  upload(m, 3000);
  upload(m, 70'000);
  upload(m, 10);
  Client &n = joining("phone");
  const std::string request = n.state().pending_enrollment->id;
  if (cut.fault) {
    Faults f;
    f.routes.push_back(*cut.fault);
    server_->set_faults(f);
  }
  if (cut.disk_full)
    ovra_e2e::fail_writes_into("rw-out", 0);
  auto approved = approve_enrollment(m, request, true);
  ASSERT_FALSE(approved.has_value());
  if (cut.disk_full) {
    EXPECT_EQ(approved.error(), ClientError::from_errno(ENOSPC));
  }
  auto done = complete_enrollment(n);
  ASSERT_TRUE(done.has_value()) << done.error();
  ASSERT_TRUE(*done);
  server_->clear_faults();
  ovra_e2e::stop_failing_writes();

  Client &r = reopened_manager();
  EXPECT_FALSE(r.state().pending_rekeys.empty());
  if (cut.retried) {
    auto again = approve_enrollment(r, request, true);
    ASSERT_TRUE(again.has_value()) << again.error();
  } else {
    ASSERT_TRUE(cloud_list(r).has_value());
  }
  EXPECT_TRUE(r.state().pending_rekeys.empty());
  expect_all_open(n, "the new device");

  // The new device replaces the approving one.
  auto rewrapped = revoke_device(n, r.state().device_id, "superseded");
  ASSERT_TRUE(rewrapped.has_value()) << rewrapped.error();
  EXPECT_EQ(*rewrapped, contents_.size());
  expect_all_open(n, "the new device, alone");
  EXPECT_EQ(blaming_events(r.state()), std::vector<std::string>{});
  EXPECT_EQ(blaming_events(n.state()), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(
    Cases, ApprovalCutE2E,
    ::testing::Values(
        ApprovalCut{"DiskFullThenRetried", std::nullopt, true, true},
        ApprovalCut{"DiskFullThenCloudCommand", std::nullopt, true, false},
        ApprovalCut{"ReplacementCutThenRetried",
                    RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false,
                               0, "", -1},
                    false, true},
        ApprovalCut{"ReplacementAnswerLostThenCloudCommand",
                    RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, true,
                               0, "", -1},
                    false, false},
        ApprovalCut{"UploadCutThenCloudCommand",
                    RouteFault{"POST", "/api/v1/blobs*", FaultKind::Drop, false,
                               0, "", -1},
                    false, false}),
    [](const ::testing::TestParamInfo<ApprovalCut> &row) {
      return row.param.name;
    });

// ----- an approval while a revocation's re-keying is unfinished
// ---------------------------

// The revocation's re-keying is finished first: the entry the revoked
// device wrote is carried over under the revocation's leniency, not
// reported as failing authentication, and the approved device opens it.
TEST_F(RekeyE2E, AnApprovalFirstFinishesAnUnfinishedRevocation) {
  Client &m = manager();
  Client &old = enrolled("old");
  upload(m, 2000);
  upload(old, 3000);
  Faults f;
  f.routes.push_back(
      RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false, 0, "", -1});
  server_->set_faults(f);
  ASSERT_FALSE(revoke_device(m, old.state().device_id, "lost").has_value());
  server_->clear_faults();
  ASSERT_FALSE(m.state().pending_rekeys.empty());

  Client &n = joining("phone");
  auto approved =
      approve_enrollment(m, n.state().pending_enrollment->id, false);
  ASSERT_TRUE(approved.has_value()) << approved.error();
  EXPECT_TRUE(m.state().pending_rekeys.empty());
  auto done = complete_enrollment(n);
  ASSERT_TRUE(done.has_value() && *done);
  expect_all_open(n, "the new device");
  expect_all_open(m, "the manager");
  EXPECT_EQ(blaming_events(m.state()), std::vector<std::string>{});
}

// ----- automatic tries wait their turn
// -------------------------------------------------------

// An approval cut before the server leaves its request listed and its
// re-keying owed. The cloud commands ask what became of it once, then wait
// their turn however quickly they follow; the person's repeat does not
// wait, and posts the approval.
TEST_F(RekeyE2E, AnUndecidedApprovalIsAskedAboutOnceThenWaits) {
  Client &m = manager();
  upload(m, 500);
  Client &n = joining("phone");
  const std::string request = n.state().pending_enrollment->id;
  Faults f;
  f.routes.push_back(RouteFault{"POST",
                                "/api/v1/enrollments/" + request + "/approve",
                                FaultKind::Drop, false, 0, "", -1});
  server_->set_faults(f);
  ASSERT_FALSE(approve_enrollment(m, request, false).has_value());
  server_->clear_faults();
  ASSERT_FALSE(m.state().pending_rekeys.empty());

  EXPECT_EQ(asked_by_five_listings("GET", "/api/v1/enrollments"), 1u);
  ASSERT_FALSE(m.state().pending_rekeys.empty());
  EXPECT_FALSE(due(m.state().pending_rekeys.front().attempts, now()));

  auto again = approve_enrollment(m, request, false);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(m.state().pending_rekeys.empty());
  auto done = complete_enrollment(n);
  ASSERT_TRUE(done.has_value() && *done);
  expect_all_open(n, "the new device");
}

// A revocation whose re-keying keeps failing: after the person's attempt,
// the cloud commands make one automatic try, which fails and is noted, and
// then leave the vault alone until its wait is over; the first command
// after the wait finishes the re-keying.
TEST_F(RekeyE2E, AFailedAutomaticRekeyingWaitsItsTurn) {
  Client &m = manager();
  Client &old = enrolled("old");
  upload(m, 500);
  Faults f;
  f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Json,
                                false, 503, R"({"error":"unavailable"})", -1});
  server_->set_faults(f);
  ASSERT_FALSE(revoke_device(m, old.state().device_id, "lost").has_value());
  EXPECT_EQ(asked_by_five_listings("PUT", "/api/v1/vault/"), 1u);
  server_->clear_faults();
  ASSERT_FALSE(m.state().pending_rekeys.empty());
  EXPECT_EQ(m.state().pending_rekeys.front().attempts.attempts, 1u);

  // The wait over, as the record tells it.
  m.state().pending_rekeys.front().attempts.next_try = now();
  ASSERT_TRUE(cloud_list(m).has_value());
  EXPECT_TRUE(m.state().pending_rekeys.empty());
  expect_all_open(m, "the manager");
}

// ----- the lookup of the own log that builds the recipients, cut
// -----------------------

// Cuts the `nth` GET of the account's identity log that follows the first
// request whose method and path begin as given, once, before the server or
// after it (the answer lost). `happened` tells whether it came to that.
class LookupCut {
public:
  LookupCut(AccountServer &server, std::string log_path,
            std::string after_method, std::string after_path, int nth,
            bool after)
      : server_(server), log_path_(std::move(log_path)),
        method_(std::move(after_method)), path_(std::move(after_path)),
        nth_(nth), after_(after) {
    server_.set_body_tap([this](std::string_view method, std::string_view path,
                                std::string_view) {
      const std::lock_guard lock(mu_);
      if (!started_) {
        started_ = method == method_ && path.starts_with(path_);
        return;
      }
      if (happened_ || method != "GET" || path != log_path_ || ++seen_ != nth_)
        return;
      happened_ = true;
      Faults f;
      f.routes.push_back(
          RouteFault{"GET", log_path_, FaultKind::Drop, after_, 0, "", 1});
      server_.set_faults(f);
    });
  }
  ~LookupCut() {
    server_.set_body_tap({});
    server_.clear_faults();
  }
  bool happened() {
    const std::lock_guard lock(mu_);
    return happened_;
  }

private:
  AccountServer &server_;
  std::string log_path_, method_, path_;
  int nth_;
  bool after_;
  std::mutex mu_;
  bool started_ = false, happened_ = false;
  int seen_ = 0;
};

class LookupCutE2E : public RekeyE2E,
                     public ::testing::WithParamInterface<bool> {};

// A revocation with each lookup of the own log after the revocation was
// published cut in turn: whatever the command answered, the entries of the
// revoked device and the others are all carried over once a cloud command
// ran, none stays sealed to a revoked device, and no level is said to have
// no device.
TEST_P(LookupCutE2E, ARevocationLosesNothing) {
  Client &m = manager();
  upload(m, 1000);
  int cuts = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("lookup " + std::to_string(nth));
    Client &d = enrolled("d" + std::to_string(nth));
    upload(d, 2000 + static_cast<std::size_t>(nth));
    bool happened = false;
    {
      LookupCut cut(*server_, log_path(), "POST", "/api/v1/identity-log", nth,
                    GetParam());
      auto revoked = revoke_device(m, d.state().device_id, "lost");
      happened = cut.happened();
      cuts += happened ? 1 : 0;
      if (!happened) {
        ASSERT_TRUE(revoked.has_value()) << revoked.error();
      }
    }
    expect_all_open(m, "the manager");
    EXPECT_TRUE(m.state().pending_rekeys.empty());
    EXPECT_EQ(blaming_events(m.state()), std::vector<std::string>{});
    if (::testing::Test::HasFailure() || !happened)
      break;
  }
  EXPECT_GE(cuts, 1);
}

// An approval with each lookup of the own log after the approval was posted
// cut in turn: the new device completes, and once a cloud command ran on
// the manager it opens every entry; no level is said to have no device.
TEST_P(LookupCutE2E, AnApprovalLosesNothing) {
  Client &m = manager();
  upload(m, 1000);
  upload(m, 5000);
  int cuts = 0;
  for (int nth = 1;; ++nth) {
    SCOPED_TRACE("lookup " + std::to_string(nth));
    Client &n = joining("n" + std::to_string(nth));
    const std::string request = n.state().pending_enrollment->id;
    bool happened = false;
    {
      LookupCut cut(*server_, log_path(), "POST",
                    "/api/v1/enrollments/" + request + "/approve", nth,
                    GetParam());
      auto approved = approve_enrollment(m, request, false);
      happened = cut.happened();
      cuts += happened ? 1 : 0;
      if (!happened) {
        ASSERT_TRUE(approved.has_value()) << approved.error();
      }
    }
    auto done = complete_enrollment(n);
    ASSERT_TRUE(done.has_value() && *done);
    ASSERT_TRUE(cloud_list(m).has_value());
    EXPECT_TRUE(m.state().pending_rekeys.empty());
    expect_all_open(n, "the new device");
    EXPECT_EQ(blaming_events(m.state()), std::vector<std::string>{});
    if (::testing::Test::HasFailure() || !happened)
      break;
  }
  EXPECT_GE(cuts, 1);
}

INSTANTIATE_TEST_SUITE_P(BeforeOrAfterTheServer, LookupCutE2E,
                         ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &row) {
                           return row.param ? std::string("AnswerLost")
                                            : std::string("RequestCut");
                         });

// ----- entries this device cannot open
// ---------------------------------------------------

// A device restored from the recovery code is among no entry's recipients;
// when it replaces the old device, the entries it cannot open stay as they
// were, and the revocation says how many in one event.
TEST_F(RekeyE2E, ARevocationSaysHowManyEntriesItCouldNotOpen) {
  Client &m = manager();
  upload(m, 100);
  upload(m, 200);
  auto restored = recover(root_ / "restored", light_protector(), base_, "alice",
                          code_, "tablet", false, "tablet");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  Client &r = keep(std::move(*restored));
  const std::size_t before = r.state().security_events.size();
  auto rewrapped = revoke_device(r, m.state().device_id, "superseded");
  ASSERT_TRUE(rewrapped.has_value()) << rewrapped.error();
  EXPECT_EQ(*rewrapped, 0u);
  std::vector<std::string> said;
  for (std::size_t i = before; i < r.state().security_events.size(); ++i)
    if (r.state().security_events[i].kind == security_kind::kVaultRewrapSkipped)
      said.push_back(r.state().security_events[i].detail);
  EXPECT_EQ(said, std::vector<std::string>{
                      "2 cloud vault entries could not be re-keyed: this "
                      "device cannot open them."});
}

} // namespace
} // namespace ovra_client

// A revocation followed to its end by the account's manager devices, end to
// end against the local account server, with three devices of one account:
// two managers (the first, and a second that revokes) and a member that is
// revoked. The revocation's re-keying is cut before it began or at each
// entry, the revoking device restarted from its state file or never seen
// again; entries are deleted and added in the window, a new device is
// approved in it, and a device revoked long before holds an entry signed
// after its revocation. At rest every entry from before the revocation
// opens on every current device and on no revoked one, an entry a revoked
// device signed after its revocation is never trusted, no legitimate entry
// is hidden, nothing stays owed, and the next sync asks nothing more.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "ovra/account_server/server.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/outbound.h"
#include "ovra/client/owed.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/identity/b64.h"
#include "ovra/wire/answers.h"
#include "ovra/wire/request_body.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {
namespace {

namespace fs = std::filesystem;
using ovra_account_server::AccountServer;
using ovra_account_server::FaultKind;
using ovra_account_server::Faults;
using ovra_account_server::RouteFault;

Protector light_protector() { return Protector::passphrase_with("correct horse battery staple", {256, 1, 1}); }

std::string read_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::size_t events_of(const State& s, std::string_view kind, std::string_view starting = {}) {
  return static_cast<std::size_t>(std::ranges::count_if(s.security_events, [&](const SecurityEvent& e) {
    return e.kind == kind && std::string_view(e.detail).starts_with(starting);
  }));
}

constexpr std::string_view kHidden = "A cloud vault entry failed authentication and is hidden.";

class RevocationE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-revocation-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "files");
    ovra_account_server::Options o;
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<AccountServer>(o);
    auto port = server_->start(0, root_ / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    auto made = create_account(root_ / "first", light_protector(), base_, "alice", "password-alice", "first",
                               "desktop");
    ASSERT_TRUE(made.has_value()) << made.error();
    devices_["first"] = std::make_unique<Client>(std::move(made->client));
  }
  void TearDown() override {
    devices_.clear();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  Client& operator[](const std::string& name) { return *devices_.at(name); }

  // A device approved by the first one, a manager or not.
  Client& enrolled(const std::string& name, bool manager, const std::string& by = "first") {
    auto c = begin_enrollment(root_ / name, light_protector(), base_, "alice", "password-alice", name, "desktop");
    if (!c) std::abort();
    devices_[name] = std::make_unique<Client>(std::move(*c));
    Client& n = (*this)[name];
    EXPECT_TRUE(enrollment_code(n).has_value());
    EXPECT_TRUE(pending_enrollments((*this)[by]).has_value());
    EXPECT_TRUE(enrollment_code(n).has_value());
    auto approved = approve_enrollment((*this)[by], n.state().pending_enrollment->id, manager);
    EXPECT_TRUE(approved.has_value()) << (approved ? "" : approved.error().to_string());
    auto done = complete_enrollment(n);
    EXPECT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
    return n;
  }

  // Uploads a file from `by` and remembers it as an entry every current
  // device must open.
  std::string upload(const std::string& by) {
    const std::string name = "f" + std::to_string(n_++) + ".txt";
    const std::string text = "from " + by + " #" + name;
    const fs::path p = root_ / "files" / name;
    std::ofstream(p, std::ios::binary) << text;
    auto id = cloud_upload((*this)[by], p, "", {});
    EXPECT_TRUE(id.has_value()) << (id ? "" : id.error().to_string());
    if (!id) return {};
    legit_.emplace(*id, text);
    return *id;
  }

  // An entry signed by the revoked device `by`, sealed to the account's
  // devices and posted by `poster`, as a server could add it after the
  // revocation: never to be trusted.
  std::string forged(const std::string& by, const std::string& poster) {
    Client& p = (*this)[poster];
    auto identity = own_identity(p);
    EXPECT_TRUE(identity.has_value());
    std::vector<ovra_envelope::Recipient> to;
    for (const auto& [id, cert] : identity->devices)
      if (auto keys = cert.keys_for(1)) to.push_back(ovra_envelope::Recipient{keys->kem_pk});
    const fs::path src = root_ / "files" / ("forged-" + std::to_string(n_++));
    std::ofstream(src, std::ios::binary) << "forged";
    const fs::path sealed_file = root_ / "files" / ("sealed-" + std::to_string(n_++));
    auto sealed = encrypt_file_to((*this)[by], src, sealed_file, to, 1);
    EXPECT_TRUE(sealed.has_value());
    auto blob = upload_file(p, sealed_file, blob_purpose::kVault, std::nullopt, {});
    EXPECT_TRUE(blob.has_value());
    const CloudMeta meta{"forged.txt", "", {}, 6, std::nullopt, ovra_crypto::hash::to_hex(sealed->envelope_id)};
    const auto json = ovra_json::to_bytes(meta);
    auto enc = seal_small((*this)[by], kCloudMetaKind, to, json.bytes());
    EXPECT_TRUE(enc.has_value());
    auto made = p.api().post<answers::VaultCreated>(
        "/vault", to_body(VaultEntryRequest{*blob, ovra_identity::b64::enc(*enc)}));
    EXPECT_TRUE(made.has_value());
    return made->id.value.value_or("");
  }

  std::vector<VaultObject> listed(const std::string& by) {
    Client& c = (*this)[by];
    EXPECT_TRUE(ensure_session(c).has_value());
    auto entries = c.api().get<std::vector<VaultObject>>("/vault");
    EXPECT_TRUE(entries.has_value());
    return entries ? *entries : std::vector<VaultObject>{};
  }

  // Moves the server's clock past every time this process's clock gave,
  // so that what the server changes next is later than any revocation
  // made so far.
  void later() { server_->advance_clock(std::max(now(), server_->now()) - server_->now() + 10); }

  // The profile of `name` as the next process opens it from its state file.
  void restart(const std::string& name) {
    const fs::path dir = (*this)[name].dir();
    devices_[name].reset();
    auto r = Client::open(dir, light_protector());
    if (!r) std::abort();
    devices_[name] = std::make_unique<Client>(std::move(*r));
  }

  // Every legitimate entry is listed on `name` and opens there as uploaded;
  // nothing else is listed there.
  void expect_reads_all(const std::string& name) {
    SCOPED_TRACE(name);
    Client& c = (*this)[name];
    auto items = cloud_list(c);
    ASSERT_TRUE(items.has_value()) << items.error();
    std::set<std::string> ids;
    for (const CloudItem& i : *items) ids.insert(i.id);
    std::set<std::string> want;
    for (const auto& [id, text] : legit_) want.insert(id);
    EXPECT_EQ(ids, want);
    for (const auto& [id, text] : legit_) {
      const fs::path out = root_ / ("got-" + name + "-" + id);
      auto got = cloud_download(c, id, out);
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error();
      EXPECT_EQ(read_text(out), text) << id;
    }
  }

  // No entry the server holds is sealed to the revoked device `name`, but
  // one it signed itself after its revocation.
  void expect_sealed_away_from(const std::string& name, const std::set<std::string>& its_own = {}) {
    SCOPED_TRACE(name);
    const SignerMap none;
    for (const VaultObject& o : listed("first")) {
      if (its_own.contains(o.id)) continue;
      auto opened = open_cloud_meta((*this)[name], o.enc_meta, none);
      ASSERT_FALSE(opened.has_value()) << o.id;
      EXPECT_EQ(opened.error(), ClientError(ovra_envelope::EnvelopeError::not_recipient())) << o.id;
    }
  }

  // How many requests of `method` to the vault the sync's part on `name`
  // makes.
  std::size_t sync_asks(const std::string& name, const std::string& method) {
    server_->clear_request_log();
    rekey_after_sync((*this)[name]);
    const auto log = server_->request_log();
    return static_cast<std::size_t>(std::ranges::count_if(log, [&](const auto& r) {
      return r.method == method && (r.path.starts_with("/api/v1/vault") || r.path.starts_with("/api/v1/blobs"));
    }));
  }

  fs::path root_;
  std::unique_ptr<AccountServer> server_;
  std::string base_;
  std::map<std::string, std::unique_ptr<Client>> devices_;
  std::map<std::string, std::string> legit_;  // entry id -> plaintext
  int n_ = 0;
};

// ----- the faults, one test each ---------------------------------------------------------

// An entry deleted by another device between the re-keying's listing and
// its replacement (the server answers its PUT 404) is skipped as deleted,
// and every entry after it is re-keyed still: in the command itself and in
// a re-keying a sync resumed.
TEST_F(RevocationE2E, AnEntryDeletedDuringTheReKeyingIsSkipped) {
  for (const bool resumed : {false, true}) {
    SCOPED_TRACE(resumed ? "resumed by a sync" : "in the command");
    const std::string v = resumed ? "member2" : "member";
    enrolled(v, false);
    if (!resumed) enrolled("second", true);
    for (int i = 0; i < 4; ++i) upload(i % 2 ? "first" : v);
    const auto before = listed("first");
    ASSERT_GE(before.size(), 4u);
    const std::string gone = before[before.size() - 3].id;
    Faults f;
    if (resumed) f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false, 0, "", 1});
    f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/" + gone, FaultKind::Json, false, 404,
                                  R"({"error":"no such vault entry"})", 1});
    server_->set_faults(f);
    auto revoked = revoke_device((*this)["first"], (*this)[v].state().device_id, "lost");
    if (resumed) {
      ASSERT_FALSE(revoked.has_value());
      rekey_after_sync((*this)["first"]);
    } else {
      ASSERT_TRUE(revoked.has_value()) << revoked.error();
    }
    server_->clear_faults();
    // The other manager's delete, which the 404 answered.
    ASSERT_TRUE(cloud_delete((*this)["second"], gone).has_value());
    legit_.erase(gone);
    EXPECT_TRUE((*this)["first"].state().pending_rekeys.empty());
    expect_sealed_away_from(v);
    expect_reads_all("first");
    expect_reads_all("second");
  }
}

// A revocation whose revoking device stopped before its re-keying, never to
// run again, is finished by the other manager device after its listing: the
// revoked device's entry from before is never hidden nor said to fail, and
// a device approved afterwards opens it.
TEST_F(RevocationE2E, AnotherManagerFinishesARevocationItDidNotBegin) {
  enrolled("second", true);
  enrolled("member", false);
  upload("member");
  upload("first");
  Faults f;
  f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false, 0, "", -1});
  server_->set_faults(f);
  ASSERT_FALSE(revoke_device((*this)["second"], (*this)["member"].state().device_id, "lost").has_value());
  server_->clear_faults();
  devices_.erase("second");  // a lost laptop

  expect_reads_all("first");
  EXPECT_EQ(events_of((*this)["first"].state(), security_kind::kVaultMetaRejected), 0u);
  EXPECT_TRUE((*this)["first"].state().pending_rekeys.empty());
  expect_sealed_away_from("member");
  enrolled("new", false);
  expect_reads_all("new");
  EXPECT_EQ(events_of((*this)["first"].state(), security_kind::kVaultRewrapSkipped), 0u);
}

// An entry a device revoked long ago signed after its revocation is never
// trusted: not when another device's revocation is re-keyed, not on any
// listing; and it is told once, not on every listing.
TEST_F(RevocationE2E, AnEntryOfADeviceRevokedLongAgoIsNeverTrusted) {
  enrolled("old", false);
  enrolled("member", false);
  upload("old");
  upload("member");
  ASSERT_TRUE(revoke_device((*this)["first"], (*this)["old"].state().device_id, "lost").has_value());
  later();
  const std::string bad = forged("old", "first");
  ASSERT_TRUE(revoke_device((*this)["first"], (*this)["member"].state().device_id, "lost").has_value());
  for (int i = 0; i < 3; ++i) expect_reads_all("first");
  const State& s = (*this)["first"].state();
  EXPECT_EQ(events_of(s, security_kind::kVaultMetaRejected) + events_of(s, security_kind::kVaultRewrapSkipped), 1u);
  const auto now = listed("first");
  const auto it = std::ranges::find_if(now, [&](const VaultObject& o) { return o.id == bad; });
  ASSERT_NE(it, now.end());
  // Still the revoked device's own, untouched.
  EXPECT_TRUE(open_cloud_meta((*this)["old"], it->enc_meta, SignerMap{}).error() !=
              ClientError(ovra_envelope::EnvelopeError::not_recipient()));
}

// A record that keeps failing fails no other command; revoking this device
// itself is refused before any request.
TEST_F(RevocationE2E, OneStuckRecordFailsNoOtherCommand) {
  enrolled("second", true);
  enrolled("member", false);
  upload("member");
  Faults f;
  f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false, 0, "", -1});
  server_->set_faults(f);
  Client& first = (*this)["first"];
  ASSERT_FALSE(revoke_device(first, (*this)["member"].state().device_id, "lost").has_value());
  ASSERT_EQ(first.state().pending_rekeys.size(), 1u);

  server_->clear_request_log();
  auto self = revoke_device(first, first.state().device_id, "lost");
  ASSERT_FALSE(self.has_value());
  EXPECT_EQ(self.error(), ClientError::invalid_input("cannot revoke the current device from itself"));
  EXPECT_TRUE(server_->request_log().empty());

  // The stuck record's next try fails once more; the approval's own work
  // then goes through.
  f.routes.front().times = 1;
  server_->set_faults(f);
  auto c = begin_enrollment(root_ / "new", light_protector(), base_, "alice", "password-alice", "new", "desktop");
  ASSERT_TRUE(c.has_value());
  devices_["new"] = std::make_unique<Client>(std::move(*c));
  ASSERT_TRUE(enrollment_code((*this)["new"]).has_value());
  ASSERT_TRUE(pending_enrollments(first).has_value());
  ASSERT_TRUE(enrollment_code((*this)["new"]).has_value());
  auto approved = approve_enrollment(first, (*this)["new"].state().pending_enrollment->id, false);
  EXPECT_TRUE(approved.has_value()) << approved.error();
  server_->clear_faults();
  ASSERT_TRUE(complete_enrollment((*this)["new"]).has_value());
  // The stuck record's next automatic try, once its wait is over.
  advance_clock(kLongestRetryDelaySecs);
  rekey_after_sync(first);
  advance_clock(-kLongestRetryDelaySecs);
  EXPECT_TRUE(first.state().pending_rekeys.empty());
  expect_reads_all("new");
}

// A re-keying refused for good ends with one event naming the device and
// what finishes it, and is not tried again unasked.
TEST_F(RevocationE2E, AReKeyingRefusedForGoodIsToldOnce) {
  enrolled("member", false);
  upload("member");
  Faults f;
  f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Json, false, 403, R"({"error":"no"})", -1});
  server_->set_faults(f);
  Client& first = (*this)["first"];
  const std::string member = (*this)["member"].state().device_id;
  ASSERT_FALSE(revoke_device(first, member, "lost").has_value());
  for (int i = 0; i < 3; ++i) {
    rekey_after_sync(first);
    ASSERT_TRUE(cloud_list(first).has_value());
  }
  EXPECT_EQ(events_of(first.state(), security_kind::kVaultRewrapSkipped,
                      "The cloud vault could not be re-keyed after device " + member + " was revoked"),
            1u);
  server_->clear_faults();
  ASSERT_TRUE(revoke_device(first, member, "lost").has_value());
  EXPECT_TRUE(first.state().pending_rekeys.empty());
  expect_sealed_away_from("member");
}

// ----- three devices of one account ------------------------------------------------------

// Where the revoking device's re-keying stops, what happens before it is
// finished, and who finishes it.
struct Window {
  std::string name;
  int cut_at;         // the PUT cut (0 the first); -1: the listing, before any
  bool restart;       // the revoking device comes back from its state file
  bool comes_back;    // it does come back (else the first manager finishes alone)
  bool by_sync;       // the first manager's next sync, else its listing
  bool deletes;       // the first manager deletes an entry from before
  bool adds;          // the first manager uploads a new entry
  bool revoked_adds;  // the revoked device's entry signed after its revocation
  bool approves;      // the first manager approves a new device
  bool long_before;   // a device revoked long before left an entry it signed after
};

void PrintTo(const Window& w, std::ostream* os) { *os << w.name; }

class RevocationWindowE2E : public RevocationE2E, public ::testing::WithParamInterface<Window> {};

TEST_P(RevocationWindowE2E, EndsWithTheRevokedDeviceShutOut) {
  const Window& w = GetParam();
  enrolled("second", true);
  enrolled("member", false);
  std::set<std::string> untrusted;
  if (w.long_before) {
    enrolled("old", false);
    upload("old");
    ASSERT_TRUE(revoke_device((*this)["first"], (*this)["old"].state().device_id, "retired").has_value());
    later();
    untrusted.insert(forged("old", "first"));
  }
  upload("member");
  upload("first");
  upload("second");
  upload("member");

  Faults f;
  if (w.cut_at < 0) f.routes.push_back(RouteFault{"GET", "/api/v1/vault", FaultKind::Drop, false, 0, "", -1, 1});
  else f.routes.push_back(RouteFault{"PUT", "/api/v1/vault/*", FaultKind::Drop, false, 0, "", -1, w.cut_at});
  server_->set_faults(f);
  const std::string member = (*this)["member"].state().device_id;
  ASSERT_FALSE(revoke_device((*this)["second"], member, "compromised").has_value());
  server_->clear_faults();
  if (w.restart) restart("second");

  later();
  if (w.revoked_adds) untrusted.insert(forged("member", "first"));
  if (w.deletes) {
    const std::string gone = legit_.begin()->first;
    ASSERT_TRUE(cloud_delete((*this)["first"], gone).has_value());
    legit_.erase(gone);
  }
  if (w.adds) upload("first");
  if (w.approves) enrolled("new", false);

  if (w.by_sync) rekey_after_sync((*this)["first"]);
  else ASSERT_TRUE(cloud_list((*this)["first"]).has_value());
  if (w.comes_back) rekey_after_sync((*this)["second"]);
  else devices_.erase("second");

  // At rest.
  std::vector<std::string> current{"first"};
  if (w.comes_back) current.push_back("second");
  if (w.approves) current.push_back("new");
  for (const std::string& d : current) {
    expect_reads_all(d);
    const State& s = (*this)[d].state();
    EXPECT_TRUE(s.pending_rekeys.empty()) << d;
    EXPECT_TRUE(s.owed_vault.empty()) << d;
    const std::size_t told = events_of(s, security_kind::kVaultMetaRejected) +
                             events_of(s, security_kind::kVaultRewrapSkipped);
    EXPECT_LE(told, untrusted.size()) << d;
    if (untrusted.empty()) {
      EXPECT_EQ(told, 0u) << d;
    }
  }
  expect_sealed_away_from("member", untrusted);
  if (w.long_before) expect_sealed_away_from("old", untrusted);
  for (const std::string& d : current) {
    if (d == "new") continue;
    EXPECT_EQ(sync_asks(d, "PUT"), 0u) << d;
    EXPECT_EQ(sync_asks(d, "POST"), 0u) << d;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RevocationWindowE2E,
    ::testing::Values(
        //     name                          cut  restart back  sync   del    add    radd   appr   long
        Window{"BeforeItsReKeyingNeverBack", -1, false, false, false, false, false, false, false, false},
        Window{"AtTheFirstEntryNeverBack", 0, false, false, true, false, false, false, false, false},
        Window{"AtTheSecondEntryBack", 1, false, true, false, false, false, false, false, false},
        Window{"AtTheThirdEntryAfterAKill", 2, true, true, true, false, false, false, false, false},
        Window{"AtTheLastEntryAfterAKill", 3, true, true, false, false, false, false, false, false},
        Window{"EntriesDeletedAndAdded", 1, false, true, true, true, true, false, false, false},
        Window{"TheRevokedDeviceAddsNeverBack", 0, false, false, false, false, false, true, false, false},
        Window{"AnApprovalBetween", 0, true, true, false, false, false, false, true, false},
        Window{"ADeviceRevokedLongBefore", 2, false, true, true, false, true, true, false, true},
        Window{"EverythingNeverBack", -1, false, false, true, true, true, true, true, true}),
    [](const ::testing::TestParamInfo<Window>& row) { return row.param.name; });

}  // namespace
}  // namespace ovra_client

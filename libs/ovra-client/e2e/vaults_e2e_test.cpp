// Vaults end to end against the local account server: the cloud vault
// re-keyed when a device is approved and when it is revoked, backups that
// the recovery code opens before and after re-keying, the local vault, the
// cloud vault's refusals, a process killed in the middle of writing a
// decrypted file and what it leaves for the next opening, destinations and
// inputs that are not the user's plain files, a download that never ends,
// and a revocation whose re-keying is cut short, by the server or by the
// disk.
#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <set>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "endless_server.h"
#include "failing_writes.h"
#include "ovra/account_server/server.h"
#include "ovra/client/clock.h"
#include "ovra/client/contacts.h"
#include "ovra/client/devices.h"
#include "ovra/client/enrollment.h"
#include "ovra/client/keys.h"
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/files.h"
#include "ovra/client/messaging/inbound.h"
#include "ovra/client/messaging/send.h"
#include "ovra/client/profile_setup.h"
#include "ovra/client/recovery.h"
#include "ovra/client/session.h"
#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/client/vaults/devices.h"
#include "ovra/client/vaults/local_vault.h"
#include "ovra/client/vaults/rekey.h"
#include "ovra/crypto/hash.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"
#include "ovra/testing/file_events.h"

namespace ovra_client {
namespace {

namespace fs = std::filesystem;
using ovra_account_server::AccountServer;
using ovra_crypto::Digest;

Protector light_protector() { return Protector::passphrase_with("correct horse battery staple", {256, 1, 1}); }

std::vector<std::uint8_t> read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), {});
}

void write_all(const fs::path& p, const std::vector<std::uint8_t>& bytes) {
  std::ofstream out(p, std::ios::binary);
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed) {
  std::vector<std::uint8_t> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = static_cast<std::uint8_t>(seed + i * 31 + (i >> 9));
  return v;
}

std::size_t count_events(const State& s, std::string_view kind) {
  return static_cast<std::size_t>(std::count_if(s.security_events.begin(), s.security_events.end(),
                                                [&](const SecurityEvent& e) { return e.kind == kind; }));
}

// The key ids of every KEM key of a device.
std::vector<Digest> kem_ids(const Client& c) {
  std::vector<Digest> out;
  for (std::uint16_t s : device_suites(c)) out.push_back(device_keys(c, s)->second.public_key().fingerprint());
  return out;
}

bool holds_any(const std::vector<Digest>& ids, const std::vector<Digest>& wanted) {
  return std::any_of(wanted.begin(), wanted.end(),
                     [&](const Digest& w) { return std::find(ids.begin(), ids.end(), w) != ids.end(); });
}

// Starts the vaults child (vaults_child.cpp) with `args`: the operation, the
// profile and the operation's two arguments. Gives its pid, or -1 when it
// did not start. A process ended in the middle of an operation is this
// program of its own, never a copy of this process made by fork: the
// server's threads run here, and a copy made while one of them held a lock
// (the allocator's, under the sanitizers) would wait for it for ever.
pid_t start_vaults_child(std::vector<std::string> args) {
  std::string exe = OVRA_VAULTS_CHILD_EXE;
  std::vector<char*> argv = {exe.data()};
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (::posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), environ) != 0) return -1;
  return pid;
}

class VaultsE2E : public ::testing::Test {
 protected:
  void SetUp() override { start({}); }
  void TearDown() override {
    ovra_e2e::stop_failing_writes();
    clients_.clear();
    server_->stop();
    std::error_code ec;
    fs::remove_all(root_, ec);
  }

  void start(ovra_account_server::Options o) {
    std::random_device rd;
    root_ = fs::temp_directory_path() / ("ovra-vaults-e2e-" + std::to_string(rd()) + std::to_string(rd()));
    fs::create_directories(root_ / "files");
    o.argon2_t = 1;
    o.argon2_m_kib = 256;
    server_ = std::make_unique<AccountServer>(o);
    auto port = server_->start(0, root_ / "server");
    ASSERT_TRUE(port.has_value()) << port.error();
    base_ = "http://127.0.0.1:" + std::to_string(*port);
    auto made = create_account(root_ / "manager", light_protector(), base_, "alice", "password-alice", "laptop",
                               "desktop");
    ASSERT_TRUE(made.has_value()) << made.error();
    code_ = made->recovery.code;
    clients_.push_back(std::make_unique<Client>(std::move(made->client)));
  }

  Client& manager() { return *clients_.front(); }
  // The manager is released, so that a child process can open its profile
  // (one process at a time holds a profile), and opened again afterwards;
  // false, with a failure, when it did not open.
  void release_manager() { clients_.front().reset(); }
  [[nodiscard]] bool reopen_manager() {
    auto reopened = Client::open(root_ / "manager", light_protector());
    EXPECT_TRUE(reopened.has_value()) << reopened.error();
    if (!reopened) return false;
    clients_.front() = std::make_unique<Client>(std::move(*reopened));
    return true;
  }

  // Below, beside the operations' table type.
  std::vector<std::pair<std::string, std::function<std::optional<ClientError>(const fs::path&)>>> sealing_operations(
      Client& m, const fs::path& files);
  void expect_nothing_sealed(Client& m, const fs::path& files);
  struct HeldNote;
  std::optional<HeldNote> hold_note(Client& m);

  fs::path file(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    const fs::path p = root_ / "files" / name;
    write_all(p, bytes);
    return p;
  }

  Client& enroll(const std::string& name) {
    auto joining = begin_enrollment(root_ / name, light_protector(), base_, "alice", "password-alice", name, "desktop");
    EXPECT_TRUE(joining.has_value());
    clients_.push_back(std::make_unique<Client>(std::move(*joining)));
    Client& n = *clients_.back();
    EXPECT_TRUE(enrollment_code(n).has_value());
    auto listed = pending_enrollments(manager());
    EXPECT_TRUE(listed.has_value());
    EXPECT_TRUE(enrollment_code(n).has_value());
    auto approved = approve_enrollment(manager(), n.state().pending_enrollment->id, false);
    EXPECT_TRUE(approved.has_value()) << (approved ? "" : approved.error().to_string());
    auto done = complete_enrollment(n);
    EXPECT_TRUE(done.has_value() && *done) << (done ? "" : done.error().to_string());
    return n;
  }

  // Every entry's blob head and metadata head, as the server holds them.
  struct Stored {
    VaultObject object;
    ovra_envelope::Head blob, meta;
  };
  std::vector<Stored> stored(Client& c) {
    std::vector<Stored> out;
    auto list = c.api().get<std::vector<VaultObject>>("/vault");
    EXPECT_TRUE(list.has_value());
    for (const auto& o : *list) {
      const fs::path raw = root_ / ("raw-" + o.id);
      EXPECT_TRUE(download_blob(c, o.blob_id, raw, {}).has_value());
      auto blob = head_of(c, read_all(raw));
      auto meta = head_of(c, *ovra_identity::b64::dec(o.enc_meta));
      EXPECT_TRUE(blob && meta);
      out.push_back(Stored{o, std::move(*blob), std::move(*meta)});
      fs::remove(raw);
    }
    return out;
  }

  // Opens the backup of an entry with the key the recovery code yields.
  nlohmann::json open_backup(Client& c, const VaultObject& o) {
    auto key = RecoveryKey::from_code(code_);
    EXPECT_TRUE(key.has_value());
    auto secret = key->backup_kem_for(3);
    const fs::path raw = root_ / ("backup-" + o.blob_id);
    auto got = download_blob(c, o.blob_id, raw, {});
    EXPECT_TRUE(got.has_value()) << (got ? "" : got.error().to_string());
    auto identity = own_identity(c);
    const SignerMap signers = signer_map(std::span<const ovra_identity::IdentityState>(&*identity, 1), true);
    auto opened = ovra_envelope::format::decrypt_bytes(read_all(raw), *secret, c.policy(), lookup_of(signers));
    EXPECT_TRUE(opened.has_value());
    if (!opened) return nullptr;
    EXPECT_EQ(opened->opened.meta.kind, 4);
    const auto bytes = opened->plaintext.bytes();
    return nlohmann::json::parse(std::string(bytes.begin(), bytes.end()));
  }

  // Who signed an entry's blob and its sealed metadata, as `c` opens them
  // with its own device key (revoked signers accepted, so that they show).
  std::pair<Digest, Digest> signers_of(Client& c, const VaultObject& o) {
    auto identity = own_identity(c);
    EXPECT_TRUE(identity.has_value());
    if (!identity) return {};
    const SignerMap all = signer_map(std::span<const ovra_identity::IdentityState>(&*identity, 1), true);
    auto signer = [&](const std::vector<std::uint8_t>& bytes) -> Digest {
      auto head = head_of(c, bytes);
      EXPECT_TRUE(head.has_value());
      if (!head) return {};
      auto key = find_key(c, head->recipient_key_ids());
      EXPECT_TRUE(key.has_value());
      if (!key) return {};
      auto opened = ovra_envelope::format::decrypt_bytes(bytes, key->key, c.policy(), lookup_of(all));
      EXPECT_TRUE(opened.has_value());
      return opened ? opened->opened.signer_fp : Digest{};
    };
    const fs::path raw = root_ / ("signed-" + o.id);
    EXPECT_TRUE(download_blob(c, o.blob_id, raw, {}).has_value());
    const Digest blob = signer(read_all(raw));
    fs::remove(raw);
    return {blob, signer(*ovra_identity::b64::dec(o.enc_meta))};
  }

  // The fingerprint of a device's suite-1 signing key.
  static Digest signing_fp(const Client& c) { return device_keys(c, 1)->first.verifying_key().fingerprint(); }

  fs::path root_;
  std::unique_ptr<AccountServer> server_;
  std::string base_;
  std::string code_;
  std::vector<std::unique_ptr<Client>> clients_;
};

TEST_F(VaultsE2E, ApprovalAndRevocationRekeyTheCloudVault) {
  Client& m = manager();
  const std::vector<std::vector<std::uint8_t>> contents = {pattern(1, 1), pattern(70'000, 2),
                                                           pattern(kPartSize + 5, 3)};
  std::vector<std::string> ids;
  for (std::size_t i = 0; i < contents.size(); ++i) {
    auto id = cloud_upload(m, file("f" + std::to_string(i), contents[i]), "/docs/", {"t"});
    ASSERT_TRUE(id.has_value()) << id.error();
    ids.push_back(*id);
  }
  // A message that disappears stays out of the backup; a plain one goes in.
  Conversation conv;
  conv.id = "conv";
  StoredMessage keep, gone;
  keep.body.id = "keep";
  gone.body.id = "gone";
  gone.body.policy.read_once = true;
  conv.messages = {keep.clone(), gone.clone()};
  m.state().conversations.emplace("conv", std::move(conv));
  auto backup = backup_create(m);
  ASSERT_TRUE(backup.has_value()) << backup.error();

  Client& n = enroll("phone");
  auto listed = cloud_list(n);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  ASSERT_EQ(listed->size(), 4u);
  for (std::size_t i = 0; i < ids.size(); ++i) {
    const fs::path out = root_ / ("down-" + std::to_string(i));
    auto got = cloud_download(n, ids[i], out);
    ASSERT_TRUE(got.has_value()) << got.error();
    EXPECT_EQ(read_all(out), contents[i]) << i;
  }
  for (const auto& s : stored(m)) {
    EXPECT_TRUE(holds_any(s.blob.recipient_key_ids(), kem_ids(n))) << s.object.id;
    EXPECT_TRUE(holds_any(s.meta.recipient_key_ids(), kem_ids(n))) << s.object.id;
  }
  // A profile restored from the recovery code opens the backup the
  // approval re-keyed, though not yet among the backup's device recipients
  // (the revocation later re-keys the backup to it as an active device).
  auto restored = recover(root_ / "restored", light_protector(), base_, "alice", code_, "tablet", false, "tablet");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  clients_.push_back(std::make_unique<Client>(std::move(*restored)));
  Client& r = *clients_.back();
  const auto opens_backup = [&](bool device_recipient) {
    std::size_t seen = 0;
    for (const auto& s : stored(m)) {
      if (s.object.id != *backup) continue;
      ++seen;
      EXPECT_EQ(holds_any(s.blob.recipient_key_ids(), kem_ids(r)), device_recipient);
      auto b = open_backup(r, s.object);
      ASSERT_TRUE(b.is_object());
      EXPECT_EQ(b["vault_index"], nlohmann::json::object());
      ASSERT_EQ(b["conversations"]["conv"]["messages"].size(), 1u);
      EXPECT_EQ(b["conversations"]["conv"]["messages"][0]["body"]["id"], "keep");
    }
    EXPECT_EQ(seen, 1u);
  };
  opens_backup(false);

  // The new device uploads one of its own, and one more that it takes back
  // at once: that one is posted again later in its name.
  auto own = cloud_upload(n, file("mine", pattern(5000, 9)), "", {});
  ASSERT_TRUE(own.has_value()) << own.error();
  std::string own_object;
  for (const auto& s : stored(m)) {
    if (s.object.id != *own) continue;
    own_object = ovra_crypto::hash::to_hex(s.blob.fixed.envelope_id);
    EXPECT_EQ(signers_of(m, s.object), std::pair(signing_fp(n), signing_fp(n)));
  }
  ASSERT_FALSE(own_object.empty());
  auto late = cloud_upload(n, file("late", pattern(300, 8)), "", {});
  ASSERT_TRUE(late.has_value());
  auto late_entry = n.api().get<VaultObject>("/vault/" + *late);
  ASSERT_TRUE(late_entry.has_value());
  ASSERT_TRUE(cloud_delete(n, *late));
  const auto n_ids = kem_ids(n);
  const std::string n_device = n.state().device_id;

  auto rewrapped = revoke_device(m, n_device, "lost");
  ASSERT_TRUE(rewrapped.has_value()) << rewrapped.error();
  EXPECT_EQ(*rewrapped, 5u);
  for (const auto& s : stored(m)) {
    EXPECT_FALSE(holds_any(s.blob.recipient_key_ids(), n_ids)) << s.object.id;
    EXPECT_FALSE(holds_any(s.meta.recipient_key_ids(), n_ids)) << s.object.id;
  }
  // The entry the revoked device wrote: a new envelope, signed here.
  const fs::path mine = root_ / "mine-out";
  ASSERT_TRUE(cloud_download(m, *own, mine).has_value());
  EXPECT_EQ(read_all(mine), pattern(5000, 9));
  std::size_t own_seen = 0;
  for (const auto& s : stored(m)) {
    if (s.object.id != *own) continue;
    ++own_seen;
    EXPECT_NE(ovra_crypto::hash::to_hex(s.blob.fixed.envelope_id), own_object);
    EXPECT_EQ(signers_of(m, s.object), std::pair(signing_fp(m), signing_fp(m)));
  }
  EXPECT_EQ(own_seen, 1u);
  // The restored profile still opens the backup with the recovery code.
  opens_backup(true);
  auto signed_in = login(n);
  ASSERT_FALSE(signed_in);

  // Injected after the revocation in the revoked device's name: skipped.
  ASSERT_TRUE(m.api().post("/vault", to_body(nlohmann::json{{"blob_id", late_entry->blob_id},
                                                    {"enc_meta", late_entry->enc_meta}})));
  const std::size_t before = count_events(m.state(), security_kind::kVaultRewrapSkipped);
  auto again = cloud_rewrap_with(m);
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_EQ(*again, 5u);
  EXPECT_EQ(count_events(m.state(), security_kind::kVaultRewrapSkipped), before + 1);
  EXPECT_EQ(m.state().security_events.back().detail, "A cloud vault entry failed authentication during re-keying.");
}

TEST_F(VaultsE2E, EntriesOfOthersAndTamperedEntriesAreHidden) {
  Client& m = manager();
  auto id = cloud_upload(m, file("a", pattern(100, 1)), "", {});
  ASSERT_TRUE(id.has_value()) << id.error();
  auto id2 = cloud_upload(m, file("b", pattern(100, 2)), "", {});
  ASSERT_TRUE(id2.has_value());

  // A restored second device is not re-keyed: it sees nothing, silently.
  auto restored = recover(root_ / "restored", light_protector(), base_, "alice", code_, "tablet", false, "tablet");
  ASSERT_TRUE(restored.has_value()) << restored.error();
  auto none = cloud_list(*restored);
  ASSERT_TRUE(none.has_value());
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(count_events(restored->state(), security_kind::kVaultMetaRejected), 0u);

  // A flipped byte in the sealed metadata hides the entry, with one event.
  auto list = m.api().get<std::vector<VaultObject>>("/vault");
  ASSERT_TRUE(list.has_value());
  auto first = std::find_if(list->begin(), list->end(), [&](const VaultObject& o) { return o.id == *id; });
  ASSERT_NE(first, list->end());
  auto meta = *ovra_identity::b64::dec(first->enc_meta);
  meta[meta.size() - 40] ^= 1;
  ASSERT_TRUE(m.api().put("/vault/" + first->id,
                          to_body(nlohmann::json{{"blob_id", first->blob_id},
                                         {"enc_meta", ovra_identity::b64::enc(meta)}})));
  auto shown = cloud_list(m);
  ASSERT_TRUE(shown.has_value());
  ASSERT_EQ(shown->size(), 1u);
  EXPECT_EQ(shown->front().id, *id2);
  EXPECT_EQ(count_events(m.state(), security_kind::kVaultMetaRejected), 1u);

  // Ids from outside are checked before they reach a path: one that is not
  // safe as a path segment is refused; any other goes as one
  // percent-encoded segment, and only that entry (none here) is touched.
  for (const std::string& bad : {std::string(), std::string("."), std::string(".."), std::string("a\nb"),
                                 std::string("nul\0", 4), std::string(kMaxServerId + 1, 'v')}) {
    auto r = cloud_download(m, bad, root_ / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), "invalid input: vault id") << bad;
    EXPECT_EQ(cloud_delete(m, bad).error().to_string(), "invalid input: vault id");
  }
  for (const char* odd : {"../blobs", "a/b", "6F1D2C3B-4A59-4E6F-8A7B-9C0D1E2F3A4B", "%2e%2e"}) {
    auto r = cloud_download(m, odd, root_ / "x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status(), 404) << odd;
    EXPECT_EQ(cloud_delete(m, odd).error().status(), 404) << odd;
  }
  ASSERT_EQ(cloud_list(m)->size(), 1u);
  ASSERT_TRUE(cloud_delete(m, *id2));
  EXPECT_TRUE(cloud_list(m)->empty());
}

TEST_F(VaultsE2E, FullQuotaIsAnswered507) {
  TearDown();
  ovra_account_server::Options o;
  o.vault_quota_bytes = 30'000;
  start(o);
  Client& m = manager();
  ASSERT_TRUE(cloud_upload(m, file("small", pattern(10'000, 1)), "", {}).has_value());
  auto full = cloud_upload(m, file("big", pattern(25'000, 2)), "", {});
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().kind(), ClientError::Kind::Server);
  EXPECT_EQ(full.error().status(), 507);
  auto usage = storage_usage(m);
  ASSERT_TRUE(usage.has_value());
}

TEST_F(VaultsE2E, LocalVault) {
  Client& m = manager();
  const fs::path src = file("report.PDF", pattern(2'621'440, 4));  // 2.5 MiB
  auto item = vault_add(m, src, "/work/2024/", {"a", "a"});
  ASSERT_TRUE(item.has_value()) << item.error();
  EXPECT_EQ(item->name, "report.PDF");
  EXPECT_EQ(item->folder, "work/2024");
  EXPECT_EQ(item->tags, (std::vector<std::string>{"a", "a"}));
  EXPECT_EQ(item->mime, "application/pdf");
  EXPECT_EQ(item->file, item->id + ".morvex");
  const fs::path sealed = m.dir() / "vault" / item->file;
  ASSERT_TRUE(fs::exists(sealed));
  EXPECT_GT(vault_usage(m), item->size);

  auto other = vault_add(m, file("Ünïcode Notes.txt", pattern(10, 5)), "", {"Überblick"});
  ASSERT_TRUE(other.has_value());
  struct Row {
    std::optional<std::string_view> query;
    std::size_t hits;
  };
  const Row rows[] = {{std::nullopt, 2}, {"", 2}, {"pdf", 1}, {"PDF", 1}, {"WORK/", 1},
                      {"ÜNÏ", 1},       {"überb", 1}, {"application", 0}, {"morvex", 0}};
  for (const Row& r : rows) EXPECT_EQ(vault_list(m, r.query).size(), r.hits) << r.query.value_or("(none)");

  auto updated = vault_update(m, item->id, "///", std::nullopt, true);
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->folder, "");
  EXPECT_TRUE(updated->favorite);

  const fs::path dest = root_ / "out" / "report.pdf";
  fs::create_directories(dest.parent_path());
  auto n = vault_export(m, item->id, dest);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_EQ(read_all(dest), read_all(src));

  auto inside = vault_add(m, m.dir() / "state.bin", "", {});
  ASSERT_FALSE(inside);
  EXPECT_EQ(inside.error().to_string(), "invalid input: this file was shared with saving disabled");

  // Deleting overwrites the sealed bytes before unlinking: a second name of
  // the same file shows only zeros afterwards.
  const fs::path link = root_ / "files" / "second-name";
  fs::create_hard_link(sealed, link);
  ASSERT_TRUE(vault_delete(m, item->id));
  EXPECT_FALSE(fs::exists(sealed));
  const auto left = read_all(link);
  EXPECT_FALSE(left.empty());
  EXPECT_TRUE(std::all_of(left.begin(), left.end(), [](std::uint8_t b) { return b == 0; }));
  EXPECT_EQ(vault_delete(m, item->id).error().kind(), ClientError::Kind::NotFound);
  EXPECT_EQ(vault_list(m, std::nullopt).size(), 1u);
}

// The temporary-looking names in a directory.
std::vector<std::string> temporaries(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->path().filename().string().starts_with(".tmp")) out.push_back(it->path().filename().string());
  return out;
}

// A child process writes a decrypted file (the vaults child's operation `op`
// of the entry `id` in `profile`) and is killed once its temporary output
// exists: the destination is never there in part. Temporary files already
// beside the destination are not taken for the child's.
bool killed_while_writing(const fs::path& profile, const std::string& op, const std::string& id,
                          const fs::path& dest) {
  const auto before = temporaries(dest.parent_path());
  const pid_t pid = start_vaults_child({op, profile.string(), id, dest.string()});
  if (pid < 0) return false;
  bool seen = false;
  while (!seen) {
    int status = 0;
    if (waitpid(pid, &status, WNOHANG) == pid) break;  // finished before it was caught
    for (const auto& name : temporaries(dest.parent_path()))
      if (std::find(before.begin(), before.end(), name) == before.end()) seen = true;
    std::this_thread::yield();
  }
  if (seen) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    EXPECT_FALSE(fs::exists(dest));
  }
  return seen;
}

TEST_F(VaultsE2E, KilledWhileWritingLeavesNoPartialFile) {
  Client& m = manager();
  const auto big = pattern(12 << 20, 6);
  const fs::path src = file("big", big);
  auto item = vault_add(m, src, "", {});
  ASSERT_TRUE(item.has_value()) << item.error();
  auto id = cloud_upload(m, src, "", {});
  ASSERT_TRUE(id.has_value()) << id.error();
  fs::create_directories(root_ / "kill");

  const fs::path dir = m.dir();
  release_manager();
  const fs::path exported = root_ / "kill" / "exported";
  const bool caught = killed_while_writing(dir, "export", item->id, exported);
  const fs::path downloaded = root_ / "kill" / "downloaded";
  const bool caught_too = killed_while_writing(dir, "download", *id, downloaded);
  // The temporary output of a 12 MiB file lives long enough to be seen.
  EXPECT_TRUE(caught || caught_too);
  // Whole runs afterwards write whole files.
  ASSERT_TRUE(reopen_manager());
  ASSERT_TRUE(vault_export(manager(), item->id, exported).has_value());
  EXPECT_EQ(read_all(exported), big);
}

// The regular files directly in a directory.
std::size_t regular_files(const fs::path& dir) {
  std::size_t n = 0;
  std::error_code ec;
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec))
    if (it->is_regular_file()) ++n;
  return n;
}

// What an operation that writes where the user chose failed with, if it did.
using Writer = std::function<std::optional<ClientError>(const fs::path&)>;
template <class R>
std::optional<ClientError> failure_of(const R& r) {
  if (r) return std::nullopt;
  return r.error();
}

// A small note "note.txt" held by `m` in the local vault, in the cloud
// vault and as the sealed file "note.sealed", with every operation that
// writes one of them where the user chose. None when one could not be made.
struct VaultsE2E::HeldNote {
  fs::path source;
  VaultItem item;
  std::string cloud;
  std::vector<std::pair<std::string, Writer>> writers;
};

std::optional<VaultsE2E::HeldNote> VaultsE2E::hold_note(Client& m) {
  const fs::path files = root_ / "files";
  const fs::path src = file("note.txt", pattern(1000, 7));
  auto item = vault_add(m, src, "", {});
  auto cloud = cloud_upload(m, src, "", {});
  if (!item || !cloud || !encrypt_file(m, src, files / "note.sealed", {})) {
    ADD_FAILURE() << "the note could not be held";
    return std::nullopt;
  }
  const std::string id = item->id;
  const std::string cloud_id = *cloud;
  std::vector<std::pair<std::string, Writer>> writers = {
      {"vault_export", [&m, id](const fs::path& d) { return failure_of(vault_export(m, id, d)); }},
      {"cloud_download", [&m, cloud_id](const fs::path& d) { return failure_of(cloud_download(m, cloud_id, d)); }},
      {"encrypt_file", [&m, src](const fs::path& d) { return failure_of(encrypt_file(m, src, d, {})); }},
      {"decrypt_file", [&m, files](const fs::path& d) { return failure_of(decrypt_file(m, files / "note.sealed", d)); }},
  };
  return HeldNote{src, std::move(*item), cloud_id, std::move(writers)};
}

// Every operation that writes where the user chose refuses a place inside
// the profile (links resolved, also through directories yet to be made)
// and an entry that is not a regular file, and makes no directory then;
// the profile, the links, the pipe and the directory are left exactly as
// they were. Sealing needs the destination's directory; the openings make
// it with its missing parents.
TEST_F(VaultsE2E, DestinationsInTheProfileOrNotRegularFilesAreRefused) {
  Client& m = manager();
  const fs::path files = root_ / "files";
  const auto note = hold_note(m);
  ASSERT_TRUE(note.has_value());
  const fs::path& src = note->source;
  fs::create_directory_symlink(m.dir(), files / "profile-link");
  fs::create_symlink(m.dir() / "keystore.json", files / "keystore-link");
  fs::create_symlink(src, files / "note-link");
  ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
  fs::create_directory(files / "a-directory");
  const auto keystore = read_all(m.dir() / "keystore.json");
  const auto state = read_all(m.dir() / "state.bin");

  const auto& writers = note->writers;
  const std::string inside = "the destination is inside the profile";
  const std::string not_regular = "the destination is not a regular file";
  struct Row {
    fs::path dest;
    std::optional<std::string> refusal;  // none: an i/o error
  };
  const std::vector<Row> rows = {
      {m.dir() / "keystore.json", inside},
      {m.dir() / "state.bin", inside},
      {m.dir() / "vault" / "new", inside},
      {m.dir() / "missing" / "out", inside},
      {files / "profile-link" / "keystore.json", inside},
      {files / "profile-link" / "new", inside},
      {files / "profile-link" / "missing" / "deeper" / "out", inside},
      {files / "keystore-link", not_regular},
      {files / "note-link", not_regular},
      {files / "pipe", not_regular},
      {files / "a-directory", not_regular},
      {files / "a-directory" / "..", "destination"},
  };
  for (const auto& [name, write] : writers) {
    for (const Row& r : rows) {
      SCOPED_TRACE(name + " " + r.dest.string());
      const auto failed = write(r.dest);
      ASSERT_TRUE(failed.has_value());
      if (r.refusal) {
        EXPECT_EQ(*failed, ClientError::invalid_input(*r.refusal));
      } else {
        EXPECT_EQ(failed->kind(), ClientError::Kind::Io) << *failed;
      }
    }
  }
  EXPECT_EQ(read_all(m.dir() / "keystore.json"), keystore);
  EXPECT_EQ(read_all(m.dir() / "state.bin"), state);
  EXPECT_FALSE(fs::exists(m.dir() / "vault" / "new"));
  EXPECT_FALSE(fs::exists(m.dir() / "missing"));
  EXPECT_TRUE(fs::is_symlink(files / "keystore-link"));
  EXPECT_TRUE(fs::is_symlink(files / "note-link"));
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(files / "pipe")));
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(files / "a-directory")));
  EXPECT_FALSE(fs::exists(files / "missing"));
  EXPECT_EQ(temporaries(files), std::vector<std::string>{});
  EXPECT_EQ(temporaries(m.dir() / "vault"), std::vector<std::string>{});
  EXPECT_TRUE(Client::open(m.dir(), light_protector()).has_value());
  // A plain file outside the profile is written as before.
  for (const auto& [name, write] : writers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(write(files / ("out-" + name)), std::nullopt);
  }
  EXPECT_EQ(read_all(files / "out-vault_export"), read_all(src));
  // Into a directory that does not exist yet.
  const auto sealed = failure_of(encrypt_file(m, src, files / "missing" / "out", {}));
  ASSERT_TRUE(sealed.has_value());
  EXPECT_EQ(sealed->kind(), ClientError::Kind::Io) << *sealed;
  EXPECT_FALSE(fs::exists(files / "missing"));
  for (const auto& [name, write] : writers) {
    if (name == "encrypt_file") continue;
    SCOPED_TRACE(name);
    const fs::path dest = files / ("new-" + name) / "deeper" / "out";
    EXPECT_EQ(write(dest), std::nullopt);
    EXPECT_EQ(read_all(dest), read_all(src));
  }
}

// The profile reached through a bind mount (`mount --bind profile view`)
// is the profile all the same: every operation that writes where the user
// chose refuses a destination there, and the key store, the state and the
// vault stay exactly as they were, so the profile still opens. A file
// there is no input either.
TEST_F(VaultsE2E, DestinationsInTheProfileThroughABindMountAreRefused) {
  Client& m = manager();
  const fs::path files = root_ / "files";
  const auto note = hold_note(m);
  ASSERT_TRUE(note.has_value());
  const VaultItem* item = &note->item;
  const auto keystore = read_all(m.dir() / "keystore.json");
  const auto state = read_all(m.dir() / "state.bin");
  const fs::path view = files / "view";
  ovra_testing::BindMount bound(m.dir(), view);
  if (!bound.mounted()) GTEST_SKIP() << bound.why();
  const auto& writers = note->writers;
  const std::vector<fs::path> inside = {
      view / "keystore.json",
      view / "state.bin",
      view / "vault" / item->file,
      view / "new",
      view / "missing" / "deeper" / "out",
  };
  for (const auto& [name, write] : writers) {
    for (const fs::path& dest : inside) {
      SCOPED_TRACE(name + " " + dest.string());
      EXPECT_EQ(write(dest), ClientError::invalid_input("the destination is inside the profile"));
    }
  }
  for (const fs::path& in : {view / "keystore.json", view / "vault" / item->file}) {
    SCOPED_TRACE(in.string());
    EXPECT_EQ(failure_of(vault_add(m, in, "", {})), ClientError::invalid_input("this file was shared with saving disabled"));
    EXPECT_EQ(failure_of(cloud_upload(m, in, "", {})), ClientError::invalid_input("this file was shared with saving disabled"));
  }
  EXPECT_EQ(read_all(m.dir() / "keystore.json"), keystore);
  EXPECT_EQ(read_all(m.dir() / "state.bin"), state);
  EXPECT_FALSE(fs::exists(m.dir() / "new"));
  EXPECT_FALSE(fs::exists(m.dir() / "missing"));
  EXPECT_EQ(temporaries(m.dir()), std::vector<std::string>{});
  EXPECT_EQ(vault_list(m, std::nullopt).size(), 1u);
  EXPECT_TRUE(Client::open(m.dir(), light_protector()).has_value());
}

// Inputs are read only when they are regular files: a pipe nobody writes
// to, an endless device and a directory are refused at once, and nothing
// is stored, sealed or uploaded.
TEST_F(VaultsE2E, InputsThatAreNotRegularFilesAreRefusedAtOnce) {
  Client& m = manager();
  const fs::path files = root_ / "files";
  ASSERT_EQ(::mkfifo((files / "pipe").c_str(), 0600), 0);
  fs::create_directory(files / "a-directory");
  const std::vector<std::pair<std::string, Writer>> readers = {
      {"vault_add", [&](const fs::path& in) { return failure_of(vault_add(m, in, "", {})); }},
      {"encrypt_file", [&](const fs::path& in) { return failure_of(encrypt_file(m, in, files / "out", {})); }},
      {"decrypt_file", [&](const fs::path& in) { return failure_of(decrypt_file(m, in, files / "out")); }},
      {"cloud_upload", [&](const fs::path& in) { return failure_of(cloud_upload(m, in, "", {})); }},
  };
  server_->clear_request_log();
  for (const auto& [name, read] : readers) {
    for (const fs::path& in : {files / "a-directory", fs::path("/dev/zero"), files / "pipe"}) {
      SCOPED_TRACE(name + " " + in.string());
      EXPECT_EQ(read(in), ClientError::invalid_input("not a regular file"));
    }
  }
  EXPECT_TRUE(m.state().vault.empty());
  EXPECT_EQ(regular_files(m.dir() / "vault"), 0u);
  EXPECT_EQ(regular_files(m.dir() / "tmp"), 0u);
  EXPECT_FALSE(fs::exists(files / "out"));
  EXPECT_EQ(temporaries(files), std::vector<std::string>{});
  for (const auto& r : server_->request_log()) EXPECT_FALSE(r.path.starts_with("/api/v1/blobs")) << r.path;
}

// Every operation that seals a file the user chose, each reading its
// source from the path given, for `m`; sending goes to a new contact "bob".
// Empty when bob cannot be made.
std::vector<std::pair<std::string, Writer>> VaultsE2E::sealing_operations(Client& m, const fs::path& files) {
  auto made = create_account(root_ / "bob", light_protector(), base_, "bob", "password-bob", "bob's laptop", "desktop");
  if (!made || !add_contact(m, "bob")) {
    ADD_FAILURE() << "bob could not be made";
    return {};
  }
  clients_.push_back(std::make_unique<Client>(std::move(made->client)));
  const std::vector<std::string> bob = {clients_.back()->state().account_id};
  return {
      {"vault_add", [&m](const fs::path& in) { return failure_of(vault_add(m, in, "", {})); }},
      {"encrypt_file", [&m, files](const fs::path& in) { return failure_of(encrypt_file(m, in, files / "out", {})); }},
      {"cloud_upload", [&m](const fs::path& in) { return failure_of(cloud_upload(m, in, "", {})); }},
      {"send", [&m, bob](const fs::path& in) {
         return failure_of(send_message_with(m, std::nullopt, bob, std::nullopt, std::span(&in, 1), {}, {}));
       }},
  };
}

// Nothing sealed was kept: no vault item, conversation, stored or working
// file, output, temporary file beside it, or cloud entry.
void VaultsE2E::expect_nothing_sealed(Client& m, const fs::path& files) {
  EXPECT_TRUE(m.state().vault.empty());
  EXPECT_TRUE(m.state().conversations.empty());
  EXPECT_EQ(regular_files(m.dir() / "vault"), 0u);
  EXPECT_EQ(regular_files(m.dir() / "tmp"), 0u);
  EXPECT_FALSE(fs::exists(files / "out"));
  EXPECT_EQ(temporaries(files), std::vector<std::string>{});
  auto listed = cloud_list(m);
  ASSERT_TRUE(listed.has_value()) << listed.error();
  EXPECT_TRUE(listed->empty());
}

// A source whose length changes between the moment it is measured and the
// end of its reading (here a file the kernel reports as empty that reads
// as text) is refused by every operation that seals a file: nothing is
// stored, sealed or uploaded, and what was sealed is never kept.
TEST_F(VaultsE2E, SourcesThatChangeWhileReadAreRefused) {
  Client& m = manager();
  const fs::path files = root_ / "files";
  const auto readers = sealing_operations(m, files);
  ASSERT_FALSE(readers.empty());
  const fs::path changing = "/proc/self/status";
  ASSERT_EQ(fs::file_size(changing), 0u);
  ASSERT_FALSE(read_all(changing).empty());
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    EXPECT_EQ(read(changing), ClientError::invalid_input("the file changed while it was being read"));
  }
  expect_nothing_sealed(m, files);
}

// A file rewritten in place at the same length while it is sealed (here
// just before its second read, the first megabyte read as it was) keeps
// its length, so only what identifies its content shows the change: every
// operation that seals a file refuses it, and nothing sealed from it is
// stored, uploaded or left behind.
TEST_F(VaultsE2E, FilesRewrittenAtTheSameLengthWhileReadAreRefused) {
  Client& m = manager();
  const fs::path files = root_ / "files";
  const auto readers = sealing_operations(m, files);
  ASSERT_FALSE(readers.empty());
  const auto before = pattern(3 * 1'048'576 + 5'000, 3);
  const auto after = pattern(before.size(), 4);
  const fs::path source = file("rewritten.bin", before);
  for (const auto& [name, read] : readers) {
    SCOPED_TRACE(name);
    write_all(source, before);
    ovra_testing::RewriteBeforeRead rewrite(source, 2, std::string(after.begin(), after.end()));
    if (!rewrite.watching()) GTEST_SKIP() << rewrite.why();
    EXPECT_EQ(read(source), ClientError::invalid_input("the file changed while it was being read"));
    EXPECT_TRUE(rewrite.rewritten());
  }
  expect_nothing_sealed(m, files);
  // Left alone, the same file seals.
  write_all(source, before);
  auto item = vault_add(m, source, "", {});
  ASSERT_TRUE(item.has_value()) << item.error();
  ASSERT_TRUE(vault_export(m, item->id, files / "exported.bin").has_value());
  EXPECT_TRUE(read_all(files / "exported.bin") == before);
}

// A delete whose save fails keeps the item whole: listed, its sealed file
// untouched, and exported as before once saving works again, in this
// process and after the profile is opened anew.
TEST_F(VaultsE2E, ADeleteWhoseSaveFailsKeepsTheItem) {
  Client& m = manager();
  const auto content = pattern(1'500'000, 7);
  auto item = vault_add(m, file("kept.bin", content), "", {});
  ASSERT_TRUE(item.has_value()) << item.error();
  const fs::path sealed = m.dir() / "vault" / item->file;
  const auto before = read_all(sealed);
  // "state.bin" cannot be replaced while a directory stands in its place.
  const fs::path state = m.dir() / "state.bin";
  const fs::path aside = m.dir() / "state.aside";
  fs::rename(state, aside);
  fs::create_directories(state / "blocker");
  auto failed = vault_delete(m, item->id);
  fs::remove_all(state);
  fs::rename(aside, state);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().kind(), ClientError::Kind::Io) << failed.error();
  EXPECT_EQ(vault_list(m, std::nullopt).size(), 1u);
  EXPECT_TRUE(read_all(sealed) == before);
  const fs::path out = root_ / "files" / "exported.bin";
  auto n = vault_export(m, item->id, out);
  ASSERT_TRUE(n.has_value()) << n.error();
  EXPECT_TRUE(read_all(out) == content);
  auto reopened = Client::open(m.dir(), light_protector());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  ASSERT_EQ(vault_list(*reopened, std::nullopt).size(), 1u);
  auto again = vault_export(*reopened, item->id, root_ / "files" / "again.bin");
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_TRUE(read_all(root_ / "files" / "again.bin") == content);
}

// A sealed file that cannot be written whole (the file size limit, 1 MiB,
// stands in for a full disk) is an i/o failure, not a damaged envelope;
// nothing is stored.
TEST_F(VaultsE2E, AnAddThatCannotWriteIsAnIoFailure) {
  Client& m = manager();
  const fs::path src = file("big.bin", pattern(3 * 1'048'576 + 17, 2));
  ::rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  const auto previous = std::signal(SIGXFSZ, SIG_IGN);
  ::rlimit small = old;
  small.rlim_cur = 1'048'576;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  auto added = vault_add(m, src, "", {});
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, previous);
  ASSERT_FALSE(added);
  EXPECT_EQ(added.error().kind(), ClientError::Kind::Io);
  EXPECT_EQ(added.error(), ClientError::from_errno(EFBIG));
  EXPECT_TRUE(m.state().vault.empty());
  EXPECT_EQ(regular_files(m.dir() / "vault"), 0u);
  EXPECT_EQ(temporaries(m.dir() / "vault"), std::vector<std::string>{});
}

// A storage address whose answer never ends: the download stops at the
// size the server announced for the blob, or at the entry's size when the
// server announces more, and writes no more than that.
TEST_F(VaultsE2E, AnEndlessDownloadStopsAtTheAnnouncedSize) {
  Client& m = manager();
  const auto content = pattern(100, 9);
  auto id = cloud_upload(m, file("small", content), "", {});
  ASSERT_TRUE(id.has_value()) << id.error();
  auto listed = cloud_list(m);
  ASSERT_TRUE(listed.has_value() && listed->size() == 1);
  const auto stored = static_cast<std::uint64_t>(listed->front().stored_size);
  ovra_e2e::EndlessServer endless;
  const fs::path dest = root_ / "files" / "small.out";
  for (const std::uint64_t announced : {stored, std::uint64_t{1} << 30}) {
    SCOPED_TRACE(announced);
    ovra_account_server::Faults f;
    const nlohmann::json urls = {{"direct", true}, {"size", announced}, {"urls", {endless.address()}}};
    f.routes.push_back({"GET", "/api/v1/blobs/*", ovra_account_server::FaultKind::Json, false, 200, urls.dump(), -1});
    server_->set_faults(f);
    std::uint64_t written = 0;
    auto got = cloud_download(m, *id, dest, [&written](std::uint64_t done, std::uint64_t) {
      written = std::max(written, done);
    });
    server_->clear_faults();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error(), ClientError::network("download longer than announced"));
    EXPECT_LE(written, stored);
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_EQ(regular_files(m.dir() / "tmp"), 0u);
  }
  auto whole = cloud_download(m, *id, dest);
  ASSERT_TRUE(whole.has_value()) << whole.error();
  EXPECT_EQ(read_all(dest), content);
}

// Attachments keep opening once the device that sent them is retired,
// for the recipient and for the account's own other device: the signature
// is still checked against that device's certificate, and only that
// device's.
TEST_F(VaultsE2E, AttachmentsOfARetiredDeviceStillOpen) {
  Client& m = manager();
  Client& phone = enroll("phone");
  auto made = create_account(root_ / "bob", light_protector(), base_, "bob", "password-bob", "bob's laptop", "desktop");
  ASSERT_TRUE(made.has_value()) << made.error();
  clients_.push_back(std::make_unique<Client>(std::move(made->client)));
  Client& bob = *clients_.back();
  ASSERT_TRUE(add_contact(phone, "bob").has_value());
  ASSERT_TRUE(add_contact(bob, "alice").has_value());
  ASSERT_TRUE(add_contact(m, "bob").has_value());
  const auto content = pattern(5000, 3);
  const std::vector<fs::path> files = {file("from-the-phone.bin", content)};
  const std::vector<std::string> to = {bob.state().account_id};
  auto sent = send_message_with(phone, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent.has_value()) << sent.error();
  const auto copy_of = [&](Client& c) {
    EXPECT_TRUE(sync(c).has_value());
    for (const auto& msg : c.state().conversations.at(sent->body.conv).messages)
      if (msg.body.id == sent->body.id) return msg.clone();
    ADD_FAILURE() << "message not received";
    return StoredMessage{};
  };
  const StoredMessage bobs = copy_of(bob);
  const StoredMessage own = copy_of(m);
  ASSERT_TRUE(revoke_device(m, phone.state().device_id, "retired").has_value());
  for (const auto& [who, msg] : {std::pair<Client*, const StoredMessage*>{&bob, &bobs}, {&m, &own}}) {
    SCOPED_TRACE(who->state().username);
    const fs::path out = root_ / "files" / ("saved-by-" + who->state().username);
    auto n = download_attachment(*who, *msg, out, 0);
    ASSERT_TRUE(n.has_value()) << n.error();
    EXPECT_EQ(read_all(out), content);
  }
  // Another device of the same account is not the sender.
  StoredMessage other = bobs.clone();
  other.from_device = m.state().device_id;
  auto refused = download_attachment(bob, other, root_ / "files" / "not-saved", 0);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().kind(), ClientError::Kind::Envelope);
}

// A process that ends in the middle of an operation leaves working files
// (sealed and downloaded copies, half-written outputs, plaintext among
// them); the next opening of the profile clears them, but not while
// another client of the profile lives, and never a listed view.
TEST_F(VaultsE2E, WorkFilesLeftByAnEndedProcessAreClearedAtTheNextOpening) {
  const auto big = pattern(12 << 20, 8);
  auto item = vault_add(manager(), file("big", big), "", {});
  ASSERT_TRUE(item.has_value()) << item.error();
  // A child opens the item towards `exported` and ends halfway through
  // its envelope, as a process killed there would: the half-written
  // plaintext stays beside the destination.
  fs::create_directories(root_ / "kill");
  const fs::path exported = root_ / "kill" / "exported";
  const fs::path dir = manager().dir();
  release_manager();
  const pid_t pid = start_vaults_child({"open-half", dir.string(), item->file, exported.string()});
  ASSERT_GE(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  ASSERT_EQ(temporaries(root_ / "kill").size(), 1u);
  // The profile taken back here clears nothing yet: its hold is taken
  // first, which the manager then joins as a second client does.
  std::optional<ProfileHold> hold;
  {
    auto held = ProfileHold::take(dir);
    ASSERT_TRUE(held.has_value()) << held.error();
    hold.emplace(std::move(*held));
  }
  ASSERT_TRUE(reopen_manager());
  ASSERT_EQ(temporaries(root_ / "kill").size(), 1u);
  Client& m = manager();

  const fs::path tmp = dir / "tmp";
  const fs::path views = tmp / "view";
  fs::create_directories(views / "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f");
  fs::create_directories(views / "1e1e1e1e-1e1e-4e1e-8e1e-1e1e1e1e1e1e");
  const std::vector<fs::path> left = {
      dir / "vault" / ".tmpAbC123",
      tmp / ".tmpXyZ789",
      tmp / "vault-2d2d2d2d-2d2d-4d2d-8d2d-2d2d2d2d2d2d",
      tmp / "vdl-3c3c3c3c-3c3c-4c3c-8c3c-3c3c3c3c3c3c",
      views / "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f" / ".tmpQwErTy",
  };
  for (const auto& p : left) write_all(p, pattern(4096, 1));
  const fs::path view = views / "1e1e1e1e-1e1e-4e1e-8e1e-1e1e1e1e1e1e" / "photo.png";
  write_all(view, pattern(10, 2));
  m.state().protected_views.push_back(ProtectedView{view.string(), now() + 3'600});
  ASSERT_TRUE(m.save().has_value());

  {
    auto second = Client::open(dir, light_protector());
    ASSERT_TRUE(second.has_value()) << second.error();
  }
  for (const auto& p : left) EXPECT_TRUE(fs::exists(p)) << p;

  clients_.clear();
  hold.reset();
  auto reopened = Client::open(dir, light_protector());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  for (const auto& p : left) EXPECT_FALSE(fs::exists(p)) << p;
  EXPECT_TRUE(fs::exists(view));
  EXPECT_FALSE(fs::exists(views / "0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0f"));
  EXPECT_EQ(regular_files(tmp), 0u);
  EXPECT_EQ(temporaries(dir / "vault"), std::vector<std::string>{});
  EXPECT_EQ(temporaries(root_ / "kill"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(exported));
  ASSERT_TRUE(vault_export(*reopened, item->id, exported).has_value());
  EXPECT_EQ(read_all(exported), big);
}

// A revocation whose re-keying of the cloud vault is cut short, by a failed
// request, by the process ending or by re-keyed copies that cannot be
// written, hides nothing: each entry stays listed and downloadable, none is
// taken for one that fails its checks, and the re-keying finishes by itself
// at a later cloud command, without the revocation being asked for again.
// An entry the revoked device adds afterwards is never trusted.
struct CutShort {
  std::string name;
  // The server's fault, if any, given the entries as listed before the
  // revocation and the ids of those the revoked device wrote.
  std::function<ovra_account_server::RouteFault(const std::vector<VaultObject>&, const std::set<std::string>&)>
      fault;
  bool killed;   // the revoking process is killed as soon as the revocation returns
  bool lasting;  // the fault stays until every entry was read once
  // With a value, the disk's fault: writes of the re-keyed copies fail as
  // on a full disk, past the first `spared` copies.
  std::optional<int> spared = std::nullopt;
};

// The name the re-keying gives the working copy it writes an entry into.
constexpr std::string_view kRekeyedCopy = "rw-out";

// How many security events say `detail` ends so.
std::size_t count_endings(const State& s, std::string_view ending) {
  return static_cast<std::size_t>(std::count_if(s.security_events.begin(), s.security_events.end(),
                                                [&](const SecurityEvent& e) { return e.detail.ends_with(ending); }));
}

class RekeyCutShortE2E : public VaultsE2E, public ::testing::WithParamInterface<CutShort> {};

TEST_P(RekeyCutShortE2E, EveryEntryStaysReadableAndTheRekeyingFinishesByItself) {
  const CutShort& cut = GetParam();
  Client& m = manager();
  Client& n = enroll("phone");
  std::map<std::string, std::vector<std::uint8_t>> contents;  // entry id -> plaintext
  std::set<std::string> of_revoked;
  for (int i = 0; i < 4; ++i) {
    auto bytes = pattern(3000 + static_cast<std::size_t>(i), static_cast<std::uint8_t>(i));
    auto id = cloud_upload(i % 2 == 0 ? m : n, file("e" + std::to_string(i), bytes), "", {});
    ASSERT_TRUE(id.has_value()) << id.error();
    contents.emplace(*id, std::move(bytes));
    if (i % 2 == 1) of_revoked.insert(*id);
  }
  // One more of the revoked device's own, taken back at once and posted
  // again after the revocation.
  auto late = cloud_upload(n, file("late", pattern(300, 8)), "", {});
  ASSERT_TRUE(late.has_value());
  auto late_entry = n.api().get<VaultObject>("/vault/" + *late);
  ASSERT_TRUE(late_entry.has_value());
  ASSERT_TRUE(cloud_delete(n, *late));
  auto listed = m.api().get<std::vector<VaultObject>>("/vault");
  ASSERT_TRUE(listed.has_value());
  ASSERT_EQ(listed->size(), 4u);
  const std::string victim = n.state().device_id;
  const fs::path dir = m.dir();

  ovra_account_server::Faults f;
  if (cut.fault) f.routes.push_back(cut.fault(*listed, of_revoked));
  server_->set_faults(f);
  if (cut.spared) ovra_e2e::fail_writes_into(kRekeyedCopy, *cut.spared);
  const auto clear_faults = [&] {
    server_->clear_faults();
    ovra_e2e::stop_failing_writes();
  };
  if (cut.killed) {
    // The revoking process is the vaults child, which the profile is left to.
    release_manager();
    const pid_t pid = start_vaults_child({"revoke", dir.string(), victim, "lost"});
    ASSERT_GE(pid, 0);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
  } else {
    auto revoked = revoke_device(m, victim, "lost");
    ASSERT_FALSE(revoked.has_value());
    if (cut.spared) {
      EXPECT_EQ(revoked.error(), ClientError::from_errno(ENOSPC));
    }
  }
  if (!cut.lasting) clear_faults();

  // The profile as the next process opens it.
  clients_.front().reset();
  auto reopened = Client::open(dir, light_protector());
  ASSERT_TRUE(reopened.has_value()) << reopened.error();
  clients_.push_back(std::make_unique<Client>(std::move(*reopened)));
  Client& r = *clients_.back();
  EXPECT_FALSE(r.state().pending_rekeys.empty());
  ASSERT_TRUE(ensure_session(r).has_value());
  ASSERT_TRUE(r.api().post("/vault", to_body(nlohmann::json{{"blob_id", late_entry->blob_id},
                                                            {"enc_meta", late_entry->enc_meta}})));
  const auto all_readable = [&] {
    auto items = cloud_list(r);
    ASSERT_TRUE(items.has_value()) << items.error();
    EXPECT_EQ(items->size(), contents.size());
    for (const auto& [id, bytes] : contents) {
      const fs::path out = root_ / ("got-" + id);
      auto got = cloud_download(r, id, out);
      ASSERT_TRUE(got.has_value()) << id << ": " << got.error();
      EXPECT_EQ(read_all(out), bytes) << id;
    }
  };
  all_readable();
  // An attempt that failed again left the record for the next one, which
  // waits its turn: a command before its wait is over leaves the record.
  EXPECT_EQ(!r.state().pending_rekeys.empty(), cut.lasting);
  clear_faults();
  if (cut.lasting) {
    ASSERT_TRUE(cloud_list(r).has_value());
    ASSERT_FALSE(r.state().pending_rekeys.empty());
    r.state().pending_rekeys.front().attempts.next_try = now();  // the wait over
  }
  all_readable();
  EXPECT_TRUE(r.state().pending_rekeys.empty());
  EXPECT_EQ(count_endings(r.state(), " failed verification during re-keying."), 0u);
  // Finished: every entry of before is sealed and signed here, for this
  // device alone; the revocation is in the log and the security log once.
  std::size_t seen = 0;
  for (const auto& s : stored(r)) {
    if (!contents.contains(s.object.id)) continue;
    ++seen;
    EXPECT_EQ(signers_of(r, s.object), std::pair(signing_fp(r), signing_fp(r))) << s.object.id;
    EXPECT_FALSE(holds_any(s.blob.recipient_key_ids(), kem_ids(n))) << s.object.id;
  }
  EXPECT_EQ(seen, contents.size());
  EXPECT_EQ(count_events(r.state(), security_kind::kDeviceRevoked), 1u);
  auto devices_now = devices(r);
  ASSERT_TRUE(devices_now.has_value());
  for (const auto& d : *devices_now) {
    if (d.id == victim) {
      EXPECT_EQ(d.status, "revoked");
    }
  }
}

using ovra_account_server::FaultKind;
using ovra_account_server::RouteFault;

INSTANTIATE_TEST_SUITE_P(
    Cases, RekeyCutShortE2E,
    ::testing::Values(
        CutShort{"DownloadFailsThenKilled",
                 // the last of the revoked device's entries to be re-keyed
                 [](const std::vector<VaultObject>& v, const std::set<std::string>& theirs) {
                   const auto theirs_at = [&](const VaultObject& o) { return theirs.contains(o.id); };
                   auto last = std::find_if(v.rbegin(), v.rend(), theirs_at);
                   return RouteFault{"GET", "/api/v1/blobs/" + last->blob_id + "/*", FaultKind::Json, false, 503,
                                     R"({"error":"unavailable"})", -1};
                 },
                 true, false},
        CutShort{"ReplacementKeepsFailing",
                 [](const std::vector<VaultObject>& v, const std::set<std::string>&) {
                   return RouteFault{"PUT", "/api/v1/vault/" + v[0].id, FaultKind::Json, false, 503,
                                     R"({"error":"unavailable"})", -1};
                 },
                 false, true},
        CutShort{"PublishedAnswerLostThenKilled",
                 [](const std::vector<VaultObject>&, const std::set<std::string>&) {
                   return RouteFault{"POST", "/api/v1/identity-log", FaultKind::Html500, true, 500, "", 1};
                 },
                 true, false},
        // The first entry is re-keyed; the others, the revoked device's
        // among them, cannot be written.
        CutShort{"RekeyedCopiesCannotBeWritten", nullptr, false, true, 1}),
    [](const ::testing::TestParamInfo<CutShort>& row) { return row.param.name; });

}  // namespace
}  // namespace ovra_client

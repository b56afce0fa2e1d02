// Sending messages with files end to end: every level with attachments
// around the part size, both transfer modes, grants, the message rules as
// the reader meets them, hostile attachment names, and the checks of
// sending in their order.
#include <gtest/gtest.h>

#include "ovra/testing/file_events.h"
#include "ovra/testing/files.h"

#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <mutex>

#include "messaging_world.h"
#include "ovra/client/messaging/attachments.h"
#include "ovra/client/messaging/blobs.h"
#include "ovra/client/messaging/groups.h"
#include "ovra/client/messaging/memory.h"
#include "ovra/client/messaging/rules.h"
#include "ovra/client/messaging/send.h"
#include "ovra/envelope/format.h"
#include "ovra/identity/b64.h"
#include "ovra/wire/server_records.h"

namespace messaging_e2e {
namespace {

// Plaintext that cannot pass unnoticed: a marker repeated, then counting
// bytes.
const std::string kMarker = "PLAINTEXT-MARKER-7f3a";

std::string content(std::uint64_t n) {
  std::string s;
  s.reserve(static_cast<std::size_t>(n));
  while (s.size() + kMarker.size() <= n && s.size() < 4096) s += kMarker;
  for (std::size_t i = s.size(); i < n; ++i) s.push_back(static_cast<char>(i * 7 % 253));
  return s;
}
using ovra_testing::read_file;
using ovra_testing::write_file;

class SendFixture : public ::testing::Test {
 protected:
  explicit SendFixture(bool presigned) : w_([presigned] {
    auto o = server_options();
    o.presigned_blobs = presigned;
    return o;
  }()) {}
  void SetUp() override {
    k_ = three_accounts(w_);
    // Every body that reaches the server, for the plaintext checks.
    w_.server().set_body_tap([this](std::string_view, std::string_view, std::string_view body) {
      std::lock_guard<std::mutex> lock(mu_);
      for (const auto& needle : needles_)
        if (body.find(needle) != std::string_view::npos) leaks_.push_back(needle);
    });
  }
  void TearDown() override { w_.server().set_body_tap({}); }
  const std::string& id(Client* c) const { return c->state().account_id; }
  fs::path file(const std::string& name) { return w_.root() / name; }
  void watch(std::string needle) {
    std::lock_guard<std::mutex> lock(mu_);
    needles_.push_back(std::move(needle));
  }
  std::vector<std::string> leaks() {
    std::lock_guard<std::mutex> lock(mu_);
    return leaks_;
  }
  // The newest message of B's conversation with A after a sync.
  StoredMessage received(Client& r, const StoredMessage& sent) {
    EXPECT_TRUE(sync(r));
    const auto& conv = r.state().conversations.at(sent.body.conv);
    for (const auto& m : conv.messages)
      if (m.body.id == sent.body.id) return m.clone();
    ADD_FAILURE() << "message not received";
    return {};
  }

  World w_;
  Cast k_;
  std::mutex mu_;
  std::vector<std::string> needles_;
  std::vector<std::string> leaks_;
};

// Both transfer modes: through the account server and to storage addresses.
class SendE2E : public SendFixture, public ::testing::WithParamInterface<bool> {
 protected:
  SendE2E() : SendFixture(GetParam()) {}
};

// What does not depend on the transfer mode.
class SendChecksE2E : public SendFixture {
 protected:
  SendChecksE2E() : SendFixture(false) {}
};

TEST_P(SendE2E, FilesAtEveryLevelArriveByteIdenticalAndNothingPlainLeaves) {
  const std::vector<std::uint64_t> sizes = {0, 1, kPartSize - 1, kPartSize, kPartSize + 1};
  std::vector<fs::path> paths;
  for (std::size_t i = 0; i < sizes.size(); ++i) {
    const std::string name = "report-" + std::to_string(i) + "-QUARTERLY.pdf";
    paths.push_back(file(name));
    write_file(paths.back(), content(sizes[i]));
    watch(name);
  }
  watch(kMarker);
  watch("secret text of the message");
  for (const std::uint16_t level : std::vector<std::uint16_t>{1, 2, 3}) {
    SCOPED_TRACE(level);
    SendOptions opts;
    opts.level = level;
    const std::vector<std::string> to = {id(k_.b)};
    auto sent = send_message_with(*k_.a1, std::nullopt, to, "secret text of the message", paths, opts, {});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->suite, level);
    const StoredMessage got = received(*k_.b, *sent);
    EXPECT_EQ(got.body.text, "secret text of the message");
    ASSERT_EQ(got.body.attachments.size(), sizes.size());
    for (std::size_t i = 0; i < sizes.size(); ++i) {
      SCOPED_TRACE(sizes[i]);
      EXPECT_EQ(got.body.attachments[i].suite, level);
      EXPECT_EQ(got.body.attachments[i].size, sizes[i]);
      const fs::path out = file("got-" + std::to_string(i));
      auto n = download_attachment(*k_.b, got, out, i);
      ASSERT_TRUE(n) << n.error();
      EXPECT_EQ(*n, sizes[i]);
      EXPECT_TRUE(read_file(out) == read_file(paths[i]));
    }
  }
  // The server's digest check passed for each attachment blob, and nothing
  // plain reached the server or its stored blobs.
  std::size_t completed = 0;
  for (const auto& rec : w_.server().request_log())
    if (rec.path.starts_with("/api/v1/blobs/") && rec.path.ends_with("/complete") && rec.status == 200) ++completed;
  EXPECT_EQ(completed, 3 * sizes.size());
  EXPECT_EQ(leaks(), std::vector<std::string>{});
  for (const auto& e : fs::recursive_directory_iterator(w_.server_dir() / "blobs")) {
    if (!e.is_regular_file()) continue;
    const std::string stored = read_file(e.path());
    EXPECT_EQ(stored.find(kMarker), std::string::npos) << e.path();
    EXPECT_EQ(stored.find("QUARTERLY"), std::string::npos) << e.path();
  }
  // The sender left no work files (it may not have needed a "tmp" at all).
  if (fs::exists(k_.a1->dir() / "tmp")) {
    for (const auto& e : fs::directory_iterator(k_.a1->dir() / "tmp")) EXPECT_TRUE(e.is_directory()) << e.path();
  }
}

TEST_F(SendChecksE2E, FiftyMebibytesArriveWhole) {
  const std::uint64_t size = std::uint64_t{50} << 20;
  write_file(file("video-HOLIDAY.mp4"), content(size));
  watch("HOLIDAY");
  watch(kMarker);
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("video-HOLIDAY.mp4")};
  std::vector<std::uint64_t> reported;
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {},
                                [&reported](std::uint64_t done, std::uint64_t total) {
                                  EXPECT_EQ(total, std::uint64_t{50} << 20);
                                  reported.push_back(done);
                                });
  ASSERT_TRUE(sent) << sent.error();
  ASSERT_FALSE(reported.empty());
  EXPECT_TRUE(std::is_sorted(reported.begin(), reported.end()));
  EXPECT_EQ(reported.back(), size);
  const StoredMessage got = received(*k_.b, *sent);
  ASSERT_EQ(got.body.attachments.size(), 1u);
  EXPECT_EQ(got.body.attachments[0].mime, "video/mp4");
  auto n = download_attachment(*k_.b, got, file("got.mp4"), 0);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, size);
  EXPECT_TRUE(read_file(file("got.mp4")) == read_file(file("video-HOLIDAY.mp4")));
  EXPECT_EQ(leaks(), std::vector<std::string>{});
}

// Sealing runs while the parts upload and opening while the blob downloads:
// a part upload cut off ends the send with nothing recorded and no work
// file, and a download cut short leaves no destination and no temporary
// file beside it. Both succeed once the fault is gone.
TEST_P(SendE2E, TransfersCutShortLeaveNothingBehind) {
  const std::uint64_t size = 2 * kPartSize + 5;
  write_file(file("cut.bin"), content(size));
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("cut.bin")};
  const auto files_in = [](const fs::path& dir) {
    std::size_t n = 0;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
      if (it->is_regular_file()) ++n;
    return n;
  };
  const auto messages = [](Client& c) {
    std::size_t n = 0;
    for (const auto& [conv, kept] : c.state().conversations) n += kept.messages.size();
    return n;
  };
  if (GetParam()) {  // the fault switch cuts part uploads to storage addresses
    const std::size_t before = messages(*k_.a1);
    ovra_account_server::Faults f;
    f.drop_part_uploads = 1;
    w_.server().set_faults(f);
    auto failed = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
    w_.server().clear_faults();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind(), ClientError::Kind::Network) << failed.error();
    EXPECT_EQ(messages(*k_.a1), before);
    EXPECT_EQ(files_in(k_.a1->dir() / "tmp"), 0u);
  }
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_EQ(files_in(k_.a1->dir() / "tmp"), 0u);
  const StoredMessage got = received(*k_.b, *sent);
  const fs::path out_dir = w_.root() / "saved";
  fs::create_directories(out_dir);
  ovra_account_server::Faults f;
  f.truncate_downloads = 1;
  w_.server().set_faults(f);
  auto cut = download_attachment(*k_.b, got, out_dir / "cut.bin", 0);
  w_.server().clear_faults();
  ASSERT_FALSE(cut);
  EXPECT_FALSE(fs::exists(out_dir / "cut.bin"));
  EXPECT_EQ(files_in(out_dir), 0u);
  EXPECT_EQ(files_in(k_.b->dir() / "tmp"), 0u);
  auto n = download_attachment(*k_.b, got, out_dir / "cut.bin", 0);
  ASSERT_TRUE(n) << n.error();
  EXPECT_EQ(*n, size);
  EXPECT_TRUE(read_file(out_dir / "cut.bin") == read_file(file("cut.bin")));
}

TEST_P(SendE2E, GrantsLetOnlyTheMembersReadUntilTheDeletionTime) {
  write_file(file("plan.txt"), "the plan");
  SendOptions opts;
  opts.policy.expires_at = now() + 120;
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("plan.txt")};
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, opts, {});
  ASSERT_TRUE(sent) << sent.error();
  const StoredMessage got = received(*k_.b, *sent);
  ASSERT_EQ(got.body.attachments.size(), 1u);
  const std::string blob = got.body.attachments[0].blob_id;

  auto third = download_blob(*k_.c, blob, file("c-copy"), {});
  ASSERT_FALSE(third);
  EXPECT_EQ(third.error().status(), 403);
  ASSERT_TRUE(download_attachment(*k_.b, got, file("b-copy"), 0));
  EXPECT_EQ(read_file(file("b-copy")), "the plan");
  w_.server().advance_clock(121);
  auto late = download_blob(*k_.b, blob, file("b-late"), {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().status(), 403);
}

TEST_P(SendE2E, RulesAsTheReaderMeetsThem) {
  const std::vector<std::string> to = {id(k_.b)};
  write_file(file("photo.png"), "png bytes");
  const std::vector<fs::path> one = {file("photo.png")};

  // View once: the text and the attachment are shown once.
  SendOptions once;
  once.policy.read_once = true;
  auto v = send_message_with(*k_.a1, std::nullopt, to, "look once", one, once, {});
  ASSERT_TRUE(v) << v.error();
  const StoredMessage vm = received(*k_.b, *v);
  EXPECT_FALSE(redact_if_protected(vm.clone()).body.text);
  auto first = open_message(*k_.b, vm.body.conv, vm.body.id);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->body.text, "look once");
  auto again = open_message(*k_.b, vm.body.conv, vm.body.id);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->body.text);
  EXPECT_TRUE(again->expired);
  auto view = open_attachment(*k_.b, vm.body.conv, vm.body.id, 0);
  ASSERT_TRUE(view) << view.error();
  EXPECT_EQ(read_file(*view), "png bytes");
  auto second_view = open_attachment(*k_.b, vm.body.conv, vm.body.id, 0);
  ASSERT_FALSE(second_view);
  EXPECT_EQ(second_view.error(), ClientError::not_found("attachment"));
  // The lock deletes the view and forgets the kept copy.
  ASSERT_TRUE(close_protected_views(*k_.b));
  EXPECT_FALSE(fs::exists(*view));
  EXPECT_TRUE(opened_copies(*k_.b).empty());

  // Deletion 5 s after reading: still there after 4 s, gone after 6 s.
  SendOptions after;
  after.policy.expire_after_read_secs = 5;
  auto d = send_message_with(*k_.a1, std::nullopt, to, "brief", {}, after, {});
  ASSERT_TRUE(d) << d.error();
  const StoredMessage dm = received(*k_.b, *d);
  auto read = open_message(*k_.b, dm.body.conv, dm.body.id);
  ASSERT_TRUE(read);
  ASSERT_TRUE(read->read_at);
  EXPECT_EQ(purge_state(k_.b->state(), k_.b->view_dir(), *read->read_at + 4).erased, 0u);
  EXPECT_EQ(purge_state(k_.b->state(), k_.b->view_dir(), *read->read_at + 6).erased, 1u);
  const auto& stored = k_.b->state().conversations.at(dm.body.conv).messages.back();
  EXPECT_TRUE(stored.expired);
  EXPECT_FALSE(stored.body.text);

  // Ultra-Plenked: three lines, one at a time, then done; the sender keeps
  // no text and its other device gets nothing.
  SendOptions plenk;
  plenk.plenked = true;
  ASSERT_TRUE(sync(*k_.a2));
  const std::size_t a2_before = stored_messages(k_.a2->state());
  auto p = send_message_with(*k_.a1, std::nullopt, to, "one\ntwo\r\nthree\n", {}, plenk, {});
  ASSERT_TRUE(p) << p.error();
  EXPECT_TRUE(p->expired);
  EXPECT_FALSE(p->body.text);
  EXPECT_FALSE(p->body.plenked);
  EXPECT_EQ(p->plenked_total, 3u);
  EXPECT_EQ(p->suite, 3);
  const StoredMessage pm = received(*k_.b, *p);
  ASSERT_TRUE(open_message(*k_.b, pm.body.conv, pm.body.id));
  for (const char* line : {"one", "two", "three"}) {
    auto next = reveal_next_line(*k_.b, pm.body.conv, pm.body.id);
    ASSERT_TRUE(next && *next);
    EXPECT_EQ((*next)->line, line);
    EXPECT_EQ((*next)->total, 3u);
  }
  auto done = reveal_next_line(*k_.b, pm.body.conv, pm.body.id);
  ASSERT_TRUE(done);
  EXPECT_FALSE(*done);
  ASSERT_TRUE(sync(*k_.a2));
  EXPECT_EQ(stored_messages(k_.a2->state()), a2_before);
}

TEST_F(SendChecksE2E, HostileAttachmentNamesStayInsideTheirViewDirectory) {
  write_file(file("a.txt"), "content");
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("a.txt")};
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  const StoredMessage got = received(*k_.b, *sent);
  const std::vector<std::string> names = {"../../x", ".bashrc", "a/b:c\\d", std::string(300, 'n') + ".txt",
                                          std::string("nul\0byte", 8), "", "..", "/"};
  for (const auto& name : names) {
    SCOPED_TRACE(name);
    StoredMessage crafted = got.clone();
    crafted.body.attachments[0].name = name;
    auto path = open_attachment_view(*k_.b, crafted, 0);
    ASSERT_TRUE(path) << path.error();
    EXPECT_EQ(path->parent_path().parent_path(), k_.b->view_dir());
    EXPECT_TRUE(uuid::is_canonical(path->parent_path().filename().string()));
    EXPECT_LE(path->filename().string().size(), kMaxViewName);
    EXPECT_EQ(path->filename().string().find('\0'), std::string::npos);
    EXPECT_EQ(read_file(*path), "content");
  }
  EXPECT_EQ(view_name(".bashrc"), "file.bashrc");
  EXPECT_EQ(view_name("a/b:c\\d"), "a_b_c_d");
  StoredMessage foreign = got.clone();
  foreign.body.attachments[0].blob_id = "..";
  auto refused = download_attachment(*k_.b, foreign, file("x"), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::invalid_input("blob id"));
}

// A chosen destination inside the profile (also through a directory yet to
// be made), or one that is no regular file, is refused before anything is
// fetched; nothing is made there. Missing directories elsewhere are made.
TEST_F(SendChecksE2E, SavedAttachmentsGoOnlyWhereAPlainFileMayBeWritten) {
  write_file(file("a.txt"), "content");
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("a.txt")};
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  const StoredMessage got = received(*k_.b, *sent);
  ASSERT_EQ(::mkfifo(file("pipe").c_str(), 0600), 0);
  const auto keystore = read_file(k_.b->dir() / "keystore.json");
  const std::vector<std::pair<fs::path, std::string>> refused_at = {
      {k_.b->dir() / "keystore.json", "the destination is inside the profile"},
      {k_.b->dir() / "new", "the destination is inside the profile"},
      {k_.b->dir() / "missing" / "new", "the destination is inside the profile"},
      {file("pipe"), "the destination is not a regular file"},
  };
  for (const auto& [dest, why] : refused_at) {
    SCOPED_TRACE(dest.string());
    auto saved = download_attachment(*k_.b, got, dest, 0);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), ClientError::invalid_input(why));
  }
  EXPECT_FALSE(fs::exists(k_.b->dir() / "missing"));
  auto made = download_attachment(*k_.b, got, file("missing") / "deeper" / "x", 0);
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(read_file(file("missing") / "deeper" / "x"), "content");
  EXPECT_EQ(read_file(k_.b->dir() / "keystore.json"), keystore);
  EXPECT_TRUE(fs::is_fifo(fs::symlink_status(file("pipe"))));
  EXPECT_FALSE(fs::exists(k_.b->dir() / "new"));
  ASSERT_TRUE(download_attachment(*k_.b, got, file("saved.txt"), 0));
  EXPECT_EQ(read_file(file("saved.txt")), "content");
}

// Through a bind mount of the profile (`mount --bind profile view`) the
// key store and the profile's other places are inside the profile all the
// same: an attachment is not saved there, and the key store stays.
TEST_F(SendChecksE2E, AttachmentsAreNotSavedIntoTheProfileThroughABindMount) {
  write_file(file("a.txt"), "content");
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("a.txt")};
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  const StoredMessage got = received(*k_.b, *sent);
  const auto keystore = read_file(k_.b->dir() / "keystore.json");
  ovra_testing::BindMount view(k_.b->dir(), file("view"));
  if (!view.mounted()) GTEST_SKIP() << view.why();
  for (const fs::path& dest : {file("view") / "keystore.json", file("view") / "missing" / "new"}) {
    SCOPED_TRACE(dest.string());
    auto saved = download_attachment(*k_.b, got, dest, 0);
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error(), ClientError::invalid_input("the destination is inside the profile"));
  }
  EXPECT_EQ(read_file(k_.b->dir() / "keystore.json"), keystore);
  EXPECT_FALSE(fs::exists(k_.b->dir() / "missing"));
}

// A save that fails leaves a file already at the destination exactly as
// it was: an attachment whose envelope, signed by the sending device, is
// no file (a message envelope), and a download cut short.
TEST_F(SendChecksE2E, AFailedSaveLeavesTheDestinationAsItWas) {
  write_file(file("a.txt"), "content");
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> files = {file("a.txt")};
  auto sent = send_message_with(*k_.a1, std::nullopt, to, std::nullopt, files, {}, {});
  ASSERT_TRUE(sent) << sent.error();
  const StoredMessage got = received(*k_.b, *sent);

  auto key = ovra_crypto::KemSecretKey::generate(1);
  ASSERT_TRUE(key);
  auto signer = device_keys(*k_.a1, 1);
  ASSERT_TRUE(signer);
  const ovra_envelope::Recipient one{key->public_key()};
  const std::string text = "a message, not a file";
  auto sealed = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{std::span(&one, 1), signer->first,
                                     k_.a1->metadata(ovra_envelope::meta::kMessage), kFileChunk, 1},
      std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  ASSERT_TRUE(sealed);
  write_file(file("not-a-file"), std::string(sealed->begin(), sealed->end()));
  auto blob = upload_file(*k_.a1, file("not-a-file"), blob_purpose::kTransfer, std::nullopt, {});
  ASSERT_TRUE(blob) << blob.error();
  ASSERT_TRUE(k_.a1->api().post("/blobs/" + *blob + "/grants", to_body(to_tree(BlobGrantRequest{{id(k_.b)}, std::nullopt}))));
  StoredMessage crafted = got.clone();
  crafted.body.attachments[0].blob_id = *blob;
  crafted.body.attachments[0].key = ovra_identity::b64::enc_secret(key->to_seed_bytes().bytes());

  const std::string mine = "the user's own file";
  write_file(file("keep.txt"), mine);
  auto refused = download_attachment(*k_.b, crafted, file("keep.txt"), 0);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), ClientError::invalid_input("unexpected content kind"));
  EXPECT_EQ(read_file(file("keep.txt")), mine);

  ovra_account_server::Faults f;
  f.truncate_downloads = 1;
  w_.server().set_faults(f);
  auto cut = download_attachment(*k_.b, got, file("keep.txt"), 0);
  w_.server().clear_faults();
  ASSERT_FALSE(cut);
  EXPECT_EQ(read_file(file("keep.txt")), mine);
  for (const auto& e : fs::directory_iterator(w_.root()))
    EXPECT_FALSE(e.path().filename().string().starts_with(".tmp")) << e.path();
  ASSERT_TRUE(download_attachment(*k_.b, got, file("keep.txt"), 0));
  EXPECT_EQ(read_file(file("keep.txt")), "content");
}

// The message is on the server once the post is answered, so a posting
// answer that names its id twice costs only the server's id of it: the
// sender keeps its copy and the recipient gets the message.
TEST_F(SendChecksE2E, APostingAnswerThatRepeatsItsIdKeepsTheMessageWithoutThatId) {
  const std::vector<std::string> to = {id(k_.b)};
  const std::vector<fs::path> none;
  ovra_account_server::Faults f;
  f.routes.push_back({"POST", "/api/v1/messages", ovra_account_server::FaultKind::Json, true, 200,
                      R"({"message_id":"m1","message_id":"m2"})", 1});
  w_.server().set_faults(f);
  auto sent = send_message_with(*k_.a1, std::nullopt, to, "twice named", none, {}, {});
  w_.server().clear_faults();
  ASSERT_TRUE(sent) << sent.error();
  EXPECT_FALSE(sent->server_id);
  EXPECT_EQ(received(*k_.b, *sent).body.text, "twice named");
  auto plain = send_message_with(*k_.a1, std::nullopt, to, "named once", none, {}, {});
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_TRUE(plain->server_id);
}

// The longest message the format lets a sender make, a body of the largest
// size sealed for 1,024 keys of the ultra level (about 39 MB, 53 MB as
// base64 text), is accepted by the server and received. Sealing to 1,024
// ultra keys takes as many FrodoKEM and HQC encapsulations; the envelope is
// sealed once to bob's device, then given 1,023 more stanzas of the ultra
// level's field lengths for keys nobody holds, which makes it exactly as
// long (stanzas are outside what is signed and sealed, so it opens as
// before).
TEST_F(SendChecksE2E, TheLongestMessageIsPostedAndReceived) {
  constexpr std::uint16_t kUltra = 3;
  Client& a = *k_.a1;
  Client& b = *k_.b;
  MessageBody body = direct_body(a, id(&b), "");
  body.text = std::string(kMaxBodyBytes - body.to_bytes().size(), 'm');
  const auto json = body.to_bytes();
  ASSERT_EQ(json.size(), kMaxBodyBytes);
  const std::vector<std::string> bob = {id(&b)};
  auto to = message_recipients(a, bob, kUltra);
  ASSERT_TRUE(to) << to.error();
  ASSERT_EQ(to->recipients.size(), 1u);
  auto keys = device_keys(a, kUltra);
  ASSERT_TRUE(keys) << keys.error();
  const ovra_envelope::Metadata meta = a.metadata(ovra_envelope::meta::kMessage);
  auto sealed = ovra_envelope::format::encrypt_bytes(
      ovra_envelope::EncryptSettings{to->recipients, keys->first, meta, kMessageChunk, kUltra}, json.bytes());
  ASSERT_TRUE(sealed);

  ovra_envelope::SpanSource src(*sealed);
  auto head = ovra_envelope::format::read_head(src, a.policy());
  ASSERT_TRUE(head);
  const std::size_t after_head = src.position();
  const std::size_t wrapped = head->stanzas.front().wrapped_cek.size();
  while (head->stanzas.size() < ovra_envelope::format::kMaxRecipients) {
    const auto n = static_cast<std::uint8_t>(head->stanzas.size());
    ovra_envelope::Stanza st;
    st.key_id.fill(n);
    st.key_id[0] = static_cast<std::uint8_t>(head->stanzas.size() >> 8);
    st.kem_ct.assign(ovra_envelope::format::kem_ct_limit(kUltra), n);
    st.wrapped_cek.assign(wrapped, n);
    head->stanzas.push_back(std::move(st));
  }
  ovra_envelope::VectorSink out;
  ovra_envelope::CountingWriter w(out);
  ASSERT_TRUE(ovra_envelope::format::write_head(w, head->fixed, head->stanzas));
  std::vector<std::uint8_t> longest = out.take();
  longest.insert(longest.end(), sealed->begin() + static_cast<std::ptrdiff_t>(after_head), sealed->end());
  const std::size_t stanza = 1 + 48 + 4 + ovra_envelope::format::kem_ct_limit(kUltra) + 4 + wrapped;
  ASSERT_EQ(longest.size(), sealed->size() + (ovra_envelope::format::kMaxRecipients - 1) * stanza);
  // The bound leaves only the slack of fields below their limits (metadata,
  // wrapped keys, signature block).
  EXPECT_LE(longest.size(), kMaxMessageEnvelopeBytes);
  EXPECT_GT(longest.size() + 128 * 1'024, kMaxMessageEnvelopeBytes);

  auto posted = post_envelope_waking(a, to->targets, longest, std::nullopt, "message");
  ASSERT_TRUE(posted) << posted.error();
  auto got = sync(b);
  ASSERT_TRUE(got) << got.error();
  const auto& conv = b.state().conversations.at(body.conv).messages;
  ASSERT_EQ(conv.size(), 1u);
  EXPECT_EQ(conv.front().body.text, body.text);
}

// A message need carry neither text nor files: without them it is sent
// with no text and no attachment, and a text is sent as given, white space
// alone (U+0085 next line among it) included; only the bridge reads such a
// text as none.
TEST_F(SendChecksE2E, AMessageWithoutTextOrFilesIsSent) {
  const std::vector<std::string> to_b = {id(k_.b)};
  const std::optional<std::string> texts[] = {std::nullopt, " \xC2\x85 ", " \xC2\x85\xE3\x80\x80"};
  for (const auto& text : texts) {
    SCOPED_TRACE(text.value_or("(none)"));
    auto sent = send_message_with(*k_.a1, std::nullopt, to_b, text, {}, {}, {});
    ASSERT_TRUE(sent) << sent.error();
    EXPECT_EQ(sent->body.text, text);
    EXPECT_TRUE(sent->body.attachments.empty());
    const StoredMessage got = received(*k_.b, *sent);
    EXPECT_EQ(got.body, sent->body);
    // As written: "text" null when there is none, and no attachment.
    const auto bytes = got.body.to_bytes();
    const std::string wire(bytes.bytes().begin(), bytes.bytes().end());
    if (!text) {
      EXPECT_NE(wire.find("\"text\":null,\"attachments\":[],"), std::string::npos) << wire;
    }
  }
}

TEST_F(SendChecksE2E, EveryCheckOfSendingInItsOrder) {
  write_file(file("f.txt"), "f");
  const std::vector<std::string> to_b = {id(k_.b)};
  const std::vector<std::string> stranger = {"0b0b0b0b-0b0b-4b0b-8b0b-0b0b0b0b0b0b"};
  const std::vector<fs::path> one = {file("f.txt")};
  const std::vector<fs::path> inside = {k_.a1->dir() / "keystore.json"};
  auto gid = create_group(*k_.a1, "Crew", to_b, 1, false);
  ASSERT_TRUE(gid) << gid.error();
  auto cid = create_group(*k_.b, "News", std::vector<std::string>{id(k_.a1)}, 1, true);
  ASSERT_TRUE(cid) << cid.error();
  ASSERT_TRUE(sync(*k_.a1));
  ASSERT_TRUE(k_.a1->state().groups.contains(*cid));
  GroupMeta& left = k_.a1->state().groups.at(*gid);
  const std::string gone = "0c0c0c0c-0c0c-4c0c-8c0c-0c0c0c0c0c0c";

  auto opts = [](auto change) {
    SendOptions o;
    change(o);
    return o;
  };
  struct Row {
    const char* name;
    std::optional<std::string> conv;
    std::vector<std::string> to;
    std::optional<std::string> text;
    std::vector<fs::path> files;
    SendOptions options;
    ClientError error;
  };
  const std::vector<Row> rows = {
      {"deletion time before the delay", std::nullopt, to_b, "x", {},
       opts([](SendOptions& o) { o.policy.expires_at = now() + 10; o.policy.expire_after_read_secs = 1; }),
       ClientError::invalid_input("deletion time must be between 30 seconds and 30 days from now")},
      {"delay", std::nullopt, to_b, "x", {}, opts([](SendOptions& o) { o.policy.expire_after_read_secs = 4; }),
       ClientError::invalid_input("delete-after-reading time must be between 5 seconds and 30 days")},
      {"level", std::nullopt, to_b, "x", inside, opts([](SendOptions& o) { o.level = 7; }),
       ClientError::invalid_input("this device has no unknown keys")},
      {"plenk with a file", std::nullopt, stranger, "x", one, opts([](SendOptions& o) { o.plenked = true; }),
       ClientError::invalid_input("an Ultra-Plenked message is text only")},
      {"plenk of white space", std::nullopt, stranger, " \n\t", {}, opts([](SendOptions& o) { o.plenked = true; }),
       ClientError::invalid_input("an Ultra-Plenked message is text only")},
      {"file inside the profile", std::nullopt, stranger, "x", inside, {},
       ClientError::invalid_input("this file was shared with forwarding disabled")},
      {"not a member any more", gone, {}, "x", {}, {},
       ClientError::invalid_input("you are no longer a member of this group")},
      {"channel of another owner", *cid, {}, "x", {}, {}, ClientError::invalid_input("only channel owners can post")},
      {"not a contact", std::nullopt, stranger, "x", {}, {}, ClientError::not_found("contact " + stranger[0])},
      {"conversation of other members", *gid + "-other", to_b, "x", {}, {},
       ClientError::invalid_input("conversation does not match its members")},
      {"nobody", std::nullopt, {}, "x", {}, {}, ClientError::invalid_input("no recipients")},
      {"body too long", std::nullopt, to_b, std::string(kMaxBodyBytes, 'x'), {}, {},
       ClientError::invalid_input("message too long; send as a file")},
  };
  // A group this account has left: its description still names others.
  GroupMeta old = left.clone();
  old.id = gone;
  old.members = {id(k_.b)};
  k_.a1->state().groups.emplace(gone, std::move(old));
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    const std::size_t before = stored_messages(k_.a1->state());
    auto sent = send_message_with(*k_.a1, r.conv, r.to, r.text, r.files, r.options, {});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error(), r.error) << sent.error();
    EXPECT_EQ(stored_messages(k_.a1->state()), before);
  }
  // The own account alone has nobody else's device to reach.
  GroupMeta solo = left.clone();
  solo.id = "0d0d0d0d-0d0d-4d0d-8d0d-0d0d0d0d0d0d";
  solo.members = {id(k_.a1)};
  solo.owners = {id(k_.a1)};
  k_.a1->state().groups.emplace(solo.id, solo.clone());
  auto alone = send_message_with(*k_.a1, solo.id, {}, "x", {}, {}, {});
  ASSERT_FALSE(alone);
  EXPECT_EQ(alone.error(), ClientError::invalid_input("recipients have no active devices"));
}

INSTANTIATE_TEST_SUITE_P(Modes, SendE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Storage" : "ThroughServer"; });

}  // namespace
}  // namespace messaging_e2e

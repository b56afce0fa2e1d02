// The cloud vault's commands against the local account server with one of
// their requests cut, before the server or with its answer lost after the
// server did the work, followed by what a person does next: the same
// command again. Nothing is doubled, nothing told done is missing, and no
// record of the cut attempt is left behind.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "messaging_world.h"
#include "ovra/account_server/server.h"
#include "ovra/client/vaults/backup.h"
#include "ovra/client/vaults/cloud_vault.h"
#include "ovra/testing/files.h"

namespace messaging_e2e {
namespace {

using ovra_account_server::FaultKind;
using ovra_account_server::RouteFault;

class CloudRetryE2E : public ::testing::Test {
 protected:
  void SetUp() override { a_ = &w_.create("alice"); }

  std::vector<VaultObject> listed() {
    auto list = a_->api().get<std::vector<VaultObject>>("/vault");
    EXPECT_TRUE(list) << (list ? "" : list.error().to_string());
    return list ? std::move(*list) : std::vector<VaultObject>{};
  }

  // One request cut once: before the server, or its answer lost after it.
  void cut(const std::string& method, const std::string& path, bool after) {
    ovra_account_server::Faults f;
    f.routes.push_back(RouteFault{method, path, FaultKind::Drop, after, 0, "", 1});
    w_.server().set_faults(f);
  }

  // The work files left in the profile's "tmp" directory.
  std::vector<std::string> work_files() const {
    std::vector<std::string> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(a_->dir() / Client::kTmpDir, ec))
      if (e.is_regular_file()) out.push_back(e.path().filename().string());
    return out;
  }

  World w_;
  Client* a_ = nullptr;
};

// Each row makes an entry twice, the first attempt with one request cut (or
// none), the second the person's retry of the same command: a retry after a
// cut makes the one entry the person asked for, whichever request was cut
// and whether or not the server had done the work; two uploads that both
// succeed are two entries.
TEST_F(CloudRetryE2E, AnUploadOrBackupDoneAgainAfterACutMakesOneEntry) {
  struct Row {
    const char* name;
    bool backup;
    const char* method;  // empty: nothing cut
    const char* path;
    bool after;
    std::size_t entries;  // entries the two attempts leave
  };
  const std::vector<Row> rows = {
      {"upload, part cut", false, "PUT", "/api/v1/blobs/*", false, 1},
      {"upload, completion answer lost", false, "POST", "/api/v1/blobs/*", true, 1},
      {"upload, entry creation cut", false, "POST", "/api/v1/vault", false, 1},
      {"upload, entry creation answer lost", false, "POST", "/api/v1/vault", true, 1},
      {"upload, nothing cut", false, "", "", false, 2},
      {"backup, part cut", true, "PUT", "/api/v1/blobs/*", false, 1},
      {"backup, entry creation cut", true, "POST", "/api/v1/vault", false, 1},
      {"backup, entry creation answer lost", true, "POST", "/api/v1/vault", true, 1},
      {"backup, nothing cut", true, "", "", false, 2},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const fs::path source = w_.root() / ("file-" + std::to_string(i) + ".txt");
    const std::string content = "content of row " + std::to_string(i);
    ovra_testing::write_file(source, content);
    const std::vector<std::string> tags = {"t" + std::to_string(i)};
    auto attempt = [&]() { return r.backup ? backup_create(*a_) : cloud_upload(*a_, source, "/docs/", tags); };
    const std::size_t before = listed().size();

    const bool cutting = r.method[0] != '\0';
    if (cutting) cut(r.method, r.path, r.after);
    auto first = attempt();
    w_.server().clear_faults();
    ASSERT_EQ(first.has_value(), !cutting) << (first ? *first : first.error().to_string());
    auto again = attempt();
    ASSERT_TRUE(again) << again.error();

    const std::vector<VaultObject> now = listed();
    ASSERT_EQ(now.size(), before + r.entries);
    EXPECT_TRUE(std::ranges::any_of(now, [&](const VaultObject& o) { return o.id == *again; }));
    if (!cutting) {
      EXPECT_NE(*first, *again);
    }
    EXPECT_TRUE(a_->state().pending_uploads.empty());
    EXPECT_FALSE(a_->unsaved());
    EXPECT_EQ(work_files(), std::vector<std::string>{});
    if (!r.backup) {
      const fs::path out = w_.root() / ("out-" + std::to_string(i));
      auto got = cloud_download(*a_, *again, out);
      ASSERT_TRUE(got) << got.error();
      EXPECT_EQ(ovra_testing::read_file(out), content);
    }
  }
  // What a later opening reads is what memory holds.
  auto reopened = a_->reread();
  ASSERT_TRUE(reopened) << reopened.error();
  EXPECT_TRUE(reopened->state().pending_uploads.empty());
}

// An upload of the same file into another folder or with other tags is
// another upload: it does not answer with the entry an earlier upload's
// lost answer left, and the retry of that one still finds its own.
TEST_F(CloudRetryE2E, OnlyTheSameUploadTakesTheEarlierEntry) {
  const fs::path source = w_.root() / "report.txt";
  ovra_testing::write_file(source, "report");
  cut("POST", "/api/v1/vault", true);
  ASSERT_FALSE(cloud_upload(*a_, source, "a", {"x"}));
  w_.server().clear_faults();
  ASSERT_EQ(listed().size(), 1u);
  const std::string lost = listed().front().id;

  auto other_folder = cloud_upload(*a_, source, "b", {"x"});
  auto other_tags = cloud_upload(*a_, source, "a", {"y"});
  ASSERT_TRUE(other_folder && other_tags);
  EXPECT_NE(*other_folder, lost);
  EXPECT_NE(*other_tags, lost);
  auto retry = cloud_upload(*a_, source, "/a/", {"x"});
  ASSERT_TRUE(retry) << retry.error();
  EXPECT_EQ(*retry, lost);
  EXPECT_EQ(listed().size(), 3u);
  EXPECT_TRUE(a_->state().pending_uploads.empty());
}

// An upload whose answer was lost, repeated while its file is away (an
// unplugged drive) or something else stands in its place: each such repeat
// fails with a clear error, at once, and drops nothing of the first
// attempt; the repeat made with the file back as it was answers with the
// entry the first attempt made. An empty file is what a pipe or a device
// cannot be told from by name and size alone.
TEST_F(CloudRetryE2E, ARepeatThatFailsBeforeItsWorkBeganDropsNothing) {
  struct Row {
    const char* name;
    std::string content;
    std::vector<Stands> meanwhile;  // what the failing repeats find, in turn
  };
  const std::vector<Row> rows = {
      {"missing", "report", {Stands::Missing}},
      {"a directory", "report", {Stands::Directory}},
      {"missing, then a directory", "report", {Stands::Missing, Stands::Directory}},
      {"empty, a pipe", "", {Stands::Pipe}},
      {"empty, a link to a device without end", "", {Stands::LinkToZero}},
      {"empty, each in turn", "", {Stands::Pipe, Stands::Missing, Stands::LinkToZero, Stands::Directory}},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& r = rows[i];
    SCOPED_TRACE(r.name);
    const fs::path source = w_.root() / ("away-" + std::to_string(i) + ".txt");
    ovra_testing::write_file(source, r.content);
    const std::vector<std::string> tags = {"away" + std::to_string(i)};
    const std::vector<VaultObject> earlier = listed();
    const std::size_t before = earlier.size();
    cut("POST", "/api/v1/vault", true);
    ASSERT_FALSE(cloud_upload(*a_, source, "/docs/", tags));
    w_.server().clear_faults();
    std::string lost;
    for (const VaultObject& o : listed())
      if (std::ranges::none_of(earlier, [&](const VaultObject& e) { return e.id == o.id; })) lost = o.id;
    ASSERT_EQ(listed().size(), before + 1);

    for (const Stands what : r.meanwhile) {
      put_in_place(source, what);
      auto failed = cloud_upload(*a_, source, "/docs/", tags);
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().to_string().find(source.filename().string()), std::string::npos) << failed.error();
      EXPECT_EQ(listed().size(), before + 1);
      EXPECT_FALSE(a_->unsaved());
    }
    fs::remove_all(source);
    ovra_testing::write_file(source, r.content);
    auto back = cloud_upload(*a_, source, "/docs/", tags);
    ASSERT_TRUE(back) << back.error();
    EXPECT_EQ(*back, lost);
    EXPECT_EQ(listed().size(), before + 1);
    EXPECT_TRUE(a_->state().pending_uploads.empty());
    EXPECT_EQ(work_files(), std::vector<std::string>{});
  }
}

// A delete cut before the server or whose answer is lost fails; done again,
// it succeeds and the entry is gone. A delete that finds nothing without
// such a failure before it is still the server's "not found".
TEST_F(CloudRetryE2E, ADeleteDoneAgainAfterACutIsDone) {
  const fs::path source = w_.root() / "doomed.txt";
  ovra_testing::write_file(source, "doomed");
  auto never = cloud_delete(*a_, "0b7c4a32-9a4e-4c57-9a43-1f1d5f0e2b11");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().status(), 404);
  for (const bool after : {false, true}) {
    SCOPED_TRACE(after ? "answer lost" : "cut before the server");
    auto id = cloud_upload(*a_, source, "", {after ? "after" : "before"});
    ASSERT_TRUE(id) << id.error();
    cut("DELETE", "/api/v1/vault/" + *id, after);
    auto first = cloud_delete(*a_, *id);
    w_.server().clear_faults();
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().kind(), ClientError::Kind::Network);
    EXPECT_EQ(listed().size(), after ? 0u : 1u);

    auto retry = cloud_delete(*a_, *id);
    EXPECT_TRUE(retry) << (retry ? "" : retry.error().to_string());
    auto listing = cloud_list(*a_);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_TRUE(listing->empty());

    // Once done, the next delete of it is refused as before.
    auto once_more = cloud_delete(*a_, *id);
    ASSERT_FALSE(once_more);
    EXPECT_EQ(once_more.error().kind(), ClientError::Kind::Server);
    EXPECT_EQ(once_more.error().status(), 404);
  }
}

}  // namespace
}  // namespace messaging_e2e

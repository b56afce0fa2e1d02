// Blob transfer end to end on the local account server, through the server
// and through the storage listener: part boundaries, progress, the pending
// upload record, short address lists, dropped parts, truncated and
// continued downloads, answers longer than announced, and ids that are not
// the server's.
#include <gtest/gtest.h>

#include "ovra/testing/files.h"


#include <nlohmann/json.hpp>

#include "endless_server.h"
#include "messaging_world.h"
#include "ovra/client/messaging/blobs.h"

namespace messaging_e2e {
namespace {

std::string pattern(std::uint64_t n, char seed) {
  std::string s(static_cast<std::size_t>(n), '\0');
  for (std::size_t i = 0; i < s.size(); ++i) s[i] = static_cast<char>(seed + static_cast<char>(i * 131 % 251));
  return s;
}
using ovra_testing::read_file;
using ovra_testing::write_file;

ovra_account_server::Options presigned() {
  auto o = server_options();
  o.presigned_blobs = true;
  return o;
}

class BlobsE2E : public ::testing::TestWithParam<bool> {
 protected:
  BlobsE2E() : w_(GetParam() ? presigned() : server_options()) {}
  void SetUp() override { a_ = &w_.create("alice"); }
  fs::path file(const std::string& name) { return w_.root() / name; }

  World w_;
  Client* a_ = nullptr;
};

TEST_P(BlobsE2E, PartBoundariesRoundTripWithProgress) {
  struct Row {
    std::uint64_t size;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> progress;
  };
  const std::vector<Row> rows = {
      {0, {}},
      {1, {{1, 1}}},
      {kPartSize, {{kPartSize, kPartSize}}},
      {kPartSize + 1, {{kPartSize, kPartSize + 1}, {kPartSize + 1, kPartSize + 1}}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.size);
    const std::string content = pattern(r.size, 'a');
    write_file(file("in"), content);
    std::vector<std::pair<std::uint64_t, std::uint64_t>> seen;
    auto id = upload_file_with(*a_, file("in"), blob_purpose::kTransfer, 300, std::nullopt,
                               [&seen](std::uint64_t d, std::uint64_t t) { seen.emplace_back(d, t); });
    ASSERT_TRUE(id) << id.error();
    EXPECT_TRUE(is_blob_id(*id));
    EXPECT_EQ(seen, r.progress);
    EXPECT_TRUE(a_->state().pending_uploads.empty());
    fs::remove(file("out"));
    auto got = download_blob(*a_, *id, file("out"), {});
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ(*got, r.size);
    EXPECT_TRUE(read_file(file("out")) == content);
  }
  // Every completion passed the server's digest check.
  std::size_t completed = 0;
  for (const auto& rec : w_.server().request_log())
    if (rec.method == "POST" && rec.path.ends_with("/complete")) {
      EXPECT_EQ(rec.status, 200);
      ++completed;
    }
  EXPECT_EQ(completed, rows.size());
}

TEST_P(BlobsE2E, FailuresEndTheTransferAndLeaveTheirTraces) {
  write_file(file("in"), pattern(kPartSize + 5, 'q'));
  ovra_account_server::Faults f;
  f.drop_part_uploads = 1;
  if (!GetParam()) f.routes.push_back({"PUT", "/api/v1/blobs/*", ovra_account_server::FaultKind::Drop, false, 0, "", 1});
  w_.server().set_faults(f);
  auto dropped = upload_file(*a_, file("in"), blob_purpose::kVault, std::nullopt, {});
  ASSERT_FALSE(dropped);
  EXPECT_EQ(dropped.error().kind(), ClientError::Kind::Network);
  // The entry stays saved for a later continuation, which sends every part.
  ASSERT_EQ(a_->state().pending_uploads.size(), 1u);
  const std::string earlier = a_->state().pending_uploads.begin()->second;
  auto continued = upload_file(*a_, file("in"), blob_purpose::kVault, earlier, {});
  ASSERT_TRUE(continued) << continued.error();
  EXPECT_EQ(*continued, earlier);
  EXPECT_TRUE(a_->state().pending_uploads.empty());

  // A download cut off halfway fails; through the server the next one
  // continues after the bytes already written.
  w_.server().clear_faults();
  f = {};
  f.truncate_downloads = 1;
  w_.server().set_faults(f);
  auto cut = download_blob(*a_, *continued, file("out"), {});
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().kind(), ClientError::Kind::Network);
  const auto partial = fs::file_size(file("out"));
  EXPECT_LT(partial, kPartSize + 5);
  std::vector<std::uint64_t> totals;
  auto rest = download_blob(*a_, *continued, file("out"),
                            [&totals](std::uint64_t, std::uint64_t t) { totals.push_back(t); });
  ASSERT_TRUE(rest) << rest.error();
  EXPECT_EQ(*rest, kPartSize + 5);
  EXPECT_EQ(read_file(file("out")), read_file(file("in")));
  ASSERT_FALSE(totals.empty());
  EXPECT_EQ(totals.back(), kPartSize + 5);
}

TEST_P(BlobsE2E, ForeignIdsAndShortAddressListsAreRefused) {
  w_.server().clear_request_log();
  const std::vector<std::string> unsafe = {"", ".", "..", "a\nb", std::string("a\0b", 3), "tab\there", "del\x7f",
                                           std::string(kMaxServerId + 1, 'b')};
  for (const std::string& bad : unsafe) {
    SCOPED_TRACE(bad);
    auto r = download_blob(*a_, bad, file("out"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ClientError::invalid_input("blob id"));
    auto u = upload_file(*a_, file("missing"), blob_purpose::kVault, std::string(bad), {});
    ASSERT_FALSE(u);
  }
  EXPECT_TRUE(w_.server().request_log().empty());  // nothing reached the server
  EXPECT_FALSE(fs::exists(file("out")));

  if (!GetParam()) return;
  write_file(file("in"), pattern(kPartSize + 1, 'z'));
  ovra_account_server::Faults f;
  f.short_upload_urls = 1;
  w_.server().set_faults(f);
  auto r = upload_file(*a_, file("in"), blob_purpose::kTransfer, std::nullopt, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ClientError::network("upload urls"));
  EXPECT_TRUE(a_->state().pending_uploads.empty());
}

// A storage address whose answer never ends: a download into a file and a
// streamed one both stop at the size announced (or the caller's, when
// smaller) and take no more.
TEST_P(BlobsE2E, EndlessAnswersStopAtTheAnnouncedSize) {
  write_file(file("in"), pattern(1000, 'e'));
  auto id = upload_file(*a_, file("in"), blob_purpose::kTransfer, std::nullopt, {});
  ASSERT_TRUE(id) << id.error();
  ovra_e2e::EndlessServer endless;
  const auto longer = ClientError::network("download longer than announced");
  const auto announce = [&](std::uint64_t size) {
    ovra_account_server::Faults f;
    const nlohmann::json urls = {{"direct", true}, {"size", size}, {"urls", {endless.address()}}};
    f.routes.push_back({"GET", "/api/v1/blobs/*", ovra_account_server::FaultKind::Json, false, 200, urls.dump(), -1});
    w_.server().set_faults(f);
  };
  announce(1000);
  auto got = download_blob(*a_, *id, file("out"), {});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), longer);
  EXPECT_LE(fs::file_size(file("out")), 1000u);

  auto where = locate_blob(*a_, *id);
  ASSERT_TRUE(where) << where.error();
  EXPECT_EQ(where->size, 1000u);
  std::uint64_t taken = 0;
  auto streamed = stream_blob(*a_, *where, [&taken](ovra_envelope::ByteSource& src) -> Result<void> {
    std::vector<std::uint8_t> buf(65'536);
    for (;;) {
      auto n = src.read(buf);
      if (!n) return std::unexpected(ClientError::from_errno(EIO));
      if (*n == 0) return {};
      taken += *n;
    }
  });
  ASSERT_FALSE(streamed);
  EXPECT_EQ(streamed.error(), longer);
  EXPECT_LE(taken, 1000u);

  // The caller's length binds when the server announces more.
  announce(std::uint64_t{1} << 30);
  auto capped = download_blob(*a_, *id, file("out"), {}, 1000);
  ASSERT_FALSE(capped);
  EXPECT_EQ(capped.error(), longer);
  EXPECT_LE(fs::file_size(file("out")), 1000u);

  w_.server().clear_faults();
  fs::remove(file("out"));
  auto whole = download_blob(*a_, *id, file("out"), {}, 1000);
  ASSERT_TRUE(whole) << whole.error();
  EXPECT_EQ(read_file(file("out")), read_file(file("in")));
}

// An address answer that names a member twice is refused whole, whichever
// of the two a reader would have taken: nothing is downloaded.
TEST_P(BlobsE2E, AnAddressAnswerThatRepeatsAMemberIsRefused) {
  write_file(file("in"), pattern(1000, 'r'));
  auto id = upload_file(*a_, file("in"), blob_purpose::kTransfer, std::nullopt, {});
  ASSERT_TRUE(id) << id.error();
  ovra_e2e::EndlessServer endless;
  const std::string twice = R"({"direct":false,"size":1000,"urls":[")" + endless.address() + R"("],"direct":true})";
  ovra_account_server::Faults f;
  f.routes.push_back({"GET", "/api/v1/blobs/*", ovra_account_server::FaultKind::Json, false, 200, twice, -1});
  w_.server().set_faults(f);
  const auto repeated = [](const ClientError& e) {
    return e.kind() == ClientError::Kind::Network && e.detail().find("duplicate field `direct`") != std::string::npos;
  };
  auto got = download_blob(*a_, *id, file("out"), {});
  ASSERT_FALSE(got);
  EXPECT_TRUE(repeated(got.error())) << got.error();
  EXPECT_FALSE(fs::exists(file("out")));
  auto where = locate_blob(*a_, *id);
  ASSERT_FALSE(where);
  EXPECT_TRUE(repeated(where.error())) << where.error();
  w_.server().clear_faults();
}

// Blob ids are the server's opaque text: any id that is safe as one path
// segment goes out percent-encoded as exactly one segment, whatever its
// form, and only the server's answer decides.
TEST_P(BlobsE2E, AnyIdSafeAsOnePathSegmentIsTheServers) {
  const std::vector<std::string> safe = {"0f0f0f0f-0f0f-4f0f-8f0f-0f0f0f0f0f0F", "blob-17", "../vault", "x/../../vault",
                                         "%2e%2e", "...", "name with spaces", std::string(kMaxServerId, 'b')};
  for (const std::string& id : safe) {
    SCOPED_TRACE(id);
    EXPECT_TRUE(is_blob_id(id));
    w_.server().clear_request_log();
    auto r = download_blob(*a_, id, file("out"), {});
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ClientError::Kind::Server) << r.error();
    const auto log = w_.server().request_log();
    ASSERT_EQ(log.size(), 1u);
    EXPECT_EQ(log[0].method, "GET");
  }
  EXPECT_FALSE(fs::exists(file("out")));
}

INSTANTIATE_TEST_SUITE_P(Modes, BlobsE2E, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& p) { return p.param ? "Storage" : "ThroughServer"; });

}  // namespace
}  // namespace messaging_e2e

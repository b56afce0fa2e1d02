// Blobs: creation, parts through the server and to the storage listener,
// the digest check at completion, who may read, ranges, grants and their
// expiry, and the blob faults.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ovra/crypto/hash.h"
#include "support.h"

namespace ast {
namespace {

constexpr std::int64_t kPart = 8'388'608;

std::span<const std::uint8_t> bytes_of(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}
std::string digest_hex(const std::string& s) { return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384(bytes_of(s))); }
std::string parts_digest(const std::vector<std::string>& parts) {
  std::string all;
  for (const auto& p : parts) {
    const auto d = ovra_crypto::hash::sha384(bytes_of(p));
    all.append(reinterpret_cast<const char*>(d.data()), d.size());
  }
  return digest_hex(all);
}

// A request with exactly the given headers (no client library adds any),
// to any port and target; status 0 when no answer came.
struct Raw {
  int status = 0;
  std::string body;
  std::string content_length;
};
Raw raw(std::uint16_t port, const std::string& method, const std::string& target, const httplib::Headers& headers,
        const std::string& body = "") {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Raw out;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return out;
  }
  std::string msg = method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n";
  if (method != "GET") msg += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  for (const auto& [k, v] : headers) msg += k + ": " + v + "\r\n";
  msg += "\r\n" + body;
  (void)!::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  const std::size_t head_end = got.find("\r\n\r\n");
  if (got.size() < 12 || head_end == std::string::npos) return out;
  out.status = std::stoi(got.substr(9, 3));
  out.body = got.substr(head_end + 4);
  const std::string head = got.substr(0, head_end);
  if (const std::size_t at = head.find("Content-Length: "); at != std::string::npos)
    out.content_length = head.substr(at + 16, head.find("\r\n", at) - at - 16);
  return out;
}

// The path and query of an absolute storage address.
std::string target_of(const std::string& address) { return address.substr(address.find('/', 7)); }

class BlobsTest : public ServerTest {
 protected:
  void SetUp() override {
    ServerTest::SetUp();
    a_.emplace(new_account("alice", 2));
    b_.emplace(new_account("bob"));
    c_.emplace(new_account("carol"));
    for (Account* x : {&*a_, &*b_, &*c_}) create_and_login(*x);
  }
  const std::string& ta() { return a_->devices[0].token; }

  Resp create_blob(std::int64_t size, const std::string& token, json expires_in = nullptr) {
    return post("/blobs", {{"expires_in", std::move(expires_in)}, {"part_size", kPart}, {"purpose", "transfer"}, {"size", size}},
                token);
  }
  Resp put_part(const std::string& id, int n, const std::string& bytes, const std::string& token) {
    return request("PUT", "/blobs/" + id + "/parts/" + std::to_string(n), bytes, token, "application/octet-stream");
  }
  // A complete one-part blob of A with the given content.
  std::string complete_blob(const std::string& content) {
    Resp made = create_blob(static_cast<std::int64_t>(content.size()), ta());
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = made.j["blob_id"];
    EXPECT_EQ(put_part(id, 0, content, ta()).status, 200);
    EXPECT_EQ(post("/blobs/" + id + "/complete", {{"parts_digest", parts_digest({content})}}, ta()).status, 200);
    return id;
  }
  Raw content(const std::string& id, const std::string& token, const std::string& range = "") {
    httplib::Headers h{{"Authorization", "Bearer " + token}};
    if (!range.empty()) h.emplace("Range", range);
    return raw(port_, "GET", "/api/v1/blobs/" + id + "/content", h);
  }

  std::optional<Account> a_;
  std::optional<Account> b_;
  std::optional<Account> c_;
};

TEST_F(BlobsTest, CreationChecksItsFields) {
  struct Row {
    const char* name;
    json body;
    int status;
  };
  const std::vector<Row> rows = {
      {"other part size", {{"part_size", 4096}, {"purpose", "transfer"}, {"size", 1}}, 400},
      {"negative size", {{"part_size", kPart}, {"purpose", "transfer"}, {"size", -1}}, 400},
      {"unknown purpose", {{"part_size", kPart}, {"purpose", "cache"}, {"size", 1}}, 400},
      {"lifetime of 0", {{"expires_in", 0}, {"part_size", kPart}, {"purpose", "vault"}, {"size", 1}}, 400},
      {"no size", {{"part_size", kPart}, {"purpose", "backup"}}, 400},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(post("/blobs", r.body, ta()).status, r.status);
  }
  EXPECT_EQ(create_blob(1, "").status, 401);
  Resp ok = create_blob(2 * kPart + 1, ta(), 120);
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(ok.j["part_count"], 3);
  EXPECT_EQ(ok.j["direct"], false);
  EXPECT_FALSE(ok.j.contains("upload_urls"));
}

TEST_F(BlobsTest, CompletionRecomputesEveryDigest) {
  const std::string first(static_cast<std::size_t>(kPart), 'x');
  const std::string last = "tail";
  Resp made = create_blob(kPart + 4, ta());
  const std::string id = made.j["blob_id"];
  const std::string path = "/blobs/" + id;
  // Parts must have exactly their length and exist.
  EXPECT_EQ(put_part(id, 1, "tai", ta()).status, 400);
  EXPECT_EQ(put_part(id, 2, "tail", ta()).status, 400);
  EXPECT_EQ(put_part(id, 1, last, b_->devices[0].token).status, 404);  // not B's blob
  ASSERT_EQ(put_part(id, 1, last, ta()).status, 200);
  EXPECT_EQ(get(path, ta()).j["parts_received"], json::array({1}));
  const std::string good = parts_digest({first, last});
  Resp missing = post(path + "/complete", {{"parts_digest", good}}, ta());
  EXPECT_EQ(missing.status, 400);
  EXPECT_EQ(missing.error(), "part 0 missing");
  ASSERT_EQ(put_part(id, 0, first, a_->devices[1].token).status, 200);  // any device of the account
  // Not complete yet: nobody reads it.
  EXPECT_EQ(get(path + "/urls", ta()).status, 409);
  struct Row {
    const char* name;
    json body;
    const char* error;
  };
  const std::vector<Row> rows = {
      {"parts digest of other bytes", {{"parts_digest", parts_digest({first, "tall"})}}, "parts digest mismatch"},
      {"listed digest of other bytes",
       {{"parts", json::array({{{"n", 0}, {"sha384", digest_hex(first)}}, {{"n", 1}, {"sha384", digest_hex("tall")}}})},
        {"parts_digest", good}},
       "part 1 digest mismatch"},
      {"parts listed out of order",
       {{"parts", json::array({{{"n", 1}, {"sha384", digest_hex(last)}}, {{"n", 0}, {"sha384", digest_hex(first)}}})},
        {"parts_digest", good}},
       "part 0 digest mismatch"},
      {"one part listed", {{"parts", json::array({{{"n", 0}, {"sha384", digest_hex(first)}}})}, {"parts_digest", good}},
       "parts do not match the blob"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    Resp refused = post(path + "/complete", r.body, ta());
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.error(), r.error);
  }
  Resp done = post(path + "/complete", {{"parts", json::array({{{"n", 0}, {"sha384", digest_hex(first)}},
                                                               {{"n", 1}, {"sha384", digest_hex(last)}}})},
                                        {"parts_digest", good}},
                   ta());
  ASSERT_EQ(done.status, 200) << done.body;
  EXPECT_EQ(put_part(id, 1, last, ta()).status, 409);  // complete blobs are closed
  const Raw whole = content(id, ta());
  EXPECT_EQ(whole.status, 200);
  EXPECT_EQ(whole.body, first + last);
}

// Large part bodies are written aside before the request takes its turn:
// a refused one leaves no file behind, a replaced part is digested anew,
// and completion checks the bytes that stand in the end.
TEST_F(BlobsTest, LargePartsRefusedLeaveNothingAndReplacedPartsCount) {
  const std::string xs(static_cast<std::size_t>(kPart), 'x');
  const std::string ys(static_cast<std::size_t>(kPart), 'y');
  Resp made = create_blob(kPart, ta());
  const std::string id = made.j["blob_id"];
  EXPECT_EQ(put_part(id, 1, xs, ta()).status, 400);                         // no such part
  EXPECT_EQ(put_part(id, 0, xs.substr(1), ta()).status, 400);               // wrong length
  EXPECT_EQ(put_part(id, 0, xs, "").status, 401);                           // no session
  EXPECT_EQ(put_part(id, 0, xs, b_->devices[0].token).status, 404);         // not B's blob
  std::size_t left = 0;
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(dir_ / "blobs", ec), end; !ec && it != end; it.increment(ec))
    if (it->is_regular_file()) ++left;
  EXPECT_EQ(left, 0u) << "a refused part left a file";
  ASSERT_EQ(put_part(id, 0, xs, ta()).status, 200);
  ASSERT_EQ(put_part(id, 0, ys, ta()).status, 200);
  Resp stale = post("/blobs/" + id + "/complete", {{"parts_digest", parts_digest({xs})}}, ta());
  EXPECT_EQ(stale.status, 400);
  EXPECT_EQ(stale.error(), "parts digest mismatch");
  ASSERT_EQ(post("/blobs/" + id + "/complete", {{"parts_digest", parts_digest({ys})}}, ta()).status, 200);
  EXPECT_EQ(content(id, ta()).body, ys);
}

TEST_F(BlobsTest, OnlyTheOwnerAndUnexpiredGranteesRead) {
  const std::string id = complete_blob("sealed bytes");
  const std::string& tb = b_->devices[0].token;
  const std::string& tc = c_->devices[0].token;
  EXPECT_EQ(get("/blobs/" + id + "/urls", tb).status, 403);
  EXPECT_EQ(content(id, tb).status, 403);
  const std::int64_t until = server_->now() + 600;
  EXPECT_EQ(post("/blobs/" + id + "/grants", {{"account_ids", json::array({b_->id})}, {"expires_at", until}}, tb).status,
            404);  // only the owner grants
  EXPECT_EQ(post("/blobs/" + id + "/grants", {{"account_ids", json::array({"../x"})}, {"expires_at", nullptr}}, ta()).status,
            400);
  ASSERT_EQ(post("/blobs/" + id + "/grants", {{"account_ids", json::array({b_->id})}, {"expires_at", until}}, ta()).status,
            200);
  Resp urls = get("/blobs/" + id + "/urls", tb);
  ASSERT_EQ(urls.status, 200);
  EXPECT_EQ(urls.j, json({{"direct", false}, {"size", 12}, {"urls", json::array()}}));
  EXPECT_EQ(content(id, tb).body, "sealed bytes");
  EXPECT_EQ(content(id, tc).status, 403);
  EXPECT_EQ(content(id, a_->devices[1].token).status, 200);  // the owner's other device
  server_->advance_clock(601);
  EXPECT_EQ(content(id, tb).status, 403);
  EXPECT_EQ(content(id, ta()).status, 200);
  EXPECT_EQ(get("/blobs/not-a-blob/urls", ta()).status, 404);
}

TEST_F(BlobsTest, RangesContinueADownload) {
  const std::string id = complete_blob("0123456789");
  const Raw rest = content(id, ta(), "bytes=4-");
  EXPECT_EQ(rest.status, 206);
  EXPECT_EQ(rest.body, "456789");
  EXPECT_EQ(rest.content_length, "6");
  for (const char* bad : {"bytes=10-", "bytes=0-3", "items=1-", "bytes=-2"}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(content(id, ta(), bad).status, 416);
  }
}

TEST_F(BlobsTest, FaultsShortenAddressListsAndTruncateDownloads) {
  options_.presigned_blobs = true;
  restart();
  for (Account* x : {&*a_, &*b_, &*c_})
    for (auto& d : x->devices) d.token = login(d);
  ovra_account_server::Faults f;
  f.short_upload_urls = 1;
  f.truncate_downloads = 1;
  server_->set_faults(f);
  Resp made = create_blob(kPart + 1, ta());
  ASSERT_EQ(made.status, 200);
  EXPECT_EQ(made.j["direct"], true);
  EXPECT_EQ(made.j["upload_urls"].size(), 1u);  // two parts, one address

  const std::string id = complete_blob("0123456789");
  const Raw cut = content(id, ta());
  EXPECT_NE(cut.body, "0123456789");  // the answer ended halfway
  EXPECT_EQ(content(id, ta()).body, "0123456789");
}

TEST_F(BlobsTest, StorageAddressesCarryTheirOwnAuthority) {
  options_.presigned_blobs = true;
  restart();
  for (Account* x : {&*a_, &*b_, &*c_})
    for (auto& d : x->devices) d.token = login(d);
  Resp made = create_blob(5, ta());
  ASSERT_EQ(made.status, 200);
  ASSERT_EQ(made.j["upload_urls"].size(), 1u);
  const std::string id = made.j["blob_id"];
  const std::string put_target = target_of(made.j["upload_urls"][0]);
  const std::uint16_t storage = server_->storage_port();
  struct Row {
    const char* name;
    std::string target;
    httplib::Headers headers;
    int status;
  };
  std::string forged = put_target;
  forged[forged.size() - 1] = forged.back() == '0' ? '1' : '0';
  const std::vector<Row> rows = {
      {"bearer token", put_target, {{"Authorization", "Bearer " + ta()}}, 400},
      {"content type", put_target, {{"Content-Type", "application/octet-stream"}}, 400},
      {"altered tag", forged, {}, 403},
      {"other part", "/storage/" + id + "/1" + put_target.substr(put_target.find('?')), {}, 403},
      {"no tag", "/storage/" + id + "/0", {}, 403},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(raw(storage, "PUT", r.target, r.headers, "hello").status, r.status);
  }
  ovra_account_server::Faults f;
  f.drop_part_uploads = 1;
  server_->set_faults(f);
  EXPECT_EQ(raw(storage, "PUT", put_target, {}, "hello").status, 0);  // the connection was dropped
  EXPECT_EQ(get("/blobs/" + id, ta()).j["parts_received"], json::array());
  ASSERT_EQ(raw(storage, "PUT", put_target, {}, "hello").status, 200);
  ASSERT_EQ(post("/blobs/" + id + "/complete",
                 {{"parts", json::array({{{"n", 0}, {"sha384", digest_hex("hello")}}})}, {"parts_digest", parts_digest({"hello"})}},
                 ta())
                .status,
            200);
  Resp urls = get("/blobs/" + id + "/urls", ta());
  ASSERT_EQ(urls.status, 200);
  EXPECT_EQ(urls.j["direct"], true);
  ASSERT_EQ(urls.j["urls"].size(), 1u);
  const std::string get_target = target_of(urls.j["urls"][0]);
  EXPECT_EQ(raw(storage, "GET", get_target, {}).body, "hello");
  EXPECT_EQ(raw(storage, "GET", get_target, {{"Authorization", "Bearer x"}}).status, 400);
  server_->advance_clock(3601);
  EXPECT_EQ(raw(storage, "GET", get_target, {}).status, 403);  // the address expired
}

}  // namespace
}  // namespace ast

// Blobs: creation, parts through the server and to the storage listener,
// the digest check at completion, who may read, ranges, grants and their
// expiry, and the blob faults.
#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <set>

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
  std::string content_range;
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
  auto header = [&head](const std::string& name) {
    const std::size_t at = head.find("\r\n" + name + ": ");
    if (at == std::string::npos) return std::string();
    const std::size_t from = at + name.size() + 4;
    return head.substr(from, head.find("\r\n", from) - from);
  };
  out.content_length = header("Content-Length");
  out.content_range = header("Content-Range");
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

// A part on its way into place is written under a name of its own: a name
// another writer of the same part uses (here held by what an earlier writer
// left) does not keep it from being stored, small or staged, and the part
// is not answered 507 when nothing is full.
TEST_F(BlobsTest, PartsAreWrittenUnderNamesOfTheirOwn) {
  const std::string big(static_cast<std::size_t>(kPart), 'b');
  Resp made = create_blob(kPart + 5, ta());
  ASSERT_EQ(made.status, 200);
  const std::string id = made.j["blob_id"];
  for (const char* taken : {"0.tmp", "1.tmp"}) std::filesystem::create_directories(dir_ / "blobs" / id / taken / "x");
  for (int i = 0; i < 4; ++i) std::filesystem::create_directories(dir_ / "blobs" / ".incoming" / std::to_string(i) / "x");
  Resp small = put_part(id, 1, "small", ta());
  EXPECT_EQ(small.status, 200) << small.body;
  Resp staged = put_part(id, 0, big, ta());
  EXPECT_EQ(staged.status, 200) << staged.body;
  ASSERT_EQ(post("/blobs/" + id + "/complete", {{"parts_digest", parts_digest({big, "small"})}}, ta()).status, 200);
  EXPECT_TRUE(content(id, ta()).body == big + "small");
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

// Ranges as HTTP has them, through the server and from storage alike: one
// satisfiable range is answered 206 with its Content-Range; a range header
// none of whose ranges lies within the blob, 416 with "bytes */LEN" and the
// whole error text; what a server may ignore (another unit, a malformed or
// invalid header, several ranges), with the whole blob.
TEST_F(BlobsTest, RangesAnsweredAsHttpSays) {
  options_.presigned_blobs = true;
  restart();
  for (Account* x : {&*a_, &*b_, &*c_})
    for (auto& d : x->devices) d.token = login(d);
  const std::string whole = "0123456789";
  const std::string id = complete_blob(whole);
  Resp urls = get("/blobs/" + id + "/urls", ta());
  ASSERT_EQ(urls.status, 200);
  const std::string storage_target = target_of(urls.j["urls"][0]);
  const std::string refused = R"({"error":"range not satisfiable"})";
  struct Row {
    const char* range;
    int status;
    std::string body;
    std::string content_range;
  };
  const std::vector<Row> rows = {
      {"bytes=4-", 206, "456789", "bytes 4-9/10"},
      {"bytes=0-3", 206, "0123", "bytes 0-3/10"},
      {"bytes=9-9", 206, "9", "bytes 9-9/10"},
      {"bytes=7-100", 206, "789", "bytes 7-9/10"},
      {"bytes=-2", 206, "89", "bytes 8-9/10"},
      {"bytes=-20", 206, whole, "bytes 0-9/10"},
      {"Bytes=1-2", 206, "12", "bytes 1-2/10"},
      {"bytes=0-1, 20-", 206, "01", "bytes 0-1/10"},
      {"bytes=10-", 416, refused, "bytes */10"},
      {"bytes=1010-", 416, refused, "bytes */10"},
      {"bytes=99999999999999999999999-", 416, refused, "bytes */10"},
      {"bytes=20-30, 40-", 416, refused, "bytes */10"},
      {"bytes=-0", 416, refused, "bytes */10"},
      {"items=1-", 200, whole, ""},
      {"bytes=abc", 200, whole, ""},
      {"bytes=5-2", 200, whole, ""},
      {"bytes=", 200, whole, ""},
      {"bytes=1-+2", 200, whole, ""},
      {"bytes=0-1,4-5", 200, whole, ""},
  };
  for (const auto& r : rows) {
    for (bool from_storage : {false, true}) {
      SCOPED_TRACE(std::string(r.range) + (from_storage ? " from storage" : " through the server"));
      const Raw got = from_storage ? raw(server_->storage_port(), "GET", storage_target, {{"Range", r.range}})
                                   : content(id, ta(), r.range);
      EXPECT_EQ(got.status, r.status);
      EXPECT_EQ(got.body, r.body);
      EXPECT_EQ(got.content_length, std::to_string(r.body.size()));
      EXPECT_EQ(got.content_range, r.content_range);
    }
  }
  // Answers that are no blob keep their whole text whatever the range.
  const Raw stranger = content(id, c_->devices[0].token, "bytes=2-");
  EXPECT_EQ(stranger.status, 403);
  EXPECT_EQ(stranger.body, R"({"error":"forbidden"})");
  EXPECT_EQ(stranger.content_range, "");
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

// Blob storage is counted and collected. Blobs the account stores count
// against its usage and quota, whatever they are for; a blob nothing refers
// to goes after the grace, an upload never completed after its lifetime, an
// expiring blob at its expiry with the vault entries that name it; a blob
// stays while a vault entry names it or a grant lets another account read
// it, and an attachment until its own expiry.
class BlobStorageTest : public BlobsTest {
 protected:
  static constexpr std::int64_t kGrace = 3600;
  static constexpr std::int64_t kUploadLifetime = 4 * 3600;

  void SetUp() override {
    options_.vault_quota_bytes = 1000;
    options_.unreferenced_blob_grace = kGrace;
    options_.upload_lifetime = kUploadLifetime;
    BlobsTest::SetUp();
  }
  // A one-part blob of A, completed unless `complete` is false.
  std::string stored(const std::string& bytes, const char* purpose, json expires_in = nullptr, bool complete = true) {
    Resp made = post("/blobs", {{"expires_in", std::move(expires_in)}, {"part_size", kPart}, {"purpose", purpose},
                                {"size", bytes.size()}},
                     ta());
    EXPECT_EQ(made.status, 200) << made.body;
    const std::string id = made.j.value("blob_id", "");
    EXPECT_EQ(put_part(id, 0, bytes, ta()).status, 200);
    if (complete) {
      EXPECT_EQ(post("/blobs/" + id + "/complete", {{"parts_digest", parts_digest({bytes})}}, ta()).status, 200);
    }
    return id;
  }
  std::string entry(const std::string& blob) {
    Resp made = post("/vault", {{"blob_id", blob}, {"enc_meta", "AAAA"}}, ta());
    EXPECT_EQ(made.status, 200) << made.body;
    return made.j.value("id", "");
  }
  std::int64_t used() { return get("/storage/usage", ta()).j.value("used_bytes", std::int64_t{-1}); }
  // The blob directories on disk.
  std::set<std::string> on_disk() {
    std::set<std::string> out;
    std::error_code ec;
    for (std::filesystem::directory_iterator it(dir_ / "blobs", ec), end; !ec && it != end; it.increment(ec))
      if (it->path().filename() != ".incoming") out.insert(it->path().filename().string());
    return out;
  }
  // Moves the clock on; the next request collects what is due.
  void later(std::int64_t seconds) { server_->advance_clock(seconds); }
};

TEST_F(BlobStorageTest, StoredBlobsCountAgainstTheAccount) {
  EXPECT_EQ(used(), 0);
  stored(std::string(600, 'v'), "vault");                         // no entry names it yet
  stored(std::string(100, 't'), "transfer", 7200);                // an attachment
  stored(std::string(200, 'o'), "backup", nullptr, false);        // an upload under way
  EXPECT_EQ(used(), 900);
  Resp over = post("/blobs", {{"expires_in", nullptr}, {"part_size", kPart}, {"purpose", "vault"}, {"size", 101}}, ta());
  EXPECT_EQ(over.status, 507);
  EXPECT_EQ(over.error(), "storage quota exceeded");
  EXPECT_EQ(post("/blobs", {{"expires_in", nullptr}, {"part_size", kPart}, {"purpose", "vault"}, {"size", 100}}, ta())
                .status,
            200);
  EXPECT_EQ(get("/storage/usage", b_->devices[0].token).j["used_bytes"], 0);  // another account's own
}

TEST_F(BlobStorageTest, BlobsNothingRefersToAreCollected) {
  const std::string& tb = b_->devices[0].token;
  const std::string replaced = stored("old envelope", "vault");
  const std::string kept = entry(replaced);
  const std::string rekeyed = stored("new envelope", "vault");
  ASSERT_EQ(put("/vault/" + kept, {{"blob_id", rekeyed}, {"enc_meta", "BBBB"}}, ta()).status, 200);
  const std::string orphan = stored("never named", "vault");
  const std::string open = stored("abandoned", "vault", nullptr, false);
  const std::string lent = stored("granted two hours", "vault");
  ASSERT_EQ(post("/blobs/" + lent + "/grants",
                 {{"account_ids", json::array({b_->id})}, {"expires_at", server_->now() + 2 * 3600}}, ta())
                .status,
            200);
  const std::string attachment = stored("attachment", "transfer");
  ASSERT_EQ(post("/blobs/" + attachment + "/grants", {{"account_ids", json::array({b_->id})}, {"expires_at", nullptr}},
                 ta())
                .status,
            200);
  const std::string expiring = stored("expires in 3 h", "vault", 3 * 3600);
  const std::string doomed_entry = entry(expiring);
  const std::set<std::string> all = {replaced, rekeyed, orphan, open, lent, attachment, expiring};
  const auto size_of = [](const std::string& s) { return static_cast<std::int64_t>(s.size()); };

  // Within the grace everything stays.
  later(kGrace - 120);
  EXPECT_EQ(on_disk(), all);
  EXPECT_EQ(content(replaced, ta()).body, "old envelope");

  // Past it: the replaced blob and the one never named go; the rest stays.
  later(240);
  EXPECT_EQ(content(replaced, ta()).status, 404);
  EXPECT_EQ(get("/blobs/" + orphan + "/urls", ta()).status, 404);
  EXPECT_EQ(on_disk(), (std::set<std::string>{rekeyed, open, lent, attachment, expiring}));
  EXPECT_EQ(content(lent, tb).body, "granted two hours");
  EXPECT_EQ(content(attachment, tb).body, "attachment");
  EXPECT_EQ(get("/vault/" + doomed_entry, ta()).status, 200);
  EXPECT_EQ(used(), size_of("new envelope") + size_of("abandoned") + size_of("granted two hours") +
                        size_of("attachment") + size_of("expires in 3 h"));

  // Past the grant and the expiry: the lent blob and the expiring one go,
  // and the entry on the expiring blob with it.
  later(2 * 3600);
  EXPECT_EQ(content(lent, tb).status, 403);
  EXPECT_EQ(content(expiring, ta()).status, 404);
  EXPECT_EQ(get("/vault/" + doomed_entry, ta()).status, 404);
  const json list = get("/vault", ta()).j;
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(list[0]["id"], kept);
  EXPECT_EQ(on_disk(), (std::set<std::string>{rekeyed, open, attachment}));

  // Past the upload lifetime: the unfinished upload goes.
  later(kUploadLifetime);
  EXPECT_EQ(put_part(open, 0, "abandoned", ta()).status, 404);
  EXPECT_EQ(on_disk(), (std::set<std::string>{rekeyed, attachment}));
  EXPECT_EQ(content(attachment, tb).body, "attachment");
  EXPECT_EQ(used(), size_of("new envelope") + size_of("attachment"));
  EXPECT_EQ(get("/storage/usage", ta()).j["objects"], 1);
}

// A vault entry on a blob that expires is gone from the moment the blob
// expires, before the blob is collected.
TEST_F(BlobStorageTest, AnEntryDoesNotOutliveItsBlob) {
  const std::string blob = stored("short-lived", "vault", 600);
  const std::string id = entry(blob);
  later(590);
  EXPECT_EQ(get("/vault", ta()).j.size(), 1u);  // a purge runs here, before the expiry
  later(20);                                    // expired; the next purge is not due yet
  EXPECT_EQ(get("/vault", ta()).j, json::array());
  EXPECT_EQ(get("/vault/" + id, ta()).status, 404);
  EXPECT_EQ(put("/vault/" + id, {{"blob_id", blob}, {"enc_meta", "AAAA"}}, ta()).status, 404);
  EXPECT_EQ(post("/vault", {{"blob_id", blob}, {"enc_meta", "AAAA"}}, ta()).status, 404);
  EXPECT_EQ(get("/storage/usage", ta()).j["objects"], 0);
  EXPECT_EQ(on_disk(), std::set<std::string>{blob});  // not collected yet
}

// Files an earlier run left behind (staged part bodies, part directories
// of no blob) are removed when the server starts.
TEST_F(BlobStorageTest, LeftoverFilesGoAtStart) {
  const std::string blob = stored("kept", "vault");
  entry(blob);
  std::filesystem::create_directories(dir_ / "blobs" / ".incoming");
  std::ofstream(dir_ / "blobs" / ".incoming" / "7") << "half a part";
  std::filesystem::create_directories(dir_ / "blobs" / uuid());
  std::ofstream(dir_ / "blobs" / "unrelated") << "x";
  restart();
  EXPECT_EQ(on_disk(), std::set<std::string>{blob});
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "blobs" / ".incoming"));
}

}  // namespace
}  // namespace ast

/*
 * Runs a real server for each test and plays its clients over HTTP. Accounts, devices and logs are
 * first built and signed in memory; create() and push_log() send them, and login() answers the
 * server's challenge and stores the token in the Device for later calls. All HTTP traffic here
 * goes through request(), which also checks the form of the answer. SetUp() and restart() build
 * the server from options_ and set port_, so a test that changes options_ afterwards calls
 * restart().
 */
#include "support.h"

#include <httplib.h>

#include <chrono>
#include <cstdio>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/rand.h"
#include "ovra/identity/b64.h"

namespace ast {

std::string uuid() {
  std::array<std::uint8_t, 16> b{};
  EXPECT_TRUE(ovra_crypto::rand::fill(b));
  // Bytes 6 and 8 carry the version (4) and variant bits of a random UUID: 0xAB in byte 6 becomes
  // 0x4B, and 0xFF in byte 8 becomes 0xBF.
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string h = ovra_crypto::hash::to_hex(b);
  return h.substr(0, 8) + "-" + h.substr(8, 4) + "-" + h.substr(12, 4) + "-" + h.substr(16, 4) + "-" + h.substr(20);
}

std::string b64(std::span<const std::uint8_t> b) { return ovra_identity::b64::enc(b); }
// Text that does not decode gives an empty vector, the same as empty text.
std::vector<std::uint8_t> unb64(std::string_view t) { return ovra_identity::b64::dec(t).value_or(std::vector<std::uint8_t>{}); }

std::int64_t wall_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

std::string read_file(const std::filesystem::path& p) {
  std::string out;
  std::FILE* f = std::fopen(p.c_str(), "rb");
  if (!f) return out;
  char buf[65536];
  // Appending by the returned count keeps zero bytes. A read error partway ends the loop like the
  // end of the file, and the part read so far is returned.
  std::size_t n = 0;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  std::fclose(f);
  return out;
}

Device new_device() {
  // The token stays empty until login() fills it, and request() sends no Authorization header for
  // an empty token.
  return Device{uuid(), *ovra_crypto::SigningKey::generate(1), *ovra_crypto::KemSecretKey::generate(1), std::nullopt, ""};
}

ovra_identity::DeviceCert certify(const Account& a, const Device& d, std::uint32_t manager,
                                  std::int64_t not_after_offset) {
  const std::int64_t now = wall_now();
  // Validity starts five minutes in the past. An offset of -1 therefore gives a certificate that
  // ran from 300 seconds ago to one second ago, already expired.
  auto c = ovra_identity::DeviceCert::issue_with_suites(a.aik, a.id, d.id, "device " + d.id.substr(0, 4), 1, 1,
                                                        now - 300, now + not_after_offset, manager,
                                                        d.sig.verifying_key(), d.kem.public_key(), {});
  EXPECT_TRUE(c.has_value());
  return *c;
}

Account new_account(const std::string& username, std::size_t n) {
  Account a{uuid(), username, "correct horse battery", *ovra_crypto::SigningKey::generate(1), {}, {}};
  a.log = *ovra_identity::IdentityLog::genesis(a.aik, a.id, wall_now());
  for (std::size_t i = 0; i < n; ++i) {
    Device d = new_device();
    d.cert = certify(a, d, i == 0 ? 1 : 0);
    // The certificate has to be in the log before the device is moved into the account, as `d` is
    // not usable after that. With n = 2 the log holds three entries: the genesis and two added
    // devices.
    append(a, ovra_identity::LogEvent::device_added(*d.cert));
    a.devices.push_back(std::move(d));
  }
  return a;
}

// Only the local log grows; the server learns of the entry when push_log() or create() sends it.
ovra_identity::LogEntry append(Account& a, ovra_identity::LogEvent ev) {
  auto e = a.log.append(a.aik, std::move(ev), wall_now());
  EXPECT_TRUE(e.has_value());
  return *e;
}

std::vector<std::string> entry_texts(const ovra_identity::IdentityLog& log, std::size_t from) {
  std::vector<std::string> out;
  // With three entries, `from` = 2 yields just the last one; a `from` at or past the end yields an
  // empty list.
  for (std::size_t i = from; i < log.entries.size(); ++i) out.push_back(b64(log.entries[i].encode()));
  return out;
}

std::string prekey_text(const Device& d, std::uint8_t kind, std::uint64_t id, std::int64_t expires_at,
                        const std::string& device_id) {
  auto kem = *ovra_crypto::KemSecretKey::generate(1);
  // `d` signs in either case, but a given device_id replaces its own id, which lets a test build a
  // prekey that names a device other than its signer. The secret half of the key is dropped on
  // return.
  auto pk = ovra_identity::SignedPrekey::sign(d.sig, kind, device_id.empty() ? d.id : device_id, id, expires_at,
                                              kem.public_key());
  EXPECT_TRUE(pk.has_value());
  return b64(pk->encode());
}

void ServerTest::SetUp() {
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // The test's name and a random suffix keep repeated or parallel runs out of each other's data.
  dir_ = std::filesystem::temp_directory_path() /
         ("ovra-account-server-" + std::string(info->test_suite_name()) + "-" + info->name() + "-" + uuid().substr(0, 8));
  // One pass over 256 KiB keeps password hashing quick. These three settings overwrite what a
  // derived fixture chose before calling SetUp(); its other options stay.
  options_.argon2_t = 1;
  options_.argon2_m_kib = 256;
  options_.threads = 4;
  server_ = std::make_unique<ovra_account_server::AccountServer>(options_);
  // Port 0 lets the system pick a free port, and start() returns the one in use.
  auto p = server_->start(0, dir_);
  ASSERT_TRUE(p.has_value()) << p.error();
  port_ = *p;
}

void ServerTest::restart() {
  // The old server must stop first, because the new one opens the same directory while the old
  // object still exists.
  server_->stop();
  server_ = std::make_unique<ovra_account_server::AccountServer>(options_);
  auto p = server_->start(0, dir_);
  ASSERT_TRUE(p.has_value()) << p.error();
  port_ = *p;
}

void ServerTest::TearDown() {
  server_->stop();
  server_.reset();
  std::error_code ec;
  // The error_code overload does not throw, so a failed cleanup does not fail the test.
  std::filesystem::remove_all(dir_, ec);
}

Resp ServerTest::request(const std::string& method, const std::string& path, const std::string& body,
                         const std::string& token, const std::string& content_type) {
  // A new client for each call shares no connection, so tests may call this from several threads.
  httplib::Client cli("127.0.0.1", port_);
  cli.set_connection_timeout(5, 0);
  cli.set_read_timeout(20, 0);
  httplib::Headers h;
  if (!token.empty()) h.emplace("Authorization", "Bearer " + token);
  const std::string full = "/api/v1" + path;
  auto send = [&]() -> httplib::Result {
    if (method == "GET") return cli.Get(full, h);
    if (method == "POST") return cli.Post(full, h, body, content_type);
    if (method == "PUT") return cli.Put(full, h, body, content_type);
    if (method == "DELETE") return cli.Delete(full, h);
    return cli.Patch(full, h, body, content_type);
  };
  httplib::Result r = send();
  Resp out;
  if (!r) {
    // With no answer the status stays 0 and the form checks below are skipped; the caller notices
    // through its own check of the status.
    out.j = json::value_t::discarded;
    return out;
  }
  out.status = r->status;
  out.body = r->body;
  out.content_type = r->get_header_value("Content-Type");
  // The last argument turns exceptions off: text that is not JSON gives a discarded value, which
  // is_json() reports.
  out.j = json::parse(r->body, nullptr, false);
  if (expect_json_) {
    EXPECT_TRUE(out.is_json()) << method << " " << path << " answered " << out.status << " " << out.body;
    EXPECT_EQ(out.content_type, "application/json") << method << " " << path;
    if (out.status >= 300) {
      EXPECT_FALSE(out.error().empty()) << method << " " << path << ": " << out.body;
    }
  }
  return out;
}

Resp ServerTest::create(const Account& a) {
  return post("/accounts",
              {{"account_id", a.id}, {"username", a.username}, {"password", a.password}, {"entries", entry_texts(a.log)}});
}

// Signs a fixed prefix, the decoded nonce and the 16 raw bytes of the device id, in that order. A
// refusal at either step returns "" and leaves the device's earlier token in place.
std::string ServerTest::login(Device& d) {
  Resp c = post("/auth/challenge", {{"device_id", d.id}});
  if (c.status != 200) return "";
  const std::string nonce = c.j["nonce"].get<std::string>();
  std::vector<std::uint8_t> msg{'o', 'v', 'r', 'a', '/', 'v', '1', '/', 'a', 'u', 't', 'h'};
  const auto nb = unb64(nonce);
  msg.insert(msg.end(), nb.begin(), nb.end());
  std::string hexid;
  for (char ch : d.id)
    if (ch != '-') hexid.push_back(ch);
  // Each pair of hex digits becomes one byte, "0a1b" giving 0x0A, 0x1B. The id must have 32 digits
  // once the dashes are gone.
  for (std::size_t i = 0; i < 32; i += 2) msg.push_back(static_cast<std::uint8_t>(std::stoi(hexid.substr(i, 2), nullptr, 16)));
  auto sig = d.sig.sign("ovra-device-auth-v1", msg);
  Resp s = post("/auth/session", {{"device_id", d.id}, {"nonce", nonce}, {"signature", b64(*sig)}});
  if (s.status != 200) return "";
  d.token = s.j["token"].get<std::string>();
  return d.token;
}

void ServerTest::create_and_login(Account& a) {
  Resp r = create(a);
  ASSERT_EQ(r.status, 201) << r.body;
  // A failed ASSERT leaves only this helper: the remaining devices are not signed in, and the
  // calling test goes on.
  for (auto& d : a.devices) ASSERT_FALSE(login(d).empty());
}

Resp ServerTest::push_log(Account& a, std::size_t from, const std::string& token) {
  // `from` is usually the log's length before the new entries were appended, so that entries
  // already sent are not sent again.
  return post("/identity-log", {{"entries", entry_texts(a.log, from)}}, token);
}

}  // namespace ast

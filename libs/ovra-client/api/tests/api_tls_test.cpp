// TLS toward the account server and storage: only the compiled-in roots are
// trusted, never the operating system's store, and TLS below 1.2 is refused.
#include <gtest/gtest.h>

#include <openssl/ssl.h>
#include <openssl/tls1.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "ovra/client/api.h"
#include "test_server.h"

namespace {

using namespace ovra_client;
using api_test::Reply;
using api_test::Seen;
using api_test::TestServer;
using Kind = ClientError::Kind;
using namespace std::chrono_literals;

Reply ok_json(const Seen&) {
  Reply r;
  r.body = R"({"ok":true})";
  return r;
}

Api make_api(const std::string& base, api::Options options = {}) {
  auto a = Api::create(base, std::move(options));
  EXPECT_TRUE(a) << a.error();
  return std::move(*a);
}

// Sets an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    ::setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_, old_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  const char* name_;
  std::optional<std::string> old_;
};

class ApiTls : public ::testing::Test {
 protected:
  void SetUp() override { pki_ = api_test::make_pki(dir_.path()); }
  api_test::ScratchDir dir_;
  api_test::TestPki pki_;
};

TEST(ApiTlsRoots, ThePublicWebRootListIsCompiledIn) {
  const api::TlsConfig tls = api::tls_config();
  EXPECT_GT(tls.root_count, 100u);
  const std::string_view pem(reinterpret_cast<const char*>(tls.roots.data()), tls.roots.size());
  EXPECT_EQ(pem.rfind("-----BEGIN CERTIFICATE-----", 0), 0u);
  std::size_t begins = 0;
  for (std::size_t at = pem.find("BEGIN CERTIFICATE"); at != std::string_view::npos;
       at = pem.find("BEGIN CERTIFICATE", at + 1)) {
    ++begins;
  }
  EXPECT_EQ(begins, tls.root_count);
  EXPECT_EQ(pem.back(), '\n');
}

TEST(ApiTlsRoots, LocallyAddedAuthoritiesAreNotCompiledIn) {
  // Authorities an administrator added to this machine's store (a company's
  // or a sandbox's interception authority) must not travel with the program.
  const api::TlsConfig tls = api::tls_config();
  std::string flat;  // the bundle's base64 without line breaks
  for (std::uint8_t c : tls.roots) {
    if (c != '\n' && c != '\r') flat.push_back(static_cast<char>(c));
  }
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/usr/local/share/ca-certificates", ec)) {
    if (e.path().extension() != ".crt") continue;
    SCOPED_TRACE(e.path().string());
    std::ifstream in(e.path());
    std::string line;
    std::string body;
    while (std::getline(in, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.find("-----") == std::string::npos) body += line;
    }
    if (body.size() < 64) continue;
    // A long piece from the middle of the certificate's base64 is enough.
    EXPECT_EQ(flat.find(body.substr(body.size() / 2, 48)), std::string::npos);
  }
}

TEST_F(ApiTls, CertificateOfAnUnknownAuthorityIsRefused) {
  auto server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json);
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Api a = make_api(server->address(host));
    a.set_token("must-not-leak");
    auto r = a.get("/devices");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_NE(r.error().detail().find("certificate"), std::string::npos) << r.error();
    EXPECT_EQ(r.error().to_string().find("must-not-leak"), std::string::npos);
    // The storage client holds the same trust.
    auto up = a.put_url(server->address(host) + "/upload?sig=1", {});
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().kind(), Kind::Network);
  }
  EXPECT_EQ(server->count(), 0u);  // no request got through the handshake
}

TEST_F(ApiTls, OperatingSystemTrustSettingsAreIgnored) {
  // OpenSSL's and curl's usual ways of naming extra trust: none applies.
  ScopedEnv file("SSL_CERT_FILE", pki_.ca_file.string());
  ScopedEnv dir("SSL_CERT_DIR", dir_.path().string());
  ScopedEnv curl_bundle("CURL_CA_BUNDLE", pki_.ca_file.string());
  auto server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json);
  Api a = make_api(server->address());
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_NE(r.error().detail().find("certificate"), std::string::npos) << r.error();
  EXPECT_EQ(server->count(), 0u);
}

TEST_F(ApiTls, TrustedAuthorityIsReachedOverHttps) {
  // With the test's authority in place of the compiled-in roots the same
  // server is reached, so the refusals above come from the trust check.
  auto server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json);
  api::Options o;
  o.test_roots_pem = pki_.ca_pem;
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Api a = make_api(server->address(host), o);
    a.set_token("t");
    auto r = a.get("/devices");
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(a.put_url(server->address(host) + "/upload?sig=1", {}));
  }
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_FALSE(seen[1].has("authorization"));
}

TEST_F(ApiTls, HttpsIsAllowedToAnyHostButPlainHttpIsNot) {
  // An https base is https-only: a plain http loopback address handed out
  // for storage is refused too.
  auto https_server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json);
  auto http_server = TestServer::http(ok_json);
  api::Options o;
  o.test_roots_pem = pki_.ca_pem;
  Api a = make_api(https_server->address(), o);
  EXPECT_TRUE(a.get("/devices"));
  auto r = a.put_url(http_server->address() + "/upload", {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_EQ(http_server->count(), 0u);
}

TEST_F(ApiTls, ProtocolsBelowTls12AreRefused) {
  auto server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json, TLS1_1_VERSION);
  api::Options o;
  o.test_roots_pem = pki_.ca_pem;
  Api a = make_api(server->address(), o);
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_EQ(server->count(), 0u);
}

TEST_F(ApiTls, Tls12IsAccepted) {
  auto server = TestServer::https(pki_.cert_file, pki_.key_file, ok_json, TLS1_2_VERSION);
  api::Options o;
  o.test_roots_pem = pki_.ca_pem;
  Api a = make_api(server->address(), o);
  auto r = a.get("/devices");
  EXPECT_TRUE(r) << r.error();
}

}  // namespace

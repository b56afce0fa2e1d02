// The account server client against a loopback server of the test: paths,
// token, bodies, every error path, the transport rules and the renewal of
// an expired session.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <memory>
#include <new>
#include <stdexcept>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "ovra/client/api.h"
#include "ovra/wire/trees.h"
#include "test_server.h"

namespace {

using namespace ovra_client;
using api_test::Reply;
using api_test::Seen;
using api_test::TestServer;
using Kind = ClientError::Kind;
using namespace std::chrono_literals;

// Builds the reply many handlers hand back. It sets status and body and leaves content type, delay
// and headers at Reply's own defaults, so a test that needs another value sets it on the returned
// object, as the timeout tests do with `delay`.
Reply json(std::string body, int status = 200) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

// Uses EXPECT rather than ASSERT because a gtest ASSERT can only stand in a function that returns
// void. Tests pass texts such as "not an address" here and rely on create accepting them: a bad
// base shows as the error of a later request, not of the creation.
Api make_api(const std::string& base, api::Options options = {}) {
  auto a = Api::create(base, std::move(options));
  EXPECT_TRUE(a) << a.error();
  return std::move(*a);
}

// Views the characters in place and copies nothing, so the source must live as long as the call
// that reads the span. A temporary written straight into the call's argument list meets this,
// because it lives to the end of the full expression.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// ----- addresses and escaping -------------------------------------------------

TEST(ApiAddress, ParsesSchemeHostPortAndTarget) {
  auto a = api::parse_address("https://example.org:8443/api/v1/x?y=1");
  ASSERT_TRUE(a);
  // The target starts at the first character after the authority and keeps the query. A missing
  // port is nullopt rather than the scheme's default, an IPv6 host keeps its brackets, and a query
  // directly after the host leaves a target without a leading slash, such as "?q".
  EXPECT_EQ(*a, (api::Address{"https", "example.org", 8443, "/api/v1/x?y=1"}));
  auto b = api::parse_address("http://[::1]");
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (api::Address{"http", "[::1]", std::nullopt, ""}));
  auto c = api::parse_address("http://localhost?q");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->host, "localhost");
  EXPECT_EQ(c->target, "?q");
}

TEST(ApiAddress, RefusesWhatCouldHideTheRealHost) {
  // The cases cover user info before "@", backslashes, fragments, blanks and control bytes,
  // non-ASCII hosts, an IPv6 zone or an unclosed bracket, a missing or malformed scheme, and file
  // addresses. The port must be a number from 1 to 65535: an empty one, 0, 65536 and "80a" are
  // refused instead of falling back to a default.
  for (const char* bad : {"http://127.0.0.1@example.net/", "http://user:pw@localhost/", "http://localhost\\@evil/",
                          "http://localhost/#frag", "http:// localhost/", "http://localhost:/", "http://localhost:0/",
                          "http://localhost:65536/", "http://localhost:80a/", "http://[::1%25eth0]/", "http://[::1",
                          "file:///etc/passwd", "localhost:8080", "://x", "1http://x", "http://exa mple/",
                          "http://x/a b", "http://x/\x01", "http://ex\xc3\xa9.org/", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(api::parse_address(bad));
  }
}

TEST(ApiAddress, PlainHttpOnlyToAnExactLoopbackHost) {
  // A port and a path may follow without changing the verdict; the rule looks at the scheme and
  // the host.
  for (const char* ok : {"http://127.0.0.1", "http://127.0.0.1:8080/x", "http://localhost", "http://localhost:8080",
                         "http://[::1]:9/"}) {
    SCOPED_TRACE(ok);
    EXPECT_TRUE(api::is_loopback_http(ok));
  }
  for (const char* no : {"http://localhost.example.net", "http://localhost.example.net:8080", "http://127.0.0.1.nip.io",
                         "http://127.0.0.1@example.net", "http://127.1", "http://0x7f000001", "http://2130706433",
                         "http://localhost.", "http://LOCALHOST", "HTTP://localhost:8080", "https://localhost",
                         "http://127.0.0.2", "http://[::ffff:127.0.0.1]", "http://example.net/localhost"}) {
    SCOPED_TRACE(no);
    EXPECT_FALSE(api::is_loopback_http(no));
  }
}

TEST(ApiEscape, EncodesEverythingOutsideTheUnreservedSet) {
  // Escaping works byte by byte, so a two-byte UTF-8 letter becomes two escapes. Dots normally
  // stay, but a text made of dots alone is encoded whole: "." and ".." as a path segment would be
  // resolved away and change the path. "../x" may keep its dots because the encoded slash makes it
  // one ordinary segment.
  EXPECT_EQ(api::escape("0b6c1f8e-5d2a-4c3b-9e7f-1a2b3c4d5e6f"), "0b6c1f8e-5d2a-4c3b-9e7f-1a2b3c4d5e6f");
  EXPECT_EQ(api::escape("a/b?c=d&e#f"), "a%2Fb%3Fc%3Dd%26e%23f");
  EXPECT_EQ(api::escape("a b+c%"), "a%20b%2Bc%25");
  EXPECT_EQ(api::escape("\xc3\xa9\n"), "%C3%A9%0A");
  EXPECT_EQ(api::escape("a.b~_"), "a.b~_");
  EXPECT_EQ(api::escape("."), "%2E");
  EXPECT_EQ(api::escape(".."), "%2E%2E");
  EXPECT_EQ(api::escape("..."), "%2E%2E%2E");
  EXPECT_EQ(api::escape("../x"), "..%2Fx");
  EXPECT_EQ(api::escape(""), "");
}

// ----- base address and url -----------------------------------------------------

TEST(ApiBase, TrailingSlashesAreRemoved) {
  Api a = make_api("https://example.org///");
  EXPECT_EQ(a.base(), "https://example.org");
  EXPECT_EQ(a.url("/devices"), "https://example.org/api/v1/devices");
  EXPECT_EQ(a.url("/messages?limit=200"), "https://example.org/api/v1/messages?limit=200");
  EXPECT_FALSE(a.has_token());
}

TEST(ApiBase, SlashesOnlyBecomeEmptyAndEveryRequestFailsAsNetwork) {
  // With nothing but slashes the base ends up empty, so the composed address has neither scheme
  // nor host. That comes back as an error value of the request, not as a failed creation.
  Api a = make_api("///");
  EXPECT_EQ(a.base(), "");
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
}

TEST(ApiBase, NotAnAddressIsAcceptedButEveryRequestFails) {
  Api a = make_api("not an address");
  auto r = a.post("/auth/challenge", RequestBody::empty_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
}

// ----- verbs, token, bodies -------------------------------------------------------

TEST(ApiVerbs, GetReachesTheVersionedPathWithoutTokenBeforeSignIn) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"ok":true})"); });
  // The slash appended here must not show in the target checked below; it would otherwise read
  // "//api/v1/devices".
  Api a = make_api(server->address() + "/");
  auto r = a.get("/devices");
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(r->kind(), ovra_json::Value::Kind::Object);
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/devices");
  EXPECT_FALSE(seen[0].has("authorization"));
}

TEST(ApiVerbs, TokenIsSentWithEveryVerbUntilCleared) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  Api a = make_api(server->address());
  a.set_token("tok-1");
  EXPECT_TRUE(a.has_token());
  ASSERT_TRUE(a.get("/a"));
  ASSERT_TRUE(a.post("/b", RequestBody::empty_object()));
  ASSERT_TRUE(a.put("/c", RequestBody::empty_object()));
  ASSERT_TRUE(a.delete_("/d"));
  ASSERT_TRUE(a.put_bytes("/e", bytes_of("raw")));
  a.set_token(std::nullopt);
  ASSERT_TRUE(a.get("/f"));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 6u);
  const char* methods[] = {"GET", "POST", "PUT", "DELETE", "PUT", "GET"};
  // Stops at five although six requests were made: the last one was sent after the token was
  // cleared and is checked on its own below.
  for (std::size_t i = 0; i < 5; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(seen[i].method, methods[i]);
    EXPECT_EQ(seen[i].header("authorization"), "Bearer tok-1");
  }
  EXPECT_EQ(seen[5].method, "GET");
  EXPECT_FALSE(seen[5].has("authorization"));
}

TEST(ApiVerbs, JsonBodyIsCompactWithSortedKeys) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"id":"x"})"); });
  Api a = make_api(server->address());
  // The keys go in as zeta, alpha, mid and must come out as alpha, mid, zeta. nlohmann::json's
  // default object type keeps its keys ordered, so the text sent does not depend on the order in
  // which a caller fills the object.
  nlohmann::json body = nlohmann::json::object();
  body["zeta"] = 1;
  body["alpha"] = "a";
  body["mid"] = nlohmann::json::array({true, nullptr});
  auto r = a.post("/accounts", to_body(body));
  ASSERT_TRUE(r) << r.error();
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].body, R"({"alpha":"a","mid":[true,null],"zeta":1})");
  EXPECT_EQ(seen[0].header("content-type"), "application/json");
}

TEST(ApiVerbs, TypedAnswersAreReadAsRecords) {
  auto server = TestServer::http([](const Seen&) {
    return json(R"([{"id":"o","blob_id":"b","enc_meta":"e","size":1,"created_at":2,"updated_at":3}])");
  });
  Api a = make_api(server->address());
  // Naming a record type makes get decode the answer into it, here a list of one, where the plain
  // get returns the generic JSON value.
  auto r = a.get<std::vector<VaultObject>>("/vault");
  ASSERT_TRUE(r) << r.error();
  ASSERT_EQ(r->size(), 1u);
  EXPECT_EQ((*r)[0].blob_id, "b");
}

TEST(ApiVerbs, BodyThatCannotBeWrittenIsInvalidInput) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  Api a = make_api(server->address());
  nlohmann::json body = nlohmann::json::object();
  // The byte 0xff occurs nowhere in valid UTF-8, so the object cannot be written as JSON. to_body
  // has no error return at this call; the failure travels inside the body and surfaces from post,
  // before a connection is made, which the count of 0 confirms.
  body["name"] = std::string("bad \xff utf-8");
  auto r = a.post("/x", to_body(body));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(server->count(), 0u);
}

TEST(ApiVerbs, PathMustBeginWithSlash) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  Api a = make_api(server->address());
  auto r = a.get("devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
  EXPECT_EQ(server->count(), 0u);
}

// Drops the value and keeps the error, so that verbs whose results differ in type fit the one
// std::function signature of the table below.
template <class T>
Result<void> outcome(Result<T> r) {
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

// Every verb on a path, the byte transfers included, refuses a path that
// could leave "/api/v1" before anything is sent, and takes a bare query.
TEST(ApiVerbs, EveryPathVerbKeepsToTheInterface) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  Api a = make_api(server->address());
  api::DownloadSink sink;
  sink.start = [](std::optional<std::uint64_t>) {};
  sink.chunk = [](std::span<const std::uint8_t>) { return true; };
  // The entries capture the client and the sink by reference and run while both are still in
  // scope. download is returned as it is, because it yields no value that would have to be
  // dropped.
  const std::vector<std::pair<const char*, std::function<Result<void>(std::string_view)>>> verbs = {
      {"get", [&](std::string_view p) { return outcome(a.get(p)); }},
      {"post", [&](std::string_view p) { return outcome(a.post(p, RequestBody::empty_object())); }},
      {"put", [&](std::string_view p) { return outcome(a.put(p, RequestBody::empty_object())); }},
      {"delete", [&](std::string_view p) { return outcome(a.delete_(p)); }},
      {"put_bytes", [&](std::string_view p) { return outcome(a.put_bytes(p, bytes_of("x"))); }},
      {"download", [&](std::string_view p) { return a.download(p, 0, sink); }},
  };
  for (const auto& [name, verb] : verbs) {
    // The path is appended directly to "/api/v1", so one without "/" or "?" at its start would
    // change the last segment: "devices" would give "/api/v1devices" and ".example/x" would give
    // "/api/v1.example/x". "#x" would turn into a fragment, and the empty path is refused as well.
    for (const char* bad : {"", "devices", "@evil.example/x", ".example/x", "#x"}) {
      SCOPED_TRACE(std::string(name) + " " + bad);
      // The server is shared by all rows and each verb's good path adds a request to it, so the
      // count is compared with its value just before the call and not with zero.
      const auto before = server->count();
      auto r = verb(bad);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::InvalidInput);
      EXPECT_EQ(r.error().detail(), "request path");
      EXPECT_EQ(server->count(), before);
    }
    SCOPED_TRACE(name);
    // A bare query is the one form without a leading slash that is accepted, since it leaves the
    // last segment "/api/v1" intact.
    EXPECT_TRUE(verb("?q=1")) << name;
    EXPECT_EQ(server->requests().back().target, "/api/v1?q=1");
  }
}

// ----- error paths -----------------------------------------------------------------

struct ErrorCase {
  const char* name;
  int status;
  std::string body;
  std::string content_type;
  Kind kind;
  // Compared for Server rows alone; the Network rows carry 0 because such an error has no status
  // to check.
  std::uint16_t expect_status;
  std::string message;  // Server: the message; Network: a part of the detail ("" for any)
};

TEST(ApiErrors, EveryAnswerShapeGivesItsError) {
  // Two rules run through the rows. Outside 2xx the error is Server with the answer's status, and
  // its message is the "error" member when the body is a JSON object holding a string there,
  // otherwise "unknown". Within 2xx the body must be exactly one JSON value: an empty 204, a
  // cut-off object and a second value after the first all become a Network decoding error.
  const std::vector<ErrorCase> cases = {
      {"error with message", 500, R"({"error":"boom"})", "application/json", Kind::Server, 500, "boom"},
      {"not found with message", 404, R"({"error":"unknown"})", "application/json", Kind::Server, 404, "unknown"},
      {"conflict", 409, R"({"error":"username taken","code":7})", "application/json", Kind::Server, 409,
       "username taken"},
      {"error is a number", 500, R"({"error":5})", "application/json", Kind::Server, 500, "unknown"},
      {"error is null", 400, R"({"error":null})", "application/json", Kind::Server, 400, "unknown"},
      {"no error member", 403, R"({"message":"no"})", "application/json", Kind::Server, 403, "unknown"},
      {"array body", 400, R"(["error"])", "application/json", Kind::Server, 400, "unknown"},
      {"html body", 502, "<html><body>Bad gateway</body></html>", "text/html", Kind::Server, 502, "unknown"},
      {"empty body", 503, "", "application/json", Kind::Server, 503, "unknown"},
      {"broken json", 500, R"({"error":"bo)", "application/json", Kind::Server, 500, "unknown"},
      {"unauthorized without token", 401, R"({"error":"unauthorized"})", "application/json", Kind::Server, 401,
       "unauthorized"},
      {"429", 429, R"({"error":"slow down"})", "application/json", Kind::Server, 429, "slow down"},
      {"redirect is not followed", 302, "", "text/plain", Kind::Server, 302, "unknown"},
      {"200 empty", 200, "", "application/json", Kind::Network, 0, "error decoding response body"},
      {"204 empty", 204, "", "application/json", Kind::Network, 0, "error decoding response body"},
      {"200 not json", 200, "<html>ok</html>", "text/html", Kind::Network, 0, "error decoding response body"},
      {"200 truncated json", 200, R"({"a":)", "application/json", Kind::Network, 0, "error decoding response body"},
      {"200 trailing text", 200, R"({"a":1} {"b":2})", "application/json", Kind::Network, 0,
       "error decoding response body"},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case starts the request count at zero, which the check of four
    // requests after the verb loop depends on. The handler may hold the case by reference because
    // the table outlives the server.
    auto server = TestServer::http([&c](const Seen&) {
      Reply r;
      r.status = c.status;
      r.body = c.body;
      r.content_type = c.content_type;
      // The redirect points back at the same server, so a client that followed it would add a
      // request and break the count of four.
      if (c.status == 302) r.headers.emplace_back("Location", "/elsewhere");
      return r;
    });
    Api a = make_api(server->address());
    // The four verbs run against the same reply to show that the mapping from answer to error does
    // not depend on the method or on whether a body was sent.
    for (int verb = 0; verb < 4; ++verb) {
      SCOPED_TRACE(verb);
      Result<ovra_json::Value> r = verb == 0   ? a.get("/x")
                                   : verb == 1 ? a.post("/x", RequestBody::empty_object())
                                   : verb == 2 ? a.put("/x", RequestBody::empty_object())
                                               : a.delete_("/x");
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), c.kind) << r.error();
      if (c.kind == Kind::Server) {
        EXPECT_EQ(r.error().status(), c.expect_status);
        EXPECT_EQ(r.error().message(), c.message);
        // The printed form is built from status and message, for example "server error 500: boom".
        EXPECT_EQ(r.error().to_string(), "server error " + std::to_string(c.expect_status) + ": " + c.message);
      } else {
        EXPECT_NE(r.error().detail().find(c.message), std::string::npos) << r.error();
      }
    }
    // One request per call: nothing retried, no redirect followed.
    EXPECT_EQ(server->count(), 4u);
  }
}

TEST(ApiErrors, RefusedConnectionIsNetwork) {
  Api a = make_api("http://127.0.0.1:" + std::to_string(api_test::closed_port()));
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  // rfind with position 0 can match only at the very start, so this tests for the prefix "network:
  // " without fixing the system's text after it.
  EXPECT_EQ(r.error().to_string().rfind("network: ", 0), 0u);
}

// Only a failure known to have sent nothing, or a refusal by the server,
// says that the request was not done.
TEST(ApiErrors, WhetherAFailedRequestMayHaveReachedTheServerIsToldApart) {
  // "/refused" and "/failed" answer at once. Any other path falls through to a reply held back for
  // 1500 ms, far past the 300 ms request timeout set below, and so produces the row without an
  // answer in time.
  auto server = TestServer::http([](const Seen& seen) {
    if (seen.path == "/api/v1/refused") return json(R"({"error":"bad"})", 400);
    if (seen.path == "/api/v1/failed") return json(R"({"error":"down"})", 503);
    Reply r = json("{}");
    r.delay = 1500ms;
    return r;
  });
  api::Options slow;
  slow.request_timeout = 300ms;
  struct Row {
    const char* what;
    std::string base;
    const char* path;
    // What failure_of must say: NotDone when the request was not carried out, Refused when the
    // server turned it down, and MaybeDone when it may have taken effect, so that repeating it
    // could do the work twice.
    api::Failure failure;
  };
  // The first three rows fail before a request goes out: no listener, a host the plain-http rule
  // turns away, and a scheme that is not supported. In the last three the server got the request,
  // and there its answer decides: 400 is a refusal, while 503 and silence leave the outcome open.
  const Row rows[] = {
      {"no listener", "http://127.0.0.1:" + std::to_string(api_test::closed_port()), "/x", api::Failure::NotDone},
      {"not a loopback host", "http://127.1:" + std::to_string(server->port()), "/x", api::Failure::NotDone},
      {"another scheme", "ftp://127.0.0.1:21", "/x", api::Failure::NotDone},
      {"refused by the server", server->address(), "/refused", api::Failure::Refused},
      {"failed at the server", server->address(), "/failed", api::Failure::MaybeDone},
      {"no answer in time", server->address(), "/slow", api::Failure::MaybeDone},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Api a = make_api(row.base, slow);
    auto r = a.post(row.path, RequestBody::empty_object());
    ASSERT_FALSE(r);
    EXPECT_EQ(api::failure_of(r.error()), row.failure) << r.error();
  }
  using F = api::Failure;
  // The same classification on errors built by hand. Among the 4xx statuses, 401, 408 and 429
  // count as not done, while 400, 404 and 409 are refusals of the request itself. A 5xx, a broken
  // connection, an oversized answer and a memory error do not tell whether the work took place, so
  // they are MaybeDone.
  const std::pair<ClientError, F> errors[] = {
      {ClientError::network("the connection broke off"), F::MaybeDone},
      {ClientError::too_large(), F::MaybeDone},
      {ClientError::from_errno(ENOMEM), F::MaybeDone},
      {ClientError::server(500, "down"), F::MaybeDone},
      {ClientError::server(401, "expired"), F::NotDone},
      {ClientError::server(408, "too slow"), F::NotDone},
      {ClientError::server(429, "too many"), F::NotDone},
      {ClientError::server(400, "bad"), F::Refused},
      {ClientError::server(404, "gone"), F::Refused},
      {ClientError::server(409, "taken"), F::Refused},
      {ClientError::invalid_input("no recipients"), F::NotDone},
  };
  for (const auto& [e, f] : errors) EXPECT_EQ(api::failure_of(e), f) << e;
}

TEST(ApiErrors, WholeRequestTimeoutIsNetwork) {
  auto server = TestServer::http([](const Seen&) {
    Reply r = json("{}");
    r.delay = 1500ms;
    return r;
  });
  api::Options o;
  o.request_timeout = 300ms;
  Api a = make_api(server->address(), o);
  const auto start = std::chrono::steady_clock::now();
  auto r = a.get("/slow");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  // The limit lies below the server's delay of 1500 ms, so passing proves that the client gave up
  // by itself at about 300 ms and did not wait for the answer.
  EXPECT_LT(took, 1400ms);
}

TEST(ApiErrors, ConnectTimeoutIsNetwork) {
  // The listener accepts and never answers, so the TLS handshake, part of
  // connecting, never completes.
  api_test::SilentServer silent;
  api::Options o;
  // The two timeouts are set far apart so the elapsed time shows which one fired: a result in
  // under 5 s can come from the 300 ms connect timeout but not from the 30 s request timeout.
  o.connect_timeout = 300ms;
  o.request_timeout = 30s;
  Api a = make_api("https://127.0.0.1:" + std::to_string(silent.port()), o);
  const auto start = std::chrono::steady_clock::now();
  auto r = a.get("/devices");
  const auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  EXPECT_LT(took, 5s);
}

TEST(ApiErrors, TextsCarryNoTokenQueryOrBody) {
  auto server = TestServer::http([](const Seen&) {
    Reply r = json("{}");
    r.delay = 800ms;
    return r;
  });
  api::Options o;
  // Shorter than the server's 800 ms delay, so the call fails after the token, the query and the
  // body have been handed over, which is when an error text could pick them up.
  o.request_timeout = 200ms;
  Api a = make_api(server->address(), o);
  a.set_token("secret-token-value");
  nlohmann::json body = {{"password", "secret-password"}};
  auto r = a.post("/enrollments/e?token=secret-poll-token", to_body(body));
  ASSERT_FALSE(r);
  const std::string text = r.error().to_string();
  // The first three texts come from the Authorization header, the body and the query. The last two
  // make sure that neither the query's parameter name nor the path is quoted.
  for (const char* secret : {"secret-token-value", "secret-password", "secret-poll-token", "token=", "/enrollments"}) {
    EXPECT_EQ(text.find(secret), std::string::npos) << text;
  }
}

// ----- transport rules ----------------------------------------------------------------

TEST(ApiTransport, NoRequestReachesANonLoopbackHttpAddress) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  const std::string port = std::to_string(server->port());
  // Every one of these names this computer to the operating system or to a
  // naive prefix check, but none is an exact loopback host.
  for (const std::string& base :
       {"http://127.1:" + port, "http://0x7f000001:" + port, "http://2130706433:" + port, "http://localhost.:" + port,
        "http://127.0.0.1.nip.io:" + port, "http://localhost.example.net:" + port,
        "http://127.0.0.1@localhost:" + port, "http://LOCALHOST:" + port, "HTTP://localhost:" + port,
        "HTTP://127.0.0.1:" + port, "http://127.0.0.1:" + port + "@example.net"}) {
    SCOPED_TRACE(base);
    Api a = make_api(base);
    // A token is set so that the client has a credential to send. The addresses use the test
    // server's real port, so a request that slipped through to this computer would show in the
    // count at the end.
    a.set_token("t");
    auto g = a.get("/devices");
    ASSERT_FALSE(g);
    EXPECT_EQ(g.error().kind(), Kind::Network);
    // The word "refused" sets the rule's own verdict apart from a failed name lookup or a failed
    // connection, which are Network errors too.
    EXPECT_NE(g.error().detail().find("refused"), std::string::npos) << g.error();
    EXPECT_FALSE(a.post("/accounts", RequestBody::empty_object()));
    EXPECT_FALSE(a.put_bytes("/blobs/b/parts/1", bytes_of("x")));
    // put_url and download_url take a whole address instead of a path below the base, so they are
    // checked separately from the calls that go through url().
    EXPECT_FALSE(a.put_url(base + "/upload", bytes_of("x")));
    api::DownloadSink sink;
    sink.chunk = [](std::span<const std::uint8_t>) { return true; };
    EXPECT_FALSE(a.download_url(base + "/file", sink));
    EXPECT_FALSE(a.download("/blobs/b", 0, sink));
  }
  EXPECT_EQ(server->count(), 0u);
}

TEST(ApiTransport, ExactLoopbackHostsAreAllowedInPlainHttp) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  for (const char* host : {"127.0.0.1", "localhost"}) {
    SCOPED_TRACE(host);
    Api a = make_api(server->address(host));
    EXPECT_TRUE(a.get("/devices"));
  }
  // One request for each of the two hosts: both spellings reach the same listener.
  EXPECT_EQ(server->count(), 2u);
}

TEST(ApiTransport, Ipv6LoopbackPassesTheRuleAndIsTried) {
  // Nothing listens there: the request is attempted (a connection failure,
  // not a refusal by the rule).
  Api a = make_api("http://[::1]:" + std::to_string(api_test::closed_port()));
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  // The colon matters. The system's message for a port without a listener may itself contain the
  // word "refused", while the text "refused:" marks the plain-http rule.
  EXPECT_EQ(r.error().detail().find("refused:"), std::string::npos) << r.error();
}

TEST(ApiTransport, StorageTakesPlainHttpOnlyBesideALoopbackBase) {
  // An empty body is enough here, because a storage upload is judged by its status alone, unlike
  // put_bytes, which needs a JSON answer.
  auto server = TestServer::http([](const Seen&) { return json(""); });
  const std::string upload = server->address() + "/upload?X-Signature=abc";
  {
    // A development server on this computer may hand out loopback storage
    // addresses.
    Api a = make_api(server->address());
    a.set_token("t");
    ASSERT_TRUE(a.put_url(upload, bytes_of("part")));
    // A loopback base relaxes the scheme for storage but not the host check: 127.1 fails here
    // although it leads to the same server.
    EXPECT_FALSE(a.put_url("http://127.1:" + std::to_string(server->port()) + "/upload", bytes_of("part")));
  }
  {
    // Beside an https server, storage is https only.
    Api a = make_api("https://example.org");
    // The upload address is the one that was accepted a moment ago; the https base is what makes
    // it fail now. So the verdict depends on the base and the storage address together.
    auto r = a.put_url(upload, bytes_of("part"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_NE(r.error().detail().find("refused"), std::string::npos);
    api::DownloadSink sink;
    sink.chunk = [](std::span<const std::uint8_t>) { return true; };
    EXPECT_FALSE(a.download_url(upload, sink));
  }
  const auto seen = server->requests();
  // Of the four storage transfers tried above, one was sent; the other three were stopped before a
  // connection was made.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].body, "part");
  EXPECT_FALSE(seen[0].has("authorization"));  // never the token to storage
  EXPECT_FALSE(seen[0].has("content-type"));   // nor libcurl's default form type
  EXPECT_FALSE(seen[0].has("expect"));         // nor a 100-continue wait
}

TEST(ApiTransport, OtherSchemesAreRefused) {
  for (const char* base : {"ftp://127.0.0.1:21", "file:///etc", "ws://127.0.0.1:1", "gopher://127.0.0.1:70"}) {
    SCOPED_TRACE(base);
    Api a = make_api(base);
    auto r = a.get("/x");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
  }
}

// ----- escaping in the endpoints --------------------------------------------------------

TEST(ApiEndpoints, IdsAreEscapedIntoTheirSegment) {
  auto server = TestServer::http([](const Seen& s) {
    if (s.path.find("/bundle") != std::string::npos) return json("[]");
    return json(R"({"entries":[]})");
  });
  Api a = make_api(server->address());
  // Unescaped, this id would climb out of "/accounts/". With its slashes written as %2F it stays
  // one segment between "accounts" and "identity-log".
  ASSERT_TRUE(a.identity_log("../../admin"));
  ASSERT_TRUE(a.identity_log(".."));
  // The id brings its own "?suite=9&y". Once escaped, it belongs to the path, and the suite
  // argument 2 is the sole query parameter the server sees.
  ASSERT_TRUE(a.bundle("x?suite=9&y", 2));
  ASSERT_TRUE(a.identity_log("a b/c#d"));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "/api/v1/accounts/..%2F..%2Fadmin/identity-log");
  EXPECT_EQ(seen[1].target, "/api/v1/accounts/%2E%2E/identity-log");
  EXPECT_EQ(seen[2].target, "/api/v1/accounts/x%3Fsuite%3D9%26y/bundle?suite=2");
  EXPECT_EQ(seen[3].target, "/api/v1/accounts/a%20b%2Fc%23d/identity-log");
}

// ----- answer limits ---------------------------------------------------------------------

// A long body that the test server makes as it is read.
Reply long_body(std::string head, std::string piece, std::size_t repeat, std::string tail, bool announce,
                int status = 200) {
  // The answer is the head, then the piece `repeat` times, then the tail. Only the parts are kept
  // in memory, so an answer of hundreds of megabytes costs the test a few bytes. `announce`
  // chooses between a declared length and a chunked answer.
  Reply r;
  r.status = status;
  r.body = std::move(head);
  r.piece = std::move(piece);
  r.repeat = repeat;
  r.tail = std::move(tail);
  r.announce_length = announce;
  return r;
}

std::string inbox_item(std::string_view envelope) {
  // The envelope is pasted in without JSON escaping, so callers must pass characters that need
  // none, such as a run of 'A'. The other members add to its length, so the item is longer than
  // the envelope alone.
  return R"({"message_id":"m","sender_account":"a","sender_device":"d","envelope":")" + std::string(envelope) +
         R"(","created_at":1})";
}

TEST(ApiLimits, HugeMessageFetchIsRefusedWithoutReceivingIt) {
  // 255 MiB of [0,0,...]: an answer a hostile server can send in seconds,
  // which read whole would take gigabytes of memory.
  constexpr std::size_t kZeros = (std::size_t{255} << 20) / 2;
  // Both forms are tried because a declared length gives the size away in the headers, while a
  // chunked answer has to be counted as it arrives. The body is 133,693,440 copies of the two
  // bytes "0,", which makes 267,386,880 bytes or 255 MiB, plus the brackets and the last zero.
  for (const bool announce : {true, false}) {
    SCOPED_TRACE(announce ? "with length" : "chunked");
    auto server = TestServer::http(
        [announce](const Seen&) { return long_body("[", "0,", kZeros, "0]", announce); });
    Api a = make_api(server->address());
    auto r = a.get<std::vector<InboxItem>>("/messages?limit=200");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(r.error().detail(), "response body too large");
    EXPECT_TRUE(api::too_large(r.error()));
    server->stop();  // every byte the server will send is counted
    // The transfer stopped at the limit (the socket buffers hold a little
    // more), far short of the whole answer.
    EXPECT_LT(server->streamed(), api::kInboxAnswerBytes + 16 * api::kMiB);
  }
}

TEST(ApiLimits, EachKindIsBoundedByWhatItCanHold) {
  struct Case {
    const char* name;
    Reply reply;
    std::function<Result<void>(Api&)> call;
    // True when the call must fail with the too-large error. False promises less: the answer must
    // not be turned away for its size, though it may still fail to decode.
    bool refused;
  };
  // Drops the value of a call so that the rows, whose calls return different types, share one
  // std::function signature.
  auto run = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(std::move(r.error()));
    return {};
  };
  // As long as the whole byte limit of a one-message fetch. With the members around it the item is
  // over that limit, yet it fits the larger limit of a usual fetch, so the last two rows differ in
  // outcome for the same answer.
  const std::string big_envelope(api::kInboxItemBytes, 'A');
  // The sizes bracket their limits. The challenge bound lies between the 60 and 70 KiB nonces, and
  // the long string is 5 Mi pieces of 8 bytes, 40 MiB. In the log, 16,382 strings from the loop
  // plus the last one make 16,383; the array and the object around it count too, which gives
  // 16,385 elements.
  const std::vector<Case> cases = {
      // Elements: a message fetch holds up to 64 per message asked for.
      {"sign-in challenge of 70 KiB", json(R"({"nonce":")" + std::string(70 * 1024, 'A') + R"("})"),
       [run](Api& a) { return run(a.challenge("d")); }, true},
      {"sign-in challenge of 60 KiB", json(R"({"nonce":")" + std::string(60 * 1024, 'A') + R"("})"),
       [run](Api& a) { return run(a.challenge("d")); }, false},
      {"any answer of 40 MiB in one string",
       long_body(R"({"a":")", "AAAAAAAA", 5 * api::kMiB, R"("})", false),
       [run](Api& a) { return run(a.get("/x")); }, true},
      {"an identity log of 16,385 elements",
       json(R"({"entries":[)" + [] {
              std::string e;
              for (int i = 0; i < 16'382; ++i) e += "\"AA\",";
              return e + "\"AA\"]}";
            }()),
       [run](Api& a) { return run(a.identity_log("x")); }, true},
      {"one message longer than the longest envelope's text, fetched with room for one",
       long_body("[", inbox_item(big_envelope), 1, "]", true),
       [run](Api& a) { return run(a.get<std::vector<InboxItem>>("/messages?limit=1", api::inbox_limit(1))); },
       true},
      {"one message longer than the longest envelope's text, fetched with the usual room",
       long_body("[", inbox_item(big_envelope), 1, "]", true),
       [run](Api& a) { return run(a.get<std::vector<InboxItem>>("/messages?limit=200")); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto server = TestServer::http([&c](const Seen&) { return c.reply; });
    Api a = make_api(server->address());
    auto r = c.call(a);
    if (c.refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(api::too_large(r.error())) << r.error();
    } else {
      // error() is read only when the call failed, because || stops at a success; asking a
      // successful result for its error is not allowed.
      EXPECT_TRUE(r || !api::too_large(r.error())) << r.error();
    }
  }
}

TEST(ApiLimits, MessageFetchElementBoundIsExact) {
  // 200 messages may carry 64 elements each, and the array one more.
  const std::size_t bound = api::inbox_limit(200).max_elements;
  EXPECT_EQ(bound, 12'801u);
  for (const std::size_t elements : {bound, bound + 1}) {
    SCOPED_TRACE(elements);
    std::string body = "[";
    // Starts at 1 because the array itself counts as an element: for a bound of 12,801 it writes
    // 12,800 zeros, which is 200 * 64. The first zero goes in without a comma.
    for (std::size_t i = 1; i < elements; ++i) body += i == 1 ? "0" : ",0";
    body += "]";
    auto server = TestServer::http([&body](const Seen&) { return json(body); });
    Api a = make_api(server->address());
    auto r = a.get<std::vector<InboxItem>>("/messages?limit=200");
    // Both sizes fail, since a number is not a message. The kind of failure is what differs: one
    // element more turns a decoding error into a too-large error.
    ASSERT_FALSE(r);
    // Within the bound the answer is read and found not to be messages.
    EXPECT_EQ(api::too_large(r.error()), elements > bound) << r.error();
  }
}

TEST(ApiLimits, InboxLimitGrowsWithTheCountUpToItsCeiling) {
  // A count of 0 gets the byte limit of a count of 1, so there is room for one message even then.
  // At 2 the byte limit is already at its ceiling and stays there for 200 and 1000.
  EXPECT_EQ(api::inbox_limit(0).max_bytes, api::kInboxItemBytes);
  EXPECT_EQ(api::inbox_limit(1).max_bytes, api::kInboxItemBytes);
  EXPECT_EQ(api::inbox_limit(1).max_elements, api::kInboxItemElements + 1);
  EXPECT_EQ(api::inbox_limit(2).max_bytes, api::kInboxAnswerBytes);
  // One item holds the longest message envelope's text.
  EXPECT_GE(api::kInboxItemBytes, kMaxMessageEnvelopeText + 1'024);
  EXPECT_EQ(api::inbox_limit(200).max_bytes, api::kInboxAnswerBytes);
  EXPECT_EQ(api::inbox_limit(1000).max_bytes, api::kInboxAnswerBytes);
  // The usual fetch gets the limit of 200 messages.
  EXPECT_EQ(api::answer_limit<std::vector<InboxItem>>().max_bytes, api::inbox_limit(200).max_bytes);
  EXPECT_EQ(api::answer_limit<std::vector<InboxItem>>().max_elements, api::inbox_limit(200).max_elements);
}

// Each answer kind gets the limit its record names, a list the one its
// element names for lists, everything else the default.
TEST(ApiLimits, EachAnswerGetsTheLimitItsRecordNames) {
  struct Row {
    const char* kind;
    api::AnswerLimit got;
    api::AnswerLimit want;
  };
  // A list and its element may have different limits: a single vault entry gets the default while
  // a list of them gets its own. A list whose element names no list limit, such as the devices,
  // falls back to the default.
  const Row rows[] = {
      {"error", api::answer_limit<ErrorAnswer>(), api::kErrorAnswer},
      {"challenge", api::answer_limit<ChallengeAnswer>(), api::kSmallAnswer},
      {"session", api::answer_limit<SessionAnswer>(), api::kSmallAnswer},
      {"directory", api::answer_limit<DirectoryAnswer>(), api::kSmallAnswer},
      {"prekey count", api::answer_limit<PrekeyCountAnswer>(), api::kSmallAnswer},
      {"log", api::answer_limit<LogAnswer>(), api::kLogAnswer},
      {"vault list", api::answer_limit<std::vector<VaultObject>>(), api::kVaultListAnswer},
      {"inbox", api::answer_limit<std::vector<InboxItem>>(), api::inbox_limit(kInboxFetchCount)},
      {"one vault entry", api::answer_limit<VaultObject>(), api::kDefaultAnswer},
      {"devices", api::answer_limit<std::vector<DeviceInfo>>(), api::kDefaultAnswer},
      {"ice", api::answer_limit<IceAnswer>(), api::kDefaultAnswer},
      {"any value", api::answer_limit<ovra_json::Value>(), api::kDefaultAnswer},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(r.got.max_bytes, r.want.max_bytes) << r.kind;
    EXPECT_EQ(r.got.max_elements, r.want.max_elements) << r.kind;
  }
}

TEST(ApiLimits, LongErrorAnswerIsNotReadToItsEnd) {
  auto server = TestServer::http([](const Seen&) {
    // 25 Mi pieces of 8 bytes make a body of 200 MiB, sent in chunks, so the headers do not
    // announce its length.
    return long_body(R"({"error":")", "xxxxxxxx", 25 * api::kMiB, R"("})", false, 500);
  });
  Api a = make_api(server->address());
  auto r = a.get("/x");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Server);
  EXPECT_EQ(r.error().status(), 500);
  // The answer is well formed, but it is given up long before its closing quote, so the message
  // cannot be taken from it. The status came with the headers and is kept, so the caller gets a
  // Server error and not the too-large one.
  EXPECT_EQ(r.error().message(), "unknown");
  server->stop();
  // Checked after stop(), when the server's count is final. The bound leaves room for data already
  // buffered and is still under a third of the 200 MiB body.
  EXPECT_LT(server->streamed(), 64 * api::kMiB);
}

TEST(ApiLimits, TooLargeIsToldApartFromEveryOtherFailure) {
  // The error carries its own mark, which too_large() reads. Kind and text do not make up for it:
  // the same words in a Network, Server or InvalidInput error are not enough.
  EXPECT_TRUE(api::too_large(ClientError::too_large()));
  EXPECT_FALSE(api::too_large(ClientError::network("response body too large")));  // the text alone is not it
  EXPECT_FALSE(api::too_large(ClientError::network("bad entry")));
  EXPECT_FALSE(api::too_large(ClientError::network("the connection broke off")));
  EXPECT_FALSE(api::too_large(ClientError::server(413, "response body too large")));
  EXPECT_FALSE(api::too_large(ClientError::invalid_input("response body too large")));
  // Decoding alone applies the same limits.
  EXPECT_TRUE(api::too_large(Api::decode<ovra_json::Value>(bytes_of("[0,0]"), {16, 2}).error()));
  EXPECT_TRUE(api::too_large(Api::decode<ovra_json::Value>(bytes_of("[0,0]"), {4, 3}).error()));
  EXPECT_TRUE(Api::decode<ovra_json::Value>(bytes_of("[0,0]"), {5, 3}));
}

// ----- owned endpoints ---------------------------------------------------------------------

TEST(ApiEndpoints, ChallengeReturnsTheNonceText) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"nonce":"bm9uY2U"})"); });
  Api a = make_api(server->address());
  auto r = a.challenge("dev-1");
  ASSERT_TRUE(r) << r.error();
  // The nonce comes back as the text the server sent, with no decoding on the way.
  EXPECT_EQ(*r, "bm9uY2U");
  const auto seen = server->requests();
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/auth/challenge");
  EXPECT_EQ(seen[0].body, R"({"device_id":"dev-1"})");
}

TEST(ApiEndpoints, ChallengeWithoutStringNonceIsBadChallenge) {
  // A wrong type, a missing member, null and a body that is no object all end in the same "bad
  // challenge", so a caller need not tell a malformed answer from an incomplete one.
  for (const char* body : {R"({"nonce":5})", R"({})", R"({"nonce":null})", R"(["nonce"])"}) {
    SCOPED_TRACE(body);
    auto server = TestServer::http([body](const Seen&) { return json(body); });
    Api a = make_api(server->address());
    auto r = a.challenge("d");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), Kind::Network);
    EXPECT_EQ(r.error().detail(), "bad challenge");
  }
}

TEST(ApiEndpoints, IdentityLogShapes) {
  struct Case {
    const char* body;
    bool ok;
    const char* detail;
  };
  // "entries" must be an array of base64url strings without padding. A missing or wrongly typed
  // array is "bad log". A padded entry, one with "+" from the standard alphabet, or one that is no
  // string is "bad entry", and it fails the whole call even when the entries before it were good.
  const Case cases[] = {
      {R"({"entries":"QUJD"})", false, "bad log"},
      {R"({"other":[]})", false, "bad log"},
      {R"([])", false, "bad log"},
      {R"({"entries":[]})", true, ""},
      {R"({"entries":["QUJD","_-8"]})", true, ""},
      {R"({"entries":["QUJD","QQ=="]})", false, "bad entry"},
      {R"({"entries":["QU+D"]})", false, "bad entry"},
      {R"({"entries":["QUJD",1]})", false, "bad entry"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto server = TestServer::http([&c](const Seen&) { return json(c.body); });
    Api a = make_api(server->address());
    auto r = a.identity_log("11111111-1111-4111-8111-111111111111");
    EXPECT_EQ(server->requests()[0].target,
              "/api/v1/accounts/11111111-1111-4111-8111-111111111111/identity-log");
    if (c.ok) {
      ASSERT_TRUE(r) << r.error();
      // Of the two rows that succeed, the one with "QUJD" has two entries and the other none. The
      // second entry uses "_" and "-", the two characters that set base64url apart from base64,
      // and yields the bytes ff ef.
      if (std::string(c.body).find("QUJD") != std::string::npos) {
        ASSERT_EQ(r->size(), 2u);
        EXPECT_EQ((*r)[0], (std::vector<std::uint8_t>{'A', 'B', 'C'}));
        EXPECT_EQ((*r)[1], (std::vector<std::uint8_t>{0xff, 0xef}));
      } else {
        EXPECT_TRUE(r->empty());
      }
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().kind(), Kind::Network);
      EXPECT_EQ(r.error().detail(), c.detail);
    }
  }
}

TEST(ApiEndpoints, AppendLogPushAndBundleBodies) {
  auto server = TestServer::http([](const Seen& s) {
    if (s.path.find("/bundle") != std::string::npos) return json(R"([{"device_id":"d","prekey":"p"}])");
    return json(R"({"push_enabled":true})");
  });
  Api a = make_api(server->address());
  a.set_token("t");
  ASSERT_TRUE(a.append_log({"QUJD", "REVG"}));
  // Without a second token the member is still sent, as null, rather than left out of the object;
  // the body checked below shows it.
  ASSERT_TRUE(a.register_push("apns", "ptok", std::nullopt, false));
  ASSERT_TRUE(a.register_push("fcm", "ptok", "vtok", true));
  ASSERT_TRUE(a.unregister_push());
  auto b = a.bundle("acct", 3);
  ASSERT_TRUE(b);
  EXPECT_EQ(*b, (std::vector<DeviceBundle>{{"d", "p"}}));
  const auto seen = server->requests();
  // The checks below index the requests by the order of the five calls above, so a call added or
  // moved there shifts them.
  ASSERT_EQ(seen.size(), 5u);
  EXPECT_EQ(seen[0].target, "/api/v1/identity-log");
  EXPECT_EQ(seen[0].body, R"({"entries":["QUJD","REVG"]})");
  EXPECT_EQ(seen[1].target, "/api/v1/push/register");
  EXPECT_EQ(seen[1].body, R"({"provider":"apns","sandbox":false,"token":"ptok","voip_token":null})");
  EXPECT_EQ(seen[2].body, R"({"provider":"fcm","sandbox":true,"token":"ptok","voip_token":"vtok"})");
  EXPECT_EQ(seen[3].method, "DELETE");
  EXPECT_EQ(seen[3].target, "/api/v1/push/register");
  EXPECT_EQ(seen[3].body, "");
  EXPECT_EQ(seen[4].target, "/api/v1/accounts/acct/bundle?suite=3");
}

// ----- raw transfers -------------------------------------------------------------------------

TEST(ApiTransfers, PutBytesIsOctetStreamWithTokenAndNeedsJsonAnswer) {
  auto server = TestServer::http([](const Seen& s) { return json(s.path == "/api/v1/empty" ? "" : R"({"ok":1})"); });
  Api a = make_api(server->address());
  a.set_token("t");
  // The length has to be given: the data begins with a zero byte, and a string made from the bare
  // literal would stop there and be empty.
  ASSERT_TRUE(a.put_bytes("/blobs/b/parts/1", bytes_of(std::string("\x00\x01\x02", 3))));
  // The server answers 200 with an empty body. put_bytes needs JSON in the answer, so this is a
  // Network error despite the status.
  auto empty = a.put_bytes("/empty", bytes_of("x"));
  ASSERT_FALSE(empty);
  EXPECT_EQ(empty.error().kind(), Kind::Network);
  const auto seen = server->requests();
  EXPECT_EQ(seen[0].method, "PUT");
  EXPECT_EQ(seen[0].header("content-type"), "application/octet-stream");
  EXPECT_EQ(seen[0].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[0].body, std::string("\x00\x01\x02", 3));
}

TEST(ApiTransfers, PartsOfEightMebibytesGoWithoutTypeOrContinueWait) {
  auto server = TestServer::http([](const Seen&) { return json("{}"); });
  Api a = make_api(server->address());
  a.set_token("t");
  // 8,388,608 bytes are 8 MiB. libcurl adds "Expect: 100-continue" to large uploads by itself and
  // then waits for the server, so a small body would not show whether that header is suppressed.
  const std::string part(8'388'608, 'p');
  ASSERT_TRUE(a.put_url(server->address() + "/bucket/obj?sig=1", bytes_of(part)));
  ASSERT_TRUE(a.put_bytes("/blobs/b/parts/0", bytes_of(part)));
  const auto seen = server->requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_FALSE(seen[0].has("content-type"));
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_EQ(seen[1].header("content-type"), "application/octet-stream");
  for (const auto& s : seen) {
    EXPECT_FALSE(s.has("expect"));
    EXPECT_EQ(s.body.size(), part.size());
  }
}

TEST(ApiTransfers, PresignedUploadStatuses) {
  // The handler holds this by reference, so the assignments further down change the answer of the
  // same server. Each one is made between two calls, when no request is under way.
  int status = 403;
  auto server = TestServer::http([&status](const Seen&) {
    Reply r;
    r.status = status;
    r.body = status == 403 ? "<Error>AccessDenied</Error>" : "";
    r.content_type = "application/xml";
    return r;
  });
  Api a = make_api(server->address());
  auto denied = a.put_url(server->address() + "/bucket/obj?sig=1", bytes_of("x"));
  ASSERT_FALSE(denied);
  EXPECT_EQ(denied.error().kind(), Kind::Server);
  EXPECT_EQ(denied.error().status(), 403);
  // The message is a fixed word. Storage answers in XML, and nothing of its text is passed on.
  EXPECT_EQ(denied.error().message(), "upload_failed");
  status = 200;  // any 2xx, whatever the body
  EXPECT_TRUE(a.put_url(server->address() + "/bucket/obj?sig=1", bytes_of("x")));
  status = 204;
  EXPECT_TRUE(a.put_url(server->address() + "/bucket/obj?sig=1", bytes_of("x")));
}

TEST(ApiTransfers, DownloadsStreamTheBodyAndResumeWithRange) {
  const std::string blob(200'000, 'z');
  // The handler returns the whole blob whatever range is asked for; the test server itself cuts
  // the answer to the requested range.
  auto server = TestServer::http([&blob](const Seen& s) {
    if (s.path.find("missing") != std::string::npos) return json(R"({"error":"nope"})", 404);
    Reply r;
    r.body = blob;
    r.content_type = "application/octet-stream";
    return r;
  });
  Api a = make_api(server->address());
  a.set_token("t");
  std::string got;
  std::optional<std::uint64_t> announced;
  int starts = 0;
  api::DownloadSink sink;
  // Called once per accepted answer, before its data, with the announced length. Counting the
  // calls shows that a body arriving in many chunks does not start the sink again.
  sink.start = [&](std::optional<std::uint64_t> n) {
    ++starts;
    announced = n;
  };
  sink.chunk = [&](std::span<const std::uint8_t> b) {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  ASSERT_TRUE(a.download_url(server->address() + "/bucket/obj?sig=1", sink));
  EXPECT_EQ(got, blob);
  EXPECT_EQ(starts, 1);
  EXPECT_EQ(announced, blob.size());

  got.clear();
  ASSERT_TRUE(a.download("/blobs/b", 4096, sink));
  EXPECT_EQ(got, blob.substr(4096));  // the server honoured the range
  // The announced length is that of the rest and not of the whole blob: 200,000 - 4,096 = 195,904.
  // A caller that shows progress has to add the offset itself.
  EXPECT_EQ(announced, blob.size() - 4096);

  got.clear();
  auto missing = a.download("/blobs/missing", 0, sink);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().kind(), Kind::Server);
  EXPECT_EQ(missing.error().status(), 404);
  EXPECT_EQ(missing.error().message(), "download_failed");
  EXPECT_TRUE(got.empty());  // nothing of an error answer reaches the sink
  auto missing_url = a.download_url(server->address() + "/missing", sink);
  ASSERT_FALSE(missing_url);
  EXPECT_EQ(missing_url.error().message(), "download_failed");

  api::DownloadSink stop;
  // Returning false stops the transfer, and the call then reports a Network error rather than
  // success with part of the data. `start` is left unset, which the client accepts.
  stop.chunk = [](std::span<const std::uint8_t>) { return false; };
  auto stopped = a.download("/blobs/b", 0, stop);
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().kind(), Kind::Network);

  const auto seen = server->requests();
  // At least three, because only the first three are looked at: the storage download, the resumed
  // one and the missing blob. The last of these has offset 0, for which no Range header is sent.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_FALSE(seen[0].has("authorization"));
  EXPECT_FALSE(seen[0].has("range"));
  EXPECT_EQ(seen[1].target, "/api/v1/blobs/b");
  EXPECT_EQ(seen[1].header("authorization"), "Bearer t");
  EXPECT_EQ(seen[1].header("range"), "bytes=4096-");
  EXPECT_FALSE(seen[2].has("range"));
}

TEST(ApiTransfers, MemoryRunningOutWhileReceivingIsAnIoFailure) {
  auto server = TestServer::http([](const Seen&) {
    Reply r;
    r.body = std::string(10'000, 'z');
    r.content_type = "application/octet-stream";
    return r;
  });
  Api a = make_api(server->address());
  a.set_token("t");
  api::DownloadSink starved;
  // libcurl is a C library, so an exception must not pass through it. The client catches it inside
  // the callback, stops the transfer and reports it as a value; bad_alloc keeps its meaning as
  // ENOMEM.
  starved.chunk = [](std::span<const std::uint8_t>) -> bool { throw std::bad_alloc(); };
  auto r = a.download("/blobs/b", 0, starved);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), ovra_client::ClientError::from_errno(ENOMEM));
  EXPECT_EQ(r.error().to_string(), "i/o: Cannot allocate memory");

  // Any other failure of the receiver stays a failed transfer.
  api::DownloadSink broken;
  broken.chunk = [](std::span<const std::uint8_t>) -> bool { throw std::runtime_error("disk"); };
  auto b = a.download("/blobs/b", 0, broken);
  ASSERT_FALSE(b);
  EXPECT_EQ(b.error().kind(), Kind::Network);
  // The text is fixed; the exception's own "disk" does not appear in it.
  EXPECT_EQ(b.error().detail(), "response body could not be received");
}

// ----- session renewal after 401 ------------------------------------------------------------

// A re-sign-in that runs the test's own function.
template <class F>
std::unique_ptr<Reauthenticator> hook(F f) {
  // Wraps a callable in the interface set_reauth expects. The callable is moved into the object,
  // but what it captured by reference still belongs to the test, so it may run only while those
  // locals are alive.
  struct Fn final : Reauthenticator {
    explicit Fn(F g) : g_(std::move(g)) {}
    Result<void> sign_in_again(Api& api) override { return g_(api); }
    F g_;
  };
  return std::make_unique<Fn>(std::move(f));
}

// Accepts only the token "fresh"; counts the requests.
Reply only_fresh(const Seen& s) {
  // Tested before the token, because sign-in is sent without one; in the other order renewal
  // itself would be answered with 401.
  if (s.path == "/api/v1/auth/session") return json(R"({"token":"fresh"})");
  if (s.header("authorization") != "Bearer fresh") return json(R"({"error":"unauthorized"})", 401);
  return json(R"({"ok":true})");
}

TEST(ApiSession, ExpiredTokenIsRenewedOnceAndTheCallRetried) {
  auto server = TestServer::http(only_fresh);
  Api a = make_api(server->address());
  int hooks = 0;
  // The path of a renewal: the call gets 401, the client drops its token and runs this hook, the
  // hook signs in through the same client and stores the new token, and the client then sends the
  // first request once more.
  a.set_reauth(hook([&hooks](Api& api) -> Result<void> {
    ++hooks;
    EXPECT_FALSE(api.has_token());  // cleared before the hook runs
    auto r = api.post("/auth/session", RequestBody::empty_object());
    if (!r) return std::unexpected(r.error());
    api.set_token("fresh");
    return {};
  }));
  a.set_token("stale");
  nlohmann::json body = {{"k", "v"}};
  auto r = a.post("/messages", to_body(body));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(hooks, 1);
  const auto seen = server->requests();
  // The refused call, the sign-in and the repeated call, in that order.
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].header("authorization"), "Bearer stale");
  EXPECT_EQ(seen[1].target, "/api/v1/auth/session");
  EXPECT_FALSE(seen[1].has("authorization"));
  EXPECT_EQ(seen[2].header("authorization"), "Bearer fresh");
  EXPECT_EQ(seen[2].body, seen[0].body);  // the same request again
  // The new token serves the next calls without renewing again.
  ASSERT_TRUE(a.get("/devices"));
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(server->count(), 4u);
}

TEST(ApiSession, SecondRefusalIsReturnedWithoutAnotherRenewal) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"error":"revoked"})", 401); });
  Api a = make_api(server->address());
  int hooks = 0;
  a.set_reauth(hook([&hooks](Api& api) -> Result<void> {
    // The hook reports success with a token the server refuses as well. Without a limit of one
    // renewal per call this would loop forever.
    ++hooks;
    api.set_token("new");
    return {};
  }));
  a.set_token("old");
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Server);
  EXPECT_EQ(r.error().status(), 401);
  EXPECT_EQ(r.error().message(), "revoked");
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(server->count(), 2u);
  // The refused token is dropped, so the next operation signs in anew.
  EXPECT_FALSE(a.has_token());
}

TEST(ApiSession, RefusalWithoutTokenRunsNoHook) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"error":"unauthorized"})", 401); });
  Api a = make_api(server->address());
  int hooks = 0;
  a.set_reauth(hook([&hooks](Api&) -> Result<void> {
    ++hooks;
    return {};
  }));
  // No token is set, as when signing in. A 401 here means the sign-in was refused, so a renewal,
  // which signs in itself, could not help.
  auto r = a.post("/auth/session", RequestBody::empty_object());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 401);
  EXPECT_EQ(hooks, 0);
  EXPECT_EQ(server->count(), 1u);
}

TEST(ApiSession, HookFailureIsReturnedAndNothingIsRetried) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"error":"expired"})", 401); });
  Api a = make_api(server->address());
  a.set_reauth(hook([](Api&) -> Result<void> { return std::unexpected(ClientError::network("bad challenge")); }));
  a.set_token("old");
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), Kind::Network);
  // The caller sees the hook's error in place of the 401 that led to it. The token was cleared
  // before the hook ran and the hook stored none, so the client is left signed out.
  EXPECT_EQ(r.error().detail(), "bad challenge");
  EXPECT_EQ(server->count(), 1u);
  EXPECT_FALSE(a.has_token());
}

TEST(ApiSession, WithoutHookTheTokenIsDroppedAndTheRefusalReturned) {
  auto server = TestServer::http([](const Seen&) { return json(R"({"error":"expired"})", 401); });
  Api a = make_api(server->address());
  a.set_token("old");
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 401);
  EXPECT_FALSE(a.has_token());
  EXPECT_EQ(server->count(), 1u);
}

TEST(ApiSession, RenewalInsideTheHookDoesNotRecurse) {
  // The hook signs in, stores a token and checks it with a request that is
  // refused as well: no second renewal starts from inside the first.
  auto server = TestServer::http([](const Seen& s) {
    if (s.path == "/api/v1/auth/session") return json(R"({"token":"x"})");
    return json(R"({"error":"no"})", 401);
  });
  Api a = make_api(server->address());
  int hooks = 0;
  a.set_reauth(hook([&hooks](Api& api) -> Result<void> {
    ++hooks;
    if (auto s = api.post("/auth/session", RequestBody::empty_object()); !s) return std::unexpected(s.error());
    api.set_token("x");
    // This probe carries a token and gets 401, the very condition that starts a renewal outside a
    // hook. Here it must simply return the error, which becomes the result of the outer call.
    if (auto probe = api.get("/devices"); !probe) return std::unexpected(probe.error());
    return {};
  }));
  a.set_token("old");
  auto r = a.get("/devices");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status(), 401);
  EXPECT_EQ(hooks, 1);
  EXPECT_EQ(server->count(), 3u);  // the call, the sign-in, the probe
}

TEST(ApiSession, RawTransfersAreRetriedToo) {
  auto server = TestServer::http(only_fresh);
  Api a = make_api(server->address());
  a.set_reauth(hook([](Api& api) -> Result<void> {
    api.set_token("fresh");
    return {};
  }));
  a.set_token("stale");
  ASSERT_TRUE(a.put_bytes("/blobs/b/parts/1", bytes_of("part")));
  // Put back because the first renewal left "fresh" in place; without it the download would be
  // accepted at once and no retry would be tested.
  a.set_token("stale");
  std::string got;
  api::DownloadSink sink;
  sink.chunk = [&got](std::span<const std::uint8_t> b) {
    got.append(reinterpret_cast<const char*>(b.data()), b.size());
    return true;
  };
  ASSERT_TRUE(a.download("/blobs/b", 0, sink));
  // The refused first answer has a body too, and none of it may reach the sink, or the data would
  // start with the error text.
  EXPECT_EQ(got, R"({"ok":true})");  // only the accepted answer's body
  const auto seen = server->requests();
  // A refused and a repeated request for the upload, then the same for the download; this hook
  // sets the token without a request of its own. The second request shows that the upload's bytes
  // are sent again in full, so they must stay valid until the call returns.
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[1].body, "part");
}

}  // namespace

/*
 * Serves one bridge Core over loopback HTTP. Impl registers its handlers when constructed; run
 * then binds, publishes the port, reports it and blocks while serving. A request has its Host
 * header checked against that port before routing, then goes to a command, a preflight or the
 * fallback, and an error handler supplies the body for failures that have none.
 */
#include <httplib.h>

#include <atomic>

#include "host.h"
#include "listener.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/hash.h"
#include "ovra/json/write.h"

namespace ovra_bridge_host {

namespace {

constexpr std::string_view kRpcPrefix = "/rpc/";

std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string error_body(std::string_view sentence) {
  ovra_json::Writer w;
  w.raw("{\"error\":");
  w.string(sentence);
  w.raw("}");
  const auto b = w.bytes();
  return std::string(reinterpret_cast<const char*>(b.data()), b.size());
}

}  // namespace

bool valid_token(std::string_view token) noexcept {
  if (token.empty()) return false;
  for (char c : token) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

struct HttpHost::Impl {
  // Held by reference, so the Core must outlive the host.
  ovra_bridge::Core& core;
  // The expected header's digest: the header a request carries is hashed
  // the same way and the two digests compared in constant time, so neither
  // the token's bytes nor its length show in the time taken.
  ovra_crypto::Digest expected;
  Listener server;
  // The bound port, once listening: the Host header a request must carry.
  std::atomic<int> port{0};

  bool authorized(const httplib::Request& req) const {
    const std::string given = req.get_header_value("authorization");
    // A missing header reads as an empty string, whose digest does not match, so it needs no case
    // of its own.
    return ovra_crypto::ct::equal(ovra_crypto::hash::sha384(bytes_of(given)), expected);
  }

  static void allow_origin(const httplib::Request& req, httplib::Response& res) {
    // Set for other origins too, so that a cache does not reuse an answer across origins.
    res.set_header("vary", "origin");
    if (req.get_header_value("origin") == kPageOrigin) res.set_header("access-control-allow-origin", std::string(kPageOrigin));
  }

  // Exactly one Host header naming this host as the page addresses it. A
  // name that resolves here (but is not this address) comes from a page
  // that may not use the bridge.
  bool own_host(const httplib::Request& req) const {
    if (req.get_header_value_count("host") != 1) return false;
    const std::string host = req.get_header_value("host");
    const int p = port.load();
    return host == "127.0.0.1:" + std::to_string(p) || (p == 80 && host == "127.0.0.1");
  }

  static void fail(httplib::Response& res, int status, std::string_view sentence) {
    res.status = status;
    res.set_content(error_body(sentence), "application/json");
  }

  void rpc(const httplib::Request& req, httplib::Response& res) {
    // Comes before the token check so that the page can read a 401 too.
    allow_origin(req, res);
    if (!authorized(req)) return fail(res, 401, "unauthorized");
    // The route only matches paths that start with the prefix, so the cut stays in range:
    // "/rpc/sync" gives "sync", and "/rpc/" gives an empty name that is left to the Core.
    const std::string_view cmd = std::string_view(req.path).substr(kRpcPrefix.size());
    const ovra_bridge::Answer answer = core.call(cmd, req.body);
    if (!answer.ok) return fail(res, 400, answer.text);
    res.status = 200;
    res.set_content(answer.text, "application/json");
  }

  // Asks for no token, because browsers send a preflight without the authorization header.
  void preflight(const httplib::Request& req, httplib::Response& res) {
    allow_origin(req, res);
    res.set_header("access-control-allow-methods", "POST");
    res.set_header("access-control-allow-headers", "authorization, content-type");
    res.set_header("access-control-max-age", "600");
    res.status = 204;
  }

  Impl(ovra_bridge::Core& c, std::string_view token, const ListenerLimits& limits) : core(c), server(limits) {
    std::string header = "Bearer ";
    header.append(token);
    expected = ovra_crypto::hash::sha384(bytes_of(header));
    // From here on Impl keeps only the digest, not the header's text.
    ovra_crypto::secure_wipe(header.data(), header.size());
    server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
      if (own_host(req)) return httplib::Server::HandlerResponse::Unhandled;
      fail(res, 421, "misdirected request");
      return httplib::Server::HandlerResponse::Handled;
    });
    // Handlers are tried in the order they are registered, so the two "/rpc/" routes must come
    // before the catch-all ones for POST and OPTIONS.
    server.Post(R"(/rpc/.*)", [this](const httplib::Request& req, httplib::Response& res) { rpc(req, res); });
    server.Options(R"(/rpc/.*)", [this](const httplib::Request& req, httplib::Response& res) { preflight(req, res); });
    const auto other = [](const httplib::Request& req, httplib::Response& res) {
      allow_origin(req, res);
      const bool rpc_path = std::string_view(req.path).starts_with(kRpcPrefix);
      // GET on "/rpc/sync" gives 405, while POST on "/other" gives 404.
      fail(res, rpc_path ? 405 : 404, rpc_path ? "method not allowed" : "not found");
    };
    server.Get(R"(.*)", other);
    server.Put(R"(.*)", other);
    server.Delete(R"(.*)", other);
    server.Patch(R"(.*)", other);
    server.Post(R"(.*)", other);
    server.Options(R"(.*)", other);
    server.set_error_handler([](const httplib::Request& req, httplib::Response& res) {
      // The library also calls this for error statuses set by the handlers above; a body means
      // that fail() has already written the answer.
      if (!res.body.empty()) return;
      allow_origin(req, res);
      fail(res, res.status, res.status == 413 ? "request too large" : "bad request");
    });
  }
};

HttpHost::HttpHost(ovra_bridge::Core& core, std::string token, const ListenerLimits& limits)
    : impl_(std::make_unique<Impl>(core, token, limits)) {
  // The token was taken by value, and this copy is wiped once Impl has hashed it.
  ovra_crypto::secure_wipe(token.data(), token.size());
}

HttpHost::~HttpHost() = default;

std::expected<void, std::string> HttpHost::run(std::uint16_t port, const std::function<void(std::uint16_t)>& on_listening) {
  // Both ways of binding end in one value: the port in use, or a number not above zero on failure.
  int bound = port;
  if (port == 0) {
    bound = impl_->server.bind_to_any_port("127.0.0.1");
  } else if (!impl_->server.bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) return std::unexpected(std::string("cannot listen on 127.0.0.1"));
  // Must be stored before serving starts: own_host would otherwise compare against port 0 and
  // refuse requests with 421.
  impl_->port = bound;
  on_listening(static_cast<std::uint16_t>(bound));
  // Blocks until the server stops, so on_listening is the caller's chance to learn the port.
  if (!impl_->server.listen_after_bind()) return std::unexpected(std::string("listening failed"));
  return {};
}

void HttpHost::stop() { impl_->server.stop(); }

}  // namespace ovra_bridge_host

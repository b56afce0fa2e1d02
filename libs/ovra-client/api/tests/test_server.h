// Loopback servers for the server interface tests: an HTTP or HTTPS server
// (cpp-httplib) that answers every request with a handler of the test and
// records what it received; a TCP listener that accepts and never answers;
// a port nobody listens on; and a small certificate authority made with
// OpenSSL for the HTTPS cases. Everything listens on 127.0.0.1 only.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace api_test {

// One request as the server saw it.
struct Seen {
  std::string method;
  std::string target;  // the request target as sent (path and query, still encoded)
  std::string path;    // the decoded path
  std::string body;
  std::multimap<std::string, std::string> headers;  // names in lower case

  bool has(std::string_view name) const { return headers.count(std::string(name)) != 0; }
  std::string header(std::string_view name) const {
    auto it = headers.find(std::string(name));
    return it == headers.end() ? std::string() : it->second;
  }
};

struct Reply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  std::chrono::milliseconds delay{0};  // slept before answering
  std::vector<std::pair<std::string, std::string>> headers;
  // A long body, sent as the client reads it and never held whole: `body`,
  // then `repeat` copies of `piece`, then `tail`. Used when repeat > 0.
  // With `announce_length` false it goes chunked, without a length.
  std::string piece;
  std::size_t repeat = 0;
  std::string tail;
  bool announce_length = true;
};

using Handler = std::function<Reply(const Seen&)>;

class TestServer {
 public:
  // Plain HTTP on 127.0.0.1, a free port.
  static std::unique_ptr<TestServer> http(Handler handler);
  // HTTPS on 127.0.0.1 with the given PEM certificate chain and key files.
  // `max_tls` (an OpenSSL version constant, 0 for none) caps the protocol.
  static std::unique_ptr<TestServer> https(const std::filesystem::path& cert, const std::filesystem::path& key,
                                           Handler handler, int max_tls = 0);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (or https, or another host name for the same port).
  std::string address(std::string_view host = "127.0.0.1") const;
  std::vector<Seen> requests() const;
  std::size_t count() const;
  // Bytes of long bodies (Reply::repeat) handed to connections so far.
  std::size_t streamed() const;
  // Stops serving and waits for the requests in hand to end.
  void stop();
  // Replaces the handler.
  void on(Handler handler);

  struct Impl;

 private:
  TestServer() = default;
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
  bool tls_ = false;
};

// Accepts TCP connections on 127.0.0.1 and never sends a byte, so that a
// TLS handshake stalls (the connect phase never ends).
class SilentServer {
 public:
  SilentServer();
  ~SilentServer();
  SilentServer(const SilentServer&) = delete;
  SilentServer& operator=(const SilentServer&) = delete;
  int port() const { return port_; }

 private:
  int listener_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::vector<int> accepted_;
  std::thread thread_;
};

// A loopback port with no listener (bound once, then released).
int closed_port();

// A certificate authority of the test and a server certificate it issued
// for "localhost" and 127.0.0.1, as PEM files in `dir`.
struct TestPki {
  std::string ca_pem;                  // the authority's certificate
  std::filesystem::path ca_file;
  std::filesystem::path cert_file;     // the server certificate
  std::filesystem::path key_file;      // its key
};
TestPki make_pki(const std::filesystem::path& dir);

// A fresh directory under the system's temporary directory, removed at the end.
class ScratchDir {
 public:
  ScratchDir();
  ~ScratchDir();
  ScratchDir(const ScratchDir&) = delete;
  ScratchDir& operator=(const ScratchDir&) = delete;
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

}  // namespace api_test

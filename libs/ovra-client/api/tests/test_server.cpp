/*
 * Runs throwaway loopback servers inside the test process and makes the certificates that HTTPS
 * needs. The factories build a server, set its handler, bind a port the kernel picks and start a
 * listening thread; httplib then passes each request to Impl::serve, which records it, asks the
 * handler for a Reply and sends that whole or as a stream. Once serving, the request list and the
 * handler are shared with the test, so one mutex guards both. For HTTPS, make_pki first writes its
 * files into an existing directory, such as a ScratchDir, and https() then loads them.
 */
#include "test_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <stdexcept>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wall"
#pragma GCC diagnostic ignored "-Wextra"
#pragma GCC diagnostic ignored "-Wpedantic"
#pragma GCC diagnostic ignored "-Wshadow"
#pragma GCC diagnostic ignored "-Wconversion"
#pragma GCC diagnostic ignored "-Wsign-conversion"
#pragma GCC diagnostic ignored "-Wold-style-cast"
#pragma GCC diagnostic ignored "-Wnon-virtual-dtor"
#pragma GCC diagnostic ignored "-Woverloaded-virtual"
#pragma GCC diagnostic ignored "-Wnull-dereference"
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_OPENSSL_SUPPORT
#endif
#include <httplib.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#pragma GCC diagnostic pop

namespace api_test {

namespace fs = std::filesystem;

struct TestServer::Impl {
  // Held through the base class, so that http() and https() share the same start and stop code;
  // https() puts an SSLServer here.
  std::unique_ptr<httplib::Server> server;
  std::thread thread;
  // Guards seen and handler, which httplib's threads and the test's own thread both touch.
  mutable std::mutex mu;
  std::vector<Seen> seen;
  Handler handler;
  // Shared ownership lets a body provider keep the counter by itself, without a pointer back to
  // this Impl.
  std::shared_ptr<std::atomic<std::size_t>> streamed = std::make_shared<std::atomic<std::size_t>>(0);

  void serve(const httplib::Request& req, httplib::Response& res) {
    Seen s;
    s.method = req.method;
    s.target = req.target;
    s.path = req.path;
    s.body = req.body;
    for (const auto& [name, value] : req.headers) {
      // Names are lowered because Seen looks them up by exact match; the cast to unsigned char
      // keeps tolower defined for bytes above 127.
      std::string lower = name;
      for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      s.headers.emplace(lower, value);
    }
    Handler h;
    {
      // The request is recorded before the handler runs, so count() already includes one whose
      // answer is still pending. The handler is copied and then called outside the lock, so it may
      // itself call on() or requests() without deadlock, and a slow one doesn't hold up other
      // requests.
      std::lock_guard<std::mutex> lock(mu);
      seen.push_back(s);
      h = handler;
    }
    // An empty handler gives the default Reply: status 200 and no body.
    Reply r = h ? h(s) : Reply{};
    if (r.delay.count() > 0) std::this_thread::sleep_for(r.delay);
    res.status = r.status;
    for (const auto& [name, value] : r.headers) res.set_header(name, value);
    if (r.repeat > 0) {
      stream(std::move(r), res);
    } else if (!r.body.empty()) {
      res.set_content(r.body, r.content_type.c_str());
    }
  }

  // Sends head + piece * repeat + tail in slices of about 64 KiB, each made
  // when the connection can take it.
  void stream(Reply r, httplib::Response& res) {
    struct Long {
      std::string head, tail, run;  // run: the piece repeated to at least 64 KiB
      std::size_t piece = 0, middle = 0, total = 0;
    };
    // httplib asks for the body after serve() has returned, so the parts live in a shared object
    // that the provider lambdas keep alive.
    auto body = std::make_shared<Long>();
    // The piece must not be empty when repeat is above 0: the loop below appends it until run
    // holds 64 KiB and would otherwise never end.
    body->piece = r.piece.size();
    body->middle = r.piece.size() * r.repeat;
    while (body->run.size() < 65536) body->run += r.piece;
    body->head = std::move(r.body);
    body->tail = std::move(r.tail);
    body->total = body->head.size() + body->middle + body->tail.size();
    auto counter = streamed;
    auto slice = [body, counter](std::size_t offset, httplib::DataSink& sink) {
      const Long& b = *body;
      std::string_view out;
      if (offset < b.head.size()) {
        out = std::string_view(b.head).substr(offset, 65536);
      } else if (offset < b.head.size() + b.middle) {
        // Run holds whole pieces, so any offset in the middle maps to a place inside its first
        // piece. With a 10-byte head and a 3-byte piece, run is 65538 bytes; offset 75 gives at =
        // 65 and from = 2, and the slice is the 65536 bytes left in run, or fewer if the middle
        // ends sooner.
        const std::size_t at = offset - b.head.size();
        const std::size_t from = at % b.piece;
        out = std::string_view(b.run).substr(from, std::min(b.run.size() - from, b.middle - at));
      } else {
        out = std::string_view(b.tail).substr(offset - b.head.size() - b.middle, 65536);
      }
      // A failed write returns false, which makes httplib give up the response; those bytes are
      // not counted.
      if (!sink.write(out.data(), out.size())) return false;
      *counter += out.size();
      return true;
    };
    if (r.announce_length) {
      // The total goes out as the content length. The length httplib asks for can be ignored,
      // since a slice never runs past the end of the body.
      res.set_content_provider(body->total, r.content_type,
                               [slice](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 return slice(offset, sink);
                               });
    } else {
      res.set_chunked_content_provider(r.content_type, [slice, body](std::size_t offset, httplib::DataSink& sink) {
        // Without a length only done() ends the body, so the end has to be detected here from the
        // offset.
        if (offset >= body->total) {
          sink.done();
          return true;
        }
        return slice(offset, sink);
      });
    }
  }

  void start(int& port) {
    auto fn = [this](const httplib::Request& req, httplib::Response& res) { serve(req, res); };
    server->Get(".*", fn);
    server->Post(".*", fn);
    server->Put(".*", fn);
    server->Delete(".*", fn);
    server->Patch(".*", fn);
    // Binding happens on the caller's thread, so the port is known, and a failure is thrown,
    // before the thread exists.
    port = server->bind_to_any_port("127.0.0.1");
    if (port <= 0) throw std::runtime_error("test server: cannot bind");
    // The socket already listens; connections wait in its queue until the
    // loop below accepts them.
    thread = std::thread([this] { server->listen_after_bind(); });
    // stop() only reaches a running loop: wait until it runs (bounded).
    for (int i = 0; i < 500 && !server->is_running(); ++i) {
      // At most 500 waits of 10 ms, about five seconds in all.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!server->is_running()) throw std::runtime_error("test server: did not start");
  }
};

std::unique_ptr<TestServer> TestServer::http(Handler handler) {
  std::unique_ptr<TestServer> t(new TestServer());
  t->impl_ = std::make_unique<Impl>();
  t->impl_->handler = std::move(handler);
  t->impl_->server = std::make_unique<httplib::Server>();
  t->impl_->start(t->port_);
  return t;
}

std::unique_ptr<TestServer> TestServer::https(const fs::path& cert, const fs::path& key, Handler handler,
                                              int max_tls) {
  std::unique_ptr<TestServer> t(new TestServer());
  t->tls_ = true;
  t->impl_ = std::make_unique<Impl>();
  t->impl_->handler = std::move(handler);
  auto server = std::make_unique<httplib::SSLServer>(cert.c_str(), key.c_str());
  if (!server->is_valid()) throw std::runtime_error("test server: bad certificate or key");
  if (max_tls != 0) {
    SSL_CTX* ctx = server->ssl_context();
    // Security level 0 is needed because OpenSSL's stricter levels can refuse old protocols even
    // when the version range admits them. The lower bound drops to TLS 1.0 so that a low cap still
    // leaves a usable range: TLS1_1_VERSION allows 1.0 and 1.1.
    SSL_CTX_set_security_level(ctx, 0);
    SSL_CTX_set_min_proto_version(ctx, TLS1_VERSION);
    SSL_CTX_set_max_proto_version(ctx, max_tls);
  }
  t->impl_->server = std::move(server);
  t->impl_->start(t->port_);
  return t;
}

// The thread must be joined before impl_ is destroyed, since destroying a joinable std::thread
// terminates the process.
TestServer::~TestServer() { stop(); }

void TestServer::stop() {
  if (impl_) {
    impl_->server->stop();
    // The joinable() test lets the destructor run after a test has already called stop().
    if (impl_->thread.joinable()) impl_->thread.join();
  }
}

std::string TestServer::address(std::string_view host) const {
  return std::string(tls_ ? "https://" : "http://") + std::string(host) + ":" + std::to_string(port_);
}

std::vector<Seen> TestServer::requests() const {
  // The list is copied under the lock, so the caller's copy doesn't change as more requests
  // arrive.
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen;
}

std::size_t TestServer::count() const {
  std::lock_guard<std::mutex> lock(impl_->mu);
  return impl_->seen.size();
}

std::size_t TestServer::streamed() const { return impl_->streamed->load(); }

void TestServer::on(Handler handler) {
  std::lock_guard<std::mutex> lock(impl_->mu);
  impl_->handler = std::move(handler);
}

// ----- raw sockets -----------------------------------------------------------

namespace {

// Returns a descriptor the caller must close, already listening, so clients can connect before
// anyone calls accept. Port 0 lets the kernel choose a free port, which getsockname then reads
// back into `port`.
int loopback_listener(int& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("socket");
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = 0;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 16) != 0) {
    ::close(fd);
    throw std::runtime_error("bind");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(a.sin_port);
  return fd;
}

}  // namespace

SilentServer::SilentServer() {
  listener_ = loopback_listener(port_);
  thread_ = std::thread([this] {
    while (!stop_.load()) {
      pollfd p{listener_, POLLIN, 0};
      // The 50 ms timeout makes the loop look at stop_ regularly, so the destructor waits only
      // briefly for the thread.
      if (::poll(&p, 1, 50) > 0) {
        const int c = ::accept(listener_, nullptr, nullptr);
        // Kept open and unread: closing it would show the client an end of connection instead of
        // silence.
        if (c >= 0) accepted_.push_back(c);
      }
    }
  });
}

SilentServer::~SilentServer() {
  stop_.store(true);
  // Joining comes first: after it no other thread uses accepted_ or the listener, so neither needs
  // a lock.
  thread_.join();
  for (int c : accepted_) ::close(c);
  ::close(listener_);
}

// The number is free on return but not reserved, so use it soon.
int closed_port() {
  int port = 0;
  const int fd = loopback_listener(port);
  ::close(fd);
  return port;
}

// ----- certificates ----------------------------------------------------------

namespace {

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("test pki: ") + what);
}

EVP_PKEY* new_key() {
  EVP_PKEY* k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
  check(k != nullptr, "key");
  return k;
}

// The extension must be added before the certificate is signed, because the signature covers it.
// The context supplies the certificates that "hash" and "keyid" are computed from: the subject's
// public key, and the issuer's key identifier.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
  check(ext != nullptr, "extension");
  check(X509_add_ext(cert, ext, -1) == 1, "add extension");
  // X509_add_ext stored a copy, so this one is still ours to free.
  X509_EXTENSION_free(ext);
}

// Leaves the issuer name, the extensions and the signature to the caller, who also frees the
// result.
X509* new_cert(EVP_PKEY* key, const char* cn, long serial) {
  X509* c = X509_new();
  check(c != nullptr, "cert");
  // Versions count from zero, so 2 means X.509 v3, the version that has extensions.
  X509_set_version(c, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(c), serial);
  // Valid from an hour ago until a day from now, which tolerates small clock differences.
  X509_gmtime_adj(X509_getm_notBefore(c), -3600);
  X509_gmtime_adj(X509_getm_notAfter(c), 86400);
  X509_set_pubkey(c, key);
  X509_NAME* name = X509_get_subject_name(c);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
  return c;
}

void write_cert(const fs::path& p, X509* c) {
  BIO* b = BIO_new_file(p.c_str(), "w");
  check(b != nullptr, "open");
  check(PEM_write_bio_X509(b, c) == 1, "write cert");
  BIO_free(b);
}

std::string cert_pem(X509* c) {
  BIO* b = BIO_new(BIO_s_mem());
  check(b != nullptr && PEM_write_bio_X509(b, c) == 1, "pem");
  char* data = nullptr;
  const long n = BIO_get_mem_data(b, &data);
  // The data belongs to the BIO, so it is copied out before the BIO is freed.
  std::string out(data, static_cast<std::size_t>(n));
  BIO_free(b);
  return out;
}

}  // namespace

TestPki make_pki(const fs::path& dir) {
  TestPki pki;
  EVP_PKEY* ca_key = new_key();
  X509* ca = new_cert(ca_key, "ovra test authority", 1);
  // Issuer and subject are the same name, which together with signing by its own key makes this a
  // self-signed root.
  X509_set_issuer_name(ca, X509_get_subject_name(ca));
  add_ext(ca, ca, NID_basic_constraints, "critical,CA:TRUE");
  add_ext(ca, ca, NID_key_usage, "critical,keyCertSign,cRLSign");
  // Must be set before the leaf is built: the leaf's "keyid" extension takes this identifier from
  // the authority.
  add_ext(ca, ca, NID_subject_key_identifier, "hash");
  check(X509_sign(ca, ca_key, EVP_sha256()) > 0, "sign ca");

  EVP_PKEY* key = new_key();
  X509* leaf = new_cert(key, "localhost", 2);
  // Has to equal the authority's subject, or a client cannot chain the leaf to it.
  X509_set_issuer_name(leaf, X509_get_subject_name(ca));
  add_ext(leaf, ca, NID_basic_constraints, "critical,CA:FALSE");
  add_ext(leaf, ca, NID_key_usage, "critical,digitalSignature");
  add_ext(leaf, ca, NID_ext_key_usage, "serverAuth");
  // Clients match the host they connect to against these names, so both forms of the loopback
  // address are listed.
  add_ext(leaf, ca, NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1");
  add_ext(leaf, ca, NID_authority_key_identifier, "keyid");
  check(X509_sign(leaf, ca_key, EVP_sha256()) > 0, "sign leaf");

  pki.ca_pem = cert_pem(ca);
  pki.ca_file = dir / "ca.pem";
  pki.cert_file = dir / "server.pem";
  pki.key_file = dir / "server.key";
  write_cert(pki.ca_file, ca);
  write_cert(pki.cert_file, leaf);
  BIO* b = BIO_new_file(pki.key_file.c_str(), "w");
  check(b != nullptr, "open key");
  // No cipher is given, so the key is written unencrypted and the server can load it without a
  // passphrase.
  check(PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr) == 1, "write key");
  BIO_free(b);

  X509_free(leaf);
  X509_free(ca);
  EVP_PKEY_free(key);
  EVP_PKEY_free(ca_key);
  return pki;
}

ScratchDir::ScratchDir() {
  std::random_device rd;
  path_ = fs::temp_directory_path() / ("ovra-api-" + std::to_string(rd()) + "-" + std::to_string(rd()));
  fs::create_directories(path_);
}

ScratchDir::~ScratchDir() {
  std::error_code ec;
  // The error_code overload reports failure without throwing, which matters in a destructor; a
  // directory that can't be removed is left behind.
  fs::remove_all(path_, ec);
}

}  // namespace api_test

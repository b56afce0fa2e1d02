#include "transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ovra_account_server {

namespace {

using Clock = std::chrono::steady_clock;

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int millis_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

// An answer the transport writes itself, before the library has seen the
// request, then the connection is closed. The socket is new and the answer
// small, so one write that does not wait is enough.
void answer_and_close(int fd, int status, const char* reason, const char* text) {
  const std::string body = std::string(R"({"error":")") + text + "\"}";
  const std::string msg = "HTTP/1.1 " + std::to_string(status) + " " + reason +
                          "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
                          "\r\nConnection: close\r\n\r\n" + body;
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Unread input would turn the close into a reset that can overtake the
  // answer: take what has already arrived first.
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

// After the answer, until the client closes its side: an answer given
// before the whole request was read (413, 415) may find the client still
// sending, and closing on unread input would send a reset that can overtake
// the answer. What still arrives is dropped, within the request's deadline,
// up to `limit` bytes and while it keeps coming.
void linger(int fd, Clock::time_point deadline, std::size_t limit) {
  ::shutdown(fd, SHUT_WR);
  std::vector<char> buf(65536);
  for (std::size_t dropped = 0; dropped < limit;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, std::min(millis_until(deadline), 1000)) <= 0) return;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

// The length of the head (request line, headers and the blank line that
// ends them) when all of it is in `s`, else 0. The library ends the head at
// the first line that is exactly CR LF.
std::size_t head_length(std::string_view s) {
  if (s.starts_with("\r\n")) return 2;
  const std::size_t at = s.find("\n\r\n");
  return at == std::string_view::npos ? 0 : at + 3;
}

// Whether a head announces a body: a request with neither Content-Length
// nor Transfer-Encoding has none, so nothing after the head is waited for.
bool announces_body(std::string_view head) {
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
  auto starts = [&](std::string_view line, std::string_view name) {
    if (line.size() < name.size()) return false;
    for (std::size_t i = 0; i < name.size(); ++i)
      if (lower(line[i]) != name[i]) return false;
    return true;
  };
  std::size_t i = head.find('\n');
  while (i != std::string_view::npos && i + 1 < head.size()) {
    const std::string_view line = head.substr(i + 1);
    if (starts(line, "content-length:") || starts(line, "transfer-encoding:")) return true;
    i = head.find('\n', i + 1);
  }
  return false;
}

// Takes the "Range" header lines out of a complete request head and returns
// their values. The library would answer a range itself: with 416 before
// any handler for a header it cannot read (which HTTP says to ignore), with
// the range cut out of error answers too, and with a wrong length for a
// range past the end. The blob handlers answer ranges instead, from the
// header put back after the library has read the head.
std::vector<std::string> take_range_headers(std::string& received) {
  std::vector<std::string> values;
  std::size_t head = head_length(received);
  std::size_t at = received.find('\n');  // after the request line
  while (at != std::string::npos && at + 1 < head) {
    const std::size_t start = at + 1;
    const std::size_t end = received.find('\n', start);
    if (end == std::string::npos || end >= head) break;
    std::string_view line(received.data() + start, end - start);
    constexpr std::string_view kName = "range:";
    const bool is_range =
        line.size() >= kName.size() && std::equal(kName.begin(), kName.end(), line.begin(), [](char a, char b) {
          return a == (b >= 'A' && b <= 'Z' ? static_cast<char>(b - 'A' + 'a') : b);
        });
    if (!is_range) {
      at = end;
      continue;
    }
    line.remove_prefix(kName.size());
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
    values.emplace_back(line);
    received.erase(start, end + 1 - start);
    head -= end + 1 - start;
    at = start - 1;
  }
  return values;
}

std::string peer_text(const sockaddr_storage& a, int& port) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (a.ss_family == AF_INET) {
    const auto* v4 = reinterpret_cast<const sockaddr_in*>(&a);
    ::inet_ntop(AF_INET, &v4->sin_addr, buf, sizeof buf);
    port = ntohs(v4->sin_port);
  } else if (a.ss_family == AF_INET6) {
    const auto* v6 = reinterpret_cast<const sockaddr_in6*>(&a);
    ::inet_ntop(AF_INET6, &v6->sin6_addr, buf, sizeof buf);
    port = ntohs(v6->sin6_port);
  }
  return buf;
}

// The socket of one request for the library: the bytes the gate already
// received come first, every read after them waits at most until the
// request's deadline, and the body may not exceed what the body limit
// allows even with chunked framing around it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string received, Clock::time_point deadline, std::size_t max_raw_body,
                   std::chrono::milliseconds write_timeout)
      : fd_(fd),
        received_(std::move(received)),
        head_(head_length(received_)),
        has_body_(announces_body(std::string_view(received_).substr(0, head_))),
        deadline_(deadline),
        max_raw_body_(max_raw_body),
        write_timeout_(write_timeout) {}

  bool is_readable() const override { return pos_ < received_.size() || wait(POLLIN, millis_until(deadline_)); }
  bool is_writable() const override { return wait(POLLOUT, static_cast<int>(write_timeout_.count())); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ < received_.size()) {
      const std::size_t n = std::min(size, received_.size() - pos_);
      std::copy_n(received_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    // Bytes after the head: the body with its framing.
    if (!has_body_) return 0;
    const std::size_t body_so_far = pos_ - head_ + from_socket_;
    if (body_so_far >= max_raw_body_) return -1;
    size = std::min(size, max_raw_body_ - body_so_far);
    if (!wait(POLLIN, millis_until(deadline_))) return -1;
    ssize_t n = 0;
    do {
      n = ::recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) from_socket_ += static_cast<std::size_t>(n);
    return n;
  }

  ssize_t write(const char* ptr, std::size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n = 0;
    do {
      n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = peer_text(a, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t len = sizeof a;
    if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = peer_text(a, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  bool wait(short events, int timeout_ms) const {
    pollfd p{fd_, events, 0};
    int rc = 0;
    do {
      rc = ::poll(&p, 1, timeout_ms);
    } while (rc < 0 && errno == EINTR);
    return rc > 0;
  }

  int fd_;
  std::string received_;
  std::size_t head_;
  bool has_body_;
  std::size_t pos_ = 0;
  std::size_t from_socket_ = 0;
  Clock::time_point deadline_;
  std::size_t max_raw_body_;
  std::chrono::milliseconds write_timeout_;
};

}  // namespace

// ----- the gate -----------------------------------------------------------------------

// Waits, on one thread, for the request heads of all new connections, and
// hands each complete head to the workers.
struct Transport::Gate {
  using Ready = std::function<void(int fd, std::string received, Clock::time_point deadline)>;

  Gate(std::chrono::milliseconds deadline, Ready ready) : deadline_(deadline), ready_(std::move(ready)) {
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~Gate() { stop(); }

  void add(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) {
        close_connection(fd);
        return;
      }
      incoming_.push_back(fd);
    }
    wake();
  }

  // Closes every connection still waiting; nothing is handed on afterwards.
  void stop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (stopping_) return;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    for (int fd : incoming_) close_connection(fd);
    incoming_.clear();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

 private:
  struct Waiting {
    int fd;
    std::string received;
    Clock::time_point deadline;
  };

  void wake() {
    const char b = 1;
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stopping_) break;
        for (int fd : incoming_) {
          if (waiting.size() >= kMaxWaitingConnections) {
            answer_and_close(fd, 503, "Service Unavailable", "too many connections");
          } else {
            waiting.push_back(Waiting{fd, {}, Clock::now() + deadline_});
          }
        }
        incoming_.clear();
      }
      fds.assign(1, pollfd{wake_[0], POLLIN, 0});
      Clock::time_point next = Clock::now() + std::chrono::seconds(1);
      for (const auto& w : waiting) {
        fds.push_back(pollfd{w.fd, POLLIN, 0});
        next = std::min(next, w.deadline);
      }
      const int rc = ::poll(fds.data(), fds.size(), millis_until(next));
      if (rc < 0 && errno != EINTR) break;
      if (fds[0].revents != 0) {
        char buf[64];
        while (::read(wake_[0], buf, sizeof buf) > 0) {
        }
      }
      const Clock::time_point now = Clock::now();
      std::size_t keep = 0;
      for (std::size_t i = 0; i < waiting.size(); ++i) {
        const bool done = fds[i + 1].revents != 0 ? receive(waiting[i]) : expire(waiting[i], now);
        if (done) continue;
        if (keep != i) waiting[keep] = std::move(waiting[i]);  // (a self-move would empty the buffer)
        ++keep;
      }
      waiting.resize(keep);
    }
    for (const auto& w : waiting) close_connection(w.fd);
  }

  // Takes what arrived. True when the connection has left the gate: handed
  // on, answered or closed.
  bool receive(Waiting& w) {
    char buf[16384];
    const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close_connection(w.fd);
      return true;
    }
    if (n > 0) w.received.append(buf, static_cast<std::size_t>(n));
    const std::size_t head = head_length(w.received);
    const std::string_view seen = std::string_view(w.received).substr(0, head == 0 ? w.received.size() : head);
    // Lines of the head: the request line, the headers, the blank line.
    const auto lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    if (seen.size() > kMaxHeadBytes || lines > kMaxHeaderLines + 2) {
      answer_and_close(w.fd, 431, "Request Header Fields Too Large", "request header too large");
      return true;
    }
    if (head == 0) return expire(w, Clock::now());
    ready_(w.fd, std::move(w.received), w.deadline);
    return true;
  }

  static bool expire(const Waiting& w, Clock::time_point now) {
    if (now < w.deadline) return false;
    answer_and_close(w.fd, 408, "Request Timeout", "request timeout");
    return true;
  }

  std::chrono::milliseconds deadline_;
  Ready ready_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<int> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The library's task queue: an accepted socket goes to the gate at once
// (the library's task only registers it), complete heads to the workers.
class Transport::Queue final : public httplib::TaskQueue {
 public:
  Queue(Transport& t) : transport_(t), pool_(t.limits_.threads == 0 ? 1 : t.limits_.threads) {
    gate_ = std::make_unique<Gate>(t.limits_.request_deadline,
                                   [this](int fd, std::string received, Clock::time_point deadline) {
      pool_.enqueue([this, fd, r = std::move(received), deadline]() mutable {
        transport_.serve(fd, std::move(r), deadline);
      });
    });
    transport_.gate_.store(gate_.get());
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    transport_.gate_.store(nullptr);
    gate_->stop();
    pool_.shutdown();
  }

 private:
  Transport& transport_;
  httplib::ThreadPool pool_;
  std::unique_ptr<Gate> gate_;
};

// ----- the server ------------------------------------------------------------------------

namespace {

void json_error(httplib::Response& res, int status, const char* text) {
  res.status = status;
  res.set_content(std::string(R"({"error":")") + text + "\"}", "application/json");
}

bool identity_encoding(const std::string& v) {
  return v.size() == 8 && std::equal(v.begin(), v.end(), "identity", [](char a, char b) {
           return (a >= 'A' && a <= 'Z' ? a - 'A' + 'a' : a) == b;
         });
}

}  // namespace

Transport::Transport(const TransportLimits& limits, BodyHandler handler) : limits_(limits) {
  new_task_queue = [this] { return new Queue(*this); };

  set_pre_routing_handler([max_body = limits.max_body_bytes](const httplib::Request& req, httplib::Response& res) {
    if (req.has_header("Content-Length") && req.get_header_value<std::uint64_t>("Content-Length") > max_body) {
      json_error(res, 413, "request body too large");
      return HandlerResponse::Handled;
    }
    auto [first, last] = req.headers.equal_range("Content-Encoding");
    for (auto it = first; it != last; ++it) {
      if (!identity_encoding(it->second)) {
        json_error(res, 415, "content encoding not supported");
        return HandlerResponse::Handled;
      }
    }
    if (req.is_multipart_form_data()) {
      json_error(res, 415, "content type not supported");
      return HandlerResponse::Handled;
    }
    return HandlerResponse::Unhandled;
  });

  const std::size_t max_body = limits.max_body_bytes;
  auto with_body = [handler, max_body](const httplib::Request& req, httplib::Response& res,
                                       const httplib::ContentReader& reader) {
    // Each worker keeps its body buffer: fresh memory for every 8 MiB part
    // costs a page fault per page, far more than the copy itself.
    thread_local std::string body;
    body.clear();
    if (req.has_header("Content-Length"))
      body.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(req.get_header_value<std::uint64_t>("Content-Length"), max_body)));
    bool too_large = false;
    const bool read = reader([&](const char* data, std::size_t n) {
      if (n > max_body - body.size()) {
        too_large = true;
        return false;
      }
      body.append(data, n);
      return true;
    });
    if (too_large) return json_error(res, 413, "request body too large");
    if (!read) return json_error(res, 400, "bad request");
    handler(req, body, res);
  };
  auto without_body = [handler](const httplib::Request& req, httplib::Response& res) {
    handler(req, std::string(), res);
  };
  Get(".*", without_body);
  Post(".*", HandlerWithContentReader(with_body));
  Put(".*", HandlerWithContentReader(with_body));
  Patch(".*", HandlerWithContentReader(with_body));
  Delete(".*", HandlerWithContentReader(with_body));
}

Transport::~Transport() = default;

int Transport::bind_loopback(int port) {
  const int bound = port == 0 ? bind_to_any_port("127.0.0.1") : (bind_to_port("127.0.0.1", port) ? port : -1);
  if (bound <= 0) return -1;
  // The library listens with a backlog of 5; ask again for the largest the
  // system allows (it caps the value at net.core.somaxconn).
  int backlog = SOMAXCONN;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    int v = 0;
    if (std::fscanf(f, "%d", &v) == 1 && v > backlog) backlog = v;
    std::fclose(f);
  }
  if (::listen(svr_sock_, backlog) != 0) return -1;
  return bound;
}

bool Transport::process_and_close_socket(socket_t sock) {
  Gate* gate = gate_.load();
  if (gate == nullptr) {
    close_connection(sock);
    return false;
  }
  gate->add(sock);
  return true;
}

void Transport::serve(int fd, std::string received, Clock::time_point deadline) {
  // Framing of a chunked body can add to its size: a chunk of one byte
  // takes six. Anything larger is no body this server would accept.
  const std::size_t max_raw = limits_.max_body_bytes * 6 + 64 * 1024;
  const std::vector<std::string> ranges = take_range_headers(received);
  ConnectionStream stream(fd, std::move(received), deadline, max_raw, limits_.write_timeout);
  bool closed = false;
  process_request(stream, /*close_connection=*/true, closed, [&ranges](httplib::Request& req) {
    for (const auto& v : ranges) req.headers.emplace("Range", v);
  });
  linger(fd, deadline, 2 * limits_.max_body_bytes);
  close_connection(fd);
}

}  // namespace ovra_account_server

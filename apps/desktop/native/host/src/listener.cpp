#include "listener.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <mutex>
#include <string_view>
#include <thread>
#include <vector>

namespace ovra_bridge_host {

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

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  return rc > 0;
}

// An answer the listener writes itself, before the library has seen the
// request; then the connection is closed. The socket is new and the answer
// small, so one write that does not wait is enough.
void answer_and_close(int fd, int status, std::string_view reason, std::string_view text) {
  const std::string body = std::string(R"({"error":")").append(text).append("\"}");
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " ";
  msg.append(reason).append("\r\nContent-Type: application/json\r\nContent-Length: ");
  msg.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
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
// before the whole request was read (413) may find the client still
// sending, and closing on unread input would send a reset that can overtake
// the answer. What still arrives is dropped, within the request's deadline,
// up to `limit` bytes and while it keeps coming.
void linger(int fd, Clock::time_point deadline, std::size_t limit) {
  ::shutdown(fd, SHUT_WR);
  std::vector<char> buf(65536);
  for (std::size_t dropped = 0; dropped < limit;) {
    if (!wait_for(fd, POLLIN, std::min(millis_until(deadline), 1000))) return;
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

// The socket of one request for the library: the bytes the gate already
// received come first, and every read after them waits at most until the
// request's deadline, up to `max_more` bytes in all.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::string received, Clock::time_point deadline, std::size_t max_more,
                   std::chrono::milliseconds write_timeout)
      : fd_(fd), received_(std::move(received)), deadline_(deadline), max_more_(max_more), write_timeout_(write_timeout) {}

  bool is_readable() const override { return pos_ < received_.size() || wait_for(fd_, POLLIN, millis_until(deadline_)); }
  bool is_writable() const override { return wait_for(fd_, POLLOUT, static_cast<int>(write_timeout_.count())); }

  ssize_t read(char* ptr, std::size_t size) override {
    if (pos_ < received_.size()) {
      const std::size_t n = std::min(size, received_.size() - pos_);
      std::copy_n(received_.data() + pos_, n, ptr);
      pos_ += n;
      return static_cast<ssize_t>(n);
    }
    if (more_ >= max_more_ || !wait_for(fd_, POLLIN, millis_until(deadline_))) return -1;
    ssize_t n = 0;
    do {
      n = ::recv(fd_, ptr, std::min(size, max_more_ - more_), 0);
    } while (n < 0 && errno == EINTR);
    if (n > 0) more_ += static_cast<std::size_t>(n);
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

  // Only loopback clients reach this listener; the library's own use of the
  // addresses (logging) has nothing to do here.
  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    ip = "127.0.0.1";
    port = 0;
  }
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string received_;
  std::size_t pos_ = 0;
  Clock::time_point deadline_;
  std::size_t max_more_;
  std::size_t more_ = 0;
  std::chrono::milliseconds write_timeout_;
};

}  // namespace

// ----- the gate -------------------------------------------------------------

// Waits, on one thread, for the request heads of all new connections, and
// hands each complete head to the workers.
struct Listener::Gate {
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

  // Takes the new connections in; false once stopping.
  bool admit(std::vector<Waiting>& waiting) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    for (int fd : incoming_) {
      if (waiting.size() >= kMaxWaitingConnections) {
        answer_and_close(fd, 503, "Service Unavailable", "too many connections");
      } else {
        waiting.push_back(Waiting{fd, {}, Clock::now() + deadline_});
      }
    }
    incoming_.clear();
    return true;
  }

  void run() {
    std::vector<Waiting> waiting;
    std::vector<pollfd> fds;
    while (admit(waiting)) {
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
        if (keep != i) waiting[keep] = std::move(waiting[i]);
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
class Listener::Queue final : public httplib::TaskQueue {
 public:
  explicit Queue(Listener& l) : listener_(l), pool_(std::max<std::size_t>(l.limits_.threads, 1)) {
    gate_ = std::make_unique<Gate>(l.limits_.request_deadline,
                                   [this](int fd, std::string received, Clock::time_point deadline) {
      pool_.enqueue([this, fd, r = std::move(received), deadline]() mutable {
        listener_.serve(fd, std::move(r), deadline);
      });
    });
    listener_.gate_.store(gate_.get());
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    listener_.gate_.store(nullptr);
    gate_->stop();
    pool_.shutdown();
  }

 private:
  Listener& listener_;
  httplib::ThreadPool pool_;
  std::unique_ptr<Gate> gate_;
};

Listener::Listener(const ListenerLimits& limits) : limits_(limits) {
  new_task_queue = [this] { return new Queue(*this); };
  set_payload_max_length(limits.max_body_bytes);
}

Listener::~Listener() = default;

bool Listener::process_and_close_socket(socket_t sock) {
  Gate* gate = gate_.load();
  if (gate == nullptr) {
    close_connection(sock);
    return false;
  }
  gate->add(sock);
  return true;
}

void Listener::serve(int fd, std::string received, Clock::time_point deadline) {
  // The body with any chunked framing around it: a chunk of one byte takes
  // six. Anything larger is no body this listener would accept.
  const std::size_t max_more = limits_.max_body_bytes * 6 + 64 * 1024;
  ConnectionStream stream(fd, std::move(received), deadline, max_more, limits_.write_timeout);
  bool closed = false;
  process_request(stream, /*close_connection=*/true, closed, {});
  linger(fd, deadline, 2 * limits_.max_body_bytes);
  close_connection(fd);
}

}  // namespace ovra_bridge_host

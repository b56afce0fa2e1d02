/*
 * Keeps accepted connections on a single polling thread until their request heads are complete,
 * and only then spends a worker on them. The library's accept path runs its task inline, which
 * passes the socket to the Gate; the Gate's thread collects bytes and either refuses the
 * connection or queues an Arrival on the Queue's thread pool. A worker then runs serve(), and
 * answer() lets the library handle the request over a ConnectionStream before closing the socket.
 * The mutex guards only the list of new sockets and the stop flag; the waiting list belongs to the
 * gate thread alone.
 */
#include "ovra/http_gate/gate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "io.h"

namespace ovra_http_gate {

std::size_t head_length(std::string_view s) {
  if (s.starts_with("\r\n")) return 2;
  // Matches the LF that ends the last line together with the blank line. In "GET / HTTP/1.1\r\nA:
  // b\r\n\r\n" the match is at 21, so the length is 24.
  const std::size_t at = s.find("\n\r\n");
  return at == std::string_view::npos ? 0 : at + 3;
}

// ----- the gate -------------------------------------------------------------

// Waits, on one thread, for the request heads of all new connections, and
// hands each complete head to the workers.
struct GatedServer::Gate {
  using Ready = std::function<void(Arrival)>;

  Gate(const GateLimits& limits, Ready ready) : limits_(limits), ready_(std::move(ready)) {
    // Without a pipe the gate still works: poll skips a negative descriptor, and run() wakes at
    // least once a second to take in new sockets.
    if (::pipe2(wake_, O_CLOEXEC | O_NONBLOCK) != 0) wake_[0] = wake_[1] = -1;
    thread_ = std::thread([this] { run(); });
  }
  ~Gate() { stop(); }

  void add(int fd) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      // Checked under the same lock that stop() sets it with, so a socket is either listed before
      // the stop, and closed by it, or closed here.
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
    // The thread must be gone before the list is emptied without the lock and the pipe is closed,
    // since it uses both.
    if (thread_.joinable()) thread_.join();
    for (int fd : incoming_) close_connection(fd);
    incoming_.clear();
    if (wake_[0] >= 0) ::close(wake_[0]);
    if (wake_[1] >= 0) ::close(wake_[1]);
  }

 private:
  void wake() {
    const char b = 1;
    // The pipe does not block. When it is full the write fails harmlessly, as the bytes already in
    // it will wake the thread.
    if (wake_[1] >= 0) (void)!::write(wake_[1], &b, 1);
  }

  // Takes the new connections in; false once stopping.
  bool admit(std::vector<Arrival>& waiting) {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopping_) return false;
    for (int fd : incoming_) {
      if (waiting.size() >= limits_.max_waiting_connections) {
        answer_and_close(fd, 503, "Service Unavailable", "too many connections");
      } else {
        waiting.push_back(Arrival{fd, {}, Clock::now() + limits_.request_deadline});
      }
    }
    incoming_.clear();
    return true;
  }

  void run() {
    std::vector<Arrival> waiting;
    std::vector<pollfd> fds;
    while (admit(waiting)) {
      // Slot 0 is the pipe and slot i + 1 belongs to waiting[i]. The waiting list must not change
      // order or size until the loop below has read the results.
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
        // Empties the pipe; a byte left behind would make every later poll return at once.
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
  bool receive(Arrival& w) {
    char buf[16384];
    const ssize_t n = ::recv(w.fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
      close_connection(w.fd);
      return true;
    }
    if (n > 0) w.received.append(buf, static_cast<std::size_t>(n));
    const std::size_t head = head_length(w.received);
    // Once the head is complete, body bytes that came with it do not count against the head
    // limits.
    const std::string_view seen = std::string_view(w.received).substr(0, head == 0 ? w.received.size() : head);
    // Lines of the head: the request line, the headers, the blank line.
    const auto lines = static_cast<std::size_t>(std::count(seen.begin(), seen.end(), '\n'));
    // The 2 stands for the request line and the blank line: with 100 headers allowed, 102 lines
    // pass and 103 are refused.
    if (seen.size() > limits_.max_head_bytes || lines > limits_.max_header_lines + 2) {
      answer_and_close(w.fd, 431, "Request Header Fields Too Large", "request header too large");
      return true;
    }
    // A client that keeps sending single bytes always has an event, so run() never calls expire()
    // for it; its deadline has to be checked here.
    if (head == 0) return expire(w, Clock::now());
    ready_(std::move(w));
    return true;
  }

  static bool expire(const Arrival& w, Clock::time_point now) {
    if (now < w.deadline) return false;
    answer_and_close(w.fd, 408, "Request Timeout", "request timeout");
    return true;
  }

  GateLimits limits_;
  Ready ready_;
  int wake_[2] = {-1, -1};
  std::mutex mu_;
  std::vector<int> incoming_;
  bool stopping_ = false;
  std::thread thread_;
};

// The library's task queue: an accepted socket goes to the gate at once
// (the library's task only registers it), complete heads to the workers.
class GatedServer::Queue final : public httplib::TaskQueue {
 public:
  explicit Queue(GatedServer& s) : server_(s), pool_(std::max<std::size_t>(s.limits_.threads, 1)) {
    gate_ = std::make_unique<Gate>(s.limits_, [this](Arrival a) {
      pool_.enqueue([this, a = std::move(a)]() mutable { server_.serve(std::move(a)); });
    });
    server_.gate_.store(gate_.get());
  }

  void enqueue(std::function<void()> fn) override { fn(); }

  void shutdown() override {
    // The order matters: first new sockets stop reaching the gate, then the gate's thread ends so
    // that nothing more is queued, and only then are the workers shut down.
    server_.gate_.store(nullptr);
    gate_->stop();
    pool_.shutdown();
  }

 private:
  GatedServer& server_;
  // Declared before gate_, so the pool exists before the gate's thread can hand it work and is
  // destroyed after that thread has ended.
  httplib::ThreadPool pool_;
  std::unique_ptr<Gate> gate_;
};

// ----- the server -----------------------------------------------------------

GatedServer::GatedServer(const ServerLimits& limits, std::size_t max_waiting_connections) {
  // Assigns only the base part, leaving the gate's own head limits at their defaults.
  static_cast<ServerLimits&>(limits_) = limits;
  limits_.max_waiting_connections = max_waiting_connections;
  new_task_queue = [this] { return new Queue(*this); };
}

GatedServer::~GatedServer() = default;

bool GatedServer::process_and_close_socket(socket_t sock) {
  Gate* gate = gate_.load();
  if (gate == nullptr) {
    close_connection(sock);
    return false;
  }
  gate->add(sock);
  return true;
}

void GatedServer::answer(Arrival arrival, const StreamLimits& stream, std::size_t linger_limit,
                         const std::function<void(httplib::Request&)>& setup) {
  // Both are copied out first because the Arrival is moved into the stream, while the descriptor
  // is still needed for lingering and closing.
  const int fd = arrival.fd;
  const Clock::time_point deadline = arrival.deadline;
  ConnectionStream conn(std::move(arrival), stream, Pace(deadline, limits_.body_grace, limits_.min_body_rate),
                        limits_.write_timeout);
  bool closed = false;
  process_request(conn, /*close_connection=*/true, closed, setup);
  // A new Pace starts here, so the grace begins afresh after the answer, but the request's
  // deadline stays the same.
  linger(fd, Pace(deadline, limits_.body_grace, limits_.min_body_rate), linger_limit);
  close_connection(fd);
}

}  // namespace ovra_http_gate

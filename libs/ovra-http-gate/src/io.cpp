/*
 * Does the timed socket reads and writes for the gate thread and the workers. Waiting goes through
 * poll with a timeout worked out from a point in time, which Pace moves forward as bytes arrive.
 * ConnectionStream hands the library the bytes the gate already holds and then reads from the
 * socket under that pace and a byte cap; linger() applies the same pace to input that is thrown
 * away. The refusals sent from the gate thread never wait, because a wait there would hold up the
 * other connections.
 */
#include "io.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <vector>

namespace ovra_http_gate {

namespace {

// An address of another family gives an empty text and leaves port as it was.
std::string address_text(const sockaddr_storage& a, int& port) {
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

}  // namespace

void close_connection(int fd) {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

int millis_until(Clock::time_point t) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(t - Clock::now()).count();
  // A time already past becomes 0, since poll would take a negative timeout as no limit at all.
  return static_cast<int>(std::clamp<long long>(left, 0, INT_MAX));
}

bool wait_for(int fd, short events, int timeout_ms) {
  pollfd p{fd, events, 0};
  int rc = 0;
  do {
    rc = ::poll(&p, 1, timeout_ms);
  } while (rc < 0 && errno == EINTR);
  // Also true when the peer hung up or the socket failed; the recv or send that follows reports
  // which.
  return rc > 0;
}

// The socket is new and the answer small, so one write that does not wait
// is enough.
void answer_and_close(int fd, int status, std::string_view reason, std::string_view text) {
  // The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
  const std::string body = std::string(R"({"error":")").append(text).append("\"}");
  std::string msg = "HTTP/1.1 " + std::to_string(status) + " ";
  msg.append(reason).append("\r\nContent-Type: application/json\r\nContent-Length: ");
  msg.append(std::to_string(body.size())).append("\r\nConnection: close\r\n\r\n").append(body);
  (void)::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
  // Unread input would turn the close into a reset that can overtake the
  // answer: take what has already arrived first.
  ::shutdown(fd, SHUT_WR);
  char buf[16384];
  // At most 16 reads of 16384 bytes, 262144 in all, so a client that keeps sending cannot hold the
  // gate thread.
  for (int i = 0; i < 16 && ::recv(fd, buf, sizeof buf, MSG_DONTWAIT) > 0; ++i) {
  }
  ::close(fd);
}

Clock::time_point Pace::until(std::size_t arrived) const {
  if (rate_ == 0) return deadline_;
  // Whole seconds first, so that no product can overflow.
  const auto earned = std::chrono::seconds(arrived / rate_) +
                      std::chrono::milliseconds((arrived % rate_) * 1000 / rate_);
  if (earned >= deadline_ - start_) return deadline_;
  // At 262144 bytes a second, 393216 arrived bytes earn 1.5 seconds; with a grace of 2 seconds the
  // wait ends 3.5 seconds after the start, or at the deadline if that is earlier.
  return std::min(deadline_, start_ + grace_ + earned);
}

void linger(int fd, const Pace& pace, std::size_t limit) {
  ::shutdown(fd, SHUT_WR);
  std::vector<char> buf(65536);
  for (std::size_t dropped = 0; dropped < limit;) {
    // A second of silence ends the wait even where the pace would allow more.
    if (!wait_for(fd, POLLIN, std::min(millis_until(pace.until(dropped)), 1000))) return;
    const ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) return;
    dropped += static_cast<std::size_t>(n);
  }
}

bool ConnectionStream::is_readable() const {
  return pos_ < received_.size() || wait_for(fd_, POLLIN, millis_until(pace_.until(from_socket_)));
}

bool ConnectionStream::is_writable() const {
  return wait_for(fd_, POLLOUT, static_cast<int>(write_timeout_.count()));
}

ssize_t ConnectionStream::read(char* ptr, std::size_t size) {
  // Held bytes are returned alone, even if fewer than asked for, so this path never waits on the
  // socket.
  if (pos_ < received_.size()) {
    const std::size_t n = std::min(size, received_.size() - pos_);
    std::copy_n(received_.data() + pos_, n, ptr);
    pos_ += n;
    return static_cast<ssize_t>(n);
  }
  // Returning 0 tells the library that the input has ended. Waiting instead would hold the worker
  // on a client that has nothing more to send.
  if (limits_.ends_after_received) return 0;
  if (from_socket_ >= limits_.max_from_socket) return -1;
  // Trimming the read keeps from_socket_ from passing the cap; at the cap the check above fails
  // the read.
  size = std::min(size, limits_.max_from_socket - from_socket_);
  if (!wait_for(fd_, POLLIN, millis_until(pace_.until(from_socket_)))) return -1;
  ssize_t n = 0;
  do {
    n = ::recv(fd_, ptr, size, 0);
  } while (n < 0 && errno == EINTR);
  if (n > 0) from_socket_ += static_cast<std::size_t>(n);
  return n;
}

ssize_t ConnectionStream::write(const char* ptr, std::size_t size) {
  if (!is_writable()) return -1;
  ssize_t n = 0;
  do {
    // May send less than size, so the caller has to go on from the returned count. MSG_NOSIGNAL
    // turns a closed peer into an error, where SIGPIPE could end the process.
    n = ::send(fd_, ptr, size, MSG_NOSIGNAL);
  } while (n < 0 && errno == EINTR);
  return n;
}

void ConnectionStream::get_remote_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  // If the call fails, ip and port keep the caller's values.
  if (::getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
}

void ConnectionStream::get_local_ip_and_port(std::string& ip, int& port) const {
  sockaddr_storage a{};
  socklen_t len = sizeof a;
  if (::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) == 0) ip = address_text(a, port);
}

}  // namespace ovra_http_gate

/*
 * Forwards loopback TCP connections with plain threads. The constructor binds a listener and
 * starts one accepting thread, which gives each client a thread of its own; that thread connects
 * to the current target port and copies bytes. The loops look at stop_ between polls, and the
 * destructor sets it and joins the threads before closing the listener.
 */
#include "relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>

namespace ovra_bridge::test {
namespace {

// Bounds each wait in poll, so an idle loop looks at stop_ again after about this long.
constexpr int kPollMs = 100;

sockaddr_in loopback(std::uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return a;
}

bool write_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    // send may take only part of the buffer, hence the loop; MSG_NOSIGNAL turns a closed peer into
    // a failure here instead of a SIGPIPE that would end the test program.
    if (w <= 0) return false;
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

}  // namespace

Relay::Relay() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(0);
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(listener_, 64) != 0)
    return;
  // Port 0 was bound, so the system chose the number and it has to be read back.
  sockaddr_in bound{};
  socklen_t len = sizeof bound;
  if (::getsockname(listener_, reinterpret_cast<sockaddr*>(&bound), &len) != 0) return;
  port_ = ntohs(bound.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

Relay::~Relay() {
  stop_.store(true);
  // The acceptor must end first: after that passes_ can't grow while its threads are joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::lock_guard hold(mutex_);
  for (std::thread& t : passes_) t.join();
  if (listener_ >= 0) ::close(listener_);
}

void Relay::accept_loop() {
  while (!stop_.load()) {
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, kPollMs) <= 0) continue;
    const int client = ::accept(listener_, nullptr, nullptr);
    if (client < 0) continue;
    std::lock_guard hold(mutex_);
    passes_.emplace_back([this, client] { pass(client); });
  }
}

// Copies bytes both ways until either side closes, then closes both: a
// server that drops a connection drops it for the client too.
void Relay::pass(int client) {
  const int server = ::socket(AF_INET, SOCK_STREAM, 0);
  const sockaddr_in a = loopback(target_.load());
  if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&a), sizeof a) != 0) {
    if (server >= 0) ::close(server);
    ::close(client);
    return;
  }
  std::array<char, 1 << 16> buf{};
  std::array<pollfd, 2> fds{pollfd{client, POLLIN, 0}, pollfd{server, POLLIN, 0}};
  bool open = true;
  while (open && !stop_.load()) {
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (std::size_t i = 0; i < fds.size() && open; ++i) {
      // A hang-up or error also sets revents; recv then reports the end once the remaining bytes
      // are read.
      if (fds[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i].fd, buf.data(), buf.size(), 0);
      open = n > 0 && write_all(fds[1 - i].fd, buf.data(), static_cast<std::size_t>(n));
    }
  }
  ::close(server);
  ::close(client);
}

}  // namespace ovra_bridge::test

// A storage address whose answer never ends, for the download tests: a
// loopback listener that answers every request with status 200, no length
// and bytes until the client hangs up (or `cap` bytes, so that a client
// that does not stop still ends the test).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <string>
#include <thread>
#include <vector>

namespace ovra_e2e {

class EndlessServer {
 public:
  explicit EndlessServer(std::uint64_t cap = std::uint64_t{64} << 20) : cap_(cap) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 8) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EndlessServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  EndlessServer(const EndlessServer&) = delete;
  EndlessServer& operator=(const EndlessServer&) = delete;

  std::string address() const { return "http://127.0.0.1:" + std::to_string(port_) + "/blob"; }
  // Bytes of body handed to the kernel, over every answer so far.
  std::uint64_t sent() const { return sent_.load(); }

 private:
  void serve() {
    while (!stop_) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      answer(c);
      ::close(c);
    }
  }
  void answer(int c) {
    std::string head;
    char ch = 0;
    while (head.find("\r\n\r\n") == std::string::npos && ::recv(c, &ch, 1, 0) == 1) head.push_back(ch);
    const std::string status = "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: application/octet-stream\r\n\r\n";
    if (::send(c, status.data(), status.size(), MSG_NOSIGNAL) < 0) return;
    const std::vector<char> block(65'536, 'z');
    for (std::uint64_t done = 0; done < cap_ && !stop_;) {
      const ssize_t n = ::send(c, block.data(), block.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      done += static_cast<std::uint64_t>(n);
      sent_ += static_cast<std::uint64_t>(n);
    }
  }

  std::uint64_t cap_;
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::thread thread_;
};

}  // namespace ovra_e2e

// A TCP relay on a port of its own that passes every connection on to a
// port that can be changed. Profiles remember the address of their server;
// pointing them at the relay lets a copied world run against a new server
// on another port while the address stays the same.
#pragma once

#include <atomic>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace ovra_bridge::test {

class Relay {
 public:
  Relay();
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  // The port this relay listens on (0 when it could not listen).
  std::uint16_t port() const { return port_; }
  // New connections go to 127.0.0.1:`target` from now on.
  void to(std::uint16_t target) { target_.store(target); }

 private:
  void accept_loop();
  void pass(int client);

  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<std::uint16_t> target_{0};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::vector<std::thread> passes_;
  std::thread acceptor_;
};

}  // namespace ovra_bridge::test

// ovra-bridge-host --profile DIR [--light-keys]
//                  [--listen 127.0.0.1:PORT --token TOKEN]
// Hosts one bridge Core over a profile directory for tests and development.
// Without --listen it answers one JSON request per line of standard input
// on standard output; with it, it serves the page's development bridge on
// loopback, prints the bound port on a line of its own and runs until
// SIGINT or SIGTERM. --light-keys gives new key stores the cheap Argon2id
// cost (tests only).
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <pthread.h>

#include "host.h"

namespace {

int usage() {
  std::fprintf(stderr,
               "usage: ovra-bridge-host --profile DIR [--light-keys] [--listen 127.0.0.1:PORT --token TOKEN]\n");
  return 2;
}

// "127.0.0.1:PORT" with PORT 0 to 65535; nothing else is accepted, so the
// host never listens beyond this computer.
std::optional<std::uint16_t> loopback_port(std::string_view listen) {
  constexpr std::string_view kHost = "127.0.0.1:";
  if (!listen.starts_with(kHost)) return std::nullopt;
  const std::string digits(listen.substr(kHost.size()));
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  const long port = std::strtol(digits.c_str(), nullptr, 10);
  if (port > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(port);
}

// Opening a decrypted file is the desktop program's business; the host has
// no desktop to hand it to.
std::optional<std::string> no_opener(const std::filesystem::path&) { return std::string("no desktop opener"); }

int serve_http(ovra_bridge::Core& core, std::uint16_t port, std::string token) {
  // The stop signals are taken by one thread that stops the server.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);
  std::signal(SIGPIPE, SIG_IGN);

  ovra_bridge_host::HttpHost host(core, std::move(token));
  std::thread waiter([&host, stop] {
    int sig = 0;
    sigwait(&stop, &sig);
    host.stop();
  });
  auto ran = host.run(port, [](std::uint16_t bound) {
    std::printf("%u\n", static_cast<unsigned>(bound));
    std::fflush(stdout);
  });
  if (!ran) {
    std::fprintf(stderr, "ovra-bridge-host: %s\n", ran.error().c_str());
    pthread_kill(waiter.native_handle(), SIGTERM);
    waiter.join();
    return 1;
  }
  waiter.join();
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string profile;
  std::optional<std::uint16_t> port;
  std::optional<std::string> token;
  bool light = false;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--light-keys") {
      light = true;
    } else if ((a == "--profile" || a == "--listen" || a == "--token") && i + 1 < argc) {
      const std::string_view v = argv[++i];
      if (a == "--profile") profile = std::string(v);
      if (a == "--token") token = std::string(v);
      if (a == "--listen" && !(port = loopback_port(v))) return usage();
    } else {
      return usage();
    }
  }
  if (profile.empty() || port.has_value() != token.has_value()) return usage();
  if (token && !ovra_bridge_host::valid_token(*token)) {
    std::fprintf(stderr, "ovra-bridge-host: the token must be letters, digits, '_' or '-'\n");
    return 2;
  }

  ovra_bridge::Core core(profile, no_opener, light);
  if (port) return serve_http(core, *port, std::move(*token));
  std::ios::sync_with_stdio(false);
  ovra_bridge_host::serve_lines(core, std::cin, std::cout);
  return 0;
}

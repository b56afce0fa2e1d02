// ovra-account-server --data DIR [--port N]
// Serves the account server interface on 127.0.0.1 until interrupted and
// prints the port it listens on.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <pthread.h>

#include "ovra/account_server/server.h"

namespace {
int usage() {
  std::fprintf(stderr, "usage: ovra-account-server --data DIR [--port N]\n");
  return 2;
}
}  // namespace

int main(int argc, char** argv) {
  std::string data;
  long port = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if ((a == "--data" || a == "--port") && i + 1 < argc) {
      const std::string_view v = argv[++i];
      if (a == "--data") {
        data = std::string(v);
      } else {
        char* end = nullptr;
        port = std::strtol(argv[i], &end, 10);
        if (v.empty() || *end != '\0' || port < 0 || port > 65535) return usage();
      }
    } else {
      return usage();
    }
  }
  if (data.empty()) return usage();

  // Block the stop signals in every thread; the main thread waits for them.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  ovra_account_server::AccountServer server;
  auto bound = server.start(static_cast<std::uint16_t>(port), data);
  if (!bound) {
    std::fprintf(stderr, "ovra-account-server: %s\n", bound.error().c_str());
    return 1;
  }
  std::printf("%u\n", static_cast<unsigned>(*bound));
  std::fflush(stdout);
  std::fprintf(stderr, "ovra-account-server: listening on http://127.0.0.1:%u/api/v1\n", static_cast<unsigned>(*bound));

  int sig = 0;
  sigwait(&stop, &sig);
  server.stop();
  return 0;
}

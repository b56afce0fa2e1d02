// Closing one client connection from inside a handler, for the fault
// switch's "drop" answers. The HTTP library gives handlers no socket, so the
// connection is found among the process's sockets by its two ends and shut
// down; the library then fails to write the answer and closes it.
#include "faults.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdlib>
#include <string>

namespace ovra_account_server {

bool drop_connection(std::uint16_t local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return false;
  bool done = false;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    char* end = nullptr;
    const long fd = std::strtol(e->d_name, &end, 10);
    if (!end || *end != '\0' || fd < 0) continue;
    const int sock = static_cast<int>(fd);
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t ll = sizeof local;
    socklen_t pl = sizeof peer;
    if (getsockname(sock, reinterpret_cast<sockaddr*>(&local), &ll) != 0 || local.sin_family != AF_INET) continue;
    if (getpeername(sock, reinterpret_cast<sockaddr*>(&peer), &pl) != 0) continue;
    if (ntohs(local.sin_port) != local_port || ntohs(peer.sin_port) != remote_port) continue;
    shutdown(sock, SHUT_RDWR);
    done = true;
    break;
  }
  closedir(dir);
  return done;
}

}  // namespace ovra_account_server

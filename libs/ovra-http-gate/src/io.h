// The socket work of the gate and its workers.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <httplib.h>

#include "ovra/http_gate/gate.h"

namespace ovra_http_gate {

void close_connection(int fd);
int millis_until(Clock::time_point t);
bool wait_for(int fd, short events, int timeout_ms);

// An answer the gate writes itself, before the library has seen the
// request; then the connection is closed.
void answer_and_close(int fd, int status, std::string_view reason, std::string_view text);

// How long a worker waits for bytes that must keep coming: from its start,
// `grace` plus one second for every `rate` bytes that have arrived since,
// and never past the request's deadline. A rate of 0 leaves the deadline
// alone.
class Pace {
 public:
  Pace(Clock::time_point deadline, std::chrono::milliseconds grace, std::size_t rate)
      : start_(Clock::now()), deadline_(deadline), grace_(grace), rate_(rate) {}

  // Until when the next bytes may be waited for, once `arrived` bytes have.
  Clock::time_point until(std::size_t arrived) const;

 private:
  Clock::time_point start_;
  Clock::time_point deadline_;
  std::chrono::milliseconds grace_;
  std::size_t rate_;
};

// After the answer, until the client closes its side: an answer given
// before the whole request was read (413, 415) may find the client still
// sending, and closing on unread input would send a reset that can overtake
// the answer. What still arrives is dropped, at `pace`, up to `limit` bytes.
void linger(int fd, const Pace& pace, std::size_t limit);

// The socket of one request for the library: the bytes the gate already
// received come first, and every read after them waits at most as `pace`
// allows, up to `max_from_socket` bytes in all; each write waits at most
// `write_timeout`.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(Arrival arrival, const StreamLimits& limits, const Pace& pace,
                   std::chrono::milliseconds write_timeout)
      : fd_(arrival.fd),
        received_(std::move(arrival.received)),
        pace_(pace),
        limits_(limits),
        write_timeout_(write_timeout) {}

  bool is_readable() const override;
  bool is_writable() const override;
  ssize_t read(char* ptr, std::size_t size) override;
  ssize_t write(const char* ptr, std::size_t size) override;
  void get_remote_ip_and_port(std::string& ip, int& port) const override;
  void get_local_ip_and_port(std::string& ip, int& port) const override;
  socket_t socket() const override { return fd_; }

 private:
  int fd_;
  std::string received_;
  std::size_t pos_ = 0;
  Pace pace_;
  StreamLimits limits_;
  std::chrono::milliseconds write_timeout_;
  std::size_t from_socket_ = 0;
};

}  // namespace ovra_http_gate

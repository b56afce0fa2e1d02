// The transport against hostile clients: bodies and heads beyond their
// limits, encodings the server does not take, clients that never finish a
// request, and the listen backlog. Every connection is to 127.0.0.1, and
// every wait is bounded.
#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ovra/testing/raw_socket.h"
#include "support.h"

namespace ast {
namespace {

using Raw = ovra_testing::RawConnection;
using ovra_testing::status_of;

std::string head(const std::string& method, const std::string& path, const std::string& extra = "") {
  return method + " /api/v1" + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n" + extra + "\r\n";
}

using TransportTest = ServerTest;

TEST_F(TransportTest, BodiesBeyondTheLimitAre413WhateverTheFraming) {
  options_.max_body_bytes = 64 * 1024;
  restart();
  const std::size_t limit = options_.max_body_bytes;
  // A chunked body one byte over the limit, without its final chunk: the
  // answer must come as soon as the limit is passed, not when the body ends.
  {
    Raw c(port_);
    ASSERT_TRUE(c.connected());
    std::string chunks;
    for (std::size_t sent = 0; sent <= limit; sent += 4096) {
      const std::size_t n = std::min<std::size_t>(4096, limit + 1 - sent);
      char size[16];
      std::snprintf(size, sizeof size, "%zx\r\n", n);
      chunks += size + std::string(n, ' ') + "\r\n";
    }
    ASSERT_TRUE(c.send(head("POST", "/accounts", "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n")));
    c.send(chunks);
    const std::string a = c.answer();
    EXPECT_EQ(status_of(a), 413) << a.substr(0, 200);
    EXPECT_NE(a.find("request body too large"), std::string::npos);
  }
  // A chunked body within the limit is read.
  {
    Raw c(port_);
    const std::string body = "{}";
    c.send(head("POST", "/auth/challenge", "Transfer-Encoding: chunked\r\nContent-Type: application/json\r\n") +
           "2\r\n" + body + "\r\n0\r\n\r\n");
    EXPECT_EQ(status_of(c.answer()), 400);  // read, then refused for its missing device id
  }
  // A declared length over the limit is refused before anything is read.
  {
    Raw c(port_);
    c.send(head("POST", "/accounts", "Content-Length: " + std::to_string(limit + 1) + "\r\n"));
    EXPECT_EQ(status_of(c.answer()), 413);
  }
}

TEST_F(TransportTest, ContentEncodingsAndMultipartBodiesAre415) {
  // A small deflate stream that would inflate to much more: never inflated.
  const std::string deflated("\x78\x9c\xed\xc1\x01\x0d\x00\x00\x00\xc2\xa0\xf7\x4f\x6d\x0e\x37\xa0\x00\x00\x00\x00\x00"
                             "\x00\x00\x00\x00\x7e\x0c\x27\x10\x00\x01",
                             32);
  for (const std::string& extra :
       {std::string("Content-Encoding: gzip\r\n"), std::string("Content-Encoding: deflate\r\n"),
        std::string("Content-Encoding: br\r\n"), std::string("Content-Encoding: identity\r\nContent-Encoding: gzip\r\n"),
        std::string("Content-Type: multipart/form-data; boundary=x\r\n")}) {
    SCOPED_TRACE(extra);
    Raw c(port_);
    c.send(head("POST", "/accounts", extra + "Content-Length: " + std::to_string(deflated.size()) + "\r\n") + deflated);
    EXPECT_EQ(status_of(c.answer()), 415);
  }
  Raw c(port_);
  c.send(head("POST", "/auth/challenge", "Content-Encoding: identity\r\nContent-Length: 2\r\n") + "{}");
  EXPECT_EQ(status_of(c.answer()), 400);  // the identity encoding is no encoding
}

TEST_F(TransportTest, HeadsBeyondTheirLimitsAre431) {
  std::string many;
  for (int i = 0; i < 200; ++i) many += "X-Filler-" + std::to_string(i) + ": a\r\n";
  std::string large;
  for (int i = 0; i < 20; ++i) large += "X-Large-" + std::to_string(i) + ": " + std::string(4000, 'b') + "\r\n";
  for (const std::string& extra : {many, large}) {
    SCOPED_TRACE(extra.size());
    Raw c(port_);
    c.send(head("GET", "/devices", extra));
    const std::string a = c.answer();
    EXPECT_EQ(status_of(a), 431) << a.substr(0, 200);
  }
  // A head within the limits is served.
  std::string some;
  for (int i = 0; i < 50; ++i) some += "X-Filler-" + std::to_string(i) + ": a\r\n";
  Raw c(port_);
  c.send(head("GET", "/devices", some));
  EXPECT_EQ(status_of(c.answer()), 401);
}

TEST_F(TransportTest, SlowAndIdleClientsDoNotHoldTheWorkers) {
  options_.request_deadline = 3600;  // the slow connections certainly outlive the probe
  restart();
  // Twice as many idle and slow connections as there are workers.
  std::vector<std::unique_ptr<Raw>> slow;
  for (std::size_t i = 0; i < 4 * options_.threads; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->connected());
    if (i % 2 == 1) slow.back()->send("GET /api/v1/devi");  // a head that never ends
  }
  Raw probe(port_);
  probe.send(head("GET", "/devices"));
  EXPECT_EQ(status_of(probe.answer()), 401);
  for (auto& s : slow) EXPECT_TRUE(s->still_open());
}

// Bodies that stop coming once a worker has their request, on every
// worker at once: each is cut as soon as it falls behind the minimum rate,
// long before the request's deadline, and the probe behind them is served.
TEST_F(TransportTest, SlowBodiesDoNotHoldTheWorkers) {
  options_.request_deadline = 3600;  // only the pace of the bodies can free the workers
  options_.body_grace_ms = 0;
  restart();
  std::vector<std::unique_ptr<Raw>> slow;
  for (std::size_t i = 0; i < 2 * options_.threads; ++i) {
    slow.push_back(std::make_unique<Raw>(port_));
    ASSERT_TRUE(slow.back()->connected());
    slow.back()->send(head("POST", "/auth/challenge", "Content-Length: 100000\r\n") + "{");
  }
  Raw probe(port_);
  probe.send(head("GET", "/devices"));
  EXPECT_EQ(status_of(probe.answer()), 401);
  for (auto& s : slow) EXPECT_EQ(status_of(s->answer()), 400);
}

TEST_F(TransportTest, RequestsThatDoNotArriveInTimeAreCut) {
  options_.request_deadline = 1;
  restart();
  Raw partial_head(port_);
  partial_head.send("GET /api/v1/devices HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  Raw partial_body(port_);
  partial_body.send(head("POST", "/auth/challenge", "Content-Length: 100\r\n") + "{");
  EXPECT_EQ(status_of(partial_head.answer()), 408);
  EXPECT_EQ(status_of(partial_body.answer()), 400);
  EXPECT_FALSE(partial_head.still_open());
  EXPECT_FALSE(partial_body.still_open());
}

// The backlog of the listening socket on `port`, as the kernel reports it
// through sock_diag (what "ss -l" shows as Send-Q); -1 when not found.
long listen_backlog(std::uint16_t port) {
  const int nl = ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (nl < 0) return -1;
  struct {
    nlmsghdr h;
    inet_diag_req_v2 r;
  } req{};
  req.h.nlmsg_len = sizeof req;
  req.h.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  req.h.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  req.r.sdiag_family = AF_INET;
  req.r.sdiag_protocol = IPPROTO_TCP;
  req.r.idiag_states = 1u << 10;  // TCP_LISTEN
  long found = -1;
  if (::send(nl, &req, sizeof req, 0) == static_cast<ssize_t>(sizeof req)) {
    alignas(nlmsghdr) char buf[32768];
    bool done = false;
    for (int rounds = 0; rounds < 1000 && !done; ++rounds) {
      const ssize_t n = ::recv(nl, buf, sizeof buf, 0);
      if (n <= 0) break;
      // Messages one after another, each at a 4-byte boundary.
      std::size_t off = 0;
      while (!done && off + sizeof(nlmsghdr) <= static_cast<std::size_t>(n)) {
        nlmsghdr h{};
        std::memcpy(&h, buf + off, sizeof h);
        if (h.nlmsg_len < sizeof h || off + h.nlmsg_len > static_cast<std::size_t>(n)) break;
        if (h.nlmsg_type == NLMSG_DONE || h.nlmsg_type == NLMSG_ERROR) {
          done = true;
        } else if (h.nlmsg_len >= sizeof h + sizeof(inet_diag_msg)) {
          inet_diag_msg m{};
          std::memcpy(&m, buf + off + sizeof h, sizeof m);
          if (ntohs(m.id.idiag_sport) == port) found = static_cast<long>(m.idiag_wqueue);
        }
        off += (h.nlmsg_len + 3u) & ~std::size_t{3};
      }
    }
  }
  ::close(nl);
  return found;
}

TEST_F(TransportTest, ListensWithTheSystemsLargestBacklog) {
  long system_max = 0;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/somaxconn", "r")) {
    EXPECT_EQ(std::fscanf(f, "%ld", &system_max), 1);
    std::fclose(f);
  }
  ASSERT_GT(system_max, 5);
  EXPECT_EQ(listen_backlog(port_), system_max);
}

}  // namespace
}  // namespace ast

// The route table: a method and a path pattern under "/api/v1" ("{}" stands
// for one path segment) map to a handler and the access it needs. Adding an
// endpoint is one Service::route line where its handlers' routes are added.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace ovra_account_server {

enum class Access : std::uint8_t {
  Public,   // no bearer token (account creation, sign-in, enrollment by the new device, restore)
  Session,  // a valid session token of an active device
  Manager,  // a session of a device certified as a manager device
};

struct Call;
struct Reply;

struct Route {
  std::string method;
  std::string pattern;  // "/enrollments/{}/approve"
  Access access = Access::Session;
  std::function<Reply(Call&)> handler;
};

class Router {
 public:
  void add(Route r);
  // The route for a method and a path below "/api/v1", and the segments that
  // filled its "{}" places. `path_known` tells whether some other method
  // serves the path.
  const Route* match(std::string_view method, std::string_view path, std::vector<std::string>& params,
                     bool& path_known) const;

 private:
  struct Entry {
    Route route;
    std::vector<std::string> segs;
  };
  std::vector<Entry> entries_;
};

std::vector<std::string> split_path(std::string_view path);

}  // namespace ovra_account_server

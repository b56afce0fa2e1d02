/*
 * Splits paths at slashes and finds the first added route whose segments fit, telling a path that
 * other methods serve from an unknown one, so the caller can choose between 405 and 404.
 */
#include "router.h"

namespace ovra_account_server {

// Drops one leading slash but keeps empty segments: "/a/" gives "a" and "", so it does not match
// the pattern "/a".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    const std::size_t j = path.find('/', i);
    const std::size_t end = j == std::string_view::npos ? path.size() : j;
    out.emplace_back(path.substr(i, end - i));
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

void Router::add(Route r) {
  Entry e;
  e.segs = split_path(r.pattern);
  e.route = std::move(r);
  entries_.push_back(std::move(e));
}

const Route* Router::match(std::string_view method, std::string_view path, std::vector<std::string>& params,
                           bool& path_known) const {
  path_known = false;
  const auto segs = split_path(path);
  for (const auto& e : entries_) {
    if (e.segs.size() != segs.size()) continue;
    std::vector<std::string> got;
    bool ok = true;
    for (std::size_t i = 0; i < segs.size() && ok; ++i) {
      if (e.segs[i] == "{}") {
        // "/enrollments/" has an empty second segment and must not reach a handler as an empty id.
        if (segs[i].empty()) ok = false;
        else got.push_back(segs[i]);
      } else if (e.segs[i] != segs[i]) {
        ok = false;
      }
    }
    if (!ok) continue;
    path_known = true;
    if (e.route.method != method) continue;
    params = std::move(got);
    return &e.route;
  }
  return nullptr;
}

}  // namespace ovra_account_server

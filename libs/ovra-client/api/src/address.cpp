// Server addresses: the parser that every request address passes before
// anything is sent, the loopback rule for plain http, and escaping of a
// value put into a path.
#include <string>

#include "ovra/client/api.h"

namespace ovra_client::api {

namespace {

// ASCII ranges are compared directly, so the locale has no say and a non-ASCII byte, which may be
// a negative char, matches none of these three tests.
bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Printable ASCII that may stand in a path or query as sent.
bool is_target_char(char c) {
  const auto u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) return false;
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}': case '#':
      return false;
    default:
      return true;
  }
}

}  // namespace

std::optional<Address> parse_address(std::string_view text) {
  Address a;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::nullopt;
  const std::string_view scheme = text.substr(0, sep);
  if (!is_alpha(scheme[0])) return std::nullopt;
  for (char c : scheme) {
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return std::nullopt;
  }
  a.scheme = std::string(scheme);

  const std::string_view rest = text.substr(sep + 3);
  // The authority ends at the first "/" or "?", so an "@" or "#" before that point stays in it and
  // fails the host or port check below. With neither delimiter, end is npos and the target stays
  // empty.
  const std::size_t end = rest.find_first_of("/?");
  const std::string_view authority = rest.substr(0, end);
  const std::string_view target = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  for (char c : target) {
    if (!is_target_char(c)) return std::nullopt;
  }
  a.target = std::string(target);

  std::string_view port;
  if (!authority.empty() && authority.front() == '[') {
    const std::size_t close = authority.find(']');
    // At least two characters must stand between the brackets: "[::]" has its "]" at index 3 and
    // passes, "[:]" has it at 2 and is refused. Only the characters are checked, not the grouping.
    if (close == std::string_view::npos || close < 3) return std::nullopt;
    for (char c : authority.substr(1, close - 1)) {
      if (!is_hex(c) && c != ':' && c != '.') return std::nullopt;
    }
    a.host = std::string(authority.substr(0, close + 1));
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
      if (port.empty()) return std::nullopt;
    }
  } else {
    // Without a colon, npos makes substr take the whole authority as host. In "user:pw@host" the
    // host would be "user", but the port text "pw@host" is then refused.
    const std::size_t colon = authority.find(':');
    const std::string_view host = authority.substr(0, colon);
    if (host.empty()) return std::nullopt;
    for (char c : host) {
      if (!is_alpha(c) && !is_digit(c) && c != '-' && c != '.' && c != '_') return std::nullopt;
    }
    a.host = std::string(host);
    if (colon != std::string_view::npos) {
      port = authority.substr(colon + 1);
      if (port.empty()) return std::nullopt;
    }
  }
  // Empty here means that no port was written, since both branches refuse a bare colon.
  if (!port.empty()) {
    // Five digits keep value at 99999 or less, so it cannot overflow before the range check.
    // Leading zeros count: "00080" gives 80, "000080" is refused.
    if (port.size() > 5) return std::nullopt;
    unsigned value = 0;
    for (char c : port) {
      if (!is_digit(c)) return std::nullopt;
      value = value * 10 + static_cast<unsigned>(c - '0');
    }
    if (value == 0 || value > 65535) return std::nullopt;
    a.port = static_cast<std::uint16_t>(value);
  }
  return a;
}

bool is_loopback_host(std::string_view host) {
  return host == "127.0.0.1" || host == "localhost" || host == "[::1]";
}

bool is_loopback_http(std::string_view text) {
  const auto a = parse_address(text);
  return a && a->scheme == "http" && is_loopback_host(a->host);
}

std::string escape(std::string_view text) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Decided over the whole text before the loop: ".." becomes "%2E%2E", while "a.b" keeps its dot.
  const bool only_dots = !text.empty() && text.find_first_not_of('.') == std::string_view::npos;
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    // Unsigned, so that a byte such as 0xC3 indexes kHex with 12 and 3, giving "%C3"; a negative
    // char would index outside the table. "%" itself becomes "%25", so escaping twice changes the
    // text.
    const auto u = static_cast<unsigned char>(c);
    const bool plain = is_alpha(c) || is_digit(c) || c == '-' || c == '_' || c == '~' ||
                       (c == '.' && !only_dots);
    if (plain) {
      out.push_back(c);
    } else {
      out.push_back('%');
      out.push_back(kHex[u >> 4]);
      out.push_back(kHex[u & 0x0f]);
    }
  }
  return out;
}

}  // namespace ovra_client::api

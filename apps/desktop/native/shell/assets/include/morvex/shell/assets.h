// The page's files served under the program's own URI scheme.
//
// A request address is turned into a key of the embedded table by fixed
// rules: the query and fragment are dropped, the scheme and host removed, one
// trailing "/" removed, the rest percent-decoded (bytes that are not UTF-8
// become U+FFFD), an empty path stands for "index.html", and one leading "/"
// is removed. The key "/"+path is tried, then "/"+path+".html",
// "/"+path+"/index.html" and "/index.html". A table without any of them
// answers status 500, "text/plain", "asset not found: {path}".
//
// Every answer is decompressed afresh; nothing is cached. An HTML answer
// carries the security policy built by `policy_for_html`.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "morvex/shell/embedded.h"

namespace morvex_shell {

// One directive of a security policy: its name and its sources in order.
struct PolicyDirective {
  std::string name;
  std::vector<std::string> sources;
};

// What an HTML answer's policy is built from.
struct PolicySettings {
  std::vector<PolicyDirective> directives;     // the configured policy
  std::vector<std::string> global_script_hashes;  // "'sha256-…'" of each injected script
};

struct AssetAnswer {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::optional<std::string> policy;  // the "Content-Security-Policy" header; HTML only
};

// Placeholders a page file may hold for a per-answer nonce.
inline constexpr std::string_view kScriptNoncePlaceholder = "__MORVEX_SCRIPT_NONCE__";
inline constexpr std::string_view kStyleNoncePlaceholder = "__MORVEX_STYLE_NONCE__";

// The path of a request address after the rules above (before the lookup):
// "morvex://app/" and "morvex://app" give "index.html",
// "morvex://app/a%20b/?x#y" gives "a b".
std::string asset_path(std::string_view address);

// The table entry a path resolves to through the fallbacks, or nothing.
const EmbeddedFile* find_asset(std::span<const EmbeddedFile> table, std::string_view path);

// Decompresses one brotli stream in full. Nothing on a stream that does not
// decompress (truncated, corrupt, trailing bytes).
std::optional<std::vector<std::uint8_t>> brotli_decompress(std::span<const unsigned char> stored);

// The content type implied by a key's extension: "text/html", "text/css",
// "text/javascript", ...; "application/octet-stream" for any other.
std::string_view content_type_for(std::string_view key);

// Writes a policy: each directive as its name and sources separated by
// spaces and followed by ";", the directives separated by one space.
std::string write_policy(std::span<const PolicyDirective> directives);

// The policy of one HTML answer. Each nonce placeholder in `body` is
// replaced by a fresh random 64-bit number written in decimal, and
// "'nonce-N'" is added to "script-src" or "style-src"; the global script
// hashes are added to "script-src"; a directive that receives a source and
// lacks "'self'" gets "'self'" first.
std::string policy_for_html(const PolicySettings& settings, std::string& body);

// Answers one request address from the table.
AssetAnswer serve_asset(std::span<const EmbeddedFile> table, const PolicySettings& settings,
                        std::string_view address);

}  // namespace morvex_shell

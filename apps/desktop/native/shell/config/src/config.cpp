/*
 * Assembles the start-up context from values fixed at build time and two embedded tables. The
 * default server is the root of several settings: the update endpoint is derived from it, and the
 * policy names it as a permitted connection target. Each injected script is kept as a view and
 * hashed from those same bytes, so the policy can admit exactly what is run. A build that leaves
 * out the server or the update key stops at the checks below.
 */
#include "morvex/shell/config.h"

#include <sodium.h>

#include <array>

#ifndef MORVEX_DEFAULT_SERVER
#error "MORVEX_DEFAULT_SERVER must be set by the build"
#endif
#ifndef MORVEX_UPDATE_PUBKEY
#error "MORVEX_UPDATE_PUBKEY must be set by the build"
#endif

namespace morvex_shell {

std::string script_hash_source(std::string_view source) {
  std::array<unsigned char, crypto_hash_sha256_BYTES> digest{};
  crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(source.data()),
                     source.size());
  // Room for the terminating NUL is included: 32 digest bytes give 44 base64 characters, so the
  // array has 45.
  std::array<char, sodium_base64_ENCODED_LEN(crypto_hash_sha256_BYTES,
                                             sodium_base64_VARIANT_ORIGINAL)>
      b64{};
  sodium_bin2base64(b64.data(), b64.size(), digest.data(), digest.size(),
                    sodium_base64_VARIANT_ORIGINAL);
  return "'sha256-" + std::string(b64.data()) + "'";
}

// Script hashes do not appear here; `build_app_context` gathers them separately in
// `global_script_hashes`.
std::vector<PolicyDirective> configured_policy(std::string_view default_server) {
  return {
      {"default-src", {"'self'"}},
      {"script-src", {"'self'"}},
      {"worker-src", {"'self'"}},
      {"style-src", {"'self'", "'unsafe-inline'"}},
      {"img-src", {"'self'", "data:"}},
      {"media-src", {"'self'", "mediastream:", "blob:"}},
      {"connect-src", {"'self'", "ipc:", "http://ipc.localhost", std::string(default_server)}},
  };
}

AppContext build_app_context(std::span<const EmbeddedFile> page,
                             std::span<const EmbeddedFile> scripts, bool development) {
  AppContext c;
  c.default_server = std::string(compiled_default_server());
  c.updater.endpoint = c.default_server + "/updates/latest.json";
  c.updater.pubkey = std::string(compiled_update_pubkey());
  c.development = development;
  if (development) c.development_address = "http://127.0.0.1:1420/";
  c.page = page;
  c.policy.directives = configured_policy(c.default_server);
  for (const auto& s : scripts) {
    // A view into the table, not a copy: the script table must outlive the context, as must the
    // page table.
    std::string_view source(reinterpret_cast<const char*>(s.stored.data()), s.stored.size());
    c.scripts.push_back({s.key, source});
    c.policy.global_script_hashes.push_back(script_hash_source(source));
  }
  return c;
}

std::string_view compiled_default_server() { return MORVEX_DEFAULT_SERVER; }
std::string_view compiled_update_pubkey() { return MORVEX_UPDATE_PUBKEY; }
// Only whether the macro is defined counts; defining it as 0 still gives true.
bool compiled_development_build() {
#ifdef MORVEX_DEVELOPMENT_BUILD
  return true;
#else
  return false;
#endif
}

}  // namespace morvex_shell

// The TLS settings of the api module's transfers (private to it): how a
// transfer handle is set to trust the compiled-in public web roots.
#pragma once

#include <curl/curl.h>

#include <optional>
#include <string>

namespace ovra_client::api::detail {

// Sets `easy` to TLS 1.2 or 1.3 with the peer and its host name checked,
// trusting `roots` (a PEM bundle; tests only) or else the compiled-in list,
// and nothing else: the default bundle file and directory are cleared. The
// bundle is not copied, so `roots` must outlive the handle's use of it.
// Returns the first setting libcurl refused (the later ones are still
// tried), CURLE_OK when it took them all.
CURLcode apply_tls(CURL* easy, const std::optional<std::string>& roots) noexcept;

}  // namespace ovra_client::api::detail

// TLS: the compiled-in root list and the settings that make it the only
// trust store of a transfer.
#include "tls.h"

#include <cstddef>
#include <span>

#include "ovra/client/api.h"

namespace ovra_client::api {

namespace detail {

// The compiled-in root list (generated from the ca-certificates package's
// Mozilla roots by cmake/embed_ca_bundle.cmake).
extern const unsigned char kRootBundle[];
extern const std::size_t kRootBundleSize;
extern const std::size_t kRootBundleCount;

CURLcode apply_tls(CURL* easy, const std::optional<std::string>& roots) noexcept {
  CURLcode rc = CURLE_OK;
  auto set = [&rc](CURLcode r) {
    if (rc == CURLE_OK) rc = r;
  };
  set(curl_easy_setopt(easy, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2)));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYPEER, 1L));
  set(curl_easy_setopt(easy, CURLOPT_SSL_VERIFYHOST, 2L));
  set(curl_easy_setopt(easy, CURLOPT_CAINFO, static_cast<const char*>(nullptr)));
  set(curl_easy_setopt(easy, CURLOPT_CAPATH, static_cast<const char*>(nullptr)));
  curl_blob blob{};
  if (roots) {
    blob.data = const_cast<char*>(roots->data());  // NOLINT: curl's blob type is not const
    blob.len = roots->size();
  } else {
    blob.data = const_cast<unsigned char*>(kRootBundle);  // NOLINT: curl's blob type is not const
    blob.len = kRootBundleSize;
  }
  blob.flags = CURL_BLOB_NOCOPY;
  set(curl_easy_setopt(easy, CURLOPT_CAINFO_BLOB, &blob));
  return rc;
}

}  // namespace detail

TlsConfig tls_config() {
  return {std::span<const std::uint8_t>(detail::kRootBundle, detail::kRootBundleSize), detail::kRootBundleCount};
}

}  // namespace ovra_client::api

/*
 * Builds request bodies as secret bytes, or a marker body that cannot be written.
 */
#include "ovra/wire/request_body.h"

#include <utility>

namespace ovra_client {

namespace {

ovra_crypto::SecretBytes text_bytes(std::string_view s) {
  return ovra_crypto::SecretBytes(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
}

}  // namespace

RequestBody RequestBody::empty_object() { return RequestBody(text_bytes("{}")); }

RequestBody RequestBody::unwritable() {
  RequestBody b;
  b.writable_ = false;
  return b;
}

RequestBody::RequestBody(ovra_crypto::SecretBytes json_text) noexcept : text_(std::move(json_text)) {}

RequestBody::RequestBody(std::string json_text) : text_(text_bytes(json_text)) {
  // The wipe must follow the building of text_, which reads these characters; it covers the
  // capacity, not just the current length.
  ovra_crypto::secure_wipe(json_text.data(), json_text.capacity());
}

}  // namespace ovra_client

#include "ovra/wire/request_body.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "ovra/crypto/secret.h"
#include "ovra/wire/server_records.h"

namespace ovra_client {

RequestBody RequestBody::empty_object() { return RequestBody(std::string("{}")); }

RequestBody RequestBody::unwritable() {
  RequestBody b;
  b.writable_ = false;
  return b;
}

RequestBody::RequestBody(std::string json_text) noexcept : text_(std::move(json_text)) {}

RequestBody::RequestBody(RequestBody&& other) noexcept
    : text_(std::move(other.text_)), writable_(other.writable_) {
  other.wipe();
}

RequestBody& RequestBody::operator=(RequestBody&& other) noexcept {
  if (this != &other) {
    wipe();
    text_ = std::move(other.text_);
    writable_ = other.writable_;
    other.wipe();
  }
  return *this;
}

RequestBody::~RequestBody() { wipe(); }

void RequestBody::wipe() noexcept {
  ovra_crypto::secure_wipe(text_.data(), text_.capacity());
  text_.clear();
}

RequestBody to_body(const nlohmann::json& tree) {
  try {
    return RequestBody(tree.dump());
  } catch (const nlohmann::json::exception&) {
    // The library's text would quote the offending byte; the sender reports
    // the body as unwritable in fixed words.
    return RequestBody::unwritable();
  }
}

}  // namespace ovra_client

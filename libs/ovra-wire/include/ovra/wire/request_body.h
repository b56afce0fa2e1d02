// The body of a request to the account server: the compact JSON text of a
// request record, as Api sends it. The text lives in wiping storage from the
// moment it is written until the body is released, since a body may carry a
// password or a sign-in value.
#pragma once

#include <cstdint>
#include <span>
#include <string>

#include "ovra/crypto/secret.h"
#include "ovra/json/members.h"
#include "ovra/json/write.h"

namespace ovra_client {

class RequestBody {
 public:
  // "{}": the body of a request that carries nothing.
  static RequestBody empty_object();
  // A body whose record could not be written as JSON text (a text member
  // that is not UTF-8). Api refuses to send it.
  static RequestBody unwritable();
  // Takes a compact JSON text as it is.
  explicit RequestBody(ovra_crypto::SecretBytes json_text) noexcept;
  // The same from a text held elsewhere; the argument is wiped.
  explicit RequestBody(std::string json_text);

  RequestBody(RequestBody&& other) noexcept = default;
  RequestBody& operator=(RequestBody&& other) noexcept = default;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody() = default;

  bool writable() const noexcept { return writable_; }
  std::span<const std::uint8_t> bytes() const noexcept { return text_.bytes(); }

 private:
  RequestBody() = default;

  ovra_crypto::SecretBytes text_;
  bool writable_ = true;
};

// The body of a request record: its members in byte-wise key order, an
// absent optional member as null unless the record leaves it out, written
// straight into wiping storage. A record holding a text that is not UTF-8
// gives RequestBody::unwritable(), never a text with a replaced character.
template <ovra_json::Described R>
RequestBody to_body(const R& request) {
  ovra_json::Writer w;
  ovra_json::write_record(w, request, ovra_json::KeyOrder::Sorted);
  if (w.replaced()) return RequestBody::unwritable();
  return RequestBody(w.take());
}

}  // namespace ovra_client

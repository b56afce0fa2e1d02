// The body of a request to the account server: the compact JSON text of a
// request record, as Api sends it. The text is wiped when the body is
// released, since a body may carry a password or a sign-in value.
//
// Bodies are made from a record's value tree by to_body (server_records.h),
// so the layer that sends them needs no JSON library types of its own.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace ovra_client {

class RequestBody {
 public:
  // "{}": the body of a request that carries nothing.
  static RequestBody empty_object();
  // A body whose record could not be written as JSON text (a text member
  // that is not UTF-8). Api refuses to send it.
  static RequestBody unwritable();
  // Takes a compact JSON text as it is.
  explicit RequestBody(std::string json_text) noexcept;

  RequestBody(RequestBody&& other) noexcept;
  RequestBody& operator=(RequestBody&& other) noexcept;
  RequestBody(const RequestBody&) = delete;
  RequestBody& operator=(const RequestBody&) = delete;
  ~RequestBody();

  bool writable() const noexcept { return writable_; }
  std::span<const std::uint8_t> bytes() const noexcept {
    return {reinterpret_cast<const std::uint8_t*>(text_.data()), text_.size()};
  }

 private:
  RequestBody() = default;
  void wipe() noexcept;

  std::string text_;
  bool writable_ = true;
};

}  // namespace ovra_client

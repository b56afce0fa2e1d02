// Reading a request's JSON body. The text is parsed by the strict JSON layer
// (one value, valid UTF-8, bounded nesting, wiped buffers, since a body may
// carry a password); a key given twice in any object and a member of the
// wrong type are refused with 400, and nothing the client sends can make the
// reader abort. Handlers read the body as the request record the client
// writes (ovra/client/server_records.h), so both sides read one shape.
//
// Error texts are fixed words and the names of members a record declares:
// nothing of the body is quoted back.
#pragma once

#include <string>
#include <string_view>

#include "ovra/json/read.h"
#include "ovra/json/value.h"

namespace ovra_account_server {

class Body {
 public:
  // Parses `text`; an empty text reads as {}. Throws HttpError 400 when the
  // text is not one JSON object or repeats a key anywhere.
  static Body parse(std::string_view text);

  // The body as the request record T. Throws HttpError 400 "missing field
  // `k`", "duplicate field `k`" or "invalid type for `k`", `k` being a
  // member T declares.
  template <ovra_json::Readable T>
  T read_as() const {
    auto r = ovra_json::read_as<T>(root_);
    if (!r) refuse(r.error());
    return std::move(*r);
  }

 private:
  [[noreturn]] static void refuse(const ovra_json::Error& e);
  ovra_json::Value root_;
};

}  // namespace ovra_account_server

/*
 * Builds the client's single error value and turns it into text. Each factory sets a kind and
 * fills the fields that kind uses; to_string, own_text and operator== switch on the kind to read
 * them back. What a server said is held in message_, apart from detail_, so own_text can leave it
 * out. Two factories also set a refusal mark, which tells their errors from others with the same
 * text.
 */
#include "ovra/client/error.h"

#include <cerrno>
#include <utility>

namespace ovra_client {

ClientError ClientError::server(std::uint16_t status, std::string message) {
  ClientError e(Kind::Server);
  e.status_ = status;
  e.message_ = std::move(message);
  return e;
}

ClientError ClientError::network(std::string detail) {
  ClientError e(Kind::Network);
  e.detail_ = std::move(detail);
  return e;
}

ClientError ClientError::too_large() {
  // The kind stays Network, so code that looks at the kind or the text sees an ordinary network
  // error; refusal_ alone sets it apart.
  ClientError e(Kind::Network);
  e.refusal_ = Refusal::TooLarge;
  e.detail_ = std::string(kTooLargeDetail);
  return e;
}

ClientError ClientError::body_too_long() {
  ClientError e(Kind::InvalidInput);
  e.refusal_ = Refusal::BodyTooLong;
  e.detail_ = std::string(kBodyTooLongDetail);
  return e;
}

ClientError ClientError::contact_changed(std::string subject) {
  ClientError e(Kind::ContactChanged);
  e.detail_ = std::move(subject);
  return e;
}

ClientError ClientError::not_manager() { return ClientError(Kind::NotManager); }

ClientError ClientError::keystore_locked() { return ClientError(Kind::KeystoreLocked); }

ClientError ClientError::invalid_input(std::string detail) {
  ClientError e(Kind::InvalidInput);
  e.detail_ = std::move(detail);
  return e;
}

ClientError ClientError::not_found(std::string what) {
  ClientError e(Kind::NotFound);
  e.detail_ = std::move(what);
  return e;
}

ClientError ClientError::io(std::error_code code, std::string text) {
  ClientError e(Kind::Io);
  e.io_ = code;
  e.detail_ = std::move(text);
  return e;
}

// The code is in the generic category, so ENOENT is later shown as "i/o: No such file or
// directory".
ClientError ClientError::from_errno(int err) { return ClientError(std::error_code(err, std::generic_category())); }

namespace {
std::string joined(std::string_view a, std::string_view b, std::string_view c = {}) {
  std::string out;
  out.reserve(a.size() + b.size() + c.size());
  out.append(a).append(b).append(c);
  return out;
}
}  // namespace

std::string ClientError::to_string() const {
  switch (kind_) {
    case Kind::Server:
      // The temporary holding the status and colon lives until joined has copied it, so the view
      // passed in stays valid.
      return joined(kServerPrefix, std::to_string(status_) + ": ", message_);
    case Kind::Network:
      return joined(kNetworkPrefix, detail_);
    case Kind::Crypto:
      return crypto_.to_string();
    case Kind::Envelope:
      return envelope_.to_string();
    case Kind::Identity:
      return identity_.to_string();
    case Kind::ContactChanged:
      return joined(kContactChangedPrefix, detail_, kContactChangedSuffix);
    case Kind::NotManager:
      return std::string(kNotManagerText);
    case Kind::KeystoreLocked:
      return std::string(kKeystoreLockedText);
    case Kind::InvalidInput:
      return joined(kInvalidInputPrefix, detail_);
    case Kind::NotFound:
      return joined(kNotFoundPrefix, detail_);
    case Kind::Io:
      return joined(kIoPrefix, detail_);
  }
  // No default above, so a compiler can warn when a new kind is not handled; this return covers a
  // value outside the enumeration.
  return {};
}

std::string ClientError::own_text() const {
  if (kind_ == Kind::Server) return joined(kServerPrefix, std::to_string(status_));
  return to_string();
}

bool operator==(const ClientError& a, const ClientError& b) noexcept {
  if (a.kind_ != b.kind_) return false;
  switch (a.kind_) {
    case ClientError::Kind::Crypto:
      return a.crypto_ == b.crypto_;
    case ClientError::Kind::Envelope:
      return a.envelope_ == b.envelope_;
    case ClientError::Kind::Identity:
      return a.identity_ == b.identity_;
    case ClientError::Kind::Io:
      return a.io_ == b.io_ && a.detail_ == b.detail_;
    default:
      // refusal_ is not compared: too_large() equals a network error with the same detail.
      return a.status_ == b.status_ && a.detail_ == b.detail_ && a.message_ == b.message_;
  }
}

}  // namespace ovra_client

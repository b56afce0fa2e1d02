// ClientError: the one error type of the client component. Every client
// operation, the key store, the state file and the server interface fail
// with one of its eleven kinds. The lower layers' errors are carried whole,
// so their exact kind reaches the request bridge; the text of a ClientError
// is its whole report.
//
// A server error's message is kept in a field of its own: it is the server's
// "error" text (untrusted words from outside) or a fixed word of the client
// ("upload_failed"), never mixed into the client's own details. The display
// text shows it after "server error {status}: "; sentences of the client's
// own that name an error use own_text(), which leaves it out.
#pragma once

#include <cstdint>
#include <expected>
#include <ostream>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>

#include "ovra/crypto/error.h"
#include "ovra/envelope/error.h"
#include "ovra/identity/error.h"

namespace ovra_client {

class ClientError {
 public:
  // In this order; the numbers are fixed.
  enum class Kind : std::uint8_t {
    Server = 0,          // "server error {}: {}"        status, message
    Network = 1,         // "network: {}"                 detail
    Crypto = 2,          // the CryptoError's own text
    Envelope = 3,        // the EnvelopeError's own text
    Identity = 4,        // the IdentityError's own text
    ContactChanged = 5,  // "contact {} requires re-verification before sending"
    NotManager = 6,      // "this device is not a manager device"
    KeystoreLocked = 7,  // "keystore locked or passphrase incorrect"
    InvalidInput = 8,    // "invalid input: {}"            detail
    NotFound = 9,        // "not found: {}"                detail
    Io = 10,             // "i/o: {}"                      the i/o error's text
  };

  // The fixed texts of the kinds, and their prefixes before a detail.
  static constexpr std::string_view kServerPrefix = "server error ";
  static constexpr std::string_view kNetworkPrefix = "network: ";
  static constexpr std::string_view kContactChangedPrefix = "contact ";
  static constexpr std::string_view kContactChangedSuffix = " requires re-verification before sending";
  static constexpr std::string_view kNotManagerText = "this device is not a manager device";
  static constexpr std::string_view kKeystoreLockedText = "keystore locked or passphrase incorrect";
  static constexpr std::string_view kInvalidInputPrefix = "invalid input: ";
  static constexpr std::string_view kNotFoundPrefix = "not found: ";
  static constexpr std::string_view kIoPrefix = "i/o: ";
  // The Network detail of an answer refused for holding more than its
  // request allows (see too_large()).
  static constexpr std::string_view kTooLargeDetail = "response body too large";
  // The InvalidInput detail of a received message body longer than a
  // sender may send (see body_too_long()).
  static constexpr std::string_view kBodyTooLongDetail = "message too long";

  // The lower layers' errors and operating-system i/o errors convert
  // implicitly; everything else is built by a named constructor, so each
  // call site picks the kind and the detail.
  ClientError(ovra_crypto::CryptoError e) : kind_(Kind::Crypto), crypto_(e) {}          // NOLINT
  ClientError(ovra_envelope::EnvelopeError e) : kind_(Kind::Envelope), envelope_(std::move(e)) {}  // NOLINT
  ClientError(ovra_identity::IdentityError e) : kind_(Kind::Identity), identity_(e) {}  // NOLINT
  ClientError(std::error_code e) : kind_(Kind::Io), io_(e), detail_(e.message()) {}     // NOLINT

  // Server: the HTTP status and the message (see above).
  static ClientError server(std::uint16_t status, std::string message);
  // Network with `detail`.
  static ClientError network(std::string detail);
  // Network, kTooLargeDetail: the server answered, but with more than the
  // request's kind may carry; asking for less (fewer queued messages, say)
  // may fit, waiting changes nothing.
  static ClientError too_large();
  // InvalidInput, kBodyTooLongDetail: a received message whose signature
  // was valid holds a body longer than a sender may send.
  static ClientError body_too_long();
  static ClientError contact_changed(std::string subject);
  static ClientError not_manager();
  static ClientError keystore_locked();
  static ClientError invalid_input(std::string detail);
  static ClientError not_found(std::string what);
  // An i/o error whose text is the operating system's, then more (the path
  // of the file that failed): `text` is shown after "i/o: " in full.
  static ClientError io(std::error_code code, std::string text);
  // An errno value as an i/o error.
  static ClientError from_errno(int err);

  Kind kind() const noexcept { return kind_; }
  // Server: the HTTP status.
  std::uint16_t status() const noexcept { return status_; }
  // Server: the message, as the server or the client worded it. Empty for
  // the other kinds.
  const std::string& message() const noexcept { return message_; }
  // Network, ContactChanged, InvalidInput, NotFound: the client's detail;
  // Io: the i/o error's text. Empty for the other kinds (Server too).
  const std::string& detail() const noexcept { return detail_; }
  // True for the refusal of too_large() and nothing else: an error built
  // otherwise with the same text is not it.
  bool is_too_large() const noexcept { return refusal_ == Refusal::TooLarge; }
  // True for the refusal of body_too_long() and nothing else, likewise.
  bool is_body_too_long() const noexcept { return refusal_ == Refusal::BodyTooLong; }
  // The wrapped errors, meaningful for their own kinds only.
  const ovra_crypto::CryptoError& crypto() const noexcept { return crypto_; }
  const ovra_envelope::EnvelopeError& envelope() const noexcept { return envelope_; }
  const ovra_identity::IdentityError& identity() const noexcept { return identity_; }
  const std::error_code& io_code() const noexcept { return io_; }

  // The display text of the table above.
  std::string to_string() const;
  // The display text without a server's message: "server error {status}"
  // for Server, to_string() for every other kind.
  std::string own_text() const;

  friend bool operator==(const ClientError& a, const ClientError& b) noexcept;
  friend std::ostream& operator<<(std::ostream& os, const ClientError& e) { return os << e.to_string(); }

 private:
  // The refusals that callers act on, set by their own constructors only.
  enum class Refusal : std::uint8_t { None, TooLarge, BodyTooLong };

  explicit ClientError(Kind k) noexcept : kind_(k) {}

  Kind kind_;
  std::uint16_t status_ = 0;
  ovra_crypto::CryptoError crypto_{};
  ovra_envelope::EnvelopeError envelope_{};
  ovra_identity::IdentityError identity_{};
  std::error_code io_{};
  std::string detail_;
  std::string message_;
  Refusal refusal_ = Refusal::None;
};

template <class T>
using Result = std::expected<T, ClientError>;

}  // namespace ovra_client

// EnvelopeError: the error value of the envelope layer. Its first kind carries
// a CryptoError, so the seven crypto kinds keep their values (0 to 6); the
// envelope's own kinds follow from 7 on.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "ovra/crypto/error.h"

namespace ovra_envelope {

// An input/output error of a source or a sink, passed through unchanged.
struct IoError {
  std::string message;  // the error's own text
  int code = 0;         // an errno value when there is one, else 0

  friend bool operator==(const IoError&, const IoError&) = default;
};

struct EnvelopeError {
  enum class Kind : std::uint8_t {
    Crypto,              // carries `crypto`
    Io,                  // carries `io`
    Invalid,             // carries a fixed `reason`
    UnsupportedVersion,  // carries `version`
    NotRecipient,
    CommitmentMismatch,
    UnknownSigner,
    BadSignature,
    Truncated,
  };

  Kind kind = Kind::Invalid;
  ovra_crypto::CryptoError crypto{};  // Crypto only
  IoError io{};                       // Io only
  std::string_view reason{};          // Invalid only; always a static text
  std::uint16_t version = 0;          // UnsupportedVersion only

  static EnvelopeError from_crypto(ovra_crypto::CryptoError e) noexcept {
    EnvelopeError r;
    r.kind = Kind::Crypto;
    r.crypto = e;
    return r;
  }
  static EnvelopeError from_io(IoError e) {
    EnvelopeError r;
    r.kind = Kind::Io;
    r.io = std::move(e);
    return r;
  }
  static EnvelopeError invalid(std::string_view static_reason) noexcept {
    EnvelopeError r;
    r.kind = Kind::Invalid;
    r.reason = static_reason;
    return r;
  }
  static EnvelopeError unsupported_version(std::uint16_t v) noexcept {
    EnvelopeError r;
    r.kind = Kind::UnsupportedVersion;
    r.version = v;
    return r;
  }
  static EnvelopeError of(Kind k) noexcept {
    EnvelopeError r;
    r.kind = k;
    return r;
  }
  static EnvelopeError not_recipient() noexcept { return of(Kind::NotRecipient); }
  static EnvelopeError commitment_mismatch() noexcept { return of(Kind::CommitmentMismatch); }
  static EnvelopeError unknown_signer() noexcept { return of(Kind::UnknownSigner); }
  static EnvelopeError bad_signature() noexcept { return of(Kind::BadSignature); }
  static EnvelopeError truncated() noexcept { return of(Kind::Truncated); }

  // The kind's position in the shared numbering: the CryptoError kind (0 to
  // 6) for Crypto, then 7 for Io up to 14 for Truncated.
  std::uint8_t code() const noexcept;

  // "authentication failed", "i/o: ...", "invalid envelope format: chunk
  // kind", "unsupported envelope version 2", "this device is not a recipient
  // of the object", "key commitment mismatch", "unknown or untrusted signer",
  // "sender signature invalid", "truncated envelope".
  std::string to_string() const;

  friend bool operator==(const EnvelopeError& a, const EnvelopeError& b) noexcept {
    return a.kind == b.kind && a.crypto == b.crypto && a.io == b.io && a.reason == b.reason && a.version == b.version;
  }
};

template <class T>
using Result = std::expected<T, EnvelopeError>;

// The reason texts of EnvelopeError::Invalid.
namespace reason {
inline constexpr std::string_view kBadMagic = "bad magic";
inline constexpr std::string_view kChunkSize = "chunk size";
inline constexpr std::string_view kRecipientCount = "recipient count";
inline constexpr std::string_view kUnknownStanzaType = "unknown stanza type";
inline constexpr std::string_view kFieldExceedsLimit = "field exceeds limit";
inline constexpr std::string_view kCekLength = "cek length";
inline constexpr std::string_view kSignerSuiteMismatch = "signer suite mismatch";
inline constexpr std::string_view kRecipientSuiteMismatch = "recipient suite mismatch";
inline constexpr std::string_view kMetadata = "metadata";
inline constexpr std::string_view kChunkKind = "chunk kind";
inline constexpr std::string_view kShortNonFinalChunk = "short non-final chunk";
inline constexpr std::string_view kTooManyChunks = "too many chunks";
inline constexpr std::string_view kTrailingData = "trailing data";
}  // namespace reason

}  // namespace ovra_envelope

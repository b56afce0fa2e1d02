// The metadata record sealed inside every envelope: what the content is, who
// sealed it and when.
//
// Encoding (canonical, big-endian): u8 record version 1, u8 kind, optional
// text name, optional text mime, optional u64 size, u64 created, text
// sender_account, text sender_device, bytes extra. An optional value is the
// byte 0 when absent, or the byte 1 and the value.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "ovra/crypto/canon.h"
#include "ovra/crypto/error.h"

namespace ovra_envelope {

namespace meta {
inline constexpr std::uint8_t kRecordVersion = 1;
// Kinds.
inline constexpr std::uint8_t kMessage = 1;
inline constexpr std::uint8_t kFile = 2;  // attachments, local and cloud vault files
inline constexpr std::uint8_t kVaultEntry = 3;
inline constexpr std::uint8_t kBackup = 4;
inline constexpr std::uint8_t kProvisioning = 5;
inline constexpr std::uint8_t kFirstKind = 1;
inline constexpr std::uint8_t kLastKind = 5;
// The sealed record must fit the envelope's 65,536-byte metadata field with
// its 16-byte tag.
inline constexpr std::size_t kMaxEncodedBytes = 65'520;

// An optional text: flag 0 (absent) or 1 and a valid UTF-8 text. Another
// flag byte fails with Malformed("option flag").
[[nodiscard]] ovra_crypto::Result<std::optional<std::string>> read_opt_str(ovra_crypto::Reader& r);
}  // namespace meta

struct Metadata {
  std::uint8_t kind = 0;
  std::optional<std::string> name;
  std::optional<std::string> mime;
  std::optional<std::uint64_t> size;
  std::uint64_t created = 0;  // Unix seconds; 0 when unknown
  std::string sender_account;
  std::string sender_device;
  std::vector<std::uint8_t> extra;  // opaque; passed on as read

  Metadata() = default;
  // Name, mime and size absent, created 0, extra empty.
  Metadata(std::uint8_t kind_, std::string_view sender_account_, std::string_view sender_device_)
      : kind(kind_), sender_account(sender_account_), sender_device(sender_device_) {}

  Metadata clone() const { return *this; }

  // The canonical encoding. Cannot fail.
  std::vector<std::uint8_t> encode() const;
  // The record, or nothing when the bytes are not exactly one valid record
  // (version 1, kind 1 to 5, valid UTF-8 texts, option flags 0 or 1, nothing
  // left over).
  static std::optional<Metadata> decode(std::span<const std::uint8_t> bytes);

  friend bool operator==(const Metadata&, const Metadata&) = default;
};

}  // namespace ovra_envelope

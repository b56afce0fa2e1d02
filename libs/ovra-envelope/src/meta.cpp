/*
 * Turns a metadata record into a flat byte string and back. Writing puts out the version and kind,
 * then three optional fields behind a flag byte, then the time, sender texts and extra bytes;
 * reading takes them in the same order, so a change to one side needs the same change in the
 * other. Reading yields an empty result on the first error and drops its cause.
 */
#include "ovra/envelope/meta.h"

namespace ovra_envelope {

namespace meta {

// Absence is a success holding an empty optional; an error means bad input. Flags above 1 are
// refused, so absence has one encoding.
ovra_crypto::Result<std::optional<std::string>> read_opt_str(ovra_crypto::Reader& r) {
  auto flag = r.u8();
  if (!flag) return std::unexpected(flag.error());
  if (*flag == 0) return std::optional<std::string>{};
  if (*flag != 1) return std::unexpected(ovra_crypto::CryptoError::malformed("option flag"));
  auto s = r.str();
  if (!s) return std::unexpected(s.error());
  return std::optional<std::string>{std::string(*s)};
}

}  // namespace meta

std::vector<std::uint8_t> Metadata::encode() const {
  ovra_crypto::Writer w;
  w.reserve(64 + (name ? name->size() : 0) + (mime ? mime->size() : 0) + sender_account.size() +
            sender_device.size() + extra.size());
  w.u8(meta::kRecordVersion).u8(kind);
  for (const auto* text : {&name, &mime}) {
    if (*text) {
      w.u8(1).str(**text);
    } else {
      w.u8(0);
    }
  }
  if (size) {
    w.u8(1).u64(*size);
  } else {
    w.u8(0);
  }
  w.u64(created).str(sender_account).str(sender_device).bytes(extra);
  return w.into_bytes();
}

std::optional<Metadata> Metadata::decode(std::span<const std::uint8_t> bytes) {
  ovra_crypto::Reader r(bytes);
  Metadata m;
  auto version = r.u8();
  if (!version || *version != meta::kRecordVersion) return std::nullopt;
  auto kind = r.u8();
  // Encoding writes the kind unchecked, so this range is enforced only on reading.
  if (!kind || *kind < meta::kFirstKind || *kind > meta::kLastKind) return std::nullopt;
  m.kind = *kind;
  auto name = meta::read_opt_str(r);
  if (!name) return std::nullopt;
  m.name = std::move(*name);
  auto mime = meta::read_opt_str(r);
  if (!mime) return std::nullopt;
  m.mime = std::move(*mime);
  auto size_flag = r.u8();
  if (!size_flag || *size_flag > 1) return std::nullopt;
  if (*size_flag == 1) {
    auto size = r.u64();
    if (!size) return std::nullopt;
    m.size = *size;
  }
  auto created = r.u64();
  if (!created) return std::nullopt;
  m.created = *created;
  auto account = r.str();
  if (!account) return std::nullopt;
  m.sender_account = std::string(*account);
  auto device = r.str();
  if (!device) return std::nullopt;
  m.sender_device = std::string(*device);
  auto extra = r.bytes();
  if (!extra) return std::nullopt;
  m.extra.assign(extra->begin(), extra->end());
  // Bytes after the last field make the record invalid, so nothing can be appended to it.
  if (!r.finish()) return std::nullopt;
  return m;
}

}  // namespace ovra_envelope

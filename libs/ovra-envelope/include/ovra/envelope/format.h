// The envelope: one plaintext of any length sealed for 1 to 1,024 recipient
// keys and signed by the sending device.
//
//   fixed header   67 bytes: "OVRA", u16 version 1, u16 suite, envelope_id(16),
//                  u32 chunk_size, nonce_prefix(7), commitment(32)
//   stanza count   u16, 1 to 1,024
//   stanzas        u8 type 1, key_id(48), bytes(kem_ct limit), bytes(64)
//   metadata       bytes(65,536): Metadata sealed under counter 0, flag 2
//   chunks         u8 kind (1 more follow, 2 final), bytes(chunk_size + 16),
//                  sealed under counter = index, flag 0 / 1
//   signature      bytes(suite limit): fingerprint(48) || bytes(signature),
//                  sealed under counter 0, flag 3
//
// bytes(L) is a u32 length followed by the bytes; readers refuse a length
// above L. Every payload seal uses the payload key, nonce = nonce_prefix ||
// u32 counter || u8 flag, and the 48-byte header hash as associated data.
// The signature covers the fixed header, the sealed metadata and each
// chunk's kind byte and sealed body, never the stanzas, so the recipients of
// a signed envelope can be replaced (rewrap_stream).
#pragma once

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "ovra/crypto/aead.h"
#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/secret.h"
#include "ovra/crypto/sig.h"
#include "ovra/crypto/suite.h"
#include "ovra/envelope/error.h"
#include "ovra/envelope/meta.h"
#include "ovra/envelope/stream.h"

namespace ovra_envelope {

namespace format {
inline constexpr std::array<std::uint8_t, 4> kMagic = {'O', 'V', 'R', 'A'};
inline constexpr std::uint16_t kVersion = 1;
inline constexpr std::size_t kFixedHeaderBytes = 67;
inline constexpr std::uint32_t kMinChunkSize = 1'024;
inline constexpr std::uint32_t kMaxChunkSize = 16'777'216;
inline constexpr std::size_t kMaxRecipients = 1'024;
inline constexpr std::uint8_t kStanzaType = 1;
inline constexpr std::uint32_t kWrappedCekLimit = 64;
inline constexpr std::uint32_t kMetadataLimit = 65'536;
inline constexpr std::uint8_t kChunkMore = 1;
inline constexpr std::uint8_t kChunkFinal = 2;
inline constexpr std::uint32_t kLastChunkIndex = 0xFFFF'FFFE;
// Nonce flags.
inline constexpr std::uint8_t kFlagChunk = 0;
inline constexpr std::uint8_t kFlagFinalChunk = 1;
inline constexpr std::uint8_t kFlagMetadata = 2;
inline constexpr std::uint8_t kFlagSignature = 3;
// Signature context.
inline constexpr std::string_view kSigContext = "ovra-envelope-v1";

// Field limits by suite (0 outside 1..=3): the hybrid ciphertext length, and
// the signature length plus 80 for the sealed signature block (which takes
// the signature plus 68: fingerprint 48, length 4, tag 16). The sizes are
// the cryptographic core's.
inline constexpr std::uint32_t kSigBlockAllowance = 80;
constexpr std::uint32_t kem_ct_limit(std::uint16_t suite) noexcept {
  return static_cast<std::uint32_t>(ovra_crypto::kem::ciphertext_bytes(ovra_crypto::SuiteId(suite)));
}
constexpr std::uint32_t sig_block_limit(std::uint16_t suite) noexcept {
  const std::size_t signature = ovra_crypto::sig::signature_bytes(ovra_crypto::SuiteId(suite));
  return signature == 0 ? 0 : static_cast<std::uint32_t>(signature + kSigBlockAllowance);
}
// The longest kem_ct and sealed signature block of any suite.
inline constexpr std::uint32_t kMaxKemCiphertextBytes = std::max({kem_ct_limit(1), kem_ct_limit(2), kem_ct_limit(3)});
inline constexpr std::uint32_t kMaxSignatureBlockBytes =
    std::max({sig_block_limit(1), sig_block_limit(2), sig_block_limit(3)});

// The most bytes an envelope of `recipients` stanzas and `plaintext_len`
// bytes of plaintext in chunks of `chunk_size` (at least 1) can take under
// the head's limits, whatever its suite: every stanza's kem_ct and
// wrapped_cek, the sealed metadata and the sealed signature block at their
// limits, and each chunk 21 bytes beyond its plaintext (one chunk for an
// empty plaintext). A bound for what carries whole envelopes; sealed_length
// gives the exact length of one.
constexpr std::uint64_t max_envelope_length(std::uint64_t recipients, std::uint64_t plaintext_len,
                                            std::uint32_t chunk_size) noexcept {
  constexpr std::uint64_t kField = 4;  // a bytes() length
  constexpr std::uint64_t kTag = 16;
  constexpr std::uint64_t kStanza = 1 + 48 + kField + kMaxKemCiphertextBytes + kField + kWrappedCekLimit;
  const std::uint64_t chunks = plaintext_len == 0 ? 1 : (plaintext_len + chunk_size - 1) / chunk_size;
  return kFixedHeaderBytes + 2 + recipients * kStanza + kField + kMetadataLimit + plaintext_len +
         chunks * (1 + kField + kTag) + kField + kMaxSignatureBlockBytes;
}
}  // namespace format

struct FixedHeader {
  ovra_crypto::SuiteId suite{0};
  std::array<std::uint8_t, 16> envelope_id{};
  std::uint32_t chunk_size = 0;
  std::array<std::uint8_t, 7> nonce_prefix{};
  std::array<std::uint8_t, 32> commitment{};

  // The 67 bytes of the header.
  std::array<std::uint8_t, format::kFixedHeaderBytes> encode() const;
  // sha384_parts("ovra/v1/envelope/header", [encode()]).
  ovra_crypto::Digest hash() const;
  // nonce_prefix || counter (u32 BE) || flag.
  ovra_crypto::aead::Nonce nonce(std::uint32_t counter, std::uint8_t flag) const noexcept;

  friend bool operator==(const FixedHeader&, const FixedHeader&) = default;
};

struct Stanza {
  ovra_crypto::Digest key_id{};
  std::vector<std::uint8_t> kem_ct;
  std::vector<std::uint8_t> wrapped_cek;

  friend bool operator==(const Stanza&, const Stanza&) = default;
};

struct Head {
  FixedHeader fixed;
  std::vector<Stanza> stanzas;  // wire order, 1 to 1,024

  // The stanzas' key ids in order, duplicates kept: which keys the envelope
  // was sealed to.
  std::vector<ovra_crypto::Digest> recipient_key_ids() const;
};

struct Recipient {
  ovra_crypto::KemPublicKey key;
};

// Everything a sealing needs besides the plaintext. Borrowed.
struct EncryptSettings {
  std::span<const Recipient> recipients;
  const ovra_crypto::SigningKey& signer;
  const Metadata& meta;
  std::uint32_t chunk_size;
  std::uint16_t suite;
};

// What an opening returns besides the plaintext.
struct Opened {
  Metadata meta;
  FixedHeader header;
  ovra_crypto::Digest signer_fp{};
  std::uint64_t plaintext_len = 0;
};

struct OpenedBytes {
  Opened opened;
  ovra_crypto::SecretBytes plaintext;
};

struct Sealed {
  std::array<std::uint8_t, 16> envelope_id{};
  std::uint64_t plaintext_len = 0;
  std::uint64_t envelope_len = 0;  // bytes written to the sink by the call
};

// Called once per chunk with the plaintext bytes handled so far.
using Progress = std::function<void(std::uint64_t)>;
// The verifying key the caller trusts under a signing-key fingerprint.
using SignerLookup = std::function<std::optional<ovra_crypto::VerifyingKey>(const ovra_crypto::Digest&)>;

namespace format {

// Key schedule.
[[nodiscard]] Result<std::array<std::uint8_t, 32>> commitment(const ovra_crypto::SecretKey32& cek, const FixedHeader& h);
[[nodiscard]] Result<ovra_crypto::SecretKey32> payload_key(const ovra_crypto::SecretKey32& cek,
                                                           const ovra_crypto::Digest& header_hash);
[[nodiscard]] Result<Stanza> wrap_for(const ovra_crypto::Digest& header_hash, const ovra_crypto::KemPublicKey& recipient,
                                      const ovra_crypto::SecretKey32& cek);
// NotRecipient, CommitmentMismatch, Invalid("cek length") or Crypto.
[[nodiscard]] Result<ovra_crypto::SecretKey32> unwrap_cek(const Head& head, const ovra_crypto::KemSecretKey& own);

// Head writing and reading. write_head refuses a stanza list outside 1 to
// 1,024 (Invalid("recipient count")) before writing anything.
[[nodiscard]] Result<void> write_head(CountingWriter& w, const FixedHeader& h, std::span<const Stanza> stanzas);
// Reads the fixed header and the stanzas and no further.
[[nodiscard]] Result<Head> read_head(ByteSource& src, const ovra_crypto::SuitePolicy& policy);

// Field readers and writers.
template <std::size_t N>
[[nodiscard]] Result<std::array<std::uint8_t, N>> rd(ByteSource& src);
[[nodiscard]] Result<std::vector<std::uint8_t>> rbytes(ByteSource& src, std::uint32_t limit);
[[nodiscard]] Result<void> wbytes(CountingWriter& w, std::span<const std::uint8_t> b);

// Sealing and opening over streams. encrypt_stream writes the whole envelope
// to the sink and flushes it once; on failure it calls sink.abort() and the
// sink may hold a partial envelope. decrypt_stream writes each chunk's
// plaintext to the sink as soon as its tag verified, before the signature is
// checked: the output is unauthenticated until the call succeeds. It flushes
// the sink only on success and calls sink.abort() on every failure.
[[nodiscard]] Result<Sealed> encrypt_stream(const EncryptSettings& s, ByteSource& src, ByteSink& sink,
                                            const Progress& progress = {});
[[nodiscard]] Result<Opened> decrypt_stream(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                                            const ovra_crypto::SuitePolicy& policy, const SignerLookup& lookup,
                                            const Progress& progress = {});

// The number of bytes encrypt_stream writes for these settings and a
// plaintext of `plaintext_len` bytes, without sealing anything: the head
// (each suite's stanza has one length), the sealed metadata, the chunks
// (one at least) and the sealed signature block (one length per suite).
// Errors: the settings' checks that encrypt_stream makes first.
[[nodiscard]] Result<std::uint64_t> sealed_length(const EncryptSettings& s, std::uint64_t plaintext_len);

// The same over byte strings. decrypt_bytes returns plaintext only when the
// whole envelope verified.
[[nodiscard]] Result<std::vector<std::uint8_t>> encrypt_bytes(const EncryptSettings& s,
                                                              std::span<const std::uint8_t> plaintext);
[[nodiscard]] Result<OpenedBytes> decrypt_bytes(std::span<const std::uint8_t> envelope,
                                                const ovra_crypto::KemSecretKey& own,
                                                const ovra_crypto::SuitePolicy& policy, const SignerLookup& lookup);

// Replaces the stanzas with new ones for `recipients` (1 to 1,024, all of the
// envelope's suite), unwrapping the content key with `own`; everything after
// the old stanzas is copied unchanged and unchecked. Returns the bytes
// written; flushes the sink once at the end, calls sink.abort() on failure.
[[nodiscard]] Result<std::uint64_t> rewrap_stream(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                                                  const ovra_crypto::SuitePolicy& policy,
                                                  std::span<const Recipient> recipients);
[[nodiscard]] Result<std::vector<std::uint8_t>> rewrap_bytes(std::span<const std::uint8_t> envelope,
                                                             const ovra_crypto::KemSecretKey& own,
                                                             const ovra_crypto::SuitePolicy& policy,
                                                             std::span<const Recipient> recipients);

// Reads exactly N bytes: Truncated when the input ends first, Io on a failing
// read.
namespace detail {
[[nodiscard]] Result<void> read_exact(ByteSource& src, std::span<std::uint8_t> out);
}
template <std::size_t N>
Result<std::array<std::uint8_t, N>> rd(ByteSource& src) {
  std::array<std::uint8_t, N> out{};
  if (auto r = detail::read_exact(src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace format

}  // namespace ovra_envelope

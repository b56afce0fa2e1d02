// Sealing and opening, over streams and over byte strings. The byte-string
// forms are the stream forms over a SpanSource and a growing sink, so both
// produce and accept the same bytes with the same checks.
#include <algorithm>
#include <array>

#include "internal.h"
#include "ovra/crypto/canon.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/rand.h"
#include "ovra/envelope/format.h"

namespace ovra_envelope::format {

using ovra_crypto::Digest;
using ovra_crypto::SecretBytes;
using ovra_crypto::SecretKey32;
using ovra_envelope::detail::io_error;

namespace {

EnvelopeError crypto_error(const ovra_crypto::CryptoError& e) { return EnvelopeError::from_crypto(e); }

// The checks made before anything is drawn, read or written. Besides the
// settings themselves, the metadata must be a record that every reader
// decodes (kind 1 to 5, valid UTF-8 texts) and whose sealed form fits the
// 65,536-byte field: an envelope that no one can open is refused here
// rather than written.
Result<std::vector<std::uint8_t>> check_settings(const EncryptSettings& s) {
  if (s.recipients.empty() || s.recipients.size() > kMaxRecipients) {
    return std::unexpected(EnvelopeError::invalid(reason::kRecipientCount));
  }
  if (s.chunk_size < kMinChunkSize || s.chunk_size > kMaxChunkSize) {
    return std::unexpected(EnvelopeError::invalid(reason::kChunkSize));
  }
  if (auto suite = ovra_crypto::SuiteId::from_number(s.suite); !suite) return std::unexpected(crypto_error(suite.error()));
  if (s.signer.suite().value() != s.suite) return std::unexpected(EnvelopeError::invalid(reason::kSignerSuiteMismatch));
  for (const auto& r : s.recipients) {
    if (r.key.suite.value() != s.suite) return std::unexpected(EnvelopeError::invalid(reason::kRecipientSuiteMismatch));
  }
  auto encoded = s.meta.encode();
  if (encoded.size() > meta::kMaxEncodedBytes || !Metadata::decode(encoded)) {
    return std::unexpected(EnvelopeError::invalid(reason::kMetadata));
  }
  return encoded;
}

// Reads into buf until it is full or the input ends; the bytes read.
Result<std::size_t> fill(ByteSource& src, std::span<std::uint8_t> buf) {
  std::size_t got = 0;
  while (got < buf.size()) {
    auto r = src.read(buf.subspan(got));
    if (!r) return std::unexpected(io_error(std::move(r.error())));
    if (*r == 0) break;
    if (*r > buf.size() - got) return std::unexpected(io_error({"source delivered more bytes than asked for", 0}));
    got += *r;
  }
  return got;
}

Result<Sealed> encrypt_impl(const EncryptSettings& s, ByteSource& src, ByteSink& sink, const Progress& progress) {
  auto encoded_meta = check_settings(s);
  if (!encoded_meta) return std::unexpected(std::move(encoded_meta.error()));

  auto cek = SecretKey32::random();
  if (!cek) return std::unexpected(crypto_error(cek.error()));
  auto id = ovra_crypto::rand::id128();
  if (!id) return std::unexpected(crypto_error(id.error()));
  auto prefix = ovra_crypto::rand::bytes<7>();
  if (!prefix) return std::unexpected(crypto_error(prefix.error()));

  FixedHeader h;
  h.suite = ovra_crypto::SuiteId(s.suite);
  h.envelope_id = *id;
  h.chunk_size = s.chunk_size;
  h.nonce_prefix = *prefix;
  auto commit = commitment(*cek, h);
  if (!commit) return std::unexpected(std::move(commit.error()));
  h.commitment = *commit;
  const Digest hh = h.hash();

  std::vector<Stanza> stanzas;
  stanzas.reserve(s.recipients.size());
  for (const auto& r : s.recipients) {
    auto st = wrap_for(hh, r.key, *cek);
    if (!st) return std::unexpected(std::move(st.error()));
    stanzas.push_back(std::move(*st));
  }

  CountingWriter w(sink);
  if (auto r = write_head(w, h, stanzas); !r) return std::unexpected(std::move(r.error()));

  auto pk = payload_key(*cek, hh);
  if (!pk) return std::unexpected(std::move(pk.error()));
  ovra_crypto::Transcript transcript(ovra_envelope::detail::kSigLabel);
  const auto fixed = h.encode();
  transcript.absorb(fixed);

  {
    auto sealed = ovra_crypto::aead::seal(*pk, h.nonce(0, kFlagMetadata), hh, *encoded_meta);
    if (!sealed) return std::unexpected(crypto_error(sealed.error()));
    if (auto r = wbytes(w, *sealed); !r) return std::unexpected(std::move(r.error()));
    transcript.absorb(*sealed);
  }

  // Chunk phase: `cur` holds the chunk being sealed, `ahead` the look-ahead
  // that decides whether it is the final one. The payload key is set up
  // once for all chunks. Chunks are sealed into the absorber's buffers in
  // turn: the transcript takes in the earlier ones on the absorber's thread
  // while the next are sealed.
  auto gcm = ovra_crypto::aead::Context::create(*pk);
  if (!gcm) return std::unexpected(crypto_error(gcm.error()));
  SecretBytes buf_a(s.chunk_size);
  SecretBytes buf_b(s.chunk_size);
  SecretBytes* cur = &buf_a;
  SecretBytes* ahead = &buf_b;
  ovra_envelope::detail::ChunkAbsorber absorber(transcript);
  std::uint64_t total = 0;
  std::uint32_t index = 0;
  auto first = fill(src, cur->mutable_bytes());
  if (!first) return std::unexpected(std::move(first.error()));
  std::size_t n = *first;
  for (;;) {
    std::size_t m = 0;
    if (n == s.chunk_size) {
      auto next = fill(src, ahead->mutable_bytes());
      if (!next) return std::unexpected(std::move(next.error()));
      m = *next;
    }
    const bool final_chunk = m == 0;
    std::vector<std::uint8_t>& sealed = absorber.buffer();
    sealed.resize(n + ovra_crypto::aead::kTagBytes);
    if (auto r = gcm->seal_into(h.nonce(index, final_chunk ? kFlagFinalChunk : kFlagChunk), hh,
                                cur->bytes().first(n), sealed);
        !r) {
      return std::unexpected(crypto_error(r.error()));
    }
    const std::uint8_t kind = final_chunk ? kChunkFinal : kChunkMore;
    if (auto r = w.write_all(std::span<const std::uint8_t>(&kind, 1)); !r) {
      return std::unexpected(io_error(std::move(r.error())));
    }
    if (auto r = wbytes(w, sealed); !r) return std::unexpected(std::move(r.error()));
    absorber.absorb(kind, sealed);
    total += n;
    if (progress) progress(total);
    if (final_chunk) break;
    if (index == kLastChunkIndex) return std::unexpected(EnvelopeError::invalid(reason::kTooManyChunks));
    ++index;
    std::swap(cur, ahead);
    n = m;
  }
  absorber.wait();
  buf_a.clear();
  buf_b.clear();

  const Digest digest = std::move(transcript).finish();
  auto signature = s.signer.sign(kSigContext, digest);
  if (!signature) return std::unexpected(crypto_error(signature.error()));
  ovra_crypto::Writer block;
  const Digest signer_fp = s.signer.verifying_key().fingerprint();
  block.reserve(48 + 4 + signature->size());
  block.fixed(signer_fp).bytes(*signature);
  auto sealed_block = ovra_crypto::aead::seal(*pk, h.nonce(0, kFlagSignature), hh, block.into_bytes());
  if (!sealed_block) return std::unexpected(crypto_error(sealed_block.error()));
  if (auto r = wbytes(w, *sealed_block); !r) return std::unexpected(std::move(r.error()));

  if (auto r = w.flush(); !r) return std::unexpected(io_error(std::move(r.error())));
  return Sealed{h.envelope_id, total, w.count()};
}

Result<Opened> decrypt_impl(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                            const ovra_crypto::SuitePolicy& policy, const SignerLookup& lookup,
                            const Progress& progress) {
  auto head = read_head(src, policy);
  if (!head) return std::unexpected(std::move(head.error()));
  const FixedHeader& h = head->fixed;
  auto cek = unwrap_cek(*head, own);
  if (!cek) return std::unexpected(std::move(cek.error()));
  const Digest hh = h.hash();
  auto pk = payload_key(*cek, hh);
  if (!pk) return std::unexpected(std::move(pk.error()));
  ovra_crypto::Transcript transcript(ovra_envelope::detail::kSigLabel);
  const auto fixed = h.encode();
  transcript.absorb(fixed);

  Opened out;
  out.header = h;
  std::vector<std::uint8_t> field;  // one sealed section at a time
  {
    auto len = ovra_envelope::detail::read_field(src, kMetadataLimit, field);
    if (!len) return std::unexpected(std::move(len.error()));
    const auto sealed = std::span<const std::uint8_t>(field.data(), *len);
    auto plain = ovra_crypto::aead::open(*pk, h.nonce(0, kFlagMetadata), hh, sealed);
    if (!plain) return std::unexpected(crypto_error(plain.error()));
    auto m = Metadata::decode(plain->bytes());
    if (!m) return std::unexpected(EnvelopeError::invalid(reason::kMetadata));
    out.meta = std::move(*m);
    transcript.absorb(sealed);
  }

  const std::uint32_t chunk_limit = h.chunk_size + 16;
  std::uint32_t index = 0;
  // The payload key set up once for all chunks; each chunk opens into the
  // same wiping buffer, which never holds a chunk whose tag failed. Sealed
  // chunks are read into the absorber's buffers in turn: the transcript
  // takes in the earlier ones on the absorber's thread while the next are
  // read and opened.
  auto gcm = ovra_crypto::aead::Context::create(*pk);
  if (!gcm) return std::unexpected(crypto_error(gcm.error()));
  SecretBytes plain;
  ovra_envelope::detail::ChunkAbsorber absorber(transcript);
  for (;;) {
    std::vector<std::uint8_t>& chunk = absorber.buffer();
    auto kind = ovra_envelope::detail::read_byte(src);
    if (!kind) return std::unexpected(std::move(kind.error()));
    if (*kind != kChunkMore && *kind != kChunkFinal) return std::unexpected(EnvelopeError::invalid(reason::kChunkKind));
    const bool final_chunk = *kind == kChunkFinal;
    auto len = ovra_envelope::detail::read_field(src, chunk_limit, chunk);
    if (!len) return std::unexpected(std::move(len.error()));
    const auto sealed = std::span<const std::uint8_t>(chunk.data(), *len);
    if (sealed.size() < ovra_crypto::aead::kTagBytes) {
      return std::unexpected(crypto_error(ovra_crypto::CryptoError::authentication_failed()));
    }
    plain.resize_for_overwrite(sealed.size() - ovra_crypto::aead::kTagBytes);
    if (auto r = gcm->open_into(h.nonce(index, final_chunk ? kFlagFinalChunk : kFlagChunk), hh, sealed,
                                plain.mutable_bytes());
        !r) {
      return std::unexpected(crypto_error(r.error()));
    }
    if (!final_chunk && plain.size() != h.chunk_size) {
      return std::unexpected(EnvelopeError::invalid(reason::kShortNonFinalChunk));
    }
    if (!plain.empty()) {
      if (auto r = sink.write_all(plain.bytes()); !r) return std::unexpected(io_error(std::move(r.error())));
    }
    absorber.absorb(*kind, sealed);
    out.plaintext_len += plain.size();
    if (progress) progress(out.plaintext_len);
    if (final_chunk) break;
    if (index == kLastChunkIndex) return std::unexpected(EnvelopeError::invalid(reason::kTooManyChunks));
    ++index;
  }
  absorber.wait();

  auto block_len = ovra_envelope::detail::read_field(src, sig_block_limit(h.suite.value()), field);
  if (!block_len) return std::unexpected(std::move(block_len.error()));
  auto block = ovra_crypto::aead::open(*pk, h.nonce(0, kFlagSignature), hh,
                                       std::span<const std::uint8_t>(field.data(), *block_len));
  if (!block) return std::unexpected(crypto_error(block.error()));

  {
    std::uint8_t extra = 0;
    auto r = src.read(std::span<std::uint8_t>(&extra, 1));
    if (!r) return std::unexpected(io_error(std::move(r.error())));
    if (*r != 0) return std::unexpected(EnvelopeError::invalid(reason::kTrailingData));
  }

  ovra_crypto::Reader reader(block->bytes());
  auto fp = reader.fixed<48>();
  if (!fp) return std::unexpected(crypto_error(fp.error()));
  auto signature = reader.bytes();
  if (!signature) return std::unexpected(crypto_error(signature.error()));
  if (auto r = reader.finish(); !r) return std::unexpected(crypto_error(r.error()));

  std::optional<ovra_crypto::VerifyingKey> vk;
  if (lookup) vk = lookup(*fp);
  if (!vk) return std::unexpected(EnvelopeError::unknown_signer());
  const Digest vk_fp = vk->fingerprint();
  const bool fp_ok = ovra_crypto::ct::equal(vk_fp, *fp);
  if (!fp_ok || vk->suite != h.suite) return std::unexpected(EnvelopeError::unknown_signer());

  const Digest digest = std::move(transcript).finish();
  if (auto r = vk->verify(kSigContext, digest, *signature); !r) {
    return std::unexpected(EnvelopeError::bad_signature());
  }

  if (auto r = sink.flush(); !r) return std::unexpected(io_error(std::move(r.error())));
  out.signer_fp = *fp;
  return out;
}

}  // namespace

Result<Sealed> encrypt_stream(const EncryptSettings& s, ByteSource& src, ByteSink& sink, const Progress& progress) {
  auto r = encrypt_impl(s, src, sink, progress);
  if (!r) sink.abort(r.error());
  return r;
}

Result<Opened> decrypt_stream(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                              const ovra_crypto::SuitePolicy& policy, const SignerLookup& lookup,
                              const Progress& progress) {
  auto r = decrypt_impl(src, sink, own, policy, lookup, progress);
  if (!r) sink.abort(r.error());
  return r;
}

Result<std::uint64_t> sealed_length(const EncryptSettings& s, std::uint64_t plaintext_len) {
  auto encoded_meta = check_settings(s);
  if (!encoded_meta) return std::unexpected(std::move(encoded_meta.error()));
  const ovra_crypto::SuiteId suite(s.suite);
  constexpr std::uint64_t kField = 4;  // a bytes() length
  constexpr std::uint64_t kTag = ovra_crypto::aead::kTagBytes;
  const std::uint64_t stanza = 1 + 48 + kField + ovra_crypto::kem::ciphertext_bytes(suite) + kField +
                               SecretKey32::kSize + kTag;
  const std::uint64_t head = kFixedHeaderBytes + 2 + stanza * s.recipients.size();
  const std::uint64_t meta = kField + encoded_meta->size() + kTag;
  const std::uint64_t chunks = std::max<std::uint64_t>(1, plaintext_len / s.chunk_size + (plaintext_len % s.chunk_size != 0));
  const std::uint64_t body = plaintext_len + chunks * (1 + kField + kTag);
  const std::uint64_t signature = kField + 48 + kField + ovra_crypto::sig::signature_bytes(suite) + kTag;
  return head + meta + body + signature;
}

Result<std::vector<std::uint8_t>> encrypt_bytes(const EncryptSettings& s, std::span<const std::uint8_t> plaintext) {
  SpanSource src(plaintext);
  VectorSink sink(plaintext.size() + 4'096);
  auto r = encrypt_stream(s, src, sink);
  if (!r) return std::unexpected(std::move(r.error()));
  return sink.take();
}

Result<OpenedBytes> decrypt_bytes(std::span<const std::uint8_t> envelope, const ovra_crypto::KemSecretKey& own,
                                  const ovra_crypto::SuitePolicy& policy, const SignerLookup& lookup) {
  SpanSource src(envelope);
  // The plaintext is never longer than the envelope; reserving that much
  // keeps it in one wiping allocation.
  SecretSink sink(envelope.size());
  auto r = decrypt_stream(src, sink, own, policy, lookup);
  if (!r) return std::unexpected(std::move(r.error()));
  return OpenedBytes{std::move(*r), sink.take()};
}

}  // namespace ovra_envelope::format

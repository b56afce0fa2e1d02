// Changing an envelope's recipients without touching its contents.
#include "internal.h"
#include "ovra/envelope/format.h"

namespace ovra_envelope::format {

namespace {

// Recovers the content key with the caller's own secret key, wraps it anew for each recipient,
// then writes the old fixed header with the new stanzas and copies the rest as it stands. Nothing
// in that rest is decrypted or verified here.
Result<std::uint64_t> rewrap_impl(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                                  const ovra_crypto::SuitePolicy& policy, std::span<const Recipient> recipients) {
  if (recipients.empty() || recipients.size() > kMaxRecipients) {
    return std::unexpected(EnvelopeError::invalid(reason::kRecipientCount));
  }
  auto head = read_head(src, policy);
  if (!head) return std::unexpected(std::move(head.error()));
  // Each suite is checked before the content key is unwrapped, so a mixed list costs no key
  // operation.
  for (const auto& r : recipients) {
    if (r.key.suite != head->fixed.suite) {
      return std::unexpected(EnvelopeError::invalid(reason::kRecipientSuiteMismatch));
    }
  }
  auto cek = unwrap_cek(*head, own);
  if (!cek) return std::unexpected(std::move(cek.error()));
  // The new stanzas are tied to this hash. The fixed header is written back unchanged below, so
  // the hash still holds for the new envelope.
  const ovra_crypto::Digest hh = head->fixed.hash();
  std::vector<Stanza> stanzas;
  stanzas.reserve(recipients.size());
  for (const auto& r : recipients) {
    auto st = wrap_for(hh, r.key, *cek);
    if (!st) return std::unexpected(std::move(st.error()));
    stanzas.push_back(std::move(*st));
  }

  // The sink gets its first byte only once every wrap has succeeded. The count covers both the new
  // head and the copied rest.
  CountingWriter w(sink);
  if (auto r = write_head(w, head->fixed, stanzas); !r) return std::unexpected(std::move(r.error()));
  std::vector<std::uint8_t> buf(64 * 1024);
  for (;;) {
    auto n = src.read(buf);
    if (!n) return std::unexpected(ovra_envelope::detail::io_error(std::move(n.error())));
    if (*n == 0) break;
    // A source claiming more than the buffer holds would make the span below run past its end.
    if (*n > buf.size()) {
      return std::unexpected(ovra_envelope::detail::io_error({"source delivered more bytes than asked for", 0}));
    }
    if (auto r = w.write_all(std::span<const std::uint8_t>(buf.data(), *n)); !r) {
      return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
    }
  }
  if (auto r = w.flush(); !r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
  return w.count();
}

}  // namespace

Result<std::uint64_t> rewrap_stream(ByteSource& src, ByteSink& sink, const ovra_crypto::KemSecretKey& own,
                                    const ovra_crypto::SuitePolicy& policy, std::span<const Recipient> recipients) {
  auto r = rewrap_impl(src, sink, own, policy, recipients);
  // One place reports failure to the sink, including failures that come before any write.
  if (!r) sink.abort(r.error());
  return r;
}

Result<std::vector<std::uint8_t>> rewrap_bytes(std::span<const std::uint8_t> envelope,
                                               const ovra_crypto::KemSecretKey& own,
                                               const ovra_crypto::SuitePolicy& policy,
                                               std::span<const Recipient> recipients) {
  SpanSource src(envelope);
  VectorSink sink(envelope.size() + 4'096);
  auto r = rewrap_stream(src, sink, own, policy, recipients);
  if (!r) return std::unexpected(std::move(r.error()));
  return sink.take();
}

}  // namespace ovra_envelope::format

// Fuzz entry for head reading and metadata decoding. Every input is tried as
// a metadata record and as an envelope head; whatever reads must write back
// to the same bytes, and reading one byte per call must agree with reading
// whole buffers.
#include <cstddef>
#include <cstdint>
#include <span>

#include "ovra/envelope/format.h"

namespace {

using namespace ovra_envelope;

class OneByteSource final : public ByteSource {
 public:
  explicit OneByteSource(std::span<const std::uint8_t> d) : inner_(d) {}
  ReadResult read(std::span<std::uint8_t> buf) override { return inner_.read(buf.first(buf.empty() ? 0 : 1)); }

 private:
  SpanSource inner_;
};

void check(bool ok) {
  if (!ok) __builtin_trap();
}

void fuzz_metadata(std::span<const std::uint8_t> in) {
  auto m = Metadata::decode(in);
  if (!m) return;
  const auto again = m->encode();
  check(again.size() == in.size() && std::equal(again.begin(), again.end(), in.begin()));
}

void fuzz_head(std::span<const std::uint8_t> in) {
  static const auto policy = ovra_crypto::SuitePolicy::default_policy();
  SpanSource whole(in);
  auto head = format::read_head(whole, policy);
  OneByteSource bytewise(in);
  auto head1 = format::read_head(bytewise, policy);
  check(head.has_value() == head1.has_value());
  if (!head) {
    check(head.error() == head1.error());
    check(!head.error().to_string().empty());
    return;
  }
  check(head->fixed == head1->fixed && head->stanzas == head1->stanzas);
  check(!head->stanzas.empty() && head->stanzas.size() <= format::kMaxRecipients);
  check(head->recipient_key_ids().size() == head->stanzas.size());
  // Writing the head back gives exactly the bytes it was read from.
  VectorSink sink;
  CountingWriter w(sink);
  check(format::write_head(w, head->fixed, head->stanzas).has_value());
  check(w.count() == whole.position());
  check(std::equal(sink.bytes().begin(), sink.bytes().end(), in.begin()));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> in(data, size);
  fuzz_metadata(in);
  fuzz_head(in);
  return 0;
}

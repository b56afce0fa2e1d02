// Head reading and writing, field limits, nonces and error texts. These use
// hand-built heads; no key material is involved.
#include <gtest/gtest.h>

#include "test_util.h"

namespace ovra_envelope_test {
namespace {

// Defaults describe a suite-1 head that reads without error, so a test names just the fields it
// changes. The two lengths serve both as the written prefix and as the number of filler bytes
// after it.
struct HeadShape {
  std::array<std::uint8_t, 4> magic = {'O', 'V', 'R', 'A'};
  std::uint16_t version = 1;
  std::uint16_t suite = 1;
  std::uint32_t chunk = 65'536;
  std::uint16_t count = 1;
  std::uint8_t type = 1;
  std::uint32_t ct_len = 1'120;
  std::uint32_t wrapped_len = 48;
};

// Appends the low `width` bytes of `v`, highest first: 1,024 with width 4 gives 00 00 04 00. Bits
// above that width are dropped.
void be(Bytes& b, std::uint64_t v, int width) {
  for (int i = width - 1; i >= 0; --i) b.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Writes 4 + 2 + 2 + 16 + 4 + 7 + 32 = 67 bytes of fixed header, then the two-byte stanza count,
// so the first stanza starts at offset 69. A default stanza takes 1 + 48 + 4 + 1,120 + 4 + 48 =
// 1,225 bytes, which makes a default head 1,294 bytes long.
Bytes build(const HeadShape& s, std::size_t stanzas_written = SIZE_MAX) {
  Bytes b(s.magic.begin(), s.magic.end());
  be(b, s.version, 2);
  be(b, s.suite, 2);
  for (int i = 0; i < 16; ++i) b.push_back(static_cast<std::uint8_t>(0xa0 + i));
  be(b, s.chunk, 4);
  for (int i = 0; i < 7; ++i) b.push_back(static_cast<std::uint8_t>(0x70 + i));
  for (int i = 0; i < 32; ++i) b.push_back(static_cast<std::uint8_t>(0xc0 + i));
  be(b, s.count, 2);
  const std::size_t n = std::min<std::size_t>(s.count, stanzas_written);
  for (std::size_t k = 0; k < n; ++k) {
    b.push_back(s.type);
    // Key id bytes count up from the stanza's index, so the first byte of an id tells which stanza
    // it came from.
    for (int i = 0; i < 48; ++i) b.push_back(static_cast<std::uint8_t>(k + static_cast<std::size_t>(i)));
    be(b, s.ct_len, 4);
    b.insert(b.end(), s.ct_len, 0x11);
    be(b, s.wrapped_len, 4);
    b.insert(b.end(), s.wrapped_len, 0x22);
  }
  return b;
}

// Each row changes little from a head that reads, so a refusal points at the changed field. Where
// two fields are wrong, the expected error is that of the check that comes first.
TEST(Head, ReadsAndLimitsInTheirOrder) {
  const auto policy = SuitePolicy::default_policy();
  const auto invalid = [](std::string_view r) { return EnvelopeError::invalid(r); };
  struct Case {
    const char* what;
    HeadShape shape;
    std::optional<EnvelopeError> want;  // nullopt: reads
  };
  // Limits are tried on both sides, the last value that passes and the first that fails. The row
  // with 1,024 stanzas shrinks both fields to 4 bytes, which keeps it at 69 + 1,024 * 65 = 66,629
  // bytes instead of well over a million. An empty kem_ct reads because the reader checks just the
  // upper bound; the exact length is a matter for the KEM when the stanza is opened.
  const std::vector<Case> cases = {
      {"defaults", {}, std::nullopt},
      {"chunk 1024", {.chunk = 1'024}, std::nullopt},
      {"chunk 16 MiB", {.chunk = 16'777'216}, std::nullopt},
      {"chunk 1023", {.chunk = 1'023}, invalid(reason::kChunkSize)},
      {"chunk 16 MiB + 1", {.chunk = 16'777'217}, invalid(reason::kChunkSize)},
      {"bad magic wins over version", {.magic = {'O', 'V', 'R', 'B'}, .version = 2}, invalid(reason::kBadMagic)},
      {"version 2", {.version = 2}, EnvelopeError::unsupported_version(2)},
      {"version 0", {.version = 0}, EnvelopeError::unsupported_version(0)},
      {"suite 0", {.suite = 0}, EnvelopeError::from_crypto(CryptoError::unsupported_suite(0))},
      {"suite 4", {.suite = 4}, EnvelopeError::from_crypto(CryptoError::unsupported_suite(4))},
      {"0 stanzas", {.count = 0}, invalid(reason::kRecipientCount)},
      {"1025 stanzas", {.count = 1'025}, invalid(reason::kRecipientCount)},
      {"1024 stanzas", {.count = 1'024, .ct_len = 4, .wrapped_len = 4}, std::nullopt},
      {"stanza type 2", {.type = 2}, invalid(reason::kUnknownStanzaType)},
      {"kem_ct at the suite-1 limit", {.ct_len = 1'120}, std::nullopt},
      {"kem_ct over the suite-1 limit", {.ct_len = 1'121}, invalid(reason::kFieldExceedsLimit)},
      {"kem_ct of suite-3 length in suite 1", {.ct_len = 37'717}, invalid(reason::kFieldExceedsLimit)},
      {"kem_ct at the suite-2 limit", {.suite = 2, .ct_len = 1'600}, std::nullopt},
      {"kem_ct over the suite-2 limit", {.suite = 2, .ct_len = 1'601}, invalid(reason::kFieldExceedsLimit)},
      {"kem_ct at the suite-3 limit", {.suite = 3, .ct_len = 37'717}, std::nullopt},
      {"kem_ct over the suite-3 limit", {.suite = 3, .ct_len = 37'718}, invalid(reason::kFieldExceedsLimit)},
      {"short kem_ct passes the reader", {.ct_len = 0}, std::nullopt},
      {"wrapped 64", {.wrapped_len = 64}, std::nullopt},
      {"wrapped 65", {.wrapped_len = 65}, invalid(reason::kFieldExceedsLimit)},
  };
  for (const auto& c : cases) {
    Bytes bytes = build(c.shape);
    // One byte beyond the head lets the position check below tell a reader that stops in time from
    // one that reads ahead.
    bytes.push_back(0xee);  // the start of the sealed metadata
    SpanSource src(bytes);
    auto head = format::read_head(src, policy);
    if (!c.want) {
      ASSERT_TRUE(head) << c.what << ": " << head.error().to_string();
      EXPECT_EQ(head->stanzas.size(), c.shape.count) << c.what;
      EXPECT_EQ(head->fixed.chunk_size, c.shape.chunk) << c.what;
      EXPECT_EQ(head->fixed.suite.value(), c.shape.suite) << c.what;
      EXPECT_EQ(src.position(), bytes.size() - 1) << c.what << ": the source stops at the metadata";
      // What was read writes back to the same bytes.
      VectorSink out;
      // The writer's count has to equal the head's length, which leaves out the extra byte.
      CountingWriter w(out);
      ASSERT_TRUE(format::write_head(w, head->fixed, head->stanzas)) << c.what;
      EXPECT_EQ(out.bytes(), Bytes(bytes.begin(), bytes.end() - 1)) << c.what;
      EXPECT_EQ(w.count(), bytes.size() - 1) << c.what;
    } else {
      EXPECT_TRUE(is_error(head, *c.want)) << c.what;
    }
  }
}

// Suite 3 is a known suite, yet a policy without it gives the same error as an unknown number.
// Position 8 is magic, version and suite (4 + 2 + 2), so the 16-byte id after them has not been
// touched.
TEST(Head, PolicyRefusesTheSuiteBeforeTheIdIsRead) {
  const Bytes bytes = build({.suite = 3, .ct_len = 37'717});
  SpanSource src(bytes);
  const SuitePolicy only12{{ovra_crypto::SuiteId(1), ovra_crypto::SuiteId(2)}};
  auto head = format::read_head(src, only12);
  EXPECT_TRUE(is_error(head, EnvelopeError::from_crypto(CryptoError::unsupported_suite(3))));
  EXPECT_EQ(src.position(), 8u);
}

// Two stanzas make the head 69 + 2 * 1,225 = 2,519 bytes, and each shorter prefix has to give the
// truncation error, whichever field the cut falls in.
TEST(Head, EndOfInputAnywhereIsTruncatedAndReadErrorsAreIo) {
  const auto policy = SuitePolicy::default_policy();
  const Bytes bytes = build({.count = 2});
  for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
    SpanSource src(std::span<const std::uint8_t>(bytes).first(cut));
    EXPECT_TRUE(is_error(format::read_head(src, policy), EnvelopeError::truncated())) << "cut at " << cut;
  }
  // The offsets lie at the start, inside the magic, at the stanza count, at the first stanza and
  // inside its ciphertext. A failed read must keep its own message and code and not pass for an
  // early end.
  for (std::size_t fail : {std::size_t{0}, std::size_t{3}, std::size_t{67}, std::size_t{69}, std::size_t{200}}) {
    FailingSource src(bytes, fail);
    EXPECT_TRUE(is_error(format::read_head(src, policy), EnvelopeError::from_io({"disk on fire", 5})))
        << "fail at " << fail;
  }
  // The whole head, one byte per read.
  SplitSource bytewise(bytes, 1);
  auto head = format::read_head(bytewise, policy);
  ASSERT_TRUE(head);
  EXPECT_EQ(head->recipient_key_ids().size(), 2u);
  // The second stanza's id starts with 1, so this also checks that ids come back in stanza order.
  EXPECT_EQ(head->recipient_key_ids()[1][0], 1);
}

// The sample field is a prefix of 3, its three bytes and a stray 'z' that a correct read leaves
// alone.
TEST(Head, FieldReadersAndWriters) {
  // rbytes: a length equal to the limit reads, one above is refused before
  // anything else is read.
  const Bytes field = {0, 0, 0, 3, 'a', 'b', 'c', 'z'};
  {
    SpanSource src(field);
    auto r = format::rbytes(src, 3);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (Bytes{'a', 'b', 'c'}));
  }
  {
    SpanSource src(field);
    EXPECT_TRUE(is_error(format::rbytes(src, 2), EnvelopeError::invalid(reason::kFieldExceedsLimit)));
    // Just the four-byte prefix has been consumed when the limit check refuses.
    EXPECT_EQ(src.position(), 4u);
  }
  {
    // The largest possible length is one above this limit. With no body behind it, a reader that
    // tried the body first would report truncation instead.
    const Bytes huge = {0xff, 0xff, 0xff, 0xff};
    SpanSource src(huge);
    EXPECT_TRUE(is_error(format::rbytes(src, 0xffff'fffe), EnvelopeError::invalid(reason::kFieldExceedsLimit)));
  }
  {
    // The prefix promises three bytes but two are left, so the length passes the limit and the
    // read then runs out.
    SpanSource src(std::span<const std::uint8_t>(field).first(6));
    EXPECT_TRUE(is_error(format::rbytes(src, 3), EnvelopeError::truncated()));
  }
  {
    // A fixed-size read has to collect its 7 bytes over seven short reads; the last one is 'c'.
    SplitSource src(field, 1);
    auto r = format::rd<7>(src);
    ASSERT_TRUE(r);
    EXPECT_EQ((*r)[6], 'c');
  }
  VectorSink out;
  CountingWriter w(out);
  ASSERT_TRUE(format::wbytes(w, Bytes{'x', 'y'}));
  ASSERT_TRUE(format::wbytes(w, Bytes{}));
  // An empty field still writes its four-byte zero length, so the total is (4 + 2) + (4 + 0) = 10.
  EXPECT_EQ(out.bytes(), (Bytes{0, 0, 0, 2, 'x', 'y', 0, 0, 0, 0}));
  EXPECT_EQ(w.count(), 10u);

  RecordingSink failing(0);
  CountingWriter fw(failing);
  EXPECT_TRUE(is_error(format::wbytes(fw, Bytes{1}), EnvelopeError::from_io({"no space left on device", 28})));
  // Bytes the sink did not take are not counted.
  EXPECT_EQ(fw.count(), 0u);
}

// The count is stored in 16 bits, where 65,537 would turn into 1 and pass. The writer therefore
// has to compare the full list size, and do it before the fixed header goes out, as the empty sink
// shows.
TEST(Head, WriterRefusesStanzaCountsItCannotWrite) {
  FixedHeader h;
  h.suite = ovra_crypto::SuiteId(1);
  h.chunk_size = 1'024;
  for (std::size_t n : {std::size_t{0}, std::size_t{1'025}, std::size_t{65'537}}) {
    std::vector<Stanza> stanzas(n);
    RecordingSink sink;
    CountingWriter w(sink);
    EXPECT_TRUE(is_error(format::write_head(w, h, stanzas), EnvelopeError::invalid(reason::kRecipientCount))) << n;
    EXPECT_TRUE(sink.bytes.empty());
  }
}

// Unknown suites 0 and 4 get a limit of 0, which leaves room for no more than an empty field. The
// two maximum constants must match the suite-3 row, the largest, and are checked when the test is
// built.
TEST(Head, FieldLimitsBySuite) {
  struct Row {
    std::uint16_t suite;
    std::uint32_t kem_ct, sig_block;
  };
  const Row rows[] = {{0, 0, 0}, {1, 1'120, 3'453}, {2, 1'600, 4'771}, {3, 37'717, 54'627}, {4, 0, 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.suite);
    EXPECT_EQ(format::kem_ct_limit(r.suite), r.kem_ct);
    EXPECT_EQ(format::sig_block_limit(r.suite), r.sig_block);
  }
  static_assert(format::kMaxKemCiphertextBytes == 37'717);
  static_assert(format::kMaxSignatureBlockBytes == 54'627);
}

// A nonce is the 7-byte prefix, a four-byte big-endian index and one flag byte, 12 in all. The
// first chunk and the metadata both use index 0, so the flag alone keeps their nonces apart.
TEST(Head, NoncesAndHeaderLayout) {
  FixedHeader h;
  h.suite = ovra_crypto::SuiteId(2);
  h.envelope_id.fill(0x11);
  h.chunk_size = 0x01020304;
  h.nonce_prefix = {1, 2, 3, 4, 5, 6, 7};
  h.commitment.fill(0x33);
  using N = ovra_crypto::aead::Nonce;
  EXPECT_EQ(h.nonce(5, format::kFlagFinalChunk), (N{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 5, 1}));
  EXPECT_EQ(h.nonce(0, format::kFlagMetadata), (N{1, 2, 3, 4, 5, 6, 7, 0, 0, 0, 0, 2}));
  // A high index shows that all four index bytes are written.
  EXPECT_EQ(h.nonce(0xfffffffe, format::kFlagChunk), (N{1, 2, 3, 4, 5, 6, 7, 0xff, 0xff, 0xff, 0xfe, 0}));

  const auto enc = h.encode();
  const Bytes want_start = {'O', 'V', 'R', 'A', 0, 1, 0, 2};
  EXPECT_TRUE(std::equal(want_start.begin(), want_start.end(), enc.begin()));
  // The chunk size follows 4 + 2 + 2 + 16 = 24 bytes and takes offsets 24 to 27, the nonce prefix
  // 28 to 34, and the commitment starts at 35. Distinct byte values in each field would expose a
  // wrong byte order.
  EXPECT_EQ(enc[24], 1);
  EXPECT_EQ(enc[27], 4);
  EXPECT_EQ(enc[28], 1);
  EXPECT_EQ(enc[34], 7);
  EXPECT_EQ(enc[35], 0x33);
  // The hash covers the encoded header under its own label, so a change in the layout changes the
  // hash as well.
  EXPECT_EQ(h.hash(), ovra_crypto::hash::sha384_parts("ovra/v1/envelope/header", {std::span<const std::uint8_t>(enc)}));
}

// Numbers are compared as literals, so reordering the error kinds fails here even if the texts
// stay right. Crypto errors keep low codes, i/o is 7, and the envelope's own errors run from 8 to
// 14.
TEST(Errors, TextsAndSharedNumbering) {
  struct Case {
    EnvelopeError e;
    std::string text;
    int code;
  };
  const std::vector<Case> cases = {
      {EnvelopeError::from_crypto(CryptoError::unsupported_suite(3)), "unsupported cryptographic suite 0x0003", 0},
      {EnvelopeError::from_crypto(CryptoError::malformed("trailing bytes")),
       "malformed cryptographic input: trailing bytes", 1},
      {auth_failed(), "authentication failed", 2},
      {EnvelopeError::from_crypto(CryptoError::non_contributory()), "non-contributory key agreement", 6},
      {EnvelopeError::from_io({"broken pipe", 32}), "i/o: broken pipe", 7},
      {EnvelopeError::invalid(reason::kChunkKind), "invalid envelope format: chunk kind", 8},
      {EnvelopeError::unsupported_version(2), "unsupported envelope version 2", 9},
      {EnvelopeError::not_recipient(), "this device is not a recipient of the object", 10},
      {EnvelopeError::commitment_mismatch(), "key commitment mismatch", 11},
      {EnvelopeError::unknown_signer(), "unknown or untrusted signer", 12},
      {EnvelopeError::bad_signature(), "sender signature invalid", 13},
      {EnvelopeError::truncated(), "truncated envelope", 14},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.e.to_string(), c.text);
    EXPECT_EQ(c.e.code(), c.code) << c.text;
  }
  // The largest 16-bit version prints in decimal, unlike the suite number above, which prints as
  // four hex digits.
  EXPECT_EQ(EnvelopeError::unsupported_version(65'535).to_string(), "unsupported envelope version 65535");
}

}  // namespace
}  // namespace ovra_envelope_test

// Sealing and opening: round trips in memory and over streams, the order of
// the checks, signer handling, and what reaches a sink when.
#include <gtest/gtest.h>

#include "ovra/crypto/canon.h"
#include "ovra/crypto/kdf.h"
#include "test_util.h"

namespace ovra_envelope_test {
namespace {

constexpr std::uint32_t kCs = 1'024;

// What one streamed sealing produced: the envelope bytes, the sealer's own summary and each
// plaintext total it reported as progress.
struct Sealing {
  Bytes env;
  Sealed info;
  std::vector<std::uint64_t> progress;
};

// Seals with the randomness fixed by `seed`, reading `step` bytes per read.
Sealing seal_stream(const EncryptSettings& s, const Bytes& pt, std::uint64_t seed, std::size_t step) {
  FixedRandom rnd(seed);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  SplitSource src(pt, step);
  RecordingSink sink;
  Sealing out;
  auto r = format::encrypt_stream(s, src, sink, [&](std::uint64_t n) { out.progress.push_back(n); });
  EXPECT_TRUE(r) << r.error().to_string();
  // A failed expectation does not stop the helper, so the empty result goes back and the caller's
  // comparison fails too, without reading an absent value.
  if (!r) return out;
  EXPECT_EQ(sink.flushes, 1);
  EXPECT_EQ(sink.aborts, 0);
  out.env = std::move(sink.bytes);
  out.info = *r;
  return out;
}

// Uses the same fixed randomness as seal_stream, so equal settings, plaintext and seed must give
// byte-identical envelopes from both.
Bytes seal_bytes(const EncryptSettings& s, const Bytes& pt, std::uint64_t seed) {
  FixedRandom rnd(seed);
  ovra_crypto::rand::ScopedTestSource use(rnd);
  auto r = format::encrypt_bytes(s, pt);
  EXPECT_TRUE(r) << r.error().to_string();
  return r ? *r : Bytes{};
}

// Running totals, one per chunk. With chunks of 1,024, a length of 2,049 gives 1,024, 2,048 and
// 2,049; a length of 0 still gives one report, of 0, because an empty plaintext has one empty
// chunk.
std::vector<std::uint64_t> expected_progress(std::size_t n, std::size_t cs) {
  std::vector<std::uint64_t> p;
  if (n == 0) return {0};
  for (std::size_t done = 0; done < n;) {
    done = std::min(n, done + cs);
    p.push_back(done);
  }
  return p;
}

class RoundTrip : public ::testing::TestWithParam<std::uint16_t> {};

// Seals each length three ways (in memory, in large reads and byte by byte), requires identical
// output, checks the layout field by field, then opens it both in memory and as a stream.
TEST_P(RoundTrip, ChunkBoundariesStreamsAndMemoryAgree) {
  const std::uint16_t suite = GetParam();
  const Device& me = device(suite);
  const std::vector<Recipient> to = {me.recipient()};
  Metadata m = test_meta(meta::kFile);
  m.name = "report.pdf";
  m.size = 12;
  m.extra = pattern(1'000);
  const auto s = settings(to, me.sig, m, kCs, suite);
  const auto policy = SuitePolicy::default_policy();
  // Lengths sit on, just below and just above multiples of the chunk size, where the choice of the
  // final chunk can go wrong by one.
  std::vector<std::size_t> sizes = {0, 1, kCs - 1, kCs, kCs + 1, 2 * kCs - 1, 2 * kCs, 2 * kCs + 1, 3 * kCs, 3 * kCs + 1};
  if (suite == 3) sizes = {0, kCs - 1, kCs, kCs + 1, 2 * kCs + 1};  // suite-3 signing is slow

  for (std::size_t n : sizes) {
    SCOPED_TRACE("plaintext " + std::to_string(n));
    const Bytes pt = pattern(n, static_cast<std::uint8_t>(n));
    const std::uint64_t seed = 1'000 + n;
    const Bytes mem = seal_bytes(s, pt, seed);
    const Sealing whole = seal_stream(s, pt, seed, SIZE_MAX);
    const Sealing bytewise = seal_stream(s, pt, seed, 1);
    ASSERT_FALSE(mem.empty());
    EXPECT_EQ(format::sealed_length(s, n).value_or(0), mem.size());
    EXPECT_EQ(whole.env, mem);
    EXPECT_EQ(bytewise.env, mem);
    EXPECT_EQ(whole.info.envelope_len, mem.size());
    EXPECT_EQ(whole.info.plaintext_len, n);
    // The envelope id starts at byte 8 of the envelope.
    EXPECT_TRUE(std::equal(whole.info.envelope_id.begin(), whole.info.envelope_id.end(), mem.begin() + 8));
    EXPECT_EQ(whole.progress, expected_progress(n, kCs));
    // Progress follows the chunks sealed, not the reads made, so one-byte reads report the same
    // totals.
    EXPECT_EQ(bytewise.progress, whole.progress);
    EXPECT_NE(seal_bytes(s, pt, seed + 1), mem) << "fresh randomness gives a fresh envelope";

    // Layout: chunk count, kinds, sizes and the total length.
    const Layout l = layout_of(mem);
    // Rounds up, with one chunk for an empty plaintext. 1,025 bytes give two chunks, and 2,048
    // also give two: an exact multiple ends in a full final chunk, not in an extra empty one.
    const std::size_t want_chunks = n == 0 ? 1 : (n + kCs - 1) / kCs;
    ASSERT_EQ(l.chunks.size(), want_chunks);
    // Rebuilds the total length from its parts, so a field of unexpected size shows up at the end.
    // 67 + 2 bytes stand before the stanzas; each 4 below is a length prefix and the 48 is the
    // recipient's key id.
    std::size_t total = 67 + 2;
    for (const auto& st : l.stanzas) total += 1 + 48 + 4 + st.ct_len + 4 + st.w_len;
    EXPECT_EQ(l.stanzas[0].ct_len, format::kem_ct_limit(suite));
    // The 32-byte content key plus a 16-byte authentication tag.
    EXPECT_EQ(l.stanzas[0].w_len, 48u);
    total += 4 + l.meta_len;
    EXPECT_EQ(l.meta_len, m.encode().size() + 16);
    for (std::size_t i = 0; i < l.chunks.size(); ++i) {
      const bool last = i + 1 == l.chunks.size();
      EXPECT_EQ(l.chunks[i].kind, last ? 2 : 1);
      // The last chunk holds what is left, and each body carries a 16-byte tag. For 1,025 bytes
      // the bodies are 1,040 and 17 bytes long.
      EXPECT_EQ(l.chunks[i].body_len, (last ? n - i * kCs : kCs) + 16);
      total += 1 + 4 + l.chunks[i].body_len;
    }
    // The 68 extra bytes are the signer's 48-byte fingerprint, the 4-byte length before the
    // signature and the 16-byte tag of the sealed block.
    EXPECT_EQ(l.sig_len, ovra_crypto::sig::signature_bytes(ovra_crypto::SuiteId(suite)) + 68);
    EXPECT_EQ(l.sig_len + 12, format::sig_block_limit(suite));
    total += 4 + l.sig_len;
    EXPECT_EQ(total, mem.size());
    EXPECT_EQ(l.end, mem.size());

    // Opening in memory.
    auto opened = format::decrypt_bytes(mem, me.kem, policy, lookup_for(me.vk()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(to_bytes(opened->plaintext.bytes()), pt);
    EXPECT_EQ(opened->opened.meta, m);
    EXPECT_EQ(opened->opened.plaintext_len, n);
    EXPECT_EQ(opened->opened.signer_fp, me.vk().fingerprint());
    SpanSource head_src(mem);
    EXPECT_EQ(opened->opened.header, format::read_head(head_src, policy)->fixed);

    // Opening a stream read one byte at a time.
    SplitSource src(mem, 1);
    RecordingSink sink;
    std::vector<std::uint64_t> progress;
    auto streamed = format::decrypt_stream(src, sink, me.kem, policy, lookup_for(me.vk()),
                                           [&](std::uint64_t v) { progress.push_back(v); });
    ASSERT_TRUE(streamed) << streamed.error().to_string();
    EXPECT_EQ(sink.bytes, pt);
    EXPECT_EQ(sink.flushes, 1);
    EXPECT_EQ(sink.aborts, 0);
    EXPECT_EQ(progress, expected_progress(n, kCs));
    EXPECT_EQ(streamed->plaintext_len, n);
  }
}

// Chunks of 1 MiB: the transcript takes in each sealed chunk on a second
// thread while the following ones are sealed or opened. Lengths around the
// chunk boundaries, and more chunks than wait for the transcript at once,
// seal to the computed length and open again; an opening that
// fails in a later chunk, with a chunk still being absorbed, fails once.
TEST(Envelope, LargeChunksSealOpenAndFailOnce) {
  constexpr std::uint32_t kBig = 1'048'576;
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  const Metadata m = test_meta(meta::kFile);
  const auto s = settings(to, me.sig, m, kBig, 1);
  const auto policy = SuitePolicy::default_policy();
  for (std::size_t n : {std::size_t{0}, std::size_t{kBig} - 1, std::size_t{kBig}, 3 * std::size_t{kBig} + 5,
                        9 * std::size_t{kBig} + 1}) {
    SCOPED_TRACE("plaintext " + std::to_string(n));
    const Bytes pt = pattern(n, 7);
    // Reads of 70,000 bytes do not divide 1 MiB, so chunk ends fall inside a read. The same holds
    // for the 100,000-byte reads used for opening.
    const Sealing sealed = seal_stream(s, pt, 42 + n, 70'000);
    EXPECT_EQ(sealed.env, seal_bytes(s, pt, 42 + n));
    EXPECT_EQ(format::sealed_length(s, n).value_or(0), sealed.env.size());
    SplitSource src(sealed.env, 100'000);
    RecordingSink sink;
    auto opened = format::decrypt_stream(src, sink, me.kem, policy, lookup_for(me.vk()));
    ASSERT_TRUE(opened) << opened.error().to_string();
    EXPECT_EQ(sink.bytes, pt);
    EXPECT_EQ(sink.flushes, 1);
  }
  // Three full chunks and a final one of 5 bytes, so the third chunk is not the last.
  const Bytes env = seal_bytes(s, pattern(3 * kBig + 5, 7), 9);
  const Layout l = layout_of(env);
  ASSERT_EQ(l.chunks.size(), 4u);
  struct Case {
    const char* what;
    std::size_t flip;  // byte flipped; SIZE_MAX: cut after the third chunk
    EnvelopeError want;
  };
  // The signature block is itself sealed, so a flipped bit in it fails authentication before any
  // signature is checked. The cut falls exactly on a chunk border: every chunk left is whole, and
  // only the missing final chunk gives it away.
  const Case cases[] = {
      {"third chunk's body flipped", l.chunks[2].body_off + 9, auth_failed()},
      {"signature block flipped", l.end - 20, auth_failed()},
      {"cut after the third chunk", SIZE_MAX, EnvelopeError::truncated()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bad = env;
    if (c.flip == SIZE_MAX) {
      bad.resize(l.chunks[2].body_off + l.chunks[2].body_len);
    } else {
      bad[c.flip] ^= 0x01;
    }
    SpanSource src(bad);
    RecordingSink sink;
    EXPECT_TRUE(is_error(format::decrypt_stream(src, sink, me.kem, policy, lookup_for(me.vk())), c.want));
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_EQ(sink.aborts, 1);
  }
  const Bytes plain = pattern(3 * kBig + 5, 7);
  // Delivers two full chunks and 10 bytes of the third before failing, so sealing stops with
  // earlier chunks already under way.
  FailingSource failing(plain, 2 * kBig + 10);
  RecordingSink sink;
  EXPECT_TRUE(is_error(format::encrypt_stream(s, failing, sink), EnvelopeError::from_io({"disk on fire", 5})));
  EXPECT_EQ(sink.flushes, 0);
  EXPECT_EQ(sink.aborts, 1);
}

INSTANTIATE_TEST_SUITE_P(Suites, RoundTrip, ::testing::Values(1, 2, 3));

// The largest recipient list is accepted and each tried recipient can open the envelope; one more
// recipient is refused.
TEST(Envelope, ThousandTwentyFourRecipients) {
  std::vector<KemSecretKey> keys;
  std::vector<Recipient> to;
  for (int i = 0; i < 1'024; ++i) {
    auto k = KemSecretKey::generate(1);
    ASSERT_TRUE(k);
    // The public key has to be taken before the secret key is moved into the list on the next
    // line.
    to.push_back(Recipient{k->public_key()});
    keys.push_back(std::move(*k));
  }
  const Device& me = device(1);
  const Metadata m = test_meta();
  const Bytes pt = pattern(5'000);
  auto env = format::encrypt_bytes(settings(to, me.sig, m, kCs, 1), pt);
  ASSERT_TRUE(env) << env.error().to_string();
  SpanSource hs(*env);
  auto head = format::read_head(hs, SuitePolicy::default_policy());
  ASSERT_TRUE(head);
  ASSERT_EQ(head->stanzas.size(), 1'024u);
  // First, middle and last positions show that the search covers the whole list and that stanzas
  // keep the order of the recipients.
  for (std::size_t i : {std::size_t{0}, std::size_t{511}, std::size_t{1'023}}) {
    EXPECT_EQ(head->recipient_key_ids()[i], to[i].key.fingerprint());
    auto opened = format::decrypt_bytes(*env, keys[i], SuitePolicy::default_policy(), lookup_for(me.vk()));
    ASSERT_TRUE(opened) << i << ": " << opened.error().to_string();
    EXPECT_EQ(to_bytes(opened->plaintext.bytes()), pt);
  }
  std::vector<Recipient> too_many = to;
  // A repeated key serves as well as a new one here, since the expected error is about the count.
  too_many.push_back(to[0]);
  EXPECT_TRUE(is_error(format::encrypt_bytes(settings(too_many, me.sig, m, kCs, 1), pt),
                       EnvelopeError::invalid(reason::kRecipientCount)));
}

// Each case breaks a rule that sealing checks before it reads or writes. Where a case breaks two
// rules, the expected error also fixes which check runs first.
TEST(Envelope, SealingChecksComeFirstInTheirOrder) {
  const Device& d1 = device(1);
  const Device& d2 = device(2);
  const std::vector<Recipient> one = {d1.recipient()};
  const std::vector<Recipient> mixed = {d1.recipient(), d2.recipient()};
  const std::vector<Recipient> many(1'025, d1.recipient());
  const std::vector<Recipient> none;
  const Metadata ok = test_meta();
  Metadata kind0 = test_meta(0), kind6 = test_meta(6);
  Metadata bad_utf8 = test_meta();
  // The byte 0xc3 opens a two-byte UTF-8 sequence, but 0x28 is no continuation byte.
  bad_utf8.name = std::string("\xc3\x28", 2);
  Metadata too_long = test_meta();
  // Lands one byte over the limit, which works because test_meta() leaves `extra` empty: resizing
  // then adds exactly that many bytes.
  too_long.extra.resize(meta::kMaxEncodedBytes - ok.encode().size() + 1);
  const auto invalid = [](std::string_view r) { return EnvelopeError::invalid(r); };
  // Holds a span and references, so the recipient lists, signers and metadata above must outlive
  // the table.
  struct Case {
    const char* what;
    std::span<const Recipient> to;
    const SigningKey& signer;
    const Metadata& meta;
    std::uint32_t chunk;
    std::uint16_t suite;
    EnvelopeError want;
  };
  // The first case also has a bad chunk size, so the recipient count must be checked before it.
  // The suite-2 case has a suite-1 recipient as well as a suite-1 signer, so the signer's suite
  // must be checked before the recipients'.
  const std::vector<Case> cases = {
      {"no recipients, bad chunk size", none, d1.sig, ok, 10, 1, invalid(reason::kRecipientCount)},
      {"1025 recipients", many, d1.sig, ok, kCs, 1, invalid(reason::kRecipientCount)},
      {"chunk 1023", one, d1.sig, ok, 1'023, 1, invalid(reason::kChunkSize)},
      {"chunk 16 MiB + 1", one, d1.sig, ok, 16'777'217, 1, invalid(reason::kChunkSize)},
      {"suite 0", one, d1.sig, ok, kCs, 0, EnvelopeError::from_crypto(CryptoError::unsupported_suite(0))},
      {"suite 4", one, d1.sig, ok, kCs, 4, EnvelopeError::from_crypto(CryptoError::unsupported_suite(4))},
      {"suite-1 signer for suite 2", one, d1.sig, ok, kCs, 2, invalid(reason::kSignerSuiteMismatch)},
      {"a suite-2 recipient", mixed, d1.sig, ok, kCs, 1, invalid(reason::kRecipientSuiteMismatch)},
      {"metadata kind 0", one, d1.sig, kind0, kCs, 1, invalid(reason::kMetadata)},
      {"metadata kind 6", one, d1.sig, kind6, kCs, 1, invalid(reason::kMetadata)},
      {"metadata text not UTF-8", one, d1.sig, bad_utf8, kCs, 1, invalid(reason::kMetadata)},
      {"metadata over 65,520 bytes", one, d1.sig, too_long, kCs, 1, invalid(reason::kMetadata)},
  };
  const Bytes pt = pattern(3'000);
  for (const auto& c : cases) {
    SplitSource src(pt, 100);
    RecordingSink sink;
    auto r = format::encrypt_stream(EncryptSettings{c.to, c.signer, c.meta, c.chunk, c.suite}, src, sink);
    EXPECT_TRUE(is_error(r, c.want)) << c.what;
    EXPECT_EQ(src.reads(), 0u) << c.what << ": the source is left unread";
    EXPECT_TRUE(sink.bytes.empty()) << c.what << ": nothing is written";
    EXPECT_EQ(sink.flushes, 0) << c.what;
    // The sink is told of the failure even though it never received a byte.
    EXPECT_EQ(sink.aborts, 1) << c.what;
    EXPECT_TRUE(is_error(format::encrypt_bytes(EncryptSettings{c.to, c.signer, c.meta, c.chunk, c.suite}, pt), c.want))
        << c.what;
  }
}

TEST(Envelope, RandomnessFailuresLeaveTheSinkUntouched) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  const Metadata m = test_meta();
  // Each value makes a different random draw fail, counted from zero.
  for (int fail_at : {0, 1, 2, 3}) {  // content key, id, prefix, encapsulation
    FailingRandom rnd(fail_at);
    ovra_crypto::rand::ScopedTestSource use(rnd);
    const Bytes pt = pattern(10);
    SplitSource src(pt, 100);
    RecordingSink sink;
    auto r = format::encrypt_stream(settings(to, me.sig, m, kCs, 1), src, sink);
    EXPECT_TRUE(is_error(r, EnvelopeError::from_crypto(CryptoError::rng_failure()))) << fail_at;
    // All these draws come before the first read and the first write, so a failure at any of them
    // costs the caller no input.
    EXPECT_EQ(src.reads(), 0u);
    EXPECT_TRUE(sink.bytes.empty());
  }
}

TEST(Envelope, MetadataAtTheLimitSealsAndOpens) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  Metadata m = test_meta();
  // Fills the record to exactly the limit; the assertion below confirms that `extra` started
  // empty.
  m.extra.resize(meta::kMaxEncodedBytes - m.encode().size());
  ASSERT_EQ(m.encode().size(), meta::kMaxEncodedBytes);
  auto env = format::encrypt_bytes(settings(to, me.sig, m, kCs, 1), pattern(5));
  ASSERT_TRUE(env);
  // The limit on the sealed field is the largest encoding plus its 16-byte tag: 65,520 + 16 =
  // 65,536.
  EXPECT_EQ(layout_of(*env).meta_len, format::kMetadataLimit);
  auto opened = format::decrypt_bytes(*env, me.kem, SuitePolicy::default_policy(), lookup_for(me.vk()));
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->opened.meta.extra, m.extra);
}

// ---------------------------------------------------------------------------
// Envelopes assembled here piece by piece, for what the sealer never makes.

struct Craft {
  // Pairs of chunk kind and plaintext, written in this order. Kind 1 is a chunk with more to
  // follow and kind 2 the final one; the default is a single final chunk.
  std::vector<std::pair<std::uint8_t, Bytes>> chunks = {{2, Bytes{'h', 'i'}}};
  std::optional<Bytes> meta = std::nullopt;  // encoded metadata; default test_meta()
  int cek_len = 32;                      // what the stanza wraps
  bool stanza_for_other_cek = false;     // a valid stanza for a different key
  std::function<void(Bytes&)> edit_block = nullptr;  // signature block before sealing
  const SigningKey* signer = nullptr;    // default: the recipient's own
  std::uint16_t block_suite_signer = 0;  // name another suite's signer in the block
};

// Follows the sealer's steps with fixed key, id and nonce prefix, and departs from them only where
// `c` asks. What differs is still properly encrypted, so the opener gets past decryption to the
// check under test.
Bytes craft(const Craft& c, std::uint16_t suite = 1) {
  const Device& me = device(suite);
  const SigningKey& signer = c.signer ? *c.signer : me.sig;
  std::array<std::uint8_t, 32> raw{};
  raw.fill(0x42);
  const ovra_crypto::SecretKey32 cek(raw);
  FixedHeader h;
  h.suite = ovra_crypto::SuiteId(suite);
  h.envelope_id.fill(0x01);
  h.chunk_size = kCs;
  h.nonce_prefix.fill(0x02);
  h.commitment = *format::commitment(cek, h);
  // Taken once every header field is set, the commitment included. The stanzas, the payload key
  // and all sealed parts depend on this hash.
  const Digest hh = h.hash();
  Stanza st;
  const auto pk = me.kem.public_key();
  // wrap_for takes a 32-byte key type, so a content key of another length needs its stanza built
  // by hand.
  if (c.cek_len != 32) {
    st.key_id = pk.fingerprint();
    // The header hash fills bytes 0 to 47 and the recipient's key id bytes 48 to 95. The same 96
    // bytes go into the encapsulation, the key derivation and the sealing, tying the stanza to
    // this header and recipient.
    Bytes info(96);
    std::copy(hh.begin(), hh.end(), info.begin());
    std::copy(st.key_id.begin(), st.key_id.end(), info.begin() + 48);
    auto enc = pk.encapsulate(info);
    auto kek = ovra_crypto::kdf::derive_key(enc->key.bytes(), "ovra/v1/envelope/stanza-kek", info);
    st.kem_ct = enc->ciphertext.to_bytes();
    st.wrapped_cek = *ovra_crypto::aead::seal(*kek, ovra_crypto::aead::Nonce{}, info,
                                              Bytes(static_cast<std::size_t>(c.cek_len), 0x42));
  } else {
    // With 0x43 the stanza unwraps without error, but to a key the header's commitment does not
    // match.
    raw.fill(c.stanza_for_other_cek ? 0x43 : 0x42);
    st = *format::wrap_for(hh, pk, ovra_crypto::SecretKey32(raw));
  }
  VectorSink out;
  CountingWriter w(out);
  EXPECT_TRUE(format::write_head(w, h, std::vector<Stanza>{st}));
  const auto pkey = *format::payload_key(cek, hh);
  // The signature covers the header, the sealed metadata and each chunk with its kind, in the
  // order written. The stanzas are not absorbed, which is why recipients can be replaced without
  // signing again.
  ovra_crypto::Transcript t("ovra/v1/envelope/sig");
  t.absorb(h.encode());
  const Bytes meta_plain = c.meta ? *c.meta : test_meta().encode();
  // The second nonce argument keeps the uses of one payload key apart: 2 for metadata, 0 or 1 for
  // chunks and 3 for the signature block. Metadata, first chunk and signature block all use
  // counter 0, so without it their nonces would collide.
  const Bytes sealed_meta = *ovra_crypto::aead::seal(pkey, h.nonce(0, 2), hh, meta_plain);
  EXPECT_TRUE(format::wbytes(w, sealed_meta));
  t.absorb(sealed_meta);
  std::uint32_t i = 0;
  for (const auto& [kind, plain] : c.chunks) {
    // The counter rises with each chunk and the final chunk gets its own marker, so moving a
    // chunk, or passing a middle one off as the last, breaks decryption.
    const Bytes sealed = *ovra_crypto::aead::seal(pkey, h.nonce(i++, kind == 2 ? 1 : 0), hh, plain);
    EXPECT_TRUE(w.write_all(std::span<const std::uint8_t>(&kind, 1)));
    EXPECT_TRUE(format::wbytes(w, sealed));
    t.absorb(std::span<const std::uint8_t>(&kind, 1));
    t.absorb(sealed);
  }
  const Digest digest = std::move(t).finish();
  const Bytes sig = *signer.sign("ovra-envelope-v1", digest);
  ovra_crypto::Writer block;
  // Can name a device of another suite while the signature still comes from `signer`, to reach the
  // check on the looked-up key.
  const Digest fp = c.block_suite_signer ? device(c.block_suite_signer).vk().fingerprint()
                                         : signer.verifying_key().fingerprint();
  block.fixed(fp).bytes(sig);
  Bytes block_bytes = block.into_bytes();
  // Edited before sealing, so the block still decrypts and the fault is met while parsing it or
  // checking the signature.
  if (c.edit_block) c.edit_block(block_bytes);
  EXPECT_TRUE(format::wbytes(w, *ovra_crypto::aead::seal(pkey, h.nonce(0, 3), hh, block_bytes)));
  return out.take();
}

TEST(Envelope, CraftedEnvelopesGiveTheirErrors) {
  const Device& me = device(1);
  const Bytes full = pattern(kCs, 7);
  Metadata big = test_meta();
  big.extra.resize(meta::kMaxEncodedBytes - big.encode().size() + 1);
  Bytes kind6 = test_meta().encode();
  // Byte 0 is the record version and byte 1 the kind.
  kind6[1] = 6;
  const auto invalid = [](std::string_view r) { return EnvelopeError::invalid(r); };
  // Returns a key that does match the fingerprint named in the block but belongs to another suite
  // than the envelope.
  const auto lookup_other_suite = [](const Digest&) -> std::optional<VerifyingKey> { return device(2).vk(); };
  struct Case {
    const char* what;
    Craft craft;
    std::optional<EnvelopeError> want;  // nullopt: opens
    Bytes sink_holds;                   // streaming: plaintext handed out before the failure
    SignerLookup lookup = {};
  };
  // Faults in a chunk leave only earlier chunks in the sink, while faults in the signature block
  // come after all the plaintext was handed out. Cutting the block to 40 bytes ends it inside the
  // 48-byte fingerprint. Flipping byte 60 hits the signature, which starts at byte 52 after the
  // fingerprint and its 4-byte length.
  const std::vector<Case> cases = {
      {"empty final chunk after full chunks", {.chunks = {{1, full}, {1, full}, {2, {}}}}, std::nullopt, {}},
      {"short non-final chunk", {.chunks = {{1, full}, {1, Bytes(kCs - 1, 9)}, {2, {}}}},
       invalid(reason::kShortNonFinalChunk), full},
      {"chunk kind 3", {.chunks = {{1, full}, {3, Bytes{1}}}}, invalid(reason::kChunkKind), full},
      {"metadata of 65,521 bytes", {.meta = big.encode()}, invalid(reason::kFieldExceedsLimit), {}},
      {"metadata kind 6", {.meta = kind6}, invalid(reason::kMetadata), {}},
      {"33-byte content key", {.cek_len = 33}, invalid(reason::kCekLength), {}},
      {"stanza for another content key", {.stanza_for_other_cek = true}, EnvelopeError::commitment_mismatch(), {}},
      {"bytes left in the signature block", {.edit_block = [](Bytes& b) { b.push_back(0); }},
       EnvelopeError::from_crypto(CryptoError::malformed("trailing bytes")), Bytes{'h', 'i'}},
      {"signature block too short", {.edit_block = [](Bytes& b) { b.resize(40); }},
       EnvelopeError::from_crypto(CryptoError::malformed("truncated input")), Bytes{'h', 'i'}},
      {"wrong signature", {.edit_block = [](Bytes& b) { b[60] ^= 1; }}, EnvelopeError::bad_signature(),
       Bytes{'h', 'i'}},
      {"signed by another key", {.signer = &device(1, 1).sig}, EnvelopeError::unknown_signer(), Bytes{'h', 'i'}},
      {"block names a suite-2 signer", {.block_suite_signer = 2}, EnvelopeError::unknown_signer(), Bytes{'h', 'i'},
       lookup_other_suite},
  };
  for (const auto& c : cases) {
    const Bytes env = craft(c.craft);
    const SignerLookup lookup = c.lookup ? c.lookup : lookup_for(me.vk());
    auto mem = format::decrypt_bytes(env, me.kem, SuitePolicy::default_policy(), lookup);
    SpanSource src(env);
    RecordingSink sink;
    auto streamed = format::decrypt_stream(src, sink, me.kem, SuitePolicy::default_policy(), lookup);
    if (!c.want) {
      ASSERT_TRUE(mem) << c.what << ": " << mem.error().to_string();
      ASSERT_TRUE(streamed) << c.what;
      EXPECT_EQ(sink.flushes, 1);
      continue;
    }
    EXPECT_TRUE(is_error(mem, *c.want)) << c.what;
    EXPECT_TRUE(is_error(streamed, *c.want)) << c.what;
    // Streaming hands out each chunk before the signature is checked, so bytes in the sink do not
    // mean success. A receiver has to wait for the flush and discard what it holds on an abort.
    EXPECT_EQ(sink.bytes, c.sink_holds) << c.what;
    EXPECT_EQ(sink.flushes, 0) << c.what << ": a failed opening never flushes";
    EXPECT_EQ(sink.aborts, 1) << c.what << ": a failed opening tells its sink";
    ASSERT_TRUE(sink.abort_reason);
    EXPECT_EQ(*sink.abort_reason, *c.want);
  }
}

TEST(Envelope, SignerLookupAndPolicy) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  const Metadata m = test_meta();
  const Bytes pt = pattern(2'500);
  const Bytes env = *format::encrypt_bytes(settings(to, me.sig, m, kCs, 1), pt);
  const auto policy = SuitePolicy::default_policy();
  int calls = 0;
  struct Case {
    const char* what;
    SignerLookup lookup;
    std::optional<EnvelopeError> want;
  };
  const std::vector<Case> cases = {
      {"trusted", lookup_for(me.vk()), std::nullopt},
      {"no lookup", SignerLookup{}, EnvelopeError::unknown_signer()},
      {"unknown", [&](const Digest&) -> std::optional<VerifyingKey> { return std::nullopt; },
       EnvelopeError::unknown_signer()},
      {"another key under this fingerprint", [&](const Digest&) -> std::optional<VerifyingKey> {
         // The lookup's answer is not taken at its word: a key whose own fingerprint differs from
         // the one asked for counts as unknown.
         return device(1, 1).vk();
       },
       EnvelopeError::unknown_signer()},
      {"counted", [&](const Digest&) -> std::optional<VerifyingKey> {
         ++calls;
         return me.vk();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = format::decrypt_bytes(env, me.kem, policy, c.lookup);
    if (c.want) {
      EXPECT_TRUE(is_error(r, *c.want)) << c.what;
    } else {
      EXPECT_TRUE(r) << c.what;
    }
  }
  // One opening asks the lookup once, and only the last case counts its calls.
  EXPECT_EQ(calls, 1);

  // A policy that refuses the suite stops before the envelope id.
  SplitSource src(env, 1);
  RecordingSink sink;
  const SuitePolicy only23{{ovra_crypto::SuiteId(2), ovra_crypto::SuiteId(3)}};
  EXPECT_TRUE(is_error(format::decrypt_stream(src, sink, me.kem, only23, lookup_for(me.vk())),
                       EnvelopeError::from_crypto(CryptoError::unsupported_suite(1))));
  // The id begins at byte 8, so the suite was refused before any of it was read.
  EXPECT_EQ(src.position(), 8u);

  // Keys that are not recipients.
  EXPECT_TRUE(is_error(format::decrypt_bytes(env, device(1, 1).kem, policy, lookup_for(me.vk())),
                       EnvelopeError::not_recipient()));
  EXPECT_TRUE(is_error(format::decrypt_bytes(env, device(2).kem, policy, lookup_for(me.vk())),
                       EnvelopeError::not_recipient()));
}

TEST(Envelope, SourceAndSinkFailures) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  const Metadata m = test_meta();
  const Bytes pt = pattern(2'500);
  const auto s = settings(to, me.sig, m, kCs, 1);
  const auto io_sink = EnvelopeError::from_io({"no space left on device", 28});
  const auto io_src = EnvelopeError::from_io({"disk on fire", 5});

  {  // sealing: the sink fails at the head; the source is not read
    SplitSource src(pt, SIZE_MAX);
    // A limit of 0 makes the very first write fail.
    RecordingSink sink(0);
    EXPECT_TRUE(is_error(format::encrypt_stream(s, src, sink), io_sink));
    EXPECT_EQ(src.reads(), 0u);
    EXPECT_EQ(sink.aborts, 1);
  }
  {  // sealing: the source fails inside the second chunk; nothing is flushed
    FailingSource src(pt, kCs + 10);
    RecordingSink sink;
    EXPECT_TRUE(is_error(format::encrypt_stream(s, src, sink), io_src));
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_EQ(sink.aborts, 1);
  }
  const Bytes env = *format::encrypt_bytes(s, pt);
  const Layout l = layout_of(env);
  {  // opening: the sink fails at the first chunk, after the head and the metadata
    SpanSource src(env);
    RecordingSink sink(0);
    EXPECT_TRUE(is_error(format::decrypt_stream(src, sink, me.kem, SuitePolicy::default_policy(), lookup_for(me.vk())),
                         io_sink));
    // Only the first chunk has been read when its write fails, so the opener does not read ahead
    // of an envelope this size.
    EXPECT_EQ(src.position(), l.chunks[0].body_off + l.chunks[0].body_len);
    EXPECT_EQ(sink.aborts, 1);
  }
  // Fails before the first byte, just inside the first stanza (which starts at byte 69), within
  // the second chunk's body, and after the last byte. The last one matters because the opener
  // reads on to confirm that the envelope has ended, and an error there must not pass for success.
  for (std::size_t at : {std::size_t{0}, std::size_t{70}, l.chunks[1].body_off + 3, l.end}) {
    FailingSource src(env, at);
    RecordingSink sink;
    EXPECT_TRUE(is_error(format::decrypt_stream(src, sink, me.kem, SuitePolicy::default_policy(), lookup_for(me.vk())),
                         io_src))
        << at;
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_EQ(sink.aborts, 1);
  }
}

}  // namespace
}  // namespace ovra_envelope_test

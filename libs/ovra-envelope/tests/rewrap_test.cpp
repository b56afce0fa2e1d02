// Changing an envelope's recipients without re-encrypting its contents.
#include <gtest/gtest.h>

#include "test_util.h"

namespace ovra_envelope_test {
namespace {

// The smallest chunk size the format accepts, so a few thousand bytes already span several chunks.
constexpr std::uint32_t kCs = 1'024;

struct Sealed1 {
  Bytes env;
  std::size_t body_off;  // first byte after the stanza list
};

// The sender is `device(1, 2)`, the signer that `open_as` looks up. Reading the head back leaves
// the source just past the last stanza, and that position becomes `body_off`. The checks are
// EXPECT because a function that returns a value cannot use ASSERT.
Sealed1 seal_to(std::span<const Recipient> to, const Bytes& pt) {
  const Device& sender = device(1, 2);
  const Metadata m = test_meta(meta::kFile);
  auto env = format::encrypt_bytes(EncryptSettings{to, sender.sig, m, kCs, 1}, pt);
  EXPECT_TRUE(env);
  SpanSource src(*env);
  EXPECT_TRUE(format::read_head(src, SuitePolicy::default_policy()));
  return {*env, src.position()};
}

// Measures the offset afresh for a rewrapped envelope, whose stanza list may have another length
// than the original's.
std::size_t body_offset(const Bytes& env) {
  SpanSource src(env);
  EXPECT_TRUE(format::read_head(src, SuitePolicy::default_policy()));
  return src.position();
}

// Looks up the original sender whoever did the rewrap, so a successful open also shows that the
// sender's signature still holds.
Result<OpenedBytes> open_as(const Bytes& env, const Device& d) {
  return format::decrypt_bytes(env, d.kem, SuitePolicy::default_policy(), lookup_for(device(1, 2).vk()));
}

TEST(Rewrap, NewListOpensDroppedKeysDoNotAndTheBodyIsCopied) {
  const Device& a = device(1);
  const Device& b = device(1, 1);
  const Device& c = device(1, 3);
  // 3 * 1,024 + 17 bytes make three full chunks and a last one of 17 bytes.
  const Bytes pt = pattern(3 * kCs + 17);
  const std::vector<Recipient> orig = {a.recipient(), b.recipient()};
  const Sealed1 s = seal_to(orig, pt);
  const auto before = open_as(s.env, a);
  ASSERT_TRUE(before);

  struct Case {
    const char* what;
    std::vector<Recipient> to;
    std::vector<const Device*> open;
    std::vector<const Device*> cannot;
  };
  // Device `a` does the rewrapping in each row. In the second it leaves itself out and so loses
  // access, and in the third a key listed twice gets two stanzas.
  const std::vector<Case> cases = {
      {"own key and a new one", {a.recipient(), c.recipient()}, {&a, &c}, {&b}},
      {"without own key", {c.recipient()}, {&c}, {&a, &b}},
      {"duplicates kept", {c.recipient(), c.recipient(), b.recipient()}, {&b, &c}, {&a}},
  };
  for (const auto& cs : cases) {
    // Reads of at most 1,000 bytes are shorter than a full chunk, so the copy has to work across
    // boundaries that match no field.
    SplitSource src(s.env, 1'000);
    RecordingSink sink;
    auto n = format::rewrap_stream(src, sink, a.kem, SuitePolicy::default_policy(), cs.to);
    ASSERT_TRUE(n) << cs.what << ": " << n.error().to_string();
    EXPECT_EQ(*n, sink.bytes.size()) << cs.what;
    EXPECT_EQ(sink.flushes, 1);
    const Bytes& out = sink.bytes;
    SpanSource hs(out);
    auto head = format::read_head(hs, SuitePolicy::default_policy());
    ASSERT_TRUE(head);
    ASSERT_EQ(head->stanzas.size(), cs.to.size());
    // Stanzas follow the order of the new list, duplicates included.
    for (std::size_t i = 0; i < cs.to.size(); ++i) EXPECT_EQ(head->stanzas[i].key_id, cs.to[i].key.fingerprint());
    // These 67 bytes end just before the stanza count, the first part that may change. They hold
    // the id, nonce prefix and commitment that the copied body was sealed under.
    EXPECT_TRUE(std::equal(out.begin(), out.begin() + 67, s.env.begin())) << "same fixed header";
    EXPECT_TRUE(std::equal(out.begin() + static_cast<std::ptrdiff_t>(hs.position()), out.end(),
                           s.env.begin() + static_cast<std::ptrdiff_t>(s.body_off), s.env.end()))
        << cs.what << ": everything after the stanzas is copied unchanged";
    EXPECT_EQ(out.size() - hs.position(), s.env.size() - s.body_off);
    // The fixed header and count take 69 bytes. Each stanza adds a type byte, a 48-byte key id and
    // two fields with four-byte lengths.
    std::size_t want_len = 69 + (out.size() - hs.position());
    for (const auto& st : head->stanzas) want_len += 1 + 48 + 4 + st.kem_ct.size() + 4 + st.wrapped_cek.size();
    EXPECT_EQ(*n, want_len);

    for (const Device* d : cs.open) {
      auto r = open_as(out, *d);
      ASSERT_TRUE(r) << cs.what << ": " << r.error().to_string();
      EXPECT_EQ(to_bytes(r->plaintext.bytes()), pt);
      EXPECT_EQ(r->opened.meta, before->opened.meta);
      EXPECT_EQ(r->opened.header, before->opened.header);
      EXPECT_EQ(r->opened.signer_fp, device(1, 2).vk().fingerprint());
    }
    // A dropped device finds no stanza with its key id, so it gets this error and not a failed
    // authentication.
    for (const Device* d : cs.cannot) {
      EXPECT_TRUE(is_error(open_as(out, *d), EnvelopeError::not_recipient())) << cs.what;
    }
  }
  // Two rewraps to the same list draw fresh encapsulations.
  const std::vector<Recipient> to_c = {c.recipient()};
  EXPECT_NE(*format::rewrap_bytes(s.env, a.kem, SuitePolicy::default_policy(), to_c),
            *format::rewrap_bytes(s.env, a.kem, SuitePolicy::default_policy(), to_c));
}

// A refused rewrap writes nothing, never flushes and aborts the sink once, so a caller is not left
// with half an envelope.
TEST(Rewrap, RefusalsLeaveTheSinkUntouched) {
  const Device& a = device(1);
  const Device& b = device(1, 1);
  const std::vector<Recipient> orig = {a.recipient()};
  const Sealed1 s = seal_to(orig, pattern(100));
  const std::vector<Recipient> none;
  // One key more than the 1,024 a head may hold.
  const std::vector<Recipient> many(1'025, b.recipient());
  const std::vector<Recipient> mixed = {b.recipient(), device(2).recipient()};
  const std::vector<Recipient> ok = {b.recipient()};
  Bytes bad_commit = s.env;
  // Offset 40 lies in the commitment, which takes bytes 35 to 66.
  bad_commit[40] ^= 1;  // the commitment: the stanza no longer opens
  struct Case {
    const char* what;
    const Bytes& env;
    const Device& own;
    // The rows hold references and a span, not copies, so the envelopes and key lists above must
    // outlive the table.
    std::span<const Recipient> to;
    EnvelopeError want;
    bool source_unread;
  };
  const std::vector<Case> cases = {
      {"empty list", s.env, a, none, EnvelopeError::invalid(reason::kRecipientCount), true},
      {"1025 keys", s.env, a, many, EnvelopeError::invalid(reason::kRecipientCount), true},
      {"a key of another suite", s.env, a, mixed, EnvelopeError::invalid(reason::kRecipientSuiteMismatch), false},
      {"not a recipient", s.env, b, ok, EnvelopeError::not_recipient(), false},
      {"damaged header", bad_commit, a, ok, auth_failed(), false},
  };
  for (const auto& c : cases) {
    SplitSource src(c.env, 4'096);
    RecordingSink sink;
    auto r = format::rewrap_stream(src, sink, c.own.kem, SuitePolicy::default_policy(), c.to);
    EXPECT_TRUE(is_error(r, c.want)) << c.what;
    EXPECT_TRUE(sink.bytes.empty()) << c.what;
    EXPECT_EQ(sink.flushes, 0) << c.what;
    EXPECT_EQ(sink.aborts, 1) << c.what;
    // The size of the list can be judged without input, so those two refusals come before the
    // first read. The others need at least the head.
    if (c.source_unread) {
      EXPECT_EQ(src.reads(), 0u) << c.what;
    }
  }
  // The suite check comes after the head and before the key is unwrapped:
  // a non-recipient with a mixed list hears about the suite.
  EXPECT_TRUE(is_error(format::rewrap_bytes(s.env, b.kem, SuitePolicy::default_policy(), mixed),
                       EnvelopeError::invalid(reason::kRecipientSuiteMismatch)));
}

// Rewrapping succeeds on both damaged envelopes because it needs no more than the head and the
// caller's own stanza. A successful rewrap therefore says nothing about the contents; that is left
// to whoever opens the result.
TEST(Rewrap, TheBodyIsPassedOnUncheckedAndTheOpenerFindsDamage) {
  const Device& a = device(1);
  const Device& b = device(1, 1);
  const std::vector<Recipient> orig = {a.recipient()};
  const std::vector<Recipient> to_b = {b.recipient()};
  const Sealed1 s = seal_to(orig, pattern(2'000));
  const Layout l = layout_of(s.env);
  Bytes bad_sig = s.env;
  bad_sig[l.sig_off + 100] ^= 1;
  Bytes trailing = s.env;
  trailing.push_back(7);
  struct Case {
    const char* what;
    const Bytes& env;
    EnvelopeError want;
  };
  const std::vector<Case> cases = {
      {"altered signature block", bad_sig, auth_failed()},
      {"trailing bytes", trailing, EnvelopeError::invalid(reason::kTrailingData)},
  };
  for (const auto& c : cases) {
    auto out = format::rewrap_bytes(c.env, a.kem, SuitePolicy::default_policy(), to_b);
    ASSERT_TRUE(out) << c.what;
    // Equal lengths show that the extra trailing byte is carried over too, not trimmed.
    EXPECT_EQ(out->size() - body_offset(*out), c.env.size() - s.body_off) << c.what;
    EXPECT_TRUE(is_error(open_as(*out, b), c.want)) << c.what;
  }
}

// Whichever of these early points the sink fails at, the caller gets the sink's own error, and the
// output is aborted once and never flushed.
TEST(Rewrap, SinkFailureIsIo) {
  const Device& a = device(1);
  const std::vector<Recipient> orig = {a.recipient()};
  const Sealed1 s = seal_to(orig, pattern(2'000));
  for (std::size_t fail_from : {std::size_t{0}, std::size_t{1}, std::size_t{2}}) {
    SpanSource src(s.env);
    RecordingSink sink(fail_from);
    EXPECT_TRUE(is_error(format::rewrap_stream(src, sink, a.kem, SuitePolicy::default_policy(), orig),
                         EnvelopeError::from_io({"no space left on device", 28})));
    EXPECT_EQ(sink.flushes, 0);
    EXPECT_EQ(sink.aborts, 1);
  }
}

}  // namespace
}  // namespace ovra_envelope_test

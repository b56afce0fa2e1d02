// Damaged envelopes: every byte flipped, every truncation, appended bytes,
// reordered chunks and exchanged stanza parts. None opens, and each gives
// the error of the first check it fails.
#include <gtest/gtest.h>

#include "test_util.h"

namespace ovra_envelope_test {
namespace {

constexpr std::uint32_t kCs = 1'024;

// `device(1)` signs and is the signer `open_as` accepts. The plaintext depends on `n` alone, so
// tests can rebuild it with `pattern(n, 3)`.
Bytes seal_for(std::span<const Recipient> to, std::size_t n) {
  const Device& me = device(1);
  const Metadata m = test_meta();
  auto env = format::encrypt_bytes(EncryptSettings{to, me.sig, m, kCs, 1}, pattern(n, 3));
  EXPECT_TRUE(env);
  return *env;
}

Result<OpenedBytes> open_as(const Bytes& env, const Device& d) {
  return format::decrypt_bytes(env, d.kem, SuitePolicy::default_policy(), lookup_for(device(1).vk()));
}

// The error a length prefix gives when its value becomes `v`: above the
// limit it is refused, past the end of input it is truncated, otherwise the
// section that follows no longer authenticates.
EnvelopeError length_error(std::uint32_t v, std::uint32_t limit, std::size_t remaining) {
  // The limit comes first because it is checked before the body is read. A metadata length below
  // 256 with its third byte flipped becomes at least 65,280, which is within 65,536 but past the
  // end of this envelope, so it is truncated. A chunk length of 17 with its low byte flipped
  // becomes 238, which fits both bounds and fails to authenticate.
  if (v > limit) return EnvelopeError::invalid(reason::kFieldExceedsLimit);
  if (v > remaining) return EnvelopeError::truncated();
  return auth_failed();
}

TEST(Tamper, EveryFlippedByteFailsWithItsSectionsError) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  // One byte over a chunk gives a full non-final chunk and a final one, so both kinds are flipped.
  const Bytes env = seal_for(to, kCs + 1);
  const Layout l = layout_of(env);
  ASSERT_EQ(l.chunks.size(), 2u);
  const StanzaPos& st = l.stanzas[0];

  // Works out the expected error from the layout and the damaged bytes, in the order the reader
  // meets the fields. Narrow ranges must stay ahead of wider ones that contain them.
  auto expected = [&](std::size_t i, const Bytes& bad) -> EnvelopeError {
    auto in = [&](std::size_t off, std::size_t len) { return i >= off && i < off + len; };
    auto u16_at = [&](std::size_t off) { return static_cast<std::uint16_t>(bad[off] << 8 | bad[off + 1]); };
    auto len_case = [&](std::size_t off, std::uint32_t limit) {
      return length_error(be32_at(bad, off), limit, bad.size() - off - 4);
    };
    if (in(0, 4)) return EnvelopeError::invalid(reason::kBadMagic);
    if (in(4, 2)) return EnvelopeError::unsupported_version(u16_at(4));
    if (in(6, 2)) return EnvelopeError::from_crypto(CryptoError::unsupported_suite(u16_at(6)));
    // Has to stand before the 8 to 66 range, which includes these four bytes. The size is 00 00 04
    // 00: flipping the first byte goes far above the maximum, while the other three give
    // 16,712,704, 64,256 and 1,279. Those are valid sizes, so the change shows up when the stanza
    // is opened.
    if (in(24, 4)) {
      const std::uint32_t cs = be32_at(bad, 24);
      if (cs < 1'024 || cs > 16'777'216) return EnvelopeError::invalid(reason::kChunkSize);
      return auth_failed();
    }
    if (in(8, 59)) return auth_failed();  // id, prefix, commitment: the stanza key changes
    if (in(67, 2)) {
      // A count of 1 becomes 65,281 when its high byte flips and 254 when its low byte does. The
      // second passes the limit, and the reader then takes the zero top byte of the metadata
      // length for a stanza type.
      if (u16_at(67) > 1'024) return EnvelopeError::invalid(reason::kRecipientCount);
      return EnvelopeError::invalid(reason::kUnknownStanzaType);  // the next "stanza" starts at the metadata
    }
    if (i == st.type_off) return EnvelopeError::invalid(reason::kUnknownStanzaType);
    // No stanza carries the device's key id any more, so no unwrapping is tried.
    if (in(st.key_off, 48)) return EnvelopeError::not_recipient();
    if (in(st.ct_len_off, 4)) return len_case(st.ct_len_off, 1'120);
    if (in(st.w_len_off, 4)) return len_case(st.w_len_off, 64);
    if (in(l.meta_len_off, 4)) return len_case(l.meta_len_off, 65'536);
    for (const auto& c : l.chunks) {
      // Kinds 1 and 2 flip to 254 and 253, neither of which is a kind.
      if (i == c.kind_off) return EnvelopeError::invalid(reason::kChunkKind);
      if (in(c.len_off, 4)) return len_case(c.len_off, kCs + 16);
    }
    if (in(l.sig_len_off, 4)) return len_case(l.sig_len_off, 3'453);
    return auth_failed();  // kem_ct, wrapped key, metadata, chunk and signature bodies
  };

  for (std::size_t i = 0; i < env.size(); ++i) {
    Bytes bad = env;
    // Inverting all eight bits changes the byte whatever its value.
    bad[i] ^= 0xff;
    const EnvelopeError want = expected(i, bad);
    auto r = open_as(bad, me);
    ASSERT_TRUE(is_error(r, want)) << "byte " << i << " of " << env.size();
  }
}

TEST(Tamper, TruncatedAndExtendedEnvelopes) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  const Bytes env = seal_for(to, kCs + 1);
  // Covers each length from nothing up to one byte short of the whole, including cuts that fall
  // exactly between two sections.
  for (std::size_t cut = 0; cut < env.size(); ++cut) {
    ASSERT_TRUE(is_error(open_as(Bytes(env.begin(), env.begin() + static_cast<std::ptrdiff_t>(cut)), me),
                         EnvelopeError::truncated()))
        << "cut at " << cut;
  }
  for (std::size_t extra : {std::size_t{1}, std::size_t{100}}) {
    Bytes longer = env;
    longer.insert(longer.end(), extra, 0);
    EXPECT_TRUE(is_error(open_as(longer, me), EnvelopeError::invalid(reason::kTrailingData)));
    // The stream form has handed out every chunk by then, and says it failed.
    SpanSource src(longer);
    RecordingSink sink;
    EXPECT_FALSE(format::decrypt_stream(src, sink, me.kem, SuitePolicy::default_policy(), lookup_for(me.vk())));
    // All the plaintext is in the sink although the call failed, so a user of the stream form must
    // discard the output unless the call succeeds. The single abort and the absent flush are the
    // sink's signal for that.
    EXPECT_EQ(sink.bytes, pattern(kCs + 1, 3));
    EXPECT_EQ(sink.aborts, 1);
    EXPECT_EQ(sink.flushes, 0);
  }
  // The unchanged envelope opens, so the failures above come from the changes made to it.
  EXPECT_TRUE(open_as(env, me));
}

// Joins half-open ranges of `env` in the order given; a range may be repeated or left out.
Bytes splice(const Bytes& env, const std::vector<std::pair<std::size_t, std::size_t>>& pieces) {
  Bytes out;
  for (auto [from, to] : pieces) out.insert(out.end(), env.begin() + static_cast<std::ptrdiff_t>(from), env.begin() + static_cast<std::ptrdiff_t>(to));
  return out;
}

TEST(Tamper, ReorderedDroppedAndRepeatedChunks) {
  const Device& me = device(1);
  const std::vector<Recipient> to = {me.recipient()};
  // 2 * 1,024 + 500 bytes give two full non-final chunks and a final one, enough to swap, drop and
  // repeat.
  const Bytes env = seal_for(to, 2 * kCs + 500);
  const Layout l = layout_of(env);
  ASSERT_EQ(l.chunks.size(), 3u);
  const std::size_t start = l.chunks[0].kind_off;
  // Runs from the kind byte to the end of the body, so a chunk moves together with its own length
  // and the result still parses.
  auto chunk = [&](std::size_t k) {
    const auto& c = l.chunks[k];
    return std::pair{c.kind_off, c.body_off + c.body_len};
  };
  const std::pair head{std::size_t{0}, start};
  const std::pair tail{l.sig_len_off, env.size()};
  Bytes kind_swapped = env;
  // Both edits put in a valid kind, 2 for final and 1 for more to come, so the kind check passes
  // and authentication has to catch them.
  kind_swapped[l.chunks[0].kind_off] = 2;
  Bytes final_as_more = env;
  final_as_more[l.chunks[2].kind_off] = 1;
  struct Case {
    const char* what;
    Bytes bytes;
    EnvelopeError want;
  };
  // A chunk's nonce contains its index and its final flag, so a whole, undamaged chunk fails at
  // any position but its own. The last two rows end where another section must follow, which is
  // reported as truncation.
  const std::vector<Case> cases = {
      {"first two swapped", splice(env, {head, chunk(1), chunk(0), chunk(2), tail}), auth_failed()},
      {"last two swapped", splice(env, {head, chunk(0), chunk(2), chunk(1), tail}), auth_failed()},
      {"middle dropped", splice(env, {head, chunk(0), chunk(2), tail}), auth_failed()},
      {"first repeated", splice(env, {head, chunk(0), chunk(0), chunk(1), chunk(2), tail}), auth_failed()},
      {"non-final marked final", kind_swapped, auth_failed()},
      {"final marked non-final", final_as_more, auth_failed()},
      {"cut after a non-final chunk", splice(env, {head, chunk(0)}), EnvelopeError::truncated()},
      {"signature block dropped", splice(env, {head, chunk(0), chunk(1), chunk(2)}), EnvelopeError::truncated()},
  };
  for (const auto& c : cases) EXPECT_TRUE(is_error(open_as(c.bytes, me), c.want)) << c.what;
}

// Rewrites the head of `env` after `edit` changed its stanzas.
Bytes with_stanzas(const Bytes& env, const std::function<void(std::vector<Stanza>&)>& edit) {
  // Reading the head leaves the source at the first byte after the stanzas, and everything from
  // there on is appended unchanged. The writer derives the count and lengths from the edited list,
  // so the result parses even when a field was shortened.
  SpanSource src(env);
  auto head = format::read_head(src, SuitePolicy::default_policy());
  EXPECT_TRUE(head);
  edit(head->stanzas);
  VectorSink out;
  CountingWriter w(out);
  EXPECT_TRUE(format::write_head(w, head->fixed, head->stanzas));
  Bytes b = out.take();
  b.insert(b.end(), env.begin() + static_cast<std::ptrdiff_t>(src.position()), env.end());
  return b;
}

TEST(Tamper, ExchangedStanzaParts) {
  const Device& a = device(1);
  const Device& b = device(1, 1);
  const std::vector<Recipient> to = {a.recipient(), b.recipient()};
  const Bytes env = seal_for(to, 300);
  // Same recipients and same plaintext but sealed separately, so its stanzas carry matching key
  // ids while belonging to another envelope.
  const Bytes other = seal_for(to, 300);
  SpanSource other_src(other);
  const Head other_head = *format::read_head(other_src, SuitePolicy::default_policy());
  // Listing one key twice gives two stanzas with the same id, which shows what the opener does
  // when more than one matches.
  const std::vector<Recipient> twice = {a.recipient(), a.recipient()};
  const Bytes env_twice = seal_for(twice, 300);

  struct Case {
    const char* what;
    Bytes bytes;
    const Device& opener;
    std::optional<EnvelopeError> want;
  };
  // Swapped parts fail because a stanza's id, ciphertext and wrapped key belong together. With the
  // ids swapped, `b` is led to the stanza made for `a`. The short ciphertext passes the reader's
  // upper bound and is refused by the KEM's exact length check. The last two rows show that the
  // first stanza with a matching id decides: damage there fails the open even though the second is
  // intact, and damage in the second goes unnoticed.
  const std::vector<Case> cases = {
      // The stanzas are routing data outside the signature: whole stanzas
      // may be reordered or replaced (that is how recipients are changed).
      {"whole stanzas swapped", with_stanzas(env, [](auto& s) { std::swap(s[0], s[1]); }), a, std::nullopt},
      {"KEM ciphertexts swapped (a)", with_stanzas(env, [](auto& s) { std::swap(s[0].kem_ct, s[1].kem_ct); }), a,
       auth_failed()},
      {"KEM ciphertexts swapped (b)", with_stanzas(env, [](auto& s) { std::swap(s[0].kem_ct, s[1].kem_ct); }), b,
       auth_failed()},
      {"wrapped keys swapped", with_stanzas(env, [](auto& s) { std::swap(s[0].wrapped_cek, s[1].wrapped_cek); }), a,
       auth_failed()},
      {"key ids swapped", with_stanzas(env, [](auto& s) { std::swap(s[0].key_id, s[1].key_id); }), b, auth_failed()},
      {"stanza taken from another envelope", with_stanzas(env, [&](auto& s) { s[0] = other_head.stanzas[0]; }), a,
       auth_failed()},
      {"short wrapped key", with_stanzas(env, [](auto& s) { s[0].wrapped_cek.resize(40); }), a, auth_failed()},
      {"short KEM ciphertext", with_stanzas(env, [](auto& s) { s[0].kem_ct.pop_back(); }), a,
       EnvelopeError::from_crypto(CryptoError::malformed("hybrid KEM ciphertext length"))},
      {"first of two stanzas for one key damaged", with_stanzas(env_twice, [](auto& s) { s[0].wrapped_cek[0] ^= 1; }),
       a, auth_failed()},
      {"second of two stanzas for one key damaged",
       with_stanzas(env_twice, [](auto& s) { s[1].wrapped_cek[0] ^= 1; }), a, std::nullopt},
  };
  for (const auto& c : cases) {
    auto r = open_as(c.bytes, c.opener);
    // Rows without an error must give back the full plaintext, not just open.
    if (c.want) {
      EXPECT_TRUE(is_error(r, *c.want)) << c.what;
    } else {
      ASSERT_TRUE(r) << c.what << ": " << r.error().to_string();
      EXPECT_EQ(to_bytes(r->plaintext.bytes()), pattern(300, 3)) << c.what;
    }
  }
}

}  // namespace
}  // namespace ovra_envelope_test

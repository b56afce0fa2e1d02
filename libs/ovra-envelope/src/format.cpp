// The envelope's key schedule, head and field readers and writers.
#include "ovra/envelope/format.h"

#include <algorithm>
#include <system_error>

#include "internal.h"
#include "ovra/crypto/canon.h"
#include "ovra/crypto/ct.h"
#include "ovra/crypto/kdf.h"

namespace ovra_envelope {

using ovra_crypto::Digest;
using ovra_crypto::SecretKey32;

namespace detail {

Result<std::uint8_t> read_byte(ByteSource& src) {
  std::uint8_t b = 0;
  auto r = src.read(std::span<std::uint8_t>(&b, 1));
  if (!r) return std::unexpected(io_error(std::move(r.error())));
  if (*r == 0) return std::unexpected(EnvelopeError::truncated());
  if (*r > 1) return std::unexpected(io_error({"source delivered more bytes than asked for", 0}));
  return b;
}

Result<std::size_t> read_field(ByteSource& src, std::uint32_t limit, std::vector<std::uint8_t>& buf) {
  auto len = format::rd<4>(src);
  if (!len) return std::unexpected(std::move(len.error()));
  const std::uint32_t n = be32(*len);
  if (n > limit) return std::unexpected(EnvelopeError::invalid(reason::kFieldExceedsLimit));
  if (buf.size() < n) {
    buf.clear();
    buf.shrink_to_fit();
    buf.resize(n);
  }
  if (auto r = format::detail::read_exact(src, std::span<std::uint8_t>(buf.data(), n)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return n;
}

namespace {
// Below this a chunk is absorbed on the calling thread: starting a thread
// would cost more than the hashing it moves away.
constexpr std::size_t kAbsorbAsideBytes = 262'144;
}  // namespace

ChunkAbsorber::~ChunkAbsorber() {
  {
    std::lock_guard lock(m_);
    stopping_ = true;
  }
  changed_.notify_all();
  if (worker_.joinable()) worker_.join();
}

bool ChunkAbsorber::start() noexcept {
  if (worker_.joinable()) return true;
  if (no_thread_) return false;
  try {
    worker_ = std::thread([this] { run(); });
    return true;
  } catch (const std::system_error&) {
    no_thread_ = true;  // absorbed here instead
    return false;
  }
}

void ChunkAbsorber::run() {
  std::unique_lock lock(m_);
  for (;;) {
    changed_.wait(lock, [this] { return stopping_ || !jobs_.empty(); });
    if (jobs_.empty()) return;
    const Job job = jobs_.front();
    lock.unlock();
    transcript_.absorb(std::span<const std::uint8_t>(&job.kind, 1));
    transcript_.absorb(job.sealed);
    lock.lock();
    jobs_.pop_front();
    queued_[job.slot] = false;
    changed_.notify_all();
  }
}

std::vector<std::uint8_t>& ChunkAbsorber::buffer() {
  const std::size_t slot = next_;
  std::unique_lock lock(m_);
  changed_.wait(lock, [this, slot] { return !queued_[slot]; });
  return bufs_[slot];
}

void ChunkAbsorber::absorb(std::uint8_t kind, std::span<const std::uint8_t> sealed) {
  const std::size_t slot = next_;
  next_ = (next_ + 1) % kSlots;
  if (sealed.size() >= kAbsorbAsideBytes && start()) {
    {
      std::lock_guard lock(m_);
      jobs_.push_back(Job{kind, sealed, slot});
      queued_[slot] = true;
    }
    changed_.notify_all();
    return;
  }
  wait();
  transcript_.absorb(std::span<const std::uint8_t>(&kind, 1));
  transcript_.absorb(sealed);
}

void ChunkAbsorber::wait() noexcept {
  std::unique_lock lock(m_);
  changed_.wait(lock, [this] { return jobs_.empty(); });
}

}  // namespace detail

// ---------------------------------------------------------------------------
// FixedHeader

std::array<std::uint8_t, format::kFixedHeaderBytes> FixedHeader::encode() const {
  ovra_crypto::Writer w;
  w.reserve(format::kFixedHeaderBytes);
  w.fixed(format::kMagic).u16(format::kVersion).u16(suite.value()).fixed(envelope_id).u32(chunk_size);
  w.fixed(nonce_prefix).fixed(commitment);
  const auto v = w.into_bytes();
  std::array<std::uint8_t, format::kFixedHeaderBytes> out{};
  std::copy_n(v.begin(), out.size(), out.begin());
  return out;
}

Digest FixedHeader::hash() const {
  const auto enc = encode();
  return ovra_crypto::hash::sha384_parts(detail::kHeaderLabel, {std::span<const std::uint8_t>(enc)});
}

ovra_crypto::aead::Nonce FixedHeader::nonce(std::uint32_t counter, std::uint8_t flag) const noexcept {
  ovra_crypto::aead::Nonce n{};
  std::copy(nonce_prefix.begin(), nonce_prefix.end(), n.begin());
  detail::put32(n.data() + 7, counter);
  n[11] = flag;
  return n;
}

std::vector<Digest> Head::recipient_key_ids() const {
  std::vector<Digest> out;
  out.reserve(stanzas.size());
  for (const auto& s : stanzas) out.push_back(s.key_id);
  return out;
}

namespace format {

namespace detail {
Result<void> read_exact(ByteSource& src, std::span<std::uint8_t> out) {
  std::size_t got = 0;
  while (got < out.size()) {
    auto r = src.read(out.subspan(got));
    if (!r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
    if (*r == 0) return std::unexpected(EnvelopeError::truncated());
    if (*r > out.size() - got) {
      return std::unexpected(ovra_envelope::detail::io_error({"source delivered more bytes than asked for", 0}));
    }
    got += *r;
  }
  return {};
}
}  // namespace detail

// ---------------------------------------------------------------------------
// Key schedule

Result<std::array<std::uint8_t, 32>> commitment(const SecretKey32& cek, const FixedHeader& h) {
  std::array<std::uint8_t, 29> ctx{};
  ctx[0] = static_cast<std::uint8_t>(h.suite.value() >> 8);
  ctx[1] = static_cast<std::uint8_t>(h.suite.value());
  std::copy(h.envelope_id.begin(), h.envelope_id.end(), ctx.begin() + 2);
  ovra_envelope::detail::put32(ctx.data() + 18, h.chunk_size);
  std::copy(h.nonce_prefix.begin(), h.nonce_prefix.end(), ctx.begin() + 22);
  auto k = ovra_crypto::kdf::derive_key(cek.bytes(), ovra_envelope::detail::kCommitLabel, ctx);
  if (!k) return std::unexpected(EnvelopeError::from_crypto(k.error()));
  std::array<std::uint8_t, 32> out{};
  std::copy(k->bytes().begin(), k->bytes().end(), out.begin());
  return out;
}

Result<SecretKey32> payload_key(const SecretKey32& cek, const Digest& header_hash) {
  auto k = ovra_crypto::kdf::derive_key(cek.bytes(), ovra_envelope::detail::kPayloadKeyLabel, header_hash);
  if (!k) return std::unexpected(EnvelopeError::from_crypto(k.error()));
  return std::move(*k);
}

namespace {

constexpr ovra_crypto::aead::Nonce kZeroNonce{};

std::array<std::uint8_t, 96> stanza_info(const Digest& header_hash, const Digest& key_id) {
  std::array<std::uint8_t, 96> info{};
  std::copy(header_hash.begin(), header_hash.end(), info.begin());
  std::copy(key_id.begin(), key_id.end(), info.begin() + 48);
  return info;
}

}  // namespace

Result<Stanza> wrap_for(const Digest& header_hash, const ovra_crypto::KemPublicKey& recipient, const SecretKey32& cek) {
  Stanza st;
  st.key_id = recipient.fingerprint();
  const auto info = stanza_info(header_hash, st.key_id);
  auto enc = recipient.encapsulate(info);
  if (!enc) return std::unexpected(EnvelopeError::from_crypto(enc.error()));
  auto kek = ovra_crypto::kdf::derive_key(enc->key.bytes(), ovra_envelope::detail::kStanzaKekLabel, info);
  if (!kek) return std::unexpected(EnvelopeError::from_crypto(kek.error()));
  auto wrapped = ovra_crypto::aead::seal(*kek, kZeroNonce, info, cek.bytes());
  if (!wrapped) return std::unexpected(EnvelopeError::from_crypto(wrapped.error()));
  st.kem_ct = enc->ciphertext.to_bytes();
  st.wrapped_cek = std::move(*wrapped);
  return st;
}

Result<SecretKey32> unwrap_cek(const Head& head, const ovra_crypto::KemSecretKey& own) {
  if (own.suite() != head.fixed.suite) return std::unexpected(EnvelopeError::not_recipient());
  const Digest own_fp = own.public_key().fingerprint();
  const Digest hh = head.fixed.hash();

  const Stanza* mine = nullptr;
  for (const auto& st : head.stanzas) {
    const bool eq = ovra_crypto::ct::equal(st.key_id, own_fp);
    if (eq && mine == nullptr) mine = &st;
  }
  if (mine == nullptr) return std::unexpected(EnvelopeError::not_recipient());

  auto ct = ovra_crypto::KemCiphertext::from_bytes(head.fixed.suite.value(), mine->kem_ct);
  if (!ct) return std::unexpected(EnvelopeError::from_crypto(ct.error()));
  const auto info = stanza_info(hh, own_fp);
  auto shared = own.decapsulate(*ct, info);
  if (!shared) return std::unexpected(EnvelopeError::from_crypto(shared.error()));
  auto kek = ovra_crypto::kdf::derive_key(shared->bytes(), ovra_envelope::detail::kStanzaKekLabel, info);
  if (!kek) return std::unexpected(EnvelopeError::from_crypto(kek.error()));
  auto opened = ovra_crypto::aead::open(*kek, kZeroNonce, info, mine->wrapped_cek);
  if (!opened) return std::unexpected(EnvelopeError::from_crypto(opened.error()));
  if (opened->size() != SecretKey32::kSize) return std::unexpected(EnvelopeError::invalid(reason::kCekLength));
  const SecretKey32 cek(std::span<const std::uint8_t, SecretKey32::kSize>(opened->data(), SecretKey32::kSize));
  auto c = commitment(cek, head.fixed);
  if (!c) return std::unexpected(std::move(c.error()));
  if (!ovra_crypto::ct::equal(*c, head.fixed.commitment)) {
    return std::unexpected(EnvelopeError::commitment_mismatch());
  }
  return cek;
}

// ---------------------------------------------------------------------------
// Head

Result<void> wbytes(CountingWriter& w, std::span<const std::uint8_t> b) {
  if (b.size() > 0xFFFF'FFFFu) return std::unexpected(EnvelopeError::invalid(reason::kFieldExceedsLimit));
  std::array<std::uint8_t, 4> len{};
  ovra_envelope::detail::put32(len.data(), static_cast<std::uint32_t>(b.size()));
  if (auto r = w.write_all(len); !r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
  if (auto r = w.write_all(b); !r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
  return {};
}

Result<void> write_head(CountingWriter& w, const FixedHeader& h, std::span<const Stanza> stanzas) {
  if (stanzas.empty() || stanzas.size() > kMaxRecipients) {
    return std::unexpected(EnvelopeError::invalid(reason::kRecipientCount));
  }
  std::vector<std::uint8_t> buf;
  buf.reserve(kFixedHeaderBytes + 2);
  const auto fixed = h.encode();
  buf.insert(buf.end(), fixed.begin(), fixed.end());
  buf.push_back(static_cast<std::uint8_t>(stanzas.size() >> 8));
  buf.push_back(static_cast<std::uint8_t>(stanzas.size()));
  if (auto r = w.write_all(buf); !r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
  for (const auto& st : stanzas) {
    if (st.kem_ct.size() > 0xFFFF'FFFFu || st.wrapped_cek.size() > 0xFFFF'FFFFu) {
      return std::unexpected(EnvelopeError::invalid(reason::kFieldExceedsLimit));
    }
    ovra_crypto::Writer sw;
    sw.reserve(1 + 48 + 8 + st.kem_ct.size() + st.wrapped_cek.size());
    sw.u8(kStanzaType).fixed(st.key_id).bytes(st.kem_ct).bytes(st.wrapped_cek);
    const auto bytes = sw.into_bytes();
    if (auto r = w.write_all(bytes); !r) return std::unexpected(ovra_envelope::detail::io_error(std::move(r.error())));
  }
  return {};
}

Result<Head> read_head(ByteSource& src, const ovra_crypto::SuitePolicy& policy) {
  using ovra_envelope::detail::be16;
  using ovra_envelope::detail::be32;
  Head head;
  auto magic = rd<4>(src);
  if (!magic) return std::unexpected(std::move(magic.error()));
  if (*magic != kMagic) return std::unexpected(EnvelopeError::invalid(reason::kBadMagic));
  auto version = rd<2>(src);
  if (!version) return std::unexpected(std::move(version.error()));
  if (be16(*version) != kVersion) return std::unexpected(EnvelopeError::unsupported_version(be16(*version)));
  auto suite_bytes = rd<2>(src);
  if (!suite_bytes) return std::unexpected(std::move(suite_bytes.error()));
  auto suite = policy.check_accept(be16(*suite_bytes));
  if (!suite) return std::unexpected(EnvelopeError::from_crypto(suite.error()));
  head.fixed.suite = *suite;
  auto id = rd<16>(src);
  if (!id) return std::unexpected(std::move(id.error()));
  head.fixed.envelope_id = *id;
  auto chunk = rd<4>(src);
  if (!chunk) return std::unexpected(std::move(chunk.error()));
  head.fixed.chunk_size = be32(*chunk);
  if (head.fixed.chunk_size < kMinChunkSize || head.fixed.chunk_size > kMaxChunkSize) {
    return std::unexpected(EnvelopeError::invalid(reason::kChunkSize));
  }
  auto prefix = rd<7>(src);
  if (!prefix) return std::unexpected(std::move(prefix.error()));
  head.fixed.nonce_prefix = *prefix;
  auto commit = rd<32>(src);
  if (!commit) return std::unexpected(std::move(commit.error()));
  head.fixed.commitment = *commit;
  auto count_bytes = rd<2>(src);
  if (!count_bytes) return std::unexpected(std::move(count_bytes.error()));
  const std::uint16_t count = be16(*count_bytes);
  if (count == 0 || count > kMaxRecipients) return std::unexpected(EnvelopeError::invalid(reason::kRecipientCount));
  head.stanzas.reserve(count);
  const std::uint32_t ct_limit = kem_ct_limit(head.fixed.suite.value());
  for (std::uint16_t i = 0; i < count; ++i) {
    auto type = ovra_envelope::detail::read_byte(src);
    if (!type) return std::unexpected(std::move(type.error()));
    if (*type != kStanzaType) return std::unexpected(EnvelopeError::invalid(reason::kUnknownStanzaType));
    Stanza st;
    auto key_id = rd<48>(src);
    if (!key_id) return std::unexpected(std::move(key_id.error()));
    st.key_id = *key_id;
    auto ct = rbytes(src, ct_limit);
    if (!ct) return std::unexpected(std::move(ct.error()));
    st.kem_ct = std::move(*ct);
    auto wrapped = rbytes(src, kWrappedCekLimit);
    if (!wrapped) return std::unexpected(std::move(wrapped.error()));
    st.wrapped_cek = std::move(*wrapped);
    head.stanzas.push_back(std::move(st));
  }
  return head;
}

Result<std::vector<std::uint8_t>> rbytes(ByteSource& src, std::uint32_t limit) {
  auto len = rd<4>(src);
  if (!len) return std::unexpected(std::move(len.error()));
  const std::uint32_t n = ovra_envelope::detail::be32(*len);
  if (n > limit) return std::unexpected(EnvelopeError::invalid(reason::kFieldExceedsLimit));
  std::vector<std::uint8_t> out(n);
  if (auto r = detail::read_exact(src, out); !r) return std::unexpected(std::move(r.error()));
  return out;
}

}  // namespace format
}  // namespace ovra_envelope

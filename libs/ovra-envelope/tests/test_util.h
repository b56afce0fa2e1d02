// Shared helpers of the envelope tests: keys per suite, a fixed random
// source, sources and sinks that split, fail or record.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "ovra/crypto/hash.h"
#include "ovra/crypto/kem.h"
#include "ovra/crypto/rand.h"
#include "ovra/crypto/sig.h"
#include "ovra/envelope/format.h"

namespace ovra_envelope_test {

using namespace ovra_envelope;
using ovra_crypto::CryptoError;
using ovra_crypto::Digest;
using ovra_crypto::KemSecretKey;
using ovra_crypto::SigningKey;
using ovra_crypto::SuitePolicy;
using ovra_crypto::VerifyingKey;
using Bytes = std::vector<std::uint8_t>;

// A deterministic byte stream standing in for the operating system: blocks
// SHA-384(seed, counter), independent of how requests are split.
class FixedRandom final : public ovra_crypto::rand::TestSource {
 public:
  explicit FixedRandom(std::uint64_t seed) : seed_(seed) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    for (auto& b : out) {
      // Starting at 48, the length of a SHA-384 digest, pos_ makes the first byte asked for hash
      // block 0. Position and counter outlive the call, so two requests of 10 bytes give the same
      // stream as one of 20.
      if (pos_ == block_.size()) {
        std::array<std::uint8_t, 16> in{};
        for (int i = 0; i < 8; ++i) {
          // Both numbers go in low byte first, so seed 0x0102 starts the input with 02 01. A fixed
          // byte order keeps the stream equal on every machine.
          in[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(seed_ >> (8 * i));
          in[static_cast<std::size_t>(8 + i)] = static_cast<std::uint8_t>(counter_ >> (8 * i));
        }
        block_ = ovra_crypto::hash::sha384(in);
        ++counter_;
        pos_ = 0;
      }
      b = block_[pos_++];
    }
    return true;
  }

 private:
  std::uint64_t seed_;
  std::uint64_t counter_ = 0;
  Digest block_{};
  std::size_t pos_ = 48;
};

// Fails every request from the n-th on (counting from 0).
class FailingRandom final : public ovra_crypto::rand::TestSource {
 public:
  explicit FailingRandom(int fail_from) : left_(fail_from) {}
  bool fill(std::span<std::uint8_t> out) noexcept override {
    // The count drops on each call. With fail_from 2, calls 0 and 1 see 2 and 1 and succeed, call
    // 2 sees 0 and fails, and later calls see negative numbers and fail too.
    if (left_-- <= 0) return false;
    for (auto& b : out) b = 0x5a;
    return true;
  }

 private:
  int left_;
};

// Key material of one device, made once per suite (suite 3 keys are slow).
struct Device {
  KemSecretKey kem;
  SigningKey sig;
  Recipient recipient() const { return Recipient{kem.public_key()}; }
  VerifyingKey vk() const { return sig.verifying_key(); }
};

// Returns the same keys for the same suite and `which` throughout the test process; another
// `which` gives a second, unrelated device. Each Device sits behind its own pointer in a static
// map, so references handed out earlier stay valid as more are added.
inline const Device& device(std::uint16_t suite, int which = 0) {
  static std::map<std::pair<std::uint16_t, int>, std::unique_ptr<Device>> cache;
  auto& slot = cache[{suite, which}];
  if (!slot) {
    auto k = KemSecretKey::generate(suite);
    auto s = SigningKey::generate(suite);
    EXPECT_TRUE(k.has_value() && s.has_value());
    slot = std::make_unique<Device>(Device{std::move(*k), std::move(*s)});
  }
  return *slot;
}

inline SignerLookup lookup_for(const VerifyingKey& vk) {
  // Captures the key by value, so the lookup may outlive the argument it was made from. A
  // fingerprint other than this key's finds no signer.
  return [vk](const Digest& fp) -> std::optional<VerifyingKey> {
    if (fp == vk.fingerprint()) return vk;
    return std::nullopt;
  };
}

inline Bytes pattern(std::size_t n, std::uint8_t salt = 0) {
  Bytes b(n);
  // The factor 131 alone would repeat every 256 bytes; i / 251 breaks that up. With salt 0, b[0]
  // is 0 and b[1] is 131, while b[256] is 1 and not 0 again, so swapped or shifted blocks show up
  // in a comparison.
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>((i * 131 + i / 251 + salt) & 0xff);
  return b;
}

inline Bytes to_bytes(std::span<const std::uint8_t> s) { return Bytes(s.begin(), s.end()); }

// Delivers at most `step` bytes per read.
class SplitSource final : public ByteSource {
 public:
  SplitSource(std::span<const std::uint8_t> d, std::size_t step) : inner_(d), step_(step) {}
  ReadResult read(std::span<std::uint8_t> buf) override {
    // Counts calls, not bytes, so a read that finds the end of the input counts as well.
    reads_++;
    return inner_.read(buf.first(std::min(buf.size(), step_)));
  }
  std::size_t position() const { return inner_.position(); }
  std::size_t reads() const { return reads_; }

 private:
  SpanSource inner_;
  std::size_t step_;
  std::size_t reads_ = 0;
};

// Delivers its bytes, then fails every read.
class FailingSource final : public ByteSource {
 public:
  FailingSource(std::span<const std::uint8_t> d, std::size_t fail_at) : data_(d), fail_at_(fail_at) {}
  ReadResult read(std::span<std::uint8_t> buf) override {
    // Checked before anything is copied. With 10 bytes, fail_at 4 and a buffer of 3, the reads
    // give 3 bytes, 1 byte, then the error each time. A fail_at beyond the data is never reached:
    // those reads return 0 instead.
    if (pos_ >= fail_at_) return std::unexpected(IoError{"disk on fire", 5});
    const std::size_t n = std::min({buf.size(), fail_at_ - pos_, data_.size() - pos_});
    std::copy_n(data_.begin() + static_cast<std::ptrdiff_t>(pos_), n, buf.begin());
    pos_ += n;
    return n;
  }
  std::size_t position() const { return pos_; }

 private:
  std::span<const std::uint8_t> data_;
  std::size_t fail_at_;
  std::size_t pos_ = 0;
};

// Records everything it is told; can fail from the n-th write on.
class RecordingSink final : public ByteSink {
 public:
  explicit RecordingSink(std::optional<std::size_t> fail_from_write = std::nullopt) : fail_from_(fail_from_write) {}
  IoResult write_all(std::span<const std::uint8_t> d) override {
    // A refused write is neither counted nor recorded, so writes_ stays at the limit and every
    // later write fails too. `bytes` then holds just what was accepted before; a limit of 0
    // refuses the first write.
    if (fail_from_ && writes_ >= *fail_from_) return std::unexpected(IoError{"no space left on device", 28});
    ++writes_;
    bytes.insert(bytes.end(), d.begin(), d.end());
    return {};
  }
  IoResult flush() override {
    ++flushes;
    return {};
  }
  // The count lets a test tell one abort from several; the reason kept is that of the latest.
  void abort(const EnvelopeError& why) noexcept override {
    ++aborts;
    abort_reason = why;
  }
  Bytes bytes;
  int flushes = 0;
  int aborts = 0;
  std::optional<EnvelopeError> abort_reason;

 private:
  std::optional<std::size_t> fail_from_;
  std::size_t writes_ = 0;
};

inline Metadata test_meta(std::uint8_t kind = meta::kMessage) { return Metadata(kind, "acct", "dev"); }

inline EncryptSettings settings(std::span<const Recipient> rs, const SigningKey& signer, const Metadata& m,
                                std::uint32_t chunk, std::uint16_t suite) {
  return EncryptSettings{rs, signer, m, chunk, suite};
}

// Compares the whole error, not just the fact of failing. Success is ruled out first because
// error() may be read only when the result holds no value.
template <class T>
::testing::AssertionResult is_error(const Result<T>& r, const EnvelopeError& want) {
  if (r) return ::testing::AssertionFailure() << "succeeded, wanted " << want.to_string();
  if (r.error() == want) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "got \"" << r.error().to_string() << "\", wanted \"" << want.to_string()
                                       << "\"";
}

inline EnvelopeError auth_failed() { return EnvelopeError::from_crypto(CryptoError::authentication_failed()); }

}  // namespace ovra_envelope_test

namespace ovra_envelope_test {

// Where the sections of a well-formed envelope lie.
struct StanzaPos {
  // Offsets count from the first byte of the envelope, so a test can change one chosen field in
  // place. Each length field is four bytes and stands directly before its data.
  std::size_t type_off, key_off, ct_len_off, ct_off, ct_len, w_len_off, w_off, w_len;
};
struct ChunkPos {
  std::size_t kind_off, len_off, body_off, body_len;
  std::uint8_t kind;
};
struct Layout {
  std::uint16_t suite = 0;
  std::uint32_t chunk = 0;
  std::vector<StanzaPos> stanzas;
  std::size_t meta_len_off = 0, meta_off = 0, meta_len = 0;
  std::vector<ChunkPos> chunks;
  std::size_t sig_len_off = 0, sig_off = 0, sig_len = 0;
  std::size_t end = 0;
};

// Reads four bytes, highest first: 00 01 00 00 gives 65536. There is no bounds check, so off + 3
// must lie inside b.
inline std::uint32_t be32_at(const Bytes& b, std::size_t off) {
  return (std::uint32_t{b[off]} << 24) | (std::uint32_t{b[off + 1]} << 16) | (std::uint32_t{b[off + 2]} << 8) |
         std::uint32_t{b[off + 3]};
}

// Walks the envelope from front to back, each section's length giving the start of the next.
// Lengths are believed as read, so call it on a well-formed envelope, before a test damages the
// bytes.
inline Layout layout_of(const Bytes& env) {
  Layout l;
  l.suite = static_cast<std::uint16_t>(env[6] << 8 | env[7]);
  l.chunk = be32_at(env, 24);
  // The two-byte stanza count ends the fixed part, and the first stanza follows at 69. Without
  // stanzas the loop is skipped and the metadata length is read from there.
  const std::size_t count = static_cast<std::size_t>(env[67] << 8 | env[68]);
  std::size_t p = 69;
  for (std::size_t i = 0; i < count; ++i) {
    StanzaPos s{};
    s.type_off = p;
    s.key_off = p + 1;
    // One type byte and 48 key bytes come first. For the stanza at 69 the key is at 70, the
    // ciphertext length at 118 and the ciphertext at 122.
    s.ct_len_off = p + 49;
    s.ct_len = be32_at(env, s.ct_len_off);
    s.ct_off = s.ct_len_off + 4;
    s.w_len_off = s.ct_off + s.ct_len;
    s.w_len = be32_at(env, s.w_len_off);
    s.w_off = s.w_len_off + 4;
    p = s.w_off + s.w_len;
    l.stanzas.push_back(s);
  }
  l.meta_len_off = p;
  l.meta_len = be32_at(env, p);
  l.meta_off = p + 4;
  p = l.meta_off + l.meta_len;
  for (;;) {
    ChunkPos c{};
    c.kind_off = p;
    c.kind = env[p];
    c.len_off = p + 1;
    c.body_len = be32_at(env, c.len_off);
    c.body_off = c.len_off + 4;
    p = c.body_off + c.body_len;
    l.chunks.push_back(c);
    // No chunk count is stored: the chunk of kind 2 is the last one, and it is recorded before the
    // loop ends. Without it the walk would run on into the signature.
    if (c.kind == 2) break;
  }
  l.sig_len_off = p;
  l.sig_len = be32_at(env, p);
  l.sig_off = p + 4;
  // One past the signature; it equals env.size() when nothing follows the envelope.
  l.end = l.sig_off + l.sig_len;
  return l;
}

}  // namespace ovra_envelope_test

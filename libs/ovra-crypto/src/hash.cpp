/*
 * Computes SHA-384 digests over framed input and formats bytes for people to read. A label goes in
 * first behind a 4-byte length and each part behind an 8-byte length, so moving a byte from one
 * part to the next changes the digest. Transcript applies the same framing to a context that stays
 * open between calls, so absorbing a label and parts step by step gives the result of
 * sha384_parts. Its finish() must come last, since it releases that context.
 */
#include "ovra/crypto/hash.h"

#include <openssl/evp.h>

#include <cstdio>

namespace ovra_crypto {
namespace {

// OpenSSL digest contexts only fail on allocation; an allocation failure is
// not an input error and is handled like any other out-of-memory condition.
struct MdCtx {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  MdCtx() {
    // Fetched once: an implicit fetch on every init costs a provider lookup.
    static EVP_MD* const md = EVP_MD_fetch(nullptr, "SHA384", nullptr);
    // In the noexcept hash functions below this exception ends the program through std::terminate,
    // so no caller sees a digest from a context that failed to start.
    if (ctx == nullptr || md == nullptr || EVP_DigestInit_ex2(ctx, md, nullptr) != 1) throw std::bad_alloc();
  }
  ~MdCtx() { EVP_MD_CTX_free(ctx); }
  MdCtx(const MdCtx&) = delete;
  MdCtx& operator=(const MdCtx&) = delete;
  void update(const void* p, std::size_t n) noexcept { EVP_DigestUpdate(ctx, p, n); }
  void update_be(std::uint64_t v, int width) noexcept {
    std::uint8_t b[8];
    // width may be at most 8, the size of b; the value 5 with width 4 becomes 00 00 00 05.
    for (int i = 0; i < width; ++i) b[i] = static_cast<std::uint8_t>(v >> (8 * (width - 1 - i)));
    update(b, static_cast<std::size_t>(width));
  }
  Digest final() noexcept {
    Digest d{};
    unsigned int n = 0;
    EVP_DigestFinal_ex(ctx, d.data(), &n);
    return d;
  }
};

void absorb_label(MdCtx& md, std::string_view label) noexcept {
  md.update_be(label.size(), 4);
  md.update(label.data(), label.size());
}

void absorb_part(MdCtx& md, std::span<const std::uint8_t> part) noexcept {
  md.update_be(part.size(), 8);
  md.update(part.data(), part.size());
}

}  // namespace

namespace hash {

Digest sha384(std::span<const std::uint8_t> data) noexcept {
  MdCtx md;
  md.update(data.data(), data.size());
  return md.final();
}

Digest sha384_parts(std::string_view label, std::span<const std::span<const std::uint8_t>> parts) noexcept {
  MdCtx md;
  absorb_label(md, label);
  for (auto p : parts) absorb_part(md, p);
  return md.final();
}

Digest sha384_parts(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) noexcept {
  return sha384_parts(label, std::span<const std::span<const std::uint8_t>>(parts.begin(), parts.size()));
}

std::string short_fingerprint(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  // At most 16 bytes are shown, as eight groups of four digits, 39 characters with the spaces.
  // Empty input gives an empty string.
  const std::size_t n = std::min<std::size_t>(bytes.size(), 16);
  std::string hex;
  for (std::size_t i = 0; i < n; ++i) {
    hex.push_back(kDigits[bytes[i] >> 4]);
    hex.push_back(kDigits[bytes[i] & 15]);
  }
  std::string out;
  for (std::size_t i = 0; i < hex.size(); i += 4) {
    if (i != 0) out.push_back(' ');
    out.append(hex, i, 4);
  }
  return out;
}

std::string safety_number(const Digest& d) {
  std::string out;
  char group[8];
  for (std::size_t g = 0; g < 12; ++g) {
    // Groups start 4 bytes apart but read 5, so group 0 covers bytes 0 to 4 and group 1 bytes 4 to
    // 8. The last starts at 44 and takes 4, as a fifth byte would lie past the 48-byte digest.
    const std::size_t width = g < 11 ? 5 : 4;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < width; ++k) v = (v << 8) | d[4 * g + k];
    std::snprintf(group, sizeof group, "%05u", static_cast<unsigned>(v % 100000));
    if (g != 0) out.push_back(' ');
    out.append(group);
  }
  return out;
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

}  // namespace hash

struct Transcript::State {
  MdCtx md;
};

Transcript::Transcript(std::string_view label) : st_(std::make_unique<State>()) { absorb_label(st_->md, label); }
Transcript::~Transcript() = default;
Transcript::Transcript(Transcript&&) noexcept = default;
Transcript& Transcript::operator=(Transcript&&) noexcept = default;

void Transcript::absorb(std::span<const std::uint8_t> part) noexcept { absorb_part(st_->md, part); }
// Announces a part that arrives in pieces: the absorb_raw calls that follow must add up to
// part_length bytes to match one absorb of the whole part.
void Transcript::absorb_length(std::uint64_t part_length) noexcept { st_->md.update_be(part_length, 8); }
void Transcript::absorb_raw(std::span<const std::uint8_t> piece) noexcept { st_->md.update(piece.data(), piece.size()); }

Digest Transcript::finish() && noexcept {
  Digest d = st_->md.final();
  // From here st_ is null, so the object may only be destroyed or assigned to.
  st_.reset();
  return d;
}

}  // namespace ovra_crypto

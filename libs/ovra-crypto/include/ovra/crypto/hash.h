// SHA-384, labelled hashing, transcripts and the display forms of digests.
// Labelled hash stream: u32 label length, label, then for each part a u64
// length and the part (all big-endian).
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace ovra_crypto {

inline constexpr std::size_t kDigestBytes = 48;
using Digest = std::array<std::uint8_t, kDigestBytes>;

namespace hash {

// Plain SHA-384 (FIPS 180-4).
Digest sha384(std::span<const std::uint8_t> data) noexcept;

// SHA-384 over the framed label and parts; the parts are fed as they are,
// never joined into one buffer.
Digest sha384_parts(std::string_view label, std::initializer_list<std::span<const std::uint8_t>> parts) noexcept;
Digest sha384_parts(std::string_view label, std::span<const std::span<const std::uint8_t>> parts) noexcept;

// First 16 bytes (or fewer) as upper-case hex in groups of four joined by
// spaces: "F9EA 18A7 ...". Empty input gives "".
std::string short_fingerprint(std::span<const std::uint8_t> bytes);

// Twelve 5-digit groups: groups 0..10 from the 40-bit big-endian numbers at
// bytes 4i..4i+4, group 11 from bytes 44..47, each modulo 100000.
std::string safety_number(const Digest& digest);

// Lower-case hex.
std::string to_hex(std::span<const std::uint8_t> bytes);

}  // namespace hash

// The incremental form of hash::sha384_parts.
class Transcript {
 public:
  explicit Transcript(std::string_view label);
  ~Transcript();
  Transcript(Transcript&&) noexcept;
  Transcript& operator=(Transcript&&) noexcept;
  Transcript(const Transcript&) = delete;
  Transcript& operator=(const Transcript&) = delete;

  void absorb(std::span<const std::uint8_t> part) noexcept;
  // Absorbs the 8-byte length and then the part in pieces: for a part that
  // arrives in several buffers.
  void absorb_length(std::uint64_t part_length) noexcept;
  void absorb_raw(std::span<const std::uint8_t> piece) noexcept;
  Digest finish() && noexcept;

 private:
  struct State;
  std::unique_ptr<State> st_;
};

}  // namespace ovra_crypto

// Helpers shared by the envelope sources; not part of the public interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <array>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <span>
#include <string_view>
#include <vector>

#include "ovra/crypto/hash.h"
#include "ovra/envelope/error.h"
#include "ovra/envelope/stream.h"

namespace ovra_envelope::detail {

inline constexpr std::string_view kHeaderLabel = "ovra/v1/envelope/header";
inline constexpr std::string_view kCommitLabel = "ovra/v1/envelope/key-commit";
inline constexpr std::string_view kPayloadKeyLabel = "ovra/v1/envelope/payload-key";
inline constexpr std::string_view kStanzaKekLabel = "ovra/v1/envelope/stanza-kek";
inline constexpr std::string_view kSigLabel = "ovra/v1/envelope/sig";

// One read of one byte: Truncated at the end of input, Io on a failing read.
[[nodiscard]] Result<std::uint8_t> read_byte(ByteSource& src);

// One length-prefixed field into `buf`, which keeps its capacity between
// calls; the field is buf[0, result). Invalid("field exceeds limit") before
// any memory is reserved.
[[nodiscard]] Result<std::size_t> read_field(ByteSource& src, std::uint32_t limit, std::vector<std::uint8_t>& buf);

// Absorbs each chunk's kind byte and sealed body into the signature
// transcript on a thread of its own while the caller seals or opens the
// following chunks. The sealed bytes live in the object's own buffers,
// handed out in turn by buffer(): up to kSlots chunks wait for the
// transcript before buffer() waits for it. Chunks are absorbed one at a
// time in the order given. Small chunks, and any chunk when no thread can
// be started, are absorbed on the calling thread after the ones before.
// The transcript must outlive the object.
class ChunkAbsorber {
 public:
  static constexpr std::size_t kSlots = 6;

  explicit ChunkAbsorber(ovra_crypto::Transcript& t) noexcept : transcript_(t) {}
  ~ChunkAbsorber();
  ChunkAbsorber(const ChunkAbsorber&) = delete;
  ChunkAbsorber& operator=(const ChunkAbsorber&) = delete;

  // The buffer for the next chunk, once the transcript is done with it; it
  // stays the caller's until it is given to absorb().
  std::vector<std::uint8_t>& buffer();
  // `sealed` lies in the buffer last handed out and is left untouched
  // until the transcript took it in.
  void absorb(std::uint8_t kind, std::span<const std::uint8_t> sealed);
  // Returns once every chunk given so far is in the transcript.
  void wait() noexcept;

 private:
  struct Job {
    std::uint8_t kind;
    std::span<const std::uint8_t> sealed;
    std::size_t slot;
  };
  void run();
  bool start() noexcept;

  ovra_crypto::Transcript& transcript_;
  std::array<std::vector<std::uint8_t>, kSlots> bufs_;
  std::array<bool, kSlots> queued_{};  // the slot's chunk waits or is being absorbed
  std::size_t next_ = 0;               // the slot handed out next
  std::deque<Job> jobs_;
  std::mutex m_;
  std::condition_variable changed_;
  bool stopping_ = false;
  bool no_thread_ = false;
  std::thread worker_;
};

inline EnvelopeError io_error(IoError e) { return EnvelopeError::from_io(std::move(e)); }

inline std::uint16_t be16(std::span<const std::uint8_t, 2> b) noexcept {
  return static_cast<std::uint16_t>((b[0] << 8) | b[1]);
}
inline std::uint32_t be32(std::span<const std::uint8_t, 4> b) noexcept {
  return (std::uint32_t{b[0]} << 24) | (std::uint32_t{b[1]} << 16) | (std::uint32_t{b[2]} << 8) | std::uint32_t{b[3]};
}
inline void put32(std::uint8_t* p, std::uint32_t v) noexcept {
  p[0] = static_cast<std::uint8_t>(v >> 24);
  p[1] = static_cast<std::uint8_t>(v >> 16);
  p[2] = static_cast<std::uint8_t>(v >> 8);
  p[3] = static_cast<std::uint8_t>(v);
}

}  // namespace ovra_envelope::detail

// Owned secret containers. Their memory is overwritten with zeros, by writes
// the compiler cannot remove, before it is returned: SecretKey32 on release,
// SecretBytes over its whole allocation (spare capacity included) on release
// and whenever it reallocates. Neither has an equality operator or a display
// form.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <span>
#include <type_traits>
#include <utility>
#include <vector>

#include "ovra/crypto/error.h"

namespace ovra_crypto {

// Overwrites n bytes at p with zeros; never optimised away.
void secure_wipe(void* p, std::size_t n) noexcept;

// An allocator that wipes every block it hands back.
template <class T>
struct WipingAllocator {
  using value_type = T;
  WipingAllocator() noexcept = default;
  template <class U>
  WipingAllocator(const WipingAllocator<U>&) noexcept {}
  T* allocate(std::size_t n) {
    if (n > std::numeric_limits<std::size_t>::max() / sizeof(T)) throw std::bad_array_new_length();
    return static_cast<T*>(::operator new(n * sizeof(T)));
  }
  void deallocate(T* p, std::size_t n) noexcept {
    secure_wipe(p, n * sizeof(T));
    ::operator delete(p, n * sizeof(T));
  }

  template <class U>
  bool operator==(const WipingAllocator<U>&) const noexcept {
    return true;
  }
};

// The wiping allocator for SecretBytes' own buffer: elements made without a
// value are default-initialised (bytes are left as they are). SecretBytes
// passes an explicit zero wherever it wants zeros; only its
// resize_for_overwrite relies on this.
template <class T>
struct OverwriteWipingAllocator : WipingAllocator<T> {
  OverwriteWipingAllocator() noexcept = default;
  template <class U>
  OverwriteWipingAllocator(const OverwriteWipingAllocator<U>&) noexcept {}
  template <class U>
  void construct(U* p) noexcept(std::is_nothrow_default_constructible_v<U>) {
    ::new (static_cast<void*>(p)) U;
  }
  template <class U, class... Args>
  void construct(U* p, Args&&... args) {
    ::new (static_cast<void*>(p)) U(std::forward<Args>(args)...);
  }
};

// Exactly 32 secret bytes (keys and key-derivation inputs).
class SecretKey32 {
 public:
  static constexpr std::size_t kSize = 32;
  SecretKey32() noexcept : b_{} {}
  explicit SecretKey32(std::span<const std::uint8_t, kSize> bytes) noexcept;
  SecretKey32(const SecretKey32& o) noexcept : b_(o.b_) {}
  SecretKey32& operator=(const SecretKey32& o) noexcept {
    b_ = o.b_;
    return *this;
  }
  ~SecretKey32() { secure_wipe(b_.data(), b_.size()); }

  // 32 bytes of operating-system randomness, or RngFailure.
  [[nodiscard]] static Result<SecretKey32> random() noexcept;

  std::span<const std::uint8_t, kSize> bytes() const noexcept { return b_; }
  std::span<std::uint8_t, kSize> mutable_bytes() noexcept { return b_; }

 private:
  std::array<std::uint8_t, kSize> b_;
};

// A secret byte string of any length.
class SecretBytes {
 public:
  SecretBytes() = default;
  explicit SecretBytes(std::size_t n) : v_(n, 0) {}
  explicit SecretBytes(std::span<const std::uint8_t> b) : v_(b.begin(), b.end()) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes(SecretBytes&&) noexcept = default;
  SecretBytes& operator=(const SecretBytes&) = default;
  SecretBytes& operator=(SecretBytes&&) noexcept = default;
  ~SecretBytes() = default;  // the allocator wipes the whole block

  std::uint8_t* data() noexcept { return v_.data(); }
  const std::uint8_t* data() const noexcept { return v_.data(); }
  std::size_t size() const noexcept { return v_.size(); }
  bool empty() const noexcept { return v_.empty(); }
  std::span<const std::uint8_t> bytes() const noexcept { return v_; }
  std::span<std::uint8_t> mutable_bytes() noexcept { return v_; }
  void resize(std::size_t n) { v_.resize(n, 0); }  // new bytes are zero
  // Like resize, but new bytes are left unset: for a buffer the caller
  // overwrites whole at once (a decryption's output), saving a zero fill.
  void resize_for_overwrite(std::size_t n) { v_.resize(n); }
  void reserve(std::size_t n) { v_.reserve(n); }
  void append(std::span<const std::uint8_t> b) { v_.insert(v_.end(), b.begin(), b.end()); }
  void push_back(std::uint8_t b) { v_.push_back(b); }
  // Wipes and empties, keeping nothing of the old content.
  void clear() noexcept {
    secure_wipe(v_.data(), v_.capacity());
    v_.clear();
  }

 private:
  std::vector<std::uint8_t, OverwriteWipingAllocator<std::uint8_t>> v_;
};

}  // namespace ovra_crypto

/*
 * Supplies random bytes, either from the operating system or as a repeatable stream grown from a
 * seed. rand::fill takes a test source if one is installed on the calling thread and otherwise
 * asks getrandom, falling back to the device files where the kernel lacks that call. SeedRng draws
 * on neither: it hashes its context, seed and a block counter, so equal inputs give equal bytes.
 */
#include "ovra/crypto/rand.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>

#include "ovra/crypto/secret.h"

namespace ovra_crypto {
namespace {

thread_local rand::TestSource* g_test_source = nullptr;

// Waits until the kernel's generator is seeded (/dev/random readable), then
// reads from /dev/urandom.
bool fill_from_devices(std::uint8_t* p, std::size_t n) noexcept {
  const int rfd = ::open("/dev/random", O_RDONLY | O_CLOEXEC);
  if (rfd < 0) return false;
  pollfd pfd{rfd, POLLIN, 0};
  int pr;
  do {
    pr = ::poll(&pfd, 1, -1);
  } while (pr < 0 && errno == EINTR);
  ::close(rfd);
  if (pr != 1) return false;

  const int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  while (n > 0) {
    const ssize_t got = ::read(fd, p, n);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 bytes counts as a failure, since retrying it could loop forever.
    if (got <= 0) {
      ::close(fd);
      return false;
    }
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  ::close(fd);
  return true;
}

bool fill_from_os(std::uint8_t* p, std::size_t n) noexcept {
  while (n > 0) {
    const ssize_t got = ::getrandom(p, n, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      if (errno == ENOSYS) return fill_from_devices(p, n);
      return false;
    }
    if (got == 0 || static_cast<std::size_t>(got) > n) return false;
    // getrandom may return fewer bytes than asked for, so the loop goes on from where it stopped.
    p += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

}  // namespace

namespace rand {

Result<void> fill(std::span<std::uint8_t> out) noexcept {
  if (out.empty()) return {};
  const bool ok = g_test_source != nullptr ? g_test_source->fill(out) : fill_from_os(out.data(), out.size());
  if (!ok) return std::unexpected(CryptoError::rng_failure());
  return {};
}

// Remembers the source it replaces, so scopes can nest. They must end in reverse order on the
// thread that made them, and src has to outlive the scope.
ScopedTestSource::ScopedTestSource(TestSource& src) noexcept : previous_(g_test_source) { g_test_source = &src; }
ScopedTestSource::~ScopedTestSource() { g_test_source = previous_; }

}  // namespace rand

SeedRng::SeedRng(std::string_view context, std::span<const std::uint8_t, 32> seed) : context_(context) {
  for (std::size_t i = 0; i < 32; ++i) seed_[i] = seed[i];
}

SeedRng::~SeedRng() {
  secure_wipe(seed_.data(), seed_.size());
  secure_wipe(block_.data(), block_.size());
}

void SeedRng::fill_bytes(std::span<std::uint8_t> out) noexcept {
  const auto ctx = std::span(reinterpret_cast<const std::uint8_t*>(context_.data()), context_.size());
  for (std::uint8_t& b : out) {
    // A new 48-byte block is made only once the last is used up, so the split of calls does not
    // matter: reading 40 bytes and then 16 gives the same 56 as one call.
    if (block_pos_ == kDigestBytes) {
      std::uint8_t ctr[8];
      for (int i = 0; i < 8; ++i) ctr[i] = static_cast<std::uint8_t>(counter_ >> (56 - 8 * i));
      block_ = hash::sha384_parts("ovra/v1/seed-rng", {ctx, seed_, ctr});
      ++counter_;
      block_pos_ = 0;
    }
    b = block_[block_pos_++];
  }
}

}  // namespace ovra_crypto

#include "ovra/client/file_bytes.h"

#include <cerrno>
#include <system_error>

#include <fcntl.h>
#include <unistd.h>

#include "ovra/crypto/ct.h"
#include "ovra/crypto/secret.h"

namespace ovra_client {

namespace fs = std::filesystem;
using ovra_crypto::Digest;

namespace {

// Blocks hashed at once: enough that hashing keeps pace with a sealing
// that reads several times faster than one thread hashes.
constexpr std::size_t kHashingAtOnce = 4;

constexpr std::string_view kBlockLabel = "ovra/v1/file-bytes/block";
constexpr std::string_view kFileLabel = "ovra/v1/file-bytes";
constexpr std::string_view kFilesLabel = "ovra/v1/request-files";

void wipe(std::vector<std::uint8_t>& v) noexcept {
  ovra_crypto::secure_wipe(v.data(), v.capacity());
  v.clear();
}

std::future<Digest> hash_aside(std::span<const std::uint8_t> bytes) {
  const auto work = [bytes] { return ovra_crypto::hash::sha384_parts(kBlockLabel, {bytes}); };
  try {
    return std::async(std::launch::async, work);
  } catch (const std::system_error&) {
    // No thread to be had: hashed when its digest is asked for.
    return std::async(std::launch::deferred, work);
  }
}

}  // namespace

BytesDigest::BytesDigest() { current_.reserve(kBytesBlock); }

BytesDigest::~BytesDigest() {
  for (auto& b : hashing_)
    if (b->digest.valid()) b->digest.wait();
  for (auto& b : hashing_) wipe(b->bytes);
  for (auto& s : spare_) wipe(s);
  wipe(current_);
}

void BytesDigest::take_oldest() {
  std::unique_ptr<Block> b = std::move(hashing_.front());
  hashing_.pop_front();
  done_.push_back(b->digest.get());
  b->bytes.clear();
  spare_.push_back(std::move(b->bytes));
}

void BytesDigest::start_block() {
  if (hashing_.size() >= kHashingAtOnce) take_oldest();
  auto b = std::make_unique<Block>();
  b->bytes = std::move(current_);
  b->digest = hash_aside(b->bytes);
  hashing_.push_back(std::move(b));
  if (spare_.empty()) {
    current_ = {};
    current_.reserve(kBytesBlock);
  } else {
    current_ = std::move(spare_.back());
    spare_.pop_back();
  }
}

void BytesDigest::update(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const std::size_t n = std::min(kBytesBlock - current_.size(), bytes.size());
    current_.insert(current_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
    bytes = bytes.subspan(n);
    if (current_.size() == kBytesBlock) start_block();
  }
}

std::string BytesDigest::finish() {
  if (!current_.empty()) start_block();
  while (!hashing_.empty()) take_oldest();
  std::vector<std::span<const std::uint8_t>> parts(done_.begin(), done_.end());
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts(kFileLabel, parts));
}

std::optional<std::string> file_bytes(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  BytesDigest digest;
  std::vector<std::uint8_t> buf(kBytesBlock);
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    digest.update(std::span(buf).first(static_cast<std::size_t>(n)));
  }
  ::close(fd);
  wipe(buf);
  if (!ok) return std::nullopt;
  return digest.finish();
}

std::string files_digest(std::span<const std::string> each) {
  if (each.empty()) return {};
  std::vector<std::span<const std::uint8_t>> parts;
  parts.reserve(each.size());
  for (const auto& d : each) parts.emplace_back(reinterpret_cast<const std::uint8_t*>(d.data()), d.size());
  return ovra_crypto::hash::to_hex(ovra_crypto::hash::sha384_parts(kFilesLabel, parts));
}

bool FilesNow::hold(std::string_view bytes) {
  if (files_.empty()) return bytes.empty();
  if (bytes.empty()) return false;
  if (!read_) {
    read_ = true;
    std::vector<std::string> each;
    for (const auto& f : files_) {
      auto d = file_bytes(f);
      if (!d) return false;
      each.push_back(std::move(*d));
    }
    now_ = files_digest(each);
  }
  if (!now_) return false;
  return ovra_crypto::ct::equal(std::span(reinterpret_cast<const std::uint8_t*>(now_->data()), now_->size()),
                                std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
}

}  // namespace ovra_client

// A bounded hand-over of byte blocks from one thread to another, for the
// transfers that seal while uploading and open while downloading. The
// producer blocks while `capacity` blocks wait; either side can stop the
// other. Emptied blocks come back through recycle() so that a transfer
// reuses a few buffers instead of allocating one per block.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace ovra_client::transfer {

class BlockQueue {
 public:
  explicit BlockQueue(std::size_t capacity) : capacity_(capacity) {}

  // Queues a block, waiting while the queue is full. False once cancelled
  // (the block is dropped).
  bool push(std::vector<std::uint8_t> block) {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return cancelled_ || blocks_.size() < capacity_; });
    if (cancelled_) return false;
    blocks_.push_back(std::move(block));
    changed_.notify_all();
    return true;
  }
  // The next block, waiting while none is queued and more may come;
  // nothing once the queue was finished and drained, or cancelled.
  std::optional<std::vector<std::uint8_t>> pop() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return cancelled_ || finished_ || !blocks_.empty(); });
    if (cancelled_ || blocks_.empty()) return std::nullopt;
    std::vector<std::uint8_t> b = std::move(blocks_.front());
    blocks_.pop_front();
    changed_.notify_all();
    return b;
  }
  // pop() with the block's place in the order of pushes (from 0), for
  // several threads taking blocks from one queue.
  std::optional<std::pair<std::uint64_t, std::vector<std::uint8_t>>> pop_numbered() {
    std::unique_lock lock(m_);
    changed_.wait(lock, [this] { return cancelled_ || finished_ || !blocks_.empty(); });
    if (cancelled_ || blocks_.empty()) return std::nullopt;
    std::pair<std::uint64_t, std::vector<std::uint8_t>> b{popped_++, std::move(blocks_.front())};
    blocks_.pop_front();
    changed_.notify_all();
    return b;
  }
  // No more blocks follow; pop() drains the queue and then ends.
  void finish() {
    std::lock_guard lock(m_);
    finished_ = true;
    changed_.notify_all();
  }
  // Both sides stop: push() fails and pop() ends at once.
  void cancel() {
    std::lock_guard lock(m_);
    cancelled_ = true;
    blocks_.clear();
    changed_.notify_all();
  }
  // Hands back an emptied block for reuse.
  void recycle(std::vector<std::uint8_t> block) {
    block.clear();
    std::lock_guard lock(m_);
    if (spare_.size() < capacity_ + 8) spare_.push_back(std::move(block));
  }
  // A recycled block (empty, its capacity kept), or a new empty one.
  std::vector<std::uint8_t> spare() {
    std::lock_guard lock(m_);
    if (spare_.empty()) return {};
    std::vector<std::uint8_t> b = std::move(spare_.back());
    spare_.pop_back();
    return b;
  }

 private:
  std::mutex m_;
  std::condition_variable changed_;
  std::deque<std::vector<std::uint8_t>> blocks_;
  std::vector<std::vector<std::uint8_t>> spare_;
  std::size_t capacity_;
  std::uint64_t popped_ = 0;
  bool finished_ = false;
  bool cancelled_ = false;
};

// Cuts a stream of bytes into blocks of `block_size` bytes, filled from the
// queue's spare buffers, and queues each full one; the last, shorter block
// goes with flush().
class BlockCutter {
 public:
  BlockCutter(BlockQueue& to, std::size_t block_size) noexcept : to_(to), block_size_(block_size) {}

  // False once the queue was cancelled (the rest of `bytes` is dropped).
  bool take(std::span<const std::uint8_t> bytes) {
    while (!bytes.empty()) {
      if (block_.capacity() == 0) {
        block_ = to_.spare();
        block_.reserve(block_size_);
      }
      const std::size_t n = std::min(bytes.size(), block_size_ - block_.size());
      block_.insert(block_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
      bytes = bytes.subspan(n);
      if (block_.size() == block_size_ && !hand_over()) return false;
    }
    return true;
  }
  // Queues the block begun, if any. False once the queue was cancelled.
  bool flush() { return block_.empty() || hand_over(); }

 private:
  bool hand_over() {
    const bool ok = to_.push(std::move(block_));
    block_ = {};
    return ok;
  }
  BlockQueue& to_;
  std::size_t block_size_;
  std::vector<std::uint8_t> block_;
};

}  // namespace ovra_client::transfer

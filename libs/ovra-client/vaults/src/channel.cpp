/*
 * Passes byte chunks from a writer to a reader through a bounded queue guarded by one mutex.
 * write_all queues its data as one chunk, and read hands that chunk out across as many calls as
 * the caller's buffers need. Closing either end sets its flag in the shared Channel and wakes the
 * other.
 */
#include "ovra/client/vaults/channel.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <mutex>

#include "ovra/crypto/secret.h"

namespace ovra_client {

namespace detail {

struct Channel {
  std::mutex m;
  std::condition_variable cv;
  std::deque<ovra_crypto::SecretBytes> queue;  // wiped when released
  ovra_crypto::SecretBytes current;            // the chunk being read
  std::size_t pos = 0;
  bool writer_open = true;
  bool reader_open = true;
};

}  // namespace detail

ChanWriter::~ChanWriter() {
  if (!ch_) return;
  {
    std::lock_guard<std::mutex> lock(ch_->m);
    ch_->writer_open = false;
  }
  ch_->cv.notify_all();
}

ovra_envelope::IoResult ChanWriter::write_all(std::span<const std::uint8_t> data) {
  ovra_crypto::SecretBytes chunk(data);
  std::unique_lock<std::mutex> lock(ch_->m);
  ch_->cv.wait(lock, [&] { return !ch_->reader_open || ch_->queue.size() < kChannelChunks; });
  // Tested before queueing, since the wait also ends when the reader closes, even with the queue
  // full.
  if (!ch_->reader_open) return std::unexpected(ovra_envelope::IoError{"pipe closed", EPIPE});
  ch_->queue.push_back(std::move(chunk));
  lock.unlock();
  ch_->cv.notify_all();
  return {};
}

ChanReader::~ChanReader() { close(); }

void ChanReader::close() noexcept {
  if (!ch_) return;
  {
    std::lock_guard<std::mutex> lock(ch_->m);
    ch_->reader_open = false;
    ch_->current.clear();
    ch_->queue.clear();
  }
  ch_->cv.notify_all();
  // Released only after the lock's scope ends, because the mutex lives in the Channel this may
  // free.
  ch_.reset();
}

ovra_envelope::ReadResult ChanReader::read(std::span<std::uint8_t> buf) {
  if (!ch_ || buf.empty()) return 0;
  std::unique_lock<std::mutex> lock(ch_->m);
  // Loops so that an empty chunk is skipped; returning 0 for it would look like the end.
  while (ch_->pos >= ch_->current.size()) {
    ch_->cv.wait(lock, [&] { return !ch_->queue.empty() || !ch_->writer_open; });
    if (ch_->queue.empty()) return 0;  // every writer gone, every chunk read
    ch_->current = std::move(ch_->queue.front());  // the used chunk is wiped as it goes
    ch_->queue.pop_front();
    ch_->pos = 0;
    lock.unlock();
    ch_->cv.notify_all();
    lock.lock();
  }
  // Never spans chunks: 10 bytes read with a 4-byte buffer come as 4, 4 and 2.
  const std::size_t n = std::min(buf.size(), ch_->current.size() - ch_->pos);
  std::copy_n(ch_->current.data() + ch_->pos, n, buf.data());
  ch_->pos += n;
  return n;
}

std::pair<ChanWriter, ChanReader> make_channel() {
  auto ch = std::make_shared<detail::Channel>();
  return {ChanWriter(ch), ChanReader(ch)};
}

}  // namespace ovra_client

// The chunk channel between the decrypting worker and the encryption.
#include "ovra/client/vaults/channel.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace ovra_client {
namespace {

std::vector<std::uint8_t> bytes(std::initializer_list<int> v) {
  std::vector<std::uint8_t> out;
  for (int x : v) out.push_back(static_cast<std::uint8_t>(x));
  return out;
}

TEST(Channel, OneByteReadsEmptyChunksAndTheEnd) {
  auto [w, r] = make_channel();
  ASSERT_TRUE(w.write_all(bytes({1, 2})));
  ASSERT_TRUE(w.write_all({}));  // an empty chunk is passed over
  ASSERT_TRUE(w.write_all(bytes({3})));
  { ChanWriter gone = std::move(w); }
  std::vector<std::uint8_t> got;
  std::uint8_t one = 0;
  for (;;) {
    // A result of 0 is what ends the loop, so an empty chunk must not show up as 0: the loop would
    // stop after 1 and 2, and the 3 would be missing from got.
    auto n = r.read(std::span<std::uint8_t>(&one, 1));
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    ASSERT_EQ(*n, 1u);
    got.push_back(one);
  }
  EXPECT_EQ(got, bytes({1, 2, 3}));
  // The end is lasting: a further read gives 0 again, neither an error nor a wait.
  auto again = r.read(std::span<std::uint8_t>(&one, 1));
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, 0u);
}

TEST(Channel, ManyChunksAcrossThreadsArriveInOrder) {
  auto [w, r] = make_channel();
  std::thread producer([w = std::move(w)]() mutable {
    for (int i = 0; i < 100; ++i) {
      // Lengths run from 0 to 6 while the reader's buffer holds 5, so a 6-byte chunk, such as the
      // one for i = 6, cannot come out in a single read.
      std::vector<std::uint8_t> chunk(static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i));
      ASSERT_TRUE(w.write_all(chunk));
    }
  });
  std::vector<std::uint8_t> got;
  std::vector<std::uint8_t> buf(5);
  for (;;) {
    auto n = r.read(buf);
    ASSERT_TRUE(n.has_value());
    if (*n == 0) break;
    // Only the first *n bytes belong to this read; the rest of buf may be left over from an
    // earlier one.
    got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
  }
  producer.join();
  std::vector<std::uint8_t> want;
  for (int i = 0; i < 100; ++i) want.insert(want.end(), static_cast<std::size_t>(i % 7), static_cast<std::uint8_t>(i));
  EXPECT_EQ(got, want);
}

TEST(Channel, ClosingTheReaderFailsTheWriterEvenWhenItWaits) {
  auto [w, r] = make_channel();
  ovra_envelope::IoResult last;
  int written = 0;
  // last and written are shared by reference without a lock, so this thread looks at them only
  // after join().
  std::thread producer([&, w = std::move(w)]() mutable {
    // More chunks than the channel holds: the writer waits once it is full.
    for (int i = 0; i < 3 * static_cast<int>(kChannelChunks); ++i) {
      last = w.write_all(bytes({i}));
      if (!last) return;
      ++written;
    }
  });
  std::uint8_t one = 0;
  // Taking one byte shows that the producer is running, and it removes one chunk from the channel.
  ASSERT_EQ(*r.read(std::span<std::uint8_t>(&one, 1)), 1u);
  r.close();
  producer.join();
  ASSERT_FALSE(last.has_value());
  EXPECT_EQ(last.error().message, "pipe closed");
  // At most a full channel plus the one chunk read above can have been accepted.
  EXPECT_LE(written, static_cast<int>(kChannelChunks) + 1);
}

}  // namespace
}  // namespace ovra_client

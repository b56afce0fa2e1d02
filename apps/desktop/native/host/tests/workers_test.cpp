// The threads of the line form when the system has no room for another
// thread: a request waits for a running one to end rather than being
// refused while it could still run.
#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <future>
#include <system_error>
#include <thread>

#include "workers.h"

namespace {

using ovra_bridge_host::Workers;

// Room for `room` threads at a time: a start beyond that fails as the
// system's does, and lets the first job end (as a running request would).
struct TightSystem {
  std::size_t room = 1;
  std::atomic<std::size_t> alive{0};  // threads started whose job has not ended
  std::atomic<int> refused{0};
  std::promise<void> first_may_end;
  bool released = false;

  Workers::Spawn spawn() {
    return [this](std::function<void()> body) {
      if (alive.load() >= room) {
        ++refused;
        if (!released) first_may_end.set_value();
        released = true;
        throw std::system_error(EAGAIN, std::generic_category());
      }
      ++alive;
      return std::thread(std::move(body));
    };
  }
};

TEST(LineWorkers, AStartWithoutRoomWaitsForARunningJobToEnd) {
  TightSystem sys;
  std::shared_future<void> may_end = sys.first_may_end.get_future().share();
  std::atomic<int> ran{0};
  {
    Workers workers(16, sys.spawn());
    ASSERT_TRUE(workers.start([&] {
      may_end.wait();
      ++ran;
      --sys.alive;
    }));
    // Fifteen slots are free, but the system has room for no more thread
    // until the first job has ended.
    EXPECT_TRUE(workers.start([&] {
      ++ran;
      --sys.alive;
    }));
    if (!sys.released) sys.first_may_end.set_value();  // never leave the first job waiting
    workers.join_all();
  }
  EXPECT_EQ(ran.load(), 2);
  EXPECT_GE(sys.refused.load(), 1);
}

// With no job running, nothing will give room back: the request is refused
// at once and its job never runs.
TEST(LineWorkers, AStartWithoutRoomAndNothingRunningIsRefused) {
  TightSystem sys;
  sys.room = 0;
  std::atomic<int> ran{0};
  Workers workers(16, sys.spawn());
  EXPECT_FALSE(workers.start([&] { ++ran; }));
  EXPECT_FALSE(workers.start([&] { ++ran; }));
  workers.join_all();
  EXPECT_EQ(ran.load(), 0);
  EXPECT_EQ(sys.refused.load(), 2);
}

}  // namespace

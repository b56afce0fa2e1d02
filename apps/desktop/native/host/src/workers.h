// The threads of the line form: at most a fixed number of requests run at
// once, and each thread is joined soon after it has ended, so a long input
// holds neither more threads nor more stacks than that.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace ovra_bridge_host {

class Workers {
 public:
  // Starts one thread that runs `body`, or throws (std::system_error when
  // the system has no room for another thread).
  using Spawn = std::function<std::thread(std::function<void()> body)>;

  explicit Workers(std::size_t bound, Spawn spawn = default_spawn());
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  ~Workers() { join_all(); }

  // Waits until fewer than the bound run; joins the threads that have ended.
  void wait_for_room();

  // Runs `job` on a thread of its own. When no thread can be started while
  // others run, waits for one of them to end (its stack is then given
  // back) and tries again; false only when no thread could be started with
  // none running (the job has not run then).
  bool start(std::function<void()> job);

  // Waits until every job has ended and joins every thread.
  void join_all();

  static Spawn default_spawn();

 private:
  // Joins the threads that have ended, outside the lock.
  void join_ended(std::unique_lock<std::mutex>& lock);
  // One try at starting `job`, under the lock.
  bool try_start(const std::shared_ptr<const std::function<void()>>& job);

  std::size_t bound_;
  Spawn spawn_;
  std::mutex m_;
  std::condition_variable changed_;
  std::list<std::thread> running_;  // the entry of each thread that has not ended
  std::list<std::thread> ended_;    // threads that have ended, to be joined
};

}  // namespace ovra_bridge_host

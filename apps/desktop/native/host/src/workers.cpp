#include "workers.h"

#include <exception>
#include <iterator>
#include <memory>
#include <utility>

namespace ovra_bridge_host {

Workers::Workers(std::size_t bound, Spawn spawn) : bound_(bound), spawn_(std::move(spawn)) {}

Workers::Spawn Workers::default_spawn() {
  return [](std::function<void()> body) { return std::thread(std::move(body)); };
}

void Workers::join_ended(std::unique_lock<std::mutex>& lock) {
  std::list<std::thread> ended;
  ended.splice(ended.end(), ended_);
  lock.unlock();
  for (std::thread& t : ended) t.join();
  lock.lock();
}

void Workers::wait_for_room() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [this] { return running_.size() < bound_; });
  join_ended(lock);
}

bool Workers::try_start(const std::shared_ptr<const std::function<void()>>& job) {
  std::list<std::thread>::iterator self;
  try {
    self = running_.emplace(running_.end());
  } catch (const std::exception&) {
    return false;
  }
  try {
    // The thread finds its own entry only after the caller's hold ends.
    *self = spawn_([this, self, job] {
      try {
        (*job)();
      } catch (...) {
        // nothing left to answer with
      }
      std::lock_guard done(m_);
      ended_.splice(ended_.end(), running_, self);
      changed_.notify_all();
    });
  } catch (const std::exception&) {
    running_.erase(self);
    return false;
  }
  return true;
}

bool Workers::start(std::function<void()> job) {
  // Kept apart from each try, so that a failed one leaves it for the next.
  std::shared_ptr<const std::function<void()>> shared;
  try {
    shared = std::make_shared<const std::function<void()>>(std::move(job));
  } catch (const std::exception&) {
    return false;
  }
  std::unique_lock lock(m_);
  while (!try_start(shared)) {
    // Nothing that runs will give room back.
    if (running_.empty()) return false;
    const std::size_t before = running_.size();
    changed_.wait(lock, [&] { return running_.size() < before; });
    join_ended(lock);
  }
  return true;
}

void Workers::join_all() {
  std::unique_lock lock(m_);
  changed_.wait(lock, [this] { return running_.empty(); });
  join_ended(lock);
}

}  // namespace ovra_bridge_host

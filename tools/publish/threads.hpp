// Work shared out over a few threads of the publisher.
#pragma once

#include <algorithm>
#include <functional>
#include <system_error>
#include <thread>
#include <vector>

#include "tools/publish/game_tree.hpp"

namespace updater::publish {

// The threads that a command given `requested` (0: one per core) runs on.
inline unsigned thread_count(unsigned requested) {
  return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

// Joins every thread of `pool` that still runs when it goes, also when an
// exception leaves the scope.
class JoinedAtEnd {
 public:
  explicit JoinedAtEnd(std::vector<std::thread>& pool) : pool_(pool) {}
  ~JoinedAtEnd() {
    for (auto& t : pool_) {
      if (t.joinable()) t.join();
    }
  }
  JoinedAtEnd(const JoinedAtEnd&) = delete;
  JoinedAtEnd& operator=(const JoinedAtEnd&) = delete;

 private:
  std::vector<std::thread>& pool_;
};

// Runs `work` on the calling thread and on up to `count` - 1 threads more,
// and returns once every one has ended, also when the caller's own run
// throws. A system that refuses more threads gets the work done by those
// already running, this one included. Each run takes its share from what
// `work` itself hands out.
inline void run_on_threads(unsigned count, const std::function<void()>& work) {
  std::vector<std::thread> pool;
  const JoinedAtEnd joined(pool);
  for (unsigned t = 1; t < count; ++t) {
    try {
      pool.emplace_back(work);
    } catch (const std::system_error&) {
      break;
    }
  }
  work();
}

// A task on a thread of its own, joined when this goes. A task that cannot
// start, or fails, leaves nothing: the caller then does the work again in
// order.
class ReadAhead {
 public:
  ReadAhead() = default;
  ~ReadAhead() {
    if (thread_.joinable()) thread_.join();
  }
  ReadAhead(const ReadAhead&) = delete;
  ReadAhead& operator=(const ReadAhead&) = delete;

  void start(std::function<void()> task) {
    try {
      thread_ = std::thread([task = std::move(task)] {
        try {
          task();
        } catch (const std::exception&) {
        }
      });
    } catch (const std::system_error&) {
    }
  }

 private:
  std::thread thread_;
};

// Runs `task` for every index of `files` on `threads` threads (0: one per
// core): the files marked in `first` before the others, larger files first
// within each. The first failure in manifest order is rethrown once every
// thread has stopped.
void for_each_file(const std::vector<GameFile>& files, unsigned threads,
                   const std::function<void(std::size_t)>& task, const std::vector<bool>& first = {});

}  // namespace updater::publish

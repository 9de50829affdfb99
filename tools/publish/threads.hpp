// Work shared out over a few threads of the publisher.
#pragma once

#include <algorithm>
#include <exception>
#include <functional>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "tools/publish/game_tree.hpp"

namespace updater::publish {

// A task beside the caller's work: on a thread of its own, or at once on
// the calling thread when the system refuses one. join() waits for it and
// rethrows what it threw; going without join() waits and keeps it quiet.
class Beside {
 public:
  explicit Beside(std::function<void()> task) : task_(std::move(task)) {
    try {
      thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
      run();
    }
  }
  ~Beside() {
    if (thread_.joinable()) thread_.join();
  }
  Beside(const Beside&) = delete;
  Beside& operator=(const Beside&) = delete;

  void join() {
    if (thread_.joinable()) thread_.join();
    if (failure_) std::rethrow_exception(std::exchange(failure_, nullptr));
  }

 private:
  void run() noexcept {
    try {
      task_();
    } catch (...) {
      failure_ = std::current_exception();
    }
  }
  std::function<void()> task_;
  std::exception_ptr failure_;
  std::thread thread_;
};

// The threads that a command given `requested` (0: one per core) runs on.
inline unsigned thread_count(unsigned requested) {
  return requested != 0 ? requested : std::max(1u, std::thread::hardware_concurrency());
}

// Threads started for one piece of work, every one joined when this goes,
// also when an exception leaves the scope.
class WorkerThreads {
 public:
  WorkerThreads() = default;
  ~WorkerThreads() { join(); }
  WorkerThreads(const WorkerThreads&) = delete;
  WorkerThreads& operator=(const WorkerThreads&) = delete;

  // Starts `work(arguments...)` on a thread of its own: false when the
  // system refuses one.
  template <class Work, class... Arguments>
  bool start(Work&& work, Arguments&&... arguments) {
    try {
      threads_.emplace_back(std::forward<Work>(work), std::forward<Arguments>(arguments)...);
      return true;
    } catch (const std::system_error&) {
      return false;
    }
  }
  std::size_t size() const noexcept { return threads_.size(); }
  // Waits for every one; the next start begins a new set.
  void join() noexcept {
    for (auto& t : threads_) {
      if (t.joinable()) t.join();
    }
    threads_.clear();
  }

 private:
  std::vector<std::thread> threads_;
};

// Runs `work` on the calling thread and on up to `count` - 1 threads more,
// and returns once every one has ended, also when the caller's own run
// throws. A system that refuses more threads gets the work done by those
// already running, this one included. Each run takes its share from what
// `work` itself hands out.
inline void run_on_threads(unsigned count, const std::function<void()>& work) {
  WorkerThreads pool;
  for (unsigned t = 1; t < count; ++t) {
    if (!pool.start(work)) break;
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
  // Waits for the task, when it started.
  void join() noexcept {
    if (thread_.joinable()) thread_.join();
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

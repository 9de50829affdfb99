// A producer on the calling thread hands jobs, in order, to stages that each
// run on a thread of their own and each see every job: the digests of a
// stream computed beside its reading, each by its own core. The jobs live in
// a fixed ring of `slots`, reused once every stage has taken them, so that
// the memory held is the ring's and never grows with the stream.
//
// A stage that throws stops; the producer's next acquire() or finish()
// rethrows its exception (the first, when several threw). Every thread is
// joined before finish() returns and before the destructor does, on every
// path: a producer that throws simply drops the Fanout, and the stages stop
// at once without taking the jobs left.
#pragma once

#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

namespace updater {

template <class Job>
class Fanout {
 public:
  using Stage = std::function<void(const Job&)>;

  // Starts one thread for each of `stages`. `slots` is at least 1.
  Fanout(std::size_t slots, std::vector<Stage> stages)
      : ring_(std::max<std::size_t>(slots, 1)), stages_(std::move(stages)), taken_(stages_.size(), 0) {
    threads_.reserve(stages_.size());
    try {
      for (std::size_t s = 0; s < stages_.size(); ++s) threads_.emplace_back([this, s] { run(s); });
    } catch (...) {
      stop_and_join();
      throw;
    }
  }

  ~Fanout() { stop_and_join(); }

  Fanout(const Fanout&) = delete;
  Fanout& operator=(const Fanout&) = delete;

  // The next free job of the ring, to be filled and then published. Waits
  // while every slot is still held by a stage; rethrows a stage's failure.
  Job& acquire() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return failure_ || published_ - slowest() < ring_.size(); });
    if (failure_) std::rethrow_exception(failure_);
    return ring_[published_ % ring_.size()];
  }

  // Hands the job that acquire() gave to every stage.
  void publish() {
    {
      std::lock_guard lock(mutex_);
      ++published_;
    }
    changed_.notify_all();
  }

  // Waits until every stage has taken every job, joins the threads and
  // rethrows a stage's failure. Nothing may be acquired afterwards.
  void finish() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    changed_.notify_all();
    join();
    if (failure_) std::rethrow_exception(failure_);
  }

 private:
  std::uint64_t slowest() const {
    return stages_.empty() ? published_ : *std::min_element(taken_.begin(), taken_.end());
  }

  void run(std::size_t s) {
    while (true) {
      std::uint64_t next = 0;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopped_ || failure_ || taken_[s] < published_ || closed_; });
        if (stopped_ || failure_ || taken_[s] == published_) return;
        next = taken_[s];
      }
      // The producer leaves this slot alone until every stage has taken it.
      try {
        stages_[s](ring_[next % ring_.size()]);
      } catch (...) {
        {
          std::lock_guard lock(mutex_);
          if (!failure_) failure_ = std::current_exception();
        }
        changed_.notify_all();
        return;
      }
      {
        std::lock_guard lock(mutex_);
        ++taken_[s];
      }
      changed_.notify_all();
    }
  }

  void join() noexcept {
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
  }

  void stop_and_join() noexcept {
    {
      std::lock_guard lock(mutex_);
      stopped_ = true;
    }
    changed_.notify_all();
    join();
  }

  std::vector<Job> ring_;
  std::vector<Stage> stages_;
  std::vector<std::thread> threads_;
  std::mutex mutex_;
  std::condition_variable changed_;
  // Guarded by mutex_:
  std::uint64_t published_ = 0;
  std::vector<std::uint64_t> taken_;  // by each stage
  bool closed_ = false;               // nothing more will be published
  bool stopped_ = false;              // the stages are to end now
  std::exception_ptr failure_;
};

}  // namespace updater

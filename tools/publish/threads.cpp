#include "tools/publish/threads.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <numeric>

namespace updater::publish {

void for_each_file(const std::vector<GameFile>& files, unsigned threads,
                   const std::function<void(std::size_t)>& task, const std::vector<bool>& first) {
  // Largest files first, so that no large file starts last and keeps one
  // thread busy while the others wait. Only the order of work changes;
  // each result keeps its place in manifest order.
  std::vector<std::size_t> order(files.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto early = [&](std::size_t i) { return i < first.size() && first[i]; };
  std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
    if (early(a) != early(b)) return early(a);
    return files[a].size > files[b].size;
  });
  std::atomic<std::size_t> next{0};
  std::atomic<bool> failed{false};
  std::exception_ptr first_failure;
  std::size_t first_failure_index = files.size();
  std::mutex failure_lock;
  auto worker = [&] {
    while (!failed.load()) {
      const std::size_t n = next.fetch_add(1);
      if (n >= files.size()) return;
      const std::size_t i = order[n];
      try {
        task(i);
      } catch (...) {
        std::lock_guard lock(failure_lock);
        // The failure reported is that of the first file in manifest
        // order, whatever thread met it first.
        if (i < first_failure_index) {
          first_failure_index = i;
          first_failure = std::current_exception();
        }
        failed = true;
      }
    }
  };
  threads = thread_count(threads);
  threads = static_cast<unsigned>(std::min<std::size_t>(threads, std::max<std::size_t>(files.size(), 1)));
  run_on_threads(threads, worker);
  if (first_failure) std::rethrow_exception(first_failure);
}

}  // namespace updater::publish

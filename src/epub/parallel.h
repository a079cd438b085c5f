// Spreading the entries of one book over a few threads: the archive writer
// deflates, the lint scans and the normaliser rewrites entries that are all
// in memory. Each item is handled exactly once, into a slot of its own, so
// the caller's results stay in order and need no lock.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"

namespace tidemill::epub {

// At most this many threads work on one book, each with at least this many
// items to do, so a small book costs no thread at all.
inline constexpr size_t kBookThreads = 4;
inline constexpr size_t kItemsPerThread = 16;

// Calls fn(i) for every i below `count`, on the calling thread and its
// helpers, and returns when all are done. What an item throws (out of
// memory, say) is thrown here on the calling thread once all are done: of
// several, that of the lowest item, as a loop in order would have.
// Items not yet begun once `ctx` ends are skipped: the caller asks `ctx`
// whether all were done.
template <class Fn>
void forEachIndexInParallel(size_t count, Fn&& fn, const Context& ctx = Context::Background()) {
  std::atomic<size_t> next{0};
  Mutex failed_mu;
  size_t failed_at = count;
  std::exception_ptr failed;
  auto work = [&] {
    for (size_t i = next++; i < count; i = next++) {
      if (ctx.Done()) return;
      try {
        fn(i);
      } catch (...) {
        MutexLock lock(failed_mu);
        if (i < failed_at) {
          failed_at = i;
          failed = std::current_exception();
        }
      }
    }
  };
  {
    const size_t helpers = std::min(kBookThreads - 1, count / kItemsPerThread);
    std::vector<std::jthread> threads;
    threads.reserve(helpers);
    for (size_t i = 0; i < helpers; ++i) threads.emplace_back(work);
    work();
  }
  if (failed) std::rethrow_exception(failed);
}

// Calls fn(key, value) for every entry of `map`, which may change the
// values but not the map, as forEachIndexInParallel does.
template <class Map, class Fn>
void forEachEntryInParallel(Map& map, Fn&& fn, const Context& ctx = Context::Background()) {
  std::vector<typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (auto& entry : map) entries.push_back(&entry);
  forEachIndexInParallel(entries.size(), [&](size_t i) { fn(entries[i]->first, entries[i]->second); }, ctx);
}

}  // namespace tidemill::epub

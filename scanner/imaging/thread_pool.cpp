/*
 * Runs queued closures on a fixed set of threads and splits index ranges over them. A parallel
 * loop posts helpers that draw indices from a shared atomic counter, and the calling thread draws
 * from it too, so the loop completes even when no worker is free. Banded loops map their bands to
 * such indices on one process-wide pool, created under its own lock. Once that pool has stopped,
 * posting is refused and the loops run on their caller.
 */
#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <exception>

ThreadPool::ThreadPool(unsigned workers) {
  threads_.reserve(workers);
  for (unsigned i = 0; i < workers; ++i) threads_.emplace_back([this] { run(); });
}

ThreadPool::~ThreadPool() { stop(); }

void ThreadPool::stop() {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ && threads_.empty()) return;
    stopping_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) {
    if (t.joinable()) t.join();
  }
  threads_.clear();
}

bool ThreadPool::post(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> g(lock_);
    if (stopping_ || threads_.empty()) return false;
    tasks_.push_back(std::move(task));
  }
  wake_.notify_one();
  return true;
}

void ThreadPool::run() {
  for (;;) {
    std::function<void()> task;
    {
      std::unique_lock<std::mutex> g(lock_);
      wake_.wait(g, [this] { return stopping_ || !tasks_.empty(); });
      if (tasks_.empty()) return;  // stopping, and nothing left
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    // Runs with the lock released, so a task may itself post and other workers can take theirs.
    task();
  }
}

void ThreadPool::parallelFor(size_t n, const std::function<void(size_t)>& body) {
  if (n == 0) return;
  struct Shared {
    std::atomic<size_t> next{0};
    std::mutex lock;
    std::condition_variable finished;
    size_t done = 0;
    std::exception_ptr error;
  };
  auto shared = std::make_shared<Shared>();
  // A helper that starts after every index is taken touches nothing but the
  // counter: body is only reached for an index not yet done, while the
  // caller still waits.
  auto work = [shared, n, &body] {
    for (size_t i; (i = shared->next.fetch_add(1)) < n;) {
      std::exception_ptr error;
      try {
        body(i);
      } catch (...) {
        error = std::current_exception();
      }
      std::lock_guard<std::mutex> g(shared->lock);
      // A failure does not end the loop: the other indices still run, since done must reach n to
      // wake the caller.
      if (error && !shared->error) shared->error = error;
      if (++shared->done == n) shared->finished.notify_all();
    }
  };
  const size_t helpers = std::min(n - 1, threads_.size());
  for (size_t k = 0; k < helpers; ++k) {
    if (!post(work)) break;
  }
  work();
  std::unique_lock<std::mutex> g(shared->lock);
  // Running out of indices does not mean the helpers have finished theirs, and they still use the
  // caller's body.
  shared->finished.wait(g, [&] { return shared->done == n; });
  if (shared->error) std::rethrow_exception(shared->error);
}

namespace {

std::mutex g_poolLock;
std::unique_ptr<ThreadPool> g_pool;
bool g_poolStopped = false;

}  // namespace

ThreadPool& scanThreads() {
  std::lock_guard<std::mutex> g(g_poolLock);
  if (!g_pool) {
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    // 4 cores give 3 workers; an unknown count, reported as 0, gives none.
    g_pool = std::make_unique<ThreadPool>(g_poolStopped ? 0u : std::min(7u, cores - 1));
  }
  return *g_pool;
}

void stopScanThreads() {
  std::lock_guard<std::mutex> g(g_poolLock);
  g_poolStopped = true;
  if (g_pool) g_pool->stop();
}

void forBands(int32_t n, int32_t minBand, bool large, const std::function<void(int32_t, int32_t)>& body) {
  if (!large || n <= minBand) {
    body(0, n);
    return;
  }
  const int32_t bands = std::min<int32_t>(64, (n + minBand - 1) / minBand);
  const int32_t per = (n + bands - 1) / bands;
  scanThreads().parallelFor(static_cast<size_t>(bands), [&](size_t b) {
    const int32_t first = static_cast<int32_t>(b) * per;
    // Rounding up can leave trailing bands empty: n = 65 with minBand = 1 gives 64 bands of 2, and
    // bands 33 to 63 start past the end.
    if (first < n) body(first, std::min(n, first + per));
  });
}

// The scanner's few worker threads: started on first use, joined at the
// host's stop. Work is split by index, and the thread that asks takes
// indices itself, so it never waits behind other work for a free worker.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

class ThreadPool {
 public:
  explicit ThreadPool(unsigned workers);
  ~ThreadPool();  // joins, after the tasks already given
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  // body(i) for every i below n, on this thread and the workers; returns
  // when all have run. The first exception of a body is rethrown here.
  void parallelFor(size_t n, const std::function<void(size_t)>& body);

  // The task on a worker; its result or exception through the future. Once
  // the pool has stopped (or without workers) it runs here and now.
  template <class F>
  auto async(F task) -> std::future<decltype(task())> {
    auto job = std::make_shared<std::packaged_task<decltype(task())()>>(std::move(task));
    auto result = job->get_future();
    if (!post([job] { (*job)(); })) (*job)();
    return result;
  }

  // Finishes the tasks already given and joins the workers.
  void stop();
  unsigned workers() const { return static_cast<unsigned>(threads_.size()); }

 private:
  bool post(std::function<void()> task);
  void run();

  std::mutex lock_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> tasks_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

// The scanner's pool: one less worker than the machine's cores, at most 7.
ThreadPool& scanThreads();
// Joins the scanner's pool if it was started; later work runs on its caller.
void stopScanThreads();

// body(first, last) over [0, n) in bands of at least minBand, on the
// scanner's threads when large; every band is computed as it would be
// alone, so the result does not depend on the threads.
void forBands(int32_t n, int32_t minBand, bool large, const std::function<void(int32_t, int32_t)>& body);

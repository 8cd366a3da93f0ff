// The scanner's thread pool: work split by index reaches every index once,
// from the caller and the workers alike, also when nested, when a body
// throws and once the pool has stopped.
#include "scanner/imaging/thread_pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>
#include <vector>

namespace {

TEST(ThreadPool, EveryIndexRunsOnceWhateverTheCountAndWorkers) {
  for (unsigned workers : {0u, 1u, 3u}) {
    ThreadPool pool(workers);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(n) + " indices");
      std::vector<std::atomic<int>> runs(n);
      pool.parallelFor(n, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(1, runs[i].load()) << i;
    }
  }
}

TEST(ThreadPool, AThrowingBodyIsRethrownAfterTheOthersHaveRun) {
  ThreadPool pool(3);
  std::atomic<int> runs{0};
  EXPECT_THROW(pool.parallelFor(64,
                                [&](size_t i) {
                                  runs.fetch_add(1);
                                  if (i == 5) throw std::runtime_error("body");
                                }),
               std::runtime_error);
  EXPECT_EQ(64, runs.load());
}

TEST(ThreadPool, TasksGiveTheirResultsAndMayThemselvesSplitWork) {
  ThreadPool pool(2);
  // A task that splits its work on the same pool, as the kept photo's encoding does.
  auto sum = pool.async([&pool] {
    std::vector<int> parts(100);
    pool.parallelFor(parts.size(), [&](size_t i) { parts[i] = static_cast<int>(i); });
    int total = 0;
    for (int p : parts) total += p;
    return total;
  });
  std::atomic<int> beside{0};
  pool.parallelFor(50, [&](size_t) { beside.fetch_add(1); });
  EXPECT_EQ(4950, sum.get());
  EXPECT_EQ(50, beside.load());
  auto failing = pool.async([]() -> int { throw std::runtime_error("task"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, AfterTheStopWorkRunsOnTheCaller) {
  ThreadPool pool(3);
  pool.stop();
  EXPECT_EQ(0u, pool.workers());
  auto answer = pool.async([] { return 42; });
  EXPECT_EQ(42, answer.get());
  std::vector<int> runs(10);
  pool.parallelFor(runs.size(), [&](size_t i) { ++runs[i]; });
  EXPECT_EQ(std::vector<int>(10, 1), runs);
  pool.stop();  // a second stop changes nothing
}

}  // namespace

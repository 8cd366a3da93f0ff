/*
 * These tests run real timers against the steady clock and check when routines run, that they do
 * not overlap, and what deletion promises. Most hand the queue a static routine with a pointer to
 * a Probe on the test's stack; the routine records each run there and wakes the test thread. The
 * timer or its queue must therefore be deleted before that object leaves scope. The fixture makes
 * a fresh queue for each of its tests and deletes it afterwards unless the test already did.
 */
#include "platform/timer_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What a routine saw, for the test thread to wait on.
struct Probe {
  std::mutex lock;
  std::condition_variable changed;
  std::vector<Clock::time_point> runs;
  std::atomic<int> inside{0};
  std::atomic<int> maxInside{0};
  // Set this before the timer is created, since the routine reads it without the lock.
  std::chrono::milliseconds work{0};
  bool firedAlways = true;

  // Counts itself in, raises the high-water mark, works, counts itself out, and only then records
  // the run. The recorded time is thus the end of the work, not its start.
  static void routine(void* param, bool fired) {
    auto* p = static_cast<Probe*>(param);
    int now = ++p->inside;
    int seen = p->maxInside.load();
    // A failed exchange reloads seen, so the loop ends once the mark is at least now. With now 2
    // and seen 1 it stores 2; if another run stored 3 meanwhile, it stops.
    while (now > seen && !p->maxInside.compare_exchange_weak(seen, now)) {
    }
    if (p->work.count() > 0) std::this_thread::sleep_for(p->work);
    --p->inside;
    std::lock_guard<std::mutex> guard(p->lock);
    if (!fired) p->firedAlways = false;
    p->runs.push_back(Clock::now());
    p->changed.notify_all();
  }

  bool waitForRuns(size_t n, std::chrono::milliseconds timeout = 20s) {
    std::unique_lock<std::mutex> guard(lock);
    // The predicate covers runs recorded before the wait began as well as spurious wakeups. The
    // result is false if n runs have not come within the timeout.
    return changed.wait_for(guard, timeout, [&] { return runs.size() >= n; });
  }

  size_t count() {
    std::lock_guard<std::mutex> guard(lock);
    return runs.size();
  }
};

class TimerQueueTest : public ::testing::Test {
 protected:
  void SetUp() override {
    queue_ = platform::createTimerQueue();
    ASSERT_NE(nullptr, queue_);
  }
  void TearDown() override {
    // A test that deletes the queue itself sets queue_ to null, which keeps it from being deleted
    // twice.
    if (queue_ != nullptr) {
      EXPECT_TRUE(platform::deleteTimerQueue(queue_));
    }
  }
  platform::TimerQueueHandle queue_ = nullptr;
};

TEST_F(TimerQueueTest, FirstRunAfterTheDueTimeThenEveryPeriod) {
  Probe probe;
  platform::TimerHandle timer = nullptr;
  // Taken before the timer exists, so the lower bounds below hold however long creation takes.
  auto made = Clock::now();
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, &Probe::routine, &probe, 5, 100));
  ASSERT_NE(nullptr, timer);
  // Four runs are due at 5, 105, 205 and 305 ms.
  ASSERT_TRUE(probe.waitForRuns(4));
  ASSERT_TRUE(platform::deleteTimerQueueTimer(queue_, timer));
  std::lock_guard<std::mutex> guard(probe.lock);
  // Never early: run n is due 5 + 100 n ms after the timer was made.
  for (size_t n = 0; n < probe.runs.size(); ++n) {
    EXPECT_GE(probe.runs[n] - made, std::chrono::milliseconds(5 + 100 * n)) << "run " << n;
  }
  // The first run comes long before the first period would.
  EXPECT_LT(probe.runs[0] - made, 100ms * 10);
  EXPECT_TRUE(probe.firedAlways);
}

TEST_F(TimerQueueTest, RunsOfOneTimerNeverOverlapAndLateRunsAreSkipped) {
  Probe probe;
  // With a period of 50 ms, the due times at 50 and 100 ms pass while the first run is still
  // working.
  probe.work = 130ms;  // longer than the period
  platform::TimerHandle timer = nullptr;
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, &Probe::routine, &probe, 0, 50));
  ASSERT_TRUE(probe.waitForRuns(4));
  ASSERT_TRUE(platform::deleteTimerQueueTimer(queue_, timer));
  EXPECT_EQ(1, probe.maxInside.load());
  std::lock_guard<std::mutex> guard(probe.lock);
  for (size_t n = 1; n < probe.runs.size(); ++n) {
    // Each time is taken after 130 ms of work, and a run starts only after the one before has
    // returned, so neighbours lie at least 130 ms apart.
    EXPECT_GE(probe.runs[n] - probe.runs[n - 1], 130ms) << "runs come one after the other, never piled up";
  }
}

// The routine is held inside a run by a gate while a second thread deletes the timer. The delete
// must stay blocked until the gate opens.
TEST_F(TimerQueueTest, DeleteWaitsForARunningRoutineAndNoRunFollows) {
  struct Gate {
    std::mutex lock;
    std::condition_variable changed;
    bool entered = false;
    bool release = false;
    std::atomic<int> runs{0};
    std::atomic<bool> returned{false};
  } gate;
  auto routine = [](void* param, bool) {
    auto* g = static_cast<Gate*>(param);
    ++g->runs;
    std::unique_lock<std::mutex> guard(g->lock);
    g->entered = true;
    g->changed.notify_all();
    // Waiting gives up the lock, which lets the test thread see entered and later set release.
    g->changed.wait(guard, [g] { return g->release; });
    g->returned = true;
  };
  platform::TimerHandle timer = nullptr;
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, routine, &gate, 5, 10));
  {
    std::unique_lock<std::mutex> guard(gate.lock);
    ASSERT_TRUE(gate.changed.wait_for(guard, 20s, [&] { return gate.entered; }));
  }
  std::atomic<bool> deleted{false};
  // The delete blocks, so it needs a thread of its own; this one has to open the gate.
  std::thread deleter([&] {
    EXPECT_TRUE(platform::deleteTimerQueueTimer(queue_, timer));
    deleted = true;
  });
  std::this_thread::sleep_for(50ms);  // give the delete every chance to return too early
  EXPECT_FALSE(deleted.load()) << "delete returned while the routine was still running";
  {
    std::lock_guard<std::mutex> guard(gate.lock);
    gate.release = true;
  }
  gate.changed.notify_all();
  deleter.join();
  EXPECT_TRUE(gate.returned.load());
  int runs = gate.runs.load();
  std::this_thread::sleep_for(100ms);  // ten periods: any further run would show
  EXPECT_EQ(runs, gate.runs.load());
}

TEST_F(TimerQueueTest, DeletingTheQueueDeletesItsTimers) {
  Probe a, b;
  platform::TimerHandle ta = nullptr, tb = nullptr;
  ASSERT_TRUE(platform::createTimerQueueTimer(&ta, queue_, &Probe::routine, &a, 0, 10));
  ASSERT_TRUE(platform::createTimerQueueTimer(&tb, queue_, &Probe::routine, &b, 0, 10));
  ASSERT_TRUE(a.waitForRuns(2));
  ASSERT_TRUE(b.waitForRuns(2));
  ASSERT_TRUE(platform::deleteTimerQueue(queue_));
  // Tells TearDown that nothing is left to delete.
  queue_ = nullptr;
  // Both counts must stand still from here, although neither timer was deleted by itself.
  size_t ra = a.count(), rb = b.count();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(ra, a.count());
  EXPECT_EQ(rb, b.count());
}

TEST_F(TimerQueueTest, OneShotTimerRunsOnce) {
  Probe probe;
  platform::TimerHandle timer = nullptr;
  // A period of 0 asks for a single run.
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, &Probe::routine, &probe, 5, 0));
  ASSERT_TRUE(probe.waitForRuns(1));
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(1u, probe.count());
  // The handle stays valid after the only run, until it is deleted.
  EXPECT_TRUE(platform::deleteTimerQueueTimer(queue_, timer));
}

TEST_F(TimerQueueTest, DeleteBeforeTheFirstRunMeansNoRun) {
  Probe probe;
  platform::TimerHandle timer = nullptr;
  // Due only after ten seconds, so the delete surely comes first.
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, &Probe::routine, &probe, 10000, 100));
  EXPECT_TRUE(platform::deleteTimerQueueTimer(queue_, timer));
  EXPECT_EQ(0u, probe.count());
}

// Called from inside the routine, the delete cannot wait for the running call to return, as that
// would be waiting for itself.
TEST_F(TimerQueueTest, ARoutineMayDeleteItsOwnTimer) {
  struct Self {
    platform::TimerQueueHandle queue;
    std::atomic<platform::TimerHandle> timer{nullptr};
    std::atomic<int> runs{0};
    std::atomic<bool> deleted{false};
  } self{queue_};
  auto routine = [](void* param, bool) {
    auto* s = static_cast<Self*>(param);
    ++s->runs;
    platform::TimerHandle t = s->timer.load();
    // The first run may come before the test has stored the handle; it then does nothing and a
    // later run, 10 ms on, tries again. The exchange lets one run alone make the delete call.
    if (t != nullptr && !s->deleted.exchange(true)) {
      EXPECT_TRUE(platform::deleteTimerQueueTimer(s->queue, t));
    }
  };
  platform::TimerHandle timer = nullptr;
  ASSERT_TRUE(platform::createTimerQueueTimer(&timer, queue_, routine, &self, 20, 10));
  self.timer = timer;
  auto deadline = Clock::now() + 20s;
  while (!self.deleted && Clock::now() < deadline) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(self.deleted.load());
  int runs = self.runs.load();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(runs, self.runs.load());
  EXPECT_FALSE(platform::deleteTimerQueueTimer(queue_, timer)) << "already gone";
}

TEST(TimerQueueArguments, MissingPartsAreRefused) {
  platform::TimerQueueHandle queue = platform::createTimerQueue();
  // Starts as a non-null value, so the null check below proves that a refused creation clears the
  // handle.
  platform::TimerHandle timer = reinterpret_cast<platform::TimerHandle>(1);
  auto routine = [](void*, bool) {};
  EXPECT_FALSE(platform::createTimerQueueTimer(&timer, nullptr, routine, nullptr, 5, 100));
  EXPECT_EQ(nullptr, timer);
  EXPECT_FALSE(platform::createTimerQueueTimer(&timer, queue, nullptr, nullptr, 5, 100));
  EXPECT_FALSE(platform::createTimerQueueTimer(nullptr, queue, routine, nullptr, 5, 100));
  EXPECT_FALSE(platform::deleteTimerQueueTimer(queue, nullptr));
  EXPECT_FALSE(platform::deleteTimerQueueTimer(nullptr, timer));
  EXPECT_FALSE(platform::deleteTimerQueue(nullptr));
  EXPECT_TRUE(platform::deleteTimerQueue(queue));
}

}  // namespace

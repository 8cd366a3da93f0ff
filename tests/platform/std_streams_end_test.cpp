// Ending the reads of a stream wakes a reader that waits on it.
#include "platform/std_streams.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>

namespace {

// True once the thread sleeps in the kernel (a blocked read or poll).
bool isSleeping(pid_t tid) {
  std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string line;
  std::getline(stat, line);
  size_t close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST(EndReads, WakesAReaderThatWaitsAndEndsLaterReads) {
  qeltest::Pipe p;
  std::atomic<pid_t> tid{0};
  std::atomic<bool> firstDone{false};
  platform::IoResult first, waiting, later;
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char buf[16];
    first = platform::readStream(p.read, buf, sizeof buf);
    firstDone = true;
    waiting = platform::readStream(p.read, buf, sizeof buf);
    later = platform::readStream(p.read, buf, sizeof buf);
  });
  ASSERT_EQ(1, ::write(p.write, "x", 1));
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(firstDone && isSleeping(tid)) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(firstDone.load());
  ASSERT_TRUE(platform::endReads(p.read));
  reader.join();
  EXPECT_TRUE(first.ok);
  EXPECT_EQ(1u, first.count);
  EXPECT_TRUE(waiting.ok);
  EXPECT_EQ(0u, waiting.count) << "the waiting read returns as at the end of input";
  EXPECT_TRUE(later.ok);
  EXPECT_EQ(0u, later.count);
}

TEST(EndReads, OtherStreamsReadOnAfterwards) {
  qeltest::Pipe ended, other;
  ASSERT_TRUE(platform::endReads(ended.read));
  ASSERT_EQ(3, ::write(other.write, "abc", 3));
  char buf[8];
  platform::IoResult r = platform::readStream(other.read, buf, sizeof buf);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(3u, r.count);
  EXPECT_FALSE(platform::endReads(-1));
}

// The end may come at any moment of a read's start, also just before the
// read blocks: it must be woken whatever the moment, and the wake must not
// cut short what the thread does next.
TEST(EndReads, StopsAReaderWhateverTheMomentOfItsRead) {
  for (int round = 0; round < 300; ++round) {
    qeltest::Pipe p;
    std::atomic<bool> started{false};
    platform::IoResult r;
    int slept = -1;
    std::thread reader([&] {
      started = true;
      char buf[16];
      r = platform::readStream(p.read, buf, sizeof buf);
      timespec pause = {0, 1000 * 1000};
      slept = ::nanosleep(&pause, nullptr);
    });
    while (!started) std::this_thread::yield();
    for (int spin = 0; spin < round % 50; ++spin) std::this_thread::yield();
    ASSERT_TRUE(platform::endReads(p.read));
    reader.join();
    EXPECT_TRUE(r.ok) << "round " << round;
    EXPECT_EQ(0u, r.count) << "round " << round;
    EXPECT_EQ(0, slept) << "round " << round << ": the sleep after the read was interrupted";
  }
}

// Waking the readers of one stream leaves a reader of another waiting.
TEST(EndReads, AReaderOfAnotherStreamKeepsWaiting) {
  qeltest::Pipe ended, other;
  std::atomic<pid_t> tid{0};
  platform::IoResult r;
  std::string afterwards;
  std::thread reader([&] {
    tid = static_cast<pid_t>(::syscall(SYS_gettid));
    char buf[8];
    r = platform::readStream(other.read, buf, sizeof buf);
    afterwards.assign(buf, r.count);
  });
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!(tid != 0 && isSleeping(tid)) && std::chrono::steady_clock::now() < until) std::this_thread::yield();
  ASSERT_TRUE(platform::endReads(ended.read));
  ASSERT_EQ(3, ::write(other.write, "abc", 3));
  reader.join();
  EXPECT_TRUE(r.ok);
  EXPECT_EQ("abc", afterwards);
}

}  // namespace

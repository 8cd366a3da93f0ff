/*
 * Checks the stream wrappers of the platform layer against real pipes, reading the results back
 * through the other end. The test of frame output forks, since it rearranges descriptors 1 and 2
 * of the whole process; the child reports through its exit status and the two pipes. The remaining
 * tests run in the test process and look at the ok, count and error of the returned result.
 */
#include "platform/std_streams.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <string>
#include <thread>

namespace {

// Once frames own standard output, nothing else printed can reach it.
TEST(FrameOutput, StrayPrintsNeverReachTheFrameStream) {
  qeltest::Pipe out, err;
  pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out.write, 1);
    ::dup2(err.write, 2);
    out.closeRead();
    err.closeRead();
    out.closeWrite();
    err.closeWrite();
    platform::StreamHandle frames = platform::frameOutput();
    if (frames < 0 || platform::frameOutput() != frames) _exit(3);
    std::printf("printf junk\n");
    // On a pipe stdout is fully buffered and _exit does not flush it, so without this the text
    // would never reach descriptor 1.
    std::fflush(stdout);
    std::cout << "cout junk" << std::endl;
    [[maybe_unused]] ssize_t wrote = ::write(1, "raw junk\n", 9);
    platform::IoResult r = platform::writeStream(frames, "FRAME", 5);
    _exit(r.ok && r.count == 5 ? 0 : 4);
  }
  // While the parent holds a write end open, its own reads could not see the end of input.
  out.closeWrite();
  err.closeWrite();
  int status = 0;
  // Waiting before draining works because the child's few bytes fit in the pipes; larger output
  // could block it forever.
  ASSERT_EQ(pid, ::waitpid(pid, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status));
  EXPECT_EQ("FRAME", qeltest::drain(out.read, 20));
  std::string log = qeltest::drain(err.read, 20);
  EXPECT_NE(std::string::npos, log.find("printf junk"));
  EXPECT_NE(std::string::npos, log.find("raw junk"));
}

TEST(StdStreams, ReadGivesEndOfInputAsZeroBytes) {
  qeltest::Pipe p;
  ASSERT_EQ(3, ::write(p.write, "abc", 3));
  // With no writer left, the second read returns zero bytes instead of blocking.
  p.closeWrite();
  char buf[8];
  platform::IoResult r = platform::readStream(p.read, buf, sizeof buf);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(3u, r.count);
  r = platform::readStream(p.read, buf, sizeof buf);
  EXPECT_TRUE(r.ok);
  EXPECT_EQ(0u, r.count);
  r = platform::readStream(-1, buf, sizeof buf);
  EXPECT_FALSE(r.ok);
}

TEST(StdStreams, WriteToAPipeWithoutReaderFails) {
  // By default SIGPIPE would kill the test process before the write could return EPIPE.
  platform::ignoreBrokenPipe();
  qeltest::Pipe p;
  p.closeRead();
  platform::IoResult r = platform::writeStream(p.write, "x", 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(EPIPE, r.error);
}

// A non-blocking output that fills up mid-write is waited for, never left
// with part of the buffer: the rest follows once the reader takes more.
TEST(StdStreams, WriteToAFullNonBlockingPipeWaitsAndCompletes) {
  qeltest::Pipe p;
  ASSERT_EQ(0, ::fcntl(p.write, F_SETFL, ::fcntl(p.write, F_GETFL) | O_NONBLOCK));
  std::string data(1 << 20, '\0');
  // The values repeat every 251 bytes (0, 131, 11, ...), so a lost or repeated 4096-byte block
  // shifts the pattern and shows in the comparison.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 131 % 251);
  std::string got;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));  // the pipe fills meanwhile
    got = qeltest::drain(p.read, 500);
  });
  platform::IoResult r = platform::writeStream(p.write, data.data(), data.size());
  p.closeWrite();
  reader.join();
  EXPECT_TRUE(r.ok) << "error " << r.error;
  EXPECT_EQ(data.size(), r.count);
  EXPECT_TRUE(got == data) << got.size() << " of " << data.size() << " bytes arrived";
}

}  // namespace

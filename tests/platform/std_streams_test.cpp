#include "platform/std_streams.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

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
    std::fflush(stdout);
    std::cout << "cout junk" << std::endl;
    ::write(1, "raw junk\n", 9);
    platform::IoResult r = platform::writeStream(frames, "FRAME", 5);
    _exit(r.ok && r.count == 5 ? 0 : 4);
  }
  out.closeWrite();
  err.closeWrite();
  int status = 0;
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
  platform::ignoreBrokenPipe();
  qeltest::Pipe p;
  p.closeRead();
  platform::IoResult r = platform::writeStream(p.write, "x", 1);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(EPIPE, r.error);
}

}  // namespace

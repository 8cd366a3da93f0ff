// The stop's bound, in child processes: it ends the process it was armed in,
// and nothing else.
#include "host/stop_deadline.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace {

using namespace std::chrono_literals;

// The child's exit code (-1: still running after 10 s).
int inChild(void (*body)()) {
  pid_t pid = ::fork();
  if (pid == 0) {
    body();
    _exit(3);  // the deadline did not end it
  }
  return qeltest::waitForExit(&pid, 10s);
}

TEST(StopDeadline, EndsTheProcessOnlyWhenArmedAndNotCalledOff) {
  struct Case {
    const char* what;
    void (*body)();
    int code;
  };
  const Case cases[] = {
      {"armed and begun: the process ends with code 0 at the limit",
       [] {
         StopDeadline deadline(100ms);
         deadline.arm();
         deadline.begin();
         std::this_thread::sleep_for(5s);
       },
       0},
      {"begun without being armed: nothing happens",
       [] {
         StopDeadline deadline(100ms);
         deadline.begin();
         std::this_thread::sleep_for(400ms);
       },
       3},
      {"called off by its end before the limit",
       [] {
         { StopDeadline deadline(300ms); deadline.arm(); deadline.begin(); }
         std::this_thread::sleep_for(600ms);
       },
       3},
      {"armed, never begun",
       [] {
         StopDeadline deadline(100ms);
         deadline.arm();
         std::this_thread::sleep_for(400ms);
       },
       3},
  };
  for (const Case& c : cases) EXPECT_EQ(c.code, inChild(c.body)) << c.what;
}

}  // namespace

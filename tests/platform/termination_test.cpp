// Requests to terminate become a call of the program's own, in a child
// process so that the test runner's own signals are left alone.
#include "platform/termination.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <string>

namespace {

int g_report = -1;

// Runs body in a child; its exit status, and what it wrote to the report pipe.
std::pair<int, std::string> inChild(void (*body)()) {
  qeltest::Pipe report;
  pid_t pid = ::fork();
  if (pid == 0) {
    report.closeRead();
    g_report = report.write;
    body();
    _exit(0);
  }
  report.closeWrite();
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string text = qeltest::drain(report.read, 5000);
  return {WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status), text};
}

void reportSignal(const char* what) {
  ssize_t ignored = ::write(g_report, what, std::strlen(what));
  (void)ignored;
  ignored = ::write(g_report, ";", 1);
}

TEST(TerminationWatch, SignalsBecomeCallsAndNeverEndTheProcess) {
  const std::pair<int, const char*> rows[] = {{SIGTERM, "SIGTERM;"}, {SIGINT, "SIGINT;"}};
  for (const auto& [signal, expected] : rows) {
    static int s_signal;
    s_signal = signal;
    auto [code, text] = inChild([] {
      static std::atomic<int> calls{0};
      {
        platform::TerminationWatch watch([](const char* what) {
          reportSignal(what);
          calls.fetch_add(1);
        });
        if (!watch.watching()) _exit(2);
        ::kill(::getpid(), s_signal);
        while (calls.load() == 0) ::usleep(1000);
      }
      // After the watch has ended, a request is ignored: the process is ending in order.
      ::kill(::getpid(), s_signal);
      _exit(0);
    });
    EXPECT_EQ(0, code) << expected;
    EXPECT_EQ(expected, text);
  }
}

}  // namespace

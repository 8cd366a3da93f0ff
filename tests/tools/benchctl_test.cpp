// qelhost-benchctl as an extension developer uses it: it prints where the
// host's test build is to connect, gives every host that starts a simulated
// base, and presses keys as it is told; the votes reach the host's output.
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
constexpr auto kLimit = 30s;

// Reads from fd until the text holds `wanted` (kept in *seen) or time runs out.
bool readUntil(int fd, std::string* seen, const std::string& wanted) {
  const auto until = Clock::now() + kLimit;
  while (seen->find(wanted) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    char chunk[4096];
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return false;
    seen->append(chunk, static_cast<size_t>(n));
  }
  return true;
}

struct Process {
  pid_t pid = -1;
  qeltest::Pipe in, out;
  std::string seen;
  explicit Process(const char* program, const std::vector<std::string>* env = nullptr) {
    ::signal(SIGPIPE, SIG_IGN);
    pid = qeltest::startProgram(program, in.read, out.write, STDERR_FILENO, env);
    in.closeRead();
    out.closeWrite();
  }
  ~Process() { qeltest::killAndReap(&pid); }
  bool write(const std::string& bytes) {
    return ::write(in.write, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size());
  }
  bool expect(const std::string& text) { return readUntil(out.read, &seen, text); }
};

TEST(BenchCtl, GivesEveryHostThatStartsABaseAndPressesItsKeys) {
  Process ctl(QELHOST_BENCHCTL_BINARY);
  ASSERT_TRUE(ctl.expect("waiting for qelhost-devbench to start...\n")) << ctl.seen;
  const std::string prefix = "export QELHOST_DEVBENCH_CONTROL=";
  ASSERT_EQ(0u, ctl.seen.rfind(prefix, 0)) << ctl.seen;
  const std::string entry = ctl.seen.substr(7, ctl.seen.find('\n') - 7);
  const std::vector<std::string> env = qeltest::environmentWith({entry});

  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "first host" : "the next host");
    ctl.seen.clear();
    Process host(QELHOST_DEVBENCH_BINARY, &env);
    ASSERT_TRUE(ctl.expect("attach: ok\n")) << ctl.seen;
    ASSERT_TRUE(ctl.write("keypad 00abcd 1\n"));
    ASSERT_TRUE(ctl.expect("ok\n")) << ctl.seen;

    ASSERT_TRUE(host.write(qeltest::frameOf(R"({"message":"scan","callback":"s"})")));
    ASSERT_TRUE(host.expect("\"status\":\"connected\"}}\n")) << host.seen;
    ASSERT_TRUE(host.write(qeltest::frameOf(R"({"message":"start","callback":"v"})")));
    // "start" has been handled once a later request is answered.
    ASSERT_TRUE(host.write(qeltest::frameOf(R"({"message":"isVersionVorlenSupported","callback":"after"})")));
    ASSERT_TRUE(host.expect("\"callback\":\"after\"")) << host.seen;
    ASSERT_TRUE(ctl.write("press 00abcd 3\n"));
    ASSERT_TRUE(ctl.expect("ok 1\n")) << ctl.seen;
    EXPECT_TRUE(host.expect(R"({"callback":"v","results":[{"charge":"3","joined":"1","keyid":"C","padid":"1","rev":"1.4","serialnum":"00abcd"}]})"))
        << host.seen;

    host.in.closeWrite();  // the browser lets the host go
    EXPECT_EQ(0, qeltest::waitForExit(&host.pid, kLimit));
    EXPECT_TRUE(ctl.expect("host ended\n")) << ctl.seen;
  }
  ctl.in.closeWrite();
  EXPECT_EQ(0, qeltest::waitForExit(&ctl.pid, kLimit));
}

}  // namespace

// Started without the bench's variable (a developer who forgot to export it),
// the test build finds no receiver, and it does not try the machine's own
// serial ports either: no 4 s probe of a real port, nothing opened.
TEST(BenchCtl, WithoutTheVariableTheTestBuildTriesNoSerialPortOfTheMachine) {
  ::signal(SIGPIPE, SIG_IGN);
  qeltest::Pipe in, out, err;
  const std::vector<std::string> env = qeltest::environmentWith({"QELHOST_DEVBENCH_CONTROL="});
  pid_t pid = qeltest::startProgram(QELHOST_DEVBENCH_BINARY, in.read, out.write, err.write, &env);
  in.closeRead();
  out.closeWrite();
  err.closeWrite();
  const std::string scan = qeltest::frameOf(R"({"message":"scan","callback":"s"})");
  ASSERT_EQ(static_cast<ssize_t>(scan.size()), ::write(in.write, scan.data(), scan.size()));
  std::string seen;
  EXPECT_TRUE(readUntil(out.read, &seen, R"({"callback":"s","results":{"receivers":[],"status":"notconnected"}})"))
      << seen;
  in.closeWrite();
  const std::string log = qeltest::drain(err.read, 2000);
  EXPECT_NE(std::string::npos, log.find("NO receiver was detected")) << log;
  EXPECT_EQ(std::string::npos, log.find("serial port COM")) << log;
  qeltest::killAndReap(&pid);
}

// The real qelhost binary, started as a browser starts it.
#include "platform/serial_ports.h"
#include "tests/host/pipe_support.h"
#include "tests/host/stalling_display.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Host {
  pid_t pid = -1;
  qeltest::Pipe in, out, err;

  explicit Host(const std::vector<std::string>* env = nullptr) {
    pid = qeltest::startProgram(QELHOST_BINARY, in.read, out.write, err.write, env);
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
  }
  ~Host() { qeltest::killAndReap(&pid); }

  void send(const std::string& text) {
    std::string f = qeltest::frameOf(text);
    ASSERT_EQ(static_cast<ssize_t>(f.size()), ::write(in.write, f.data(), f.size()));
  }

  // Waits for the process to end after its input closed; -1 when it did not within the limit.
  int closeInputAndWait(std::chrono::milliseconds limit) {
    in.closeWrite();
    return qeltest::waitForExit(&pid, limit);
  }
};

// Generous: the host ends within milliseconds, but CI machines get loaded.
constexpr std::chrono::seconds kEndLimit{5};

// A scan also tries each serial port of the machine for up to 4 s.
std::chrono::milliseconds scanAndEndLimit() {
  std::vector<platform::SerialPortEntry> ports;
  platform::listSerialPorts(&ports);
  return kEndLimit + std::chrono::seconds(4) * static_cast<int>(ports.size());
}

TEST(HostProcess, EndsWithCodeZeroWhenInputClosesAtOnce) {
  Host host;
  EXPECT_EQ(0, host.closeInputAndWait(kEndLimit));
  EXPECT_EQ("", qeltest::drain(host.out.read, 10));
}

TEST(HostProcess, AnswersRequestsThenEndsWithCodeZero) {
  Host host;
  host.send(R"({"message":"isVersionVorlenSupported","callback":"onVersion"})");
  host.send(R"({"message":"resetScan"})");
  host.send("this is not json");
  host.send(R"({"message":"isVersionVorlenSupported","callback":"again"})");
  EXPECT_EQ(0, host.closeInputAndWait(kEndLimit));

  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(qeltest::drain(host.out.read, 10), &texts)) << "stray bytes on standard output";
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ("{\"callback\":\"onVersion\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n", texts[0]);
  EXPECT_EQ("{\"callback\":\"again\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n", texts[1]);

  std::string log = qeltest::drain(host.err.read, 10);
  EXPECT_NE(std::string::npos, log.find("Error. Either the JSON does not have a message key or else its value is not a string"));
  EXPECT_NE(std::string::npos, log.find("DETECTED broken pipe. Terminating main read thread"));
}

TEST(HostProcess, SurvivesABrowserThatStoppedReading) {
  Host host;
  host.out.closeRead();  // replies now meet a pipe without a reader
  host.send(R"({"message":"isVersionVorlenSupported","callback":"v"})");
  host.send(R"({"message":"scan","callback":"s"})");
  EXPECT_EQ(0, host.closeInputAndWait(scanAndEndLimit()));
}

// Nesting deeper than any stack could recurse is an unparsable frame like
// any other, closed or not; nesting a request may have is parsed as usual.
TEST(HostProcess, DeepNestingNeverOverflowsTheStack) {
  Host host;
  std::string drained;
  std::thread drainer([&] { drained = qeltest::drain(host.out.read, 3000); });
  const std::string deep(1 << 20, '[');
  auto nested = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  host.send(deep);
  host.send(R"({"message":"isVersionVorlenSupported","callback":"x","a":)" + deep);
  host.send(R"({"message":"isVersionVorlenSupported","callback":"y","a":)" + nested(200000) + "}");
  host.send(R"({"message":"isVersionVorlenSupported","callback":"closed","a":)" + nested(5000) + "}");
  host.send(R"({"message":"isVersionVorlenSupported","callback":"v"})");
  EXPECT_EQ(0, host.closeInputAndWait(kEndLimit));
  drainer.join();

  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(drained, &texts));
  EXPECT_EQ((std::vector<std::string>{"{\"callback\":\"closed\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n",
                                      "{\"callback\":\"v\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n"}),
            texts);
  std::string log = qeltest::drain(host.err.read, 10);
  size_t dropped = 0;
  for (size_t at = 0; (at = log.find("Error. Either the JSON does not have a message key", at)) != std::string::npos; ++at) {
    ++dropped;
  }
  EXPECT_EQ(3u, dropped);
}

// A frame is the whole of its length: a NUL byte does not end its text, it
// makes it unparsable, and the bytes after it are never taken for a request.
TEST(HostProcess, ANulByteInAFrameMakesItUnparsable) {
  Host host;
  host.send(std::string(R"({"message":"isVersionVorlenSupported","callback":"nul"})") + '\0' + R"({"junk)");
  host.send(R"({"message":"isVersionVorlenSupported","callback":"after"})");
  EXPECT_EQ(0, host.closeInputAndWait(kEndLimit));
  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(qeltest::drain(host.out.read, 10), &texts));
  EXPECT_EQ(std::vector<std::string>{"{\"callback\":\"after\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n"},
            texts);
  const std::string log = qeltest::drain(host.err.read, 10);
  EXPECT_NE(std::string::npos,
            log.find("Error. Either the JSON does not have a message key or else its value is not a string"));
}

// The first frame on standard output within the limit; empty when none came.
std::string nextFrame(int fd, std::chrono::milliseconds limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  std::string bytes;
  for (;;) {
    std::vector<std::string> texts;
    if (bytes.size() >= 4 && qeltest::splitFrames(bytes, &texts) && !texts.empty()) return texts[0];
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "";
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return "";
    char buf[4096];
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return "";
    bytes.append(buf, static_cast<size_t>(n));
  }
}

// A display that takes the connection and never answers once stalled every
// request: the connection to it is given up within half a second, and the
// request after it is answered.
TEST(HostProcess, ADisplayThatNeverAnswersDoesNotStallTheNextRequest) {
  qeltest::StallingDisplay display;
  ASSERT_TRUE(display.ok()) << "no free port for the silent display";
  const std::vector<std::string> env =
      qeltest::environmentWith({"DISPLAY=" + display.name(), "XAUTHORITY=/dev/null"});
  Host host(&env);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);  // each request on its own
    const auto sent = std::chrono::steady_clock::now();
    host.send(R"({"message":"MakeWindowTopMost","guid":"0123456789abcdef0123456789abcdef"})");
    host.send(R"({"message":"isVersionVorlenSupported","callback":"next"})");
    EXPECT_EQ("{\"callback\":\"next\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n",
              nextFrame(host.out.read, std::chrono::seconds(5)));
    // Given up within a second; the rest is a margin for a loaded machine.
    EXPECT_LT(std::chrono::steady_clock::now() - sent, std::chrono::seconds(3));
  }
  EXPECT_EQ(0, host.closeInputAndWait(kEndLimit));
  const std::string log = qeltest::drain(host.err.read, 10);
  EXPECT_NE(std::string::npos, log.find("The X display \"" + display.name() + "\" does not answer a connection."));
}

}  // namespace

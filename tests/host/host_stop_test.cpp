// How the real qelhost binary stops: on a signal while idle, and on a signal
// or the end of its input while a request is still running. The long request
// is a real one: "MakeWindowTopMost" against an X display that accepts the
// connection and then does not answer until the test lets it go.
#include "tests/host/pipe_support.h"
#include "tests/host/stalling_display.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using qeltest::StallingDisplay;
constexpr auto kLimit = 30s;  // generous: CI machines get loaded

// The host with pipes on its standard streams, as a browser starts it; its
// log is collected as it comes.
class Host {
 public:
  explicit Host(const std::string& display) {
    const std::vector<std::string> env =
        qeltest::environmentWith({display.empty() ? std::string("DISPLAY") : "DISPLAY=" + display});
    pid_ = qeltest::startProgram(QELHOST_BINARY, in_.read, out_.write, err_.write, &env);
    in_.closeRead();
    out_.closeWrite();
    err_.closeWrite();
    logReader_ = std::thread([this] {
      char buf[4096];
      for (;;) {
        ssize_t n = ::read(err_.read, buf, sizeof buf);
        if (n <= 0) break;
        std::lock_guard<std::mutex> g(lock_);
        log_.append(buf, static_cast<size_t>(n));
        changed_.notify_all();
      }
    });
  }

  ~Host() {
    qeltest::killAndReap(&pid_);
    in_.closeWrite();
    if (logReader_.joinable()) logReader_.join();
  }

  void send(const std::string& json) {
    std::string f = qeltest::frameOf(json);
    ASSERT_EQ(static_cast<ssize_t>(f.size()), ::write(in_.write, f.data(), f.size()));
  }
  // Sends the request until the host's standard input takes no more, without blocking.
  void flood(const std::string& json) {
    std::string f = qeltest::frameOf(json);
    ::fcntl(in_.write, F_SETFL, ::fcntl(in_.write, F_GETFL) | O_NONBLOCK);
    std::string all;
    for (int i = 0; i < 4000; ++i) all += f;
    size_t off = 0;
    for (int idle = 0; off < all.size() && idle < 100;) {
      ssize_t n = ::write(in_.write, all.data() + off, all.size() - off);
      if (n > 0) {
        off += static_cast<size_t>(n);
        idle = 0;
      } else {
        ++idle;
        std::this_thread::sleep_for(5ms);
      }
    }
  }
  // Bytes waiting unread in the host's standard output.
  int unreadOutput() {
    int n = 0;
    ::ioctl(out_.read, FIONREAD, &n);
    return n;
  }
  void closeInput() { in_.closeWrite(); }
  void signal(int s) { ::kill(pid_, s); }

  bool waitForLog(const std::string& text) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, kLimit, [&] { return log_.find(text) != std::string::npos; });
  }
  // All of it once the process has ended; what has come so far before.
  std::string log() {
    if (pid_ < 0 && logReader_.joinable()) logReader_.join();  // up to the end of its standard error
    std::lock_guard<std::mutex> g(lock_);
    return log_;
  }

  // One whole frame from standard output.
  std::string readFrame() {
    std::string bytes;
    auto until = std::chrono::steady_clock::now() + kLimit;
    for (;;) {
      if (bytes.size() >= 4) {
        uint32_t n = 0;
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << (8 * i);
        if (bytes.size() >= 4 + n) return bytes.substr(4, n);
      }
      pollfd p{out_.read, POLLIN, 0};
      if (std::chrono::steady_clock::now() > until || ::poll(&p, 1, 100) < 0) return "";
      char c;
      if (p.revents && ::read(out_.read, &c, 1) != 1) return "";
      if (p.revents) bytes.push_back(c);
    }
  }
  std::string restOfOutput() { return qeltest::drain(out_.read, 50); }

  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // The exit code; -1 when the process did not end within the limit, 128 + n for signal n.
  int waitForExit(std::chrono::milliseconds limit = kLimit) { return qeltest::waitForExit(&pid_, limit); }

 private:
  pid_t pid_ = -1;
  qeltest::Pipe in_, out_, err_;
  std::thread logReader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::string log_;
};

const char* const kVersionRequest = R"({"message":"isVersionVorlenSupported","callback":"v"})";
const char* const kVersionFrame = "{\"callback\":\"v\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n";
const char* const kDeleted = "Closing the main window: the middleware is deleted.";

TEST(HostStop, ASignalWhileIdleEndsTheHostWithCodeZero) {
  const std::pair<int, const char*> rows[] = {{SIGTERM, "SIGTERM received: closing the main window."},
                                              {SIGINT, "SIGINT received: closing the main window."},
                                              {SIGHUP, "SIGHUP received: closing the main window."}};
  for (const auto& [sig, line] : rows) {
    Host host("");
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame()) << "the host is up, its signal watch in place";
    host.signal(sig);
    EXPECT_EQ(0, host.waitForExit()) << line;
    EXPECT_EQ("", host.restOfOutput());
    std::string log = host.log();
    EXPECT_NE(std::string::npos, log.find(line));
    EXPECT_NE(std::string::npos, log.find(kDeleted));
  }
}

enum class Stop { kSigterm, kSigint, kEndOfInput };

TEST(HostStop, AStopDuringALongRequestWaitsForItThenEndsWithCodeZero) {
  for (Stop stop : {Stop::kSigterm, Stop::kSigint, Stop::kEndOfInput}) {
    SCOPED_TRACE(static_cast<int>(stop));
    StallingDisplay display;
    ASSERT_TRUE(display.ok()) << "no free port for a display";
    Host host(display.name());
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame());
    host.send(R"({"message":"MakeWindowTopMost","guid":"0123456789abcdef0123456789abcdef"})");
    ASSERT_TRUE(display.waitForClient(kLimit)) << "the request reached the display";

    if (stop == Stop::kEndOfInput) {
      host.closeInput();
    } else {
      host.signal(stop == Stop::kSigterm ? SIGTERM : SIGINT);
      ASSERT_TRUE(host.waitForLog("Closing the main window: waiting for the request in progress, if any."));
      host.send(R"({"message":"scan","callback":"s"})");  // comes after the close began: never handled
      host.closeInput();
    }
    EXPECT_TRUE(host.running()) << "the host waits while the request runs";
    display.release();  // the request ends: no display to be had

    EXPECT_EQ(0, host.waitForExit());
    std::vector<std::string> texts;
    EXPECT_TRUE(qeltest::splitFrames(host.restOfOutput(), &texts)) << "no frame is written half";
    EXPECT_TRUE(texts.empty()) << "neither the topmost request nor the late scan is answered";
    std::string log = host.log();
    size_t requestEnded = log.find("###########     m_hWnd == 0. Did not find window. *********");
    size_t deleted = log.find(kDeleted);
    ASSERT_NE(std::string::npos, requestEnded) << log;
    ASSERT_NE(std::string::npos, deleted) << log;
    EXPECT_LT(requestEnded, deleted) << "the middleware goes only after the request has finished";
  }
}

// However the browser and the display behave, a stop ends the process within
// 3 seconds; a browser kills a host it has closed after 2.
constexpr auto kStopBound = 3s;

void stopBy(Host& host, Stop stop) {
  switch (stop) {
    case Stop::kSigterm: host.signal(SIGTERM); break;
    case Stop::kSigint: host.signal(SIGINT); break;
    case Stop::kEndOfInput: host.closeInput(); break;
  }
}

TEST(HostStop, AStopEndsTheHostInBoundedTimeWhileRepliesAreBlockedOnAFullOutput) {
  for (Stop stop : {Stop::kSigterm, Stop::kSigint, Stop::kEndOfInput}) {
    SCOPED_TRACE(static_cast<int>(stop));
    Host host("");
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame());
    host.flood(kVersionRequest);  // the replies fill standard output, which nobody reads
    auto until = std::chrono::steady_clock::now() + kLimit;
    while (host.unreadOutput() < 60000 && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
    ASSERT_GE(host.unreadOutput(), 60000) << "the host's output is full";
    const auto began = std::chrono::steady_clock::now();
    stopBy(host, stop);
    EXPECT_EQ(0, host.waitForExit(kStopBound)) << "the stop is bounded";
    std::printf("stop %d: gone after %lld ms\n", static_cast<int>(stop),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began).count()));
  }
}

TEST(HostStop, AStopEndsTheHostInBoundedTimeWhileTheDisplayNeverAnswers) {
  for (Stop stop : {Stop::kSigterm, Stop::kSigint, Stop::kEndOfInput}) {
    SCOPED_TRACE(static_cast<int>(stop));
    StallingDisplay display;
    ASSERT_TRUE(display.ok()) << "no free port for a display";
    Host host(display.name());
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame());
    host.send(R"({"message":"MakeWindowTopMost","guid":"0123456789abcdef0123456789abcdef"})");
    ASSERT_TRUE(display.waitForClient(kLimit));
    const auto began = std::chrono::steady_clock::now();
    stopBy(host, stop);
    EXPECT_EQ(0, host.waitForExit(kStopBound)) << "the stop is bounded";
    std::printf("stop %d: gone after %lld ms\n", static_cast<int>(stop),
                static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                           std::chrono::steady_clock::now() - began).count()));
    // The search for the window is given up, so the stop is the orderly one.
    EXPECT_NE(std::string::npos, host.log().find(kDeleted));
  }
}

}  // namespace

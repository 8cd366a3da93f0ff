// The host's test build, started as a browser starts it, with a simulated
// PELM RF base plugged into the bench inside it: requests go in as frames on
// standard input, replies and votes come out on standard output.
#pragma once

#include "tests/host/pipe_support.h"
#include "tools/devbench/bench_control.h"
#ifdef QELHOST_TESTS_UNDER_WINE
#include "tests/windows_receivers/wine_bench_control.h"
#endif

#include <fcntl.h>
#include <gtest/gtest.h>
#include <json/json.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using devbench::BenchControl;

// Generous: on a loaded CI machine the host may be slow to start or to end.
inline constexpr auto kLimit = 30s;

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

#ifdef QELHOST_TESTS_UNDER_WINE
// The same cases against the Windows build, whose folder QELHOST_WIN_BUILD
// names: its programs run under Wine (QELHOST_WINE, else wine64) behind the
// pipe relay, which gives them Windows pipes as a browser on Windows does.
inline std::string windowsBuildFolder() {
  const char* dir = std::getenv("QELHOST_WIN_BUILD");
  return dir ? dir : "";
}
inline const char* windowsDevbench() {
  static const std::string path = windowsBuildFolder() + "/tools/devbench/qelhost-devbench.exe";
  return path.c_str();
}
inline const char* windowsHost() {
  static const std::string path = windowsBuildFolder() + "/host/qelhost.exe";
  return path.c_str();
}
inline std::vector<std::string> wineLauncher() {
  const char* wine = std::getenv("QELHOST_WINE");
  return {wine ? wine : "/usr/lib/wine/wine64", windowsBuildFolder() + "/tests/windows/qel-pipe-relay.exe"};
}
#endif

// The host's test build with pipes on standard input and output, its log in
// a file, and the control channel of the bench inside it.
class BenchHost {
 public:
  struct Options {
    const char* binary = QELHOST_DEVBENCH_BINARY;  // or the production build, for cases without a device
    bool readOutput = true;  // false: nobody reads standard output until the test does
    // Programs the binary is started through ("wine64 relay.exe"), and how
    // the bench reaches back (TCP for a host under Wine).
#ifdef QELHOST_TESTS_UNDER_WINE
    std::vector<std::string> launcher = wineLauncher();
    BenchControl::Transport transport = BenchControl::Transport::kTcp;  // Wine has no local sockets
#else
    std::vector<std::string> launcher{};
    BenchControl::Transport transport = BenchControl::Transport::kLocal;
#endif
    std::vector<std::string> environment{};  // more entries for the host's environment
  };
  BenchHost() : BenchHost(Options{}) {}
  explicit BenchHost(Options options) : control(options.transport) {
    ::signal(SIGPIPE, SIG_IGN);
    char logName[] = "/tmp/qelhost-pelm-log-XXXXXX";
    int logFd = ::mkstemp(logName);
    logPath_ = logName;

    std::vector<std::string> changes = options.environment;
    changes.push_back(control.environmentEntry());
    const std::vector<std::string> env = qeltest::environmentWith(changes);
    std::vector<std::string> argv = options.launcher;
    argv.push_back(options.binary);
    pid_ = qeltest::startProgram(argv, in_.read, out_.write, logFd, &env);
    ::close(logFd);
    in_.closeRead();
    out_.closeWrite();
    if (options.readOutput) reader_ = std::thread([this] { readFrames(); });
  }

  ~BenchHost() {
    qeltest::killAndReap(&pid_);
    in_.closeWrite();
    if (reader_.joinable()) reader_.join();
    ::unlink(logPath_.c_str());
  }

  // Waits for the bench in the host to connect and plugs in a base.
  void attachBase(const std::vector<std::pair<std::string, int>>& keypads = {}) {
    ASSERT_TRUE(control.acceptHost(kLimit)) << "the host's bench never connected";
    ASSERT_EQ("ok", control.command("attach"));
    for (const auto& [serial, pad] : keypads) {
      ASSERT_EQ("ok", control.command("keypad " + serial + " " + std::to_string(pad)));
    }
  }

  void send(const std::string& json) { sendBytes(qeltest::frameOf(json)); }
  // Any bytes, all of them, however long the host takes to read them.
  void sendBytes(const std::string& bytes) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::write(in_.write, bytes.data() + off, bytes.size() - off);
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "the host stopped reading";
      off += static_cast<size_t>(n);
    }
  }
  void closeInput() { in_.closeWrite(); }
  // Without a reader of its own (Options::readOutput false): the browser's end
  // of standard output goes away.
  void closeOutput() { out_.closeRead(); }
  pid_t pid() const { return pid_; }
  bool running() { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }

  // Sends a request and waits for the next frame that comes under callback.
  std::string request(const std::string& json, const std::string& callback) {
    size_t seen = countUnder(callback);
    send(json);
    if (!waitUnder(callback, seen + 1)) return "";
    return under(callback)[seen];
  }

  // Every frame so far, in order.
  std::vector<std::string> frames() {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& f : frames_) out.push_back(f.text);
    return out;
  }
  // The frames whose "callback" is this name.
  std::vector<std::string> under(const std::string& callback) {
    std::lock_guard<std::mutex> g(lock_);
    std::vector<std::string> out;
    for (const auto& f : frames_) {
      if (f.callback == callback) out.push_back(f.text);
    }
    return out;
  }
  size_t countUnder(const std::string& callback) {
    std::lock_guard<std::mutex> g(lock_);
    return countUnderLocked(callback);
  }
  bool waitUnder(const std::string& callback, size_t n, std::chrono::milliseconds limit = kLimit) {
    std::unique_lock<std::mutex> g(lock_);
    return changed_.wait_for(g, limit, [&] { return countUnderLocked(callback) >= n; });
  }

  bool strayBytes() {
    std::lock_guard<std::mutex> g(lock_);
    return !pending_.empty();
  }

  // Waits until the host's log holds text.
  bool waitForLog(const std::string& text, size_t times = 1) {
    auto until = Clock::now() + kLimit;
    for (;;) {
      if (countInLog(text) >= times) return true;
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }
  size_t countInLog(const std::string& text) {
    std::string log = readFile(logPath_);
    size_t n = 0;
    for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) ++n;
    return n;
  }
  std::string log() { return readFile(logPath_); }

  // Closes standard input and waits for the exit code; -1 when the process
  // did not end in time.
  int closeInputAndWait() {
    in_.closeWrite();
    int code = qeltest::waitForExit(&pid_, kLimit);
    if (code != -1 && reader_.joinable()) reader_.join();
    return code;
  }

  void signal(int s) { ::kill(pid_, s); }
  // The exit code; -1 when the process did not end within the limit.
  int waitForExit(std::chrono::milliseconds limit = kLimit) {
    int code = qeltest::waitForExit(&pid_, limit);
    if (code != -1 && reader_.joinable()) reader_.join();
    return code;
  }

#ifdef QELHOST_TESTS_UNDER_WINE
  WineBenchControl control;  // the EI IR receiver made on this side
#else
  BenchControl control;
#endif

 private:
  void readFrames() {
    char buf[65536];
    for (;;) {
      ssize_t n = ::read(out_.read, buf, sizeof buf);
      if (n <= 0) return;
      std::lock_guard<std::mutex> g(lock_);
      pending_.append(buf, static_cast<size_t>(n));
      for (;;) {
        if (pending_.size() < 4) break;
        uint32_t len = 0;
        for (int i = 0; i < 4; ++i) len |= static_cast<uint32_t>(static_cast<unsigned char>(pending_[i])) << (8 * i);
        if (pending_.size() < 4 + size_t{len}) break;
        Frame f{pending_.substr(4, len), ""};
        Json::Value v;
        std::istringstream in(f.text);
        std::string errs;
        if (Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs) && v.isObject() &&
            v["callback"].isString()) {
          f.callback = v["callback"].asString();
        }
        frames_.push_back(std::move(f));
        pending_.erase(0, 4 + size_t{len});
      }
      changed_.notify_all();
    }
  }

  struct Frame {
    std::string text;
    std::string callback;  // its "callback", when it is an envelope
  };
  size_t countUnderLocked(const std::string& callback) const {
    size_t n = 0;
    for (const auto& f : frames_) n += f.callback == callback;
    return n;
  }

  pid_t pid_ = -1;
  qeltest::Pipe in_, out_;
  std::string logPath_;
  std::thread reader_;
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Frame> frames_;
  std::string pending_;
};

inline std::string envelope(const std::string& callback, const std::string& results) {
  return "{\"callback\":\"" + callback + "\",\"results\":" + results + "}\n";
}

inline std::string vote(const std::string& callback, const std::string& charge, const std::string& joined,
                 const std::string& key, int pad, const std::string& serial) {
  return envelope(callback, "[{\"charge\":\"" + charge + "\",\"joined\":\"" + joined + "\",\"keyid\":\"" + key +
                                "\",\"padid\":\"" + std::to_string(pad) + "\",\"rev\":\"1.4\",\"serialnum\":\"" +
                                serial + "\"}]");
}

inline std::string status(const std::string& s, const std::string& message) {
  return "{\"message\":\"" + message + "\",\"status\":\"" + s + "\"}";
}

inline const std::string kConnected = R"({"receivers":[{"receiver":"0"},{"type":"QEL RF"}],"status":"connected"})";
inline const std::string kVersion = "\"QELExtension-WIN-1.3.1.0000\"";

// Requests are handled one at a time, in order: once the answer to this one
// is out, every request sent before it has been handled.
inline void syncRequests(BenchHost& host, const std::string& name) {
  EXPECT_EQ(envelope(name, kVersion),
            host.request(R"({"message":"isVersionVorlenSupported","callback":")" + name + "\"}", name));
}

inline const char* const kAnswers[] = {"A", "B", "C", "D", "E", "R", "L"};

}  // namespace qeltest

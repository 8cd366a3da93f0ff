// How the real qelhost binary stops: on a signal while idle, and on a signal
// or the end of its input while a request is still running. The long request
// is a real one: "MakeWindowTopMost" against an X display that accepts the
// connection and then does not answer until the test lets it go.
#include "tests/host/pipe_support.h"
#include "tests/host/stalling_display.h"
#include "tools/sheetgen/sheetgen.h"

#include <dirent.h>
#include <lodepng.h>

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

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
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
  explicit Host(const std::string& display, const std::string& dataHome = "") {
    std::vector<std::string> changes = {display.empty() ? std::string("DISPLAY") : "DISPLAY=" + display};
    if (!dataHome.empty()) changes.push_back("XDG_DATA_HOME=" + dataHome);
    const std::vector<std::string> env = qeltest::environmentWith(changes);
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

  void send(const std::string& json) { ASSERT_TRUE(qeltest::writeAll(in_.write, qeltest::frameOf(json))); }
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

// A stop while a graded photo's PNG is being kept leaves the whole PNG under
// its final name, or none: the host is ended at many moments around the
// save, each try a little earlier than the one before.
TEST(HostStop, AStopAroundAPhotosSaveLeavesTheWholePngOrNone) {
  char pattern[] = "/tmp/qel-stop-save-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(pattern));
  const std::string dir = pattern;
  std::string request;
  int width = 0, height = 0;
  {
    const sheetgen::SheetLayout& layout = *sheetgen::findLayout(0);
    sheetgen::PhotoSpec shot;
    shot.width = width = 4000;
    shot.height = height = 6000;
    const auto content = sheetgen::contentFromAnswers(layout, "stop", sheetgen::randomAnswers(layout, 3), {}, 3);
    const sheetgen::Photo photo = sheetgen::photographSheet(sheetgen::layoutGeometry(layout), content, shot);
    ASSERT_TRUE(sheetgen::writeGreyPng(dir + "/photo.png", photo.grey, photo.width, photo.height));
    std::ifstream in(dir + "/photo.png", std::ios::binary);
    const std::string png((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    request = R"({"message":"processImage","callback":"p","qrdata":"photo","rotation":0,)"
              R"("imgdata":"data:image/png;base64,)" +
              qeltest::base64(png) + "\"}";
  }
  auto keptFiles = [](const std::string& home) {
    std::vector<std::string> files;
    const std::string folder = home + "/Quelmoor/BubbleSheet Scans";
    if (DIR* d = ::opendir(folder.c_str())) {
      while (dirent* e = ::readdir(d)) {
        if (e->d_name[0] != '.') files.push_back(folder + "/" + e->d_name);
      }
      ::closedir(d);
    }
    return files;
  };
  // The request's time from its frame to its reply, unhindered.
  std::chrono::milliseconds took{};
  {
    const std::string home = dir + "/calibration";
    Host host("", home);
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame());
    host.send(request);
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_NE("", host.readFrame()) << "the photo is graded and answered";
    took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
    ASSERT_EQ(1u, keptFiles(home).size());
  }
  // The stop waits this long for the request, then ends the process: the
  // stops are timed so that the end falls on and just before the save.
  constexpr auto kRequestWait = 800ms;
  int whole = 0, none = 0, cut = 0;
  // Fewer tries where the request is slow (under a sanitizer), so that the test stays short.
  const int tries = std::clamp(static_cast<int>(20000 / std::max<long long>(1, took.count())), 4, 16);
  for (int i = 0; i < tries; ++i) {
    SCOPED_TRACE("try " + std::to_string(i));
    const std::string home = dir + "/try" + std::to_string(i);
    Host host("", home);
    host.send(kVersionRequest);
    ASSERT_EQ(kVersionFrame, host.readFrame());
    host.send(request);
    const auto stopAt = std::chrono::steady_clock::now() + took - kRequestWait - std::chrono::milliseconds(15 * i);
    std::this_thread::sleep_until(stopAt);
    stopBy(host, i % 2 ? Stop::kEndOfInput : Stop::kSigterm);
    EXPECT_EQ(0, host.waitForExit(kStopBound)) << "the stop is bounded";
    for (const std::string& file : keptFiles(home)) {
      if (file.find(".png.part") != std::string::npos) {
        ++cut;  // the temporary name of a save that was cut: never taken for a scan
        continue;
      }
      unsigned char* pixels = nullptr;
      unsigned w = 0, h = 0;
      const unsigned error = lodepng_decode_file(&pixels, &w, &h, file.c_str(), LCT_GREY, 8);
      std::free(pixels);
      EXPECT_EQ(0u, error) << file << ": " << lodepng_error_text(error);
      EXPECT_EQ(static_cast<unsigned>(width), w);
      EXPECT_EQ(static_cast<unsigned>(height), h);
      ++whole;
    }
    if (keptFiles(home).empty()) ++none;
  }
  std::printf("%d stops around the save: %d whole PNGs, %d cut under a temporary name, %d tries with none\n", tries,
              whole, cut, none);
  std::filesystem::remove_all(dir);
}

}  // namespace

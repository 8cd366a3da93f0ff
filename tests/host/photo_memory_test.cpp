// What a photo can cost the real qelhost: hostile photos of the largest
// accepted size take at most three times their decoded RGBA size, plus a few
// MiB, above the host's idle size, whatever their pixels are.
#include "host/answer_sheet.h"
#include "host/png_store.h"
#include "tests/host/pipe_support.h"
#include "tests/sanitizer.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kSide = 8192;  // 64 Mi pixels: the largest photo accepted
constexpr long kFewMiB = 16;

// Reads one number from the kernel's status file, where a line looks like "VmHWM:   123456 kB".
// The colon in the key keeps a longer field name from matching, and atol skips the blanks and
// stops at the unit. Gives -1 when the field is missing, as it is once the process has gone.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  const std::string key = std::string(field) + ":";
  for (std::string line; std::getline(in, line);) {
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + key.size());
  }
  return -1;
}

class PhotoMemory : public ::testing::Test {
 protected:
  void SetUp() override {
    char pattern[] = "/tmp/qel-photo-memory-XXXXXX";
    ASSERT_NE(nullptr, ::mkdtemp(pattern));
    dataHome = pattern;
    const std::vector<std::string> env = qeltest::environmentWith({"XDG_DATA_HOME=" + dataHome, "DISPLAY"});
    pid = qeltest::startProgram(QELHOST_BINARY, in.read, out.write, err.write, &env);
    // The host has its own copies of these ends. With ours closed, its exit shows here as end of
    // file on out. Its diagnostics get no reader at all, so an unread pipe cannot fill up and
    // stall it.
    in.closeRead();
    out.closeWrite();
    err.closeWrite();
    err.closeRead();
  }
  void TearDown() override {
    in.closeWrite();
    qeltest::waitForExit(&pid, std::chrono::seconds(20));
    // Does nothing when the wait above has reaped the host, since pid is then -1.
    qeltest::killAndReap(&pid);
    fs::remove_all(dataHome);
  }

  void send(const std::string& text) { ASSERT_TRUE(qeltest::writeAll(in.write, qeltest::frameOf(text))); }
  // Waits for the reply to a version request sent after everything else.
  void fence() {
    send(R"({"message":"isVersionVorlenSupported","callback":"fence"})");
    std::string seen;
    const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // The whole text so far is searched, because a read may end in the middle of the callback's
    // name. The short poll lets the time limit be checked even while the host is silent.
    while (seen.find("\"callback\":\"fence\"") == std::string::npos && std::chrono::steady_clock::now() < end) {
      pollfd p{out.read, POLLIN, 0};
      if (::poll(&p, 1, 200) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(out.read, buf, sizeof buf);
      ASSERT_GT(n, 0);
      seen.append(buf, static_cast<size_t>(n));
    }
    ASSERT_NE(std::string::npos, seen.find("\"callback\":\"fence\""));
  }

  std::string dataHome;
  pid_t pid = -1;
  qeltest::Pipe in, out, err;
};

TEST_F(PhotoMemory, HostilePhotosOfTheLargestSizeStayWithinThreeTimesTheirRgba) {
#ifdef QEL_SANITIZED
  GTEST_SKIP() << "a sanitizer's own memory is no measure of the host's";
#endif
  const struct {
    const char* what;
    std::function<uint8_t(int x, int y)> grey;
  } cases[] = {
      // One blob of every other pixel (8-connected through the corners).
      {"one-pixel checkerboard", [](int x, int y) { return static_cast<uint8_t>((x + y) % 2 ? 255 : 0); }},
      // The same inside a white border: a blob the finder keeps, of 32 Mi points.
      {"checkerboard inside a border",
       [](int x, int y) {
         const bool inside = x >= 8 && y >= 8 && x < kSide - 8 && y < kSide - 8;
         // The || binds tighter than the ?:, so border pixels and odd squares both come out white.
         return static_cast<uint8_t>(!inside || (x + y) % 2 ? 255 : 0);
       }},
      {"all black", [](int, int) { return uint8_t{0}; }},
      {"noise", [](int x, int y) { return static_cast<uint8_t>((static_cast<uint32_t>(x) * 2654435761u ^ static_cast<uint32_t>(y) * 40503u) >> 13); }},
  };
  // A first answer shows that the host is up, so its start-up memory belongs to the idle size.
  fence();
  // 4 x 8192 x 8192 bytes are 262144 KiB, or 256 MiB, so the limit below comes to 3 x 256 + 16 =
  // 784 MiB.
  const long rgbaKiB = 4L * kSide * kSide / 1024;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::string request;
    {
      std::vector<uint8_t> grey(static_cast<size_t>(kSide) * kSide);
      for (int y = 0; y < kSide; ++y) {
        for (int x = 0; x < kSide; ++x) grey[static_cast<size_t>(y) * kSide + x] = c.grey(x, y);
      }
      const std::vector<uint8_t> png = encodeGreyPng(grey.data(), kSide, kSide);
      ASSERT_FALSE(png.empty());
      request = R"({"message":"processImage","callback":"c","qrdata":"photo","rotation":0,)"
                R"("imgdata":"data:image/png;base64,)" +
                base64Encode(std::string(png.begin(), png.end())) + "\"}";
    }
    // Writing 5 makes the kernel set VmHWM back to the present size; otherwise a case would
    // inherit the peak of those before it. The temporary stream is flushed and closed at the end
    // of this statement, before the sizes are read.
    std::ofstream(std::string("/proc/") + std::to_string(pid) + "/clear_refs") << "5";  // the peak starts again
    const long idleKiB = statusKiB(pid, "VmRSS");
    send(request);
    request.clear();
    request.shrink_to_fit();
    fence();
    const long peakKiB = statusKiB(pid, "VmHWM");
    // A host that died gives -1 here, and the negative difference would then pass the limit.
    ASSERT_GT(peakKiB, 0);
    EXPECT_LE(peakKiB - idleKiB, 3 * rgbaKiB + kFewMiB * 1024)
        << "peak " << (peakKiB - idleKiB) / 1024 << " MiB above idle";
    std::printf("%s: %ld MiB above idle (%.2f x the decoded RGBA)\n", c.what, (peakKiB - idleKiB) / 1024,
                static_cast<double>(peakKiB - idleKiB) / rgbaKiB);
  }
}

}  // namespace

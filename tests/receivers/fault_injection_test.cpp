// Faults from outside, through the real executables: the production host
// where no device is needed, its test build with the simulated base where one
// is. Each case says what must hold and checks it: no crash, no lost or torn
// frame, bounded time and memory.
#include "tests/receivers/bench_host.h"

#include <lodepng.h>

#include <atomic>
#include <cstdio>
#include <cstring>

namespace {

using namespace qeltest;

// A browser kills a host it has closed after 2 seconds; the host's own bound
// after a signal is 3.
constexpr auto kGoneAfterEndOfInput = 2s;
constexpr auto kGoneAfterSignal = 3s;

// Peak resident memory of a running process, in KiB (VmHWM).
long peakMemoryKiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("VmHWM:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

std::string processImageRequest(const std::string& png) {
  return R"({"message":"processImage","callback":"sheet","qrdata":"q","rotation":0,"imgdata":"data:image/png;base64,)" +
         base64(png) + "\"}";
}

// An 8-bit grey PNG of width x height, its pixel data in stored deflate
// blocks: quick to make at any size.
std::string storedGreyPng(unsigned width, unsigned height) {
  std::string raw;
  raw.reserve(static_cast<size_t>(width + 1) * height);
  for (unsigned y = 0; y < height; ++y) {
    raw.push_back('\0');
    for (unsigned x = 0; x < width; ++x) raw.push_back(static_cast<char>((x / 7 + y / 5) & 0xFF));
  }
  std::string z = "\x78\x01";
  uint32_t a = 1, b = 0;
  for (unsigned char c : raw) {
    a = (a + c) % 65521;
    b = (b + a) % 65521;
  }
  for (size_t off = 0; off < raw.size();) {
    const size_t n = std::min<size_t>(65535, raw.size() - off);
    const bool last = off + n == raw.size();
    z.push_back(static_cast<char>(last ? 1 : 0));
    z.push_back(static_cast<char>(n & 0xFF));
    z.push_back(static_cast<char>(n >> 8));
    z.push_back(static_cast<char>(~n & 0xFF));
    z.push_back(static_cast<char>((~n >> 8) & 0xFF));
    z.append(raw, off, n);
    off += n;
  }
  const uint32_t adler = b << 16 | a;
  for (int i = 3; i >= 0; --i) z.push_back(static_cast<char>(adler >> (8 * i)));

  unsigned char* png = nullptr;
  size_t size = 0;
  const unsigned char signature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png = static_cast<unsigned char*>(std::malloc(sizeof signature));
  std::memcpy(png, signature, sizeof signature);
  size = sizeof signature;
  const unsigned char ihdr[13] = {static_cast<unsigned char>(width >> 24), static_cast<unsigned char>(width >> 16),
                                  static_cast<unsigned char>(width >> 8),  static_cast<unsigned char>(width),
                                  static_cast<unsigned char>(height >> 24), static_cast<unsigned char>(height >> 16),
                                  static_cast<unsigned char>(height >> 8), static_cast<unsigned char>(height),
                                  8, 0, 0, 0, 0};
  lodepng_chunk_create(&png, &size, sizeof ihdr, "IHDR", ihdr);
  lodepng_chunk_create(&png, &size, static_cast<unsigned>(z.size()), "IDAT",
                       reinterpret_cast<const unsigned char*>(z.data()));
  lodepng_chunk_create(&png, &size, 0, "IEND", nullptr);
  std::string out(reinterpret_cast<char*>(png), size);
  std::free(png);
  return out;
}

// Every frame parses and none is cut: nothing is left over once output ends.
void expectWholeFrames(BenchHost& host) {
  EXPECT_FALSE(host.strayBytes()) << "a frame was torn";
  for (const std::string& f : host.frames()) {
    Json::Value v;
    std::istringstream in(f);
    std::string errs;
    EXPECT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), in, &v, &errs)) << f;
  }
}

void connectAndStart(BenchHost& host) {
  host.attachBase({{"00abcd", 1}, {"def012", 2}});
  ASSERT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
}

// Presses keys on the simulated keypads until told to stop.
class Presser {
 public:
  explicit Presser(BenchHost& host) : thread_([this, &host] {
    for (int i = 0; !stop_; ++i) {
      if (host.control.command(std::string("press ") + (i % 2 ? "00abcd " : "def012 ") + "1", 2s) != "ok 1") break;
      ++pressed_;
    }
  }) {}
  ~Presser() { join(); }
  void join() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  int pressed() const { return pressed_; }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> pressed_{0};
  std::thread thread_;
};

// Must hold: no crash; the host goes on without its reader and ends in order
// on the end of its input, in bounded time.
TEST(FaultInjection, StandardOutputClosedWhileVotesFlow) {
  BenchHost host(BenchHost::Options{.readOutput = false});
  host.attachBase({{"00abcd", 1}, {"def012", 2}});
  host.send(R"({"message":"scan","callback":"onScan"})");
  host.send(R"({"message":"start","callback":"onVote"})");
  ASSERT_TRUE(host.waitForLog("RECEIVED MESSAGE (start)"));
  Presser presser(host);
  std::this_thread::sleep_for(300ms);
  host.closeOutput();
  std::this_thread::sleep_for(500ms);
  presser.join();
  EXPECT_GT(presser.pressed(), 0);
  EXPECT_TRUE(host.running()) << "the host survives a browser that stopped reading";
  host.closeInput();
  EXPECT_EQ(0, host.waitForExit(kGoneAfterEndOfInput));
}

// Must hold: every frame whole; the host gone within 2 seconds, as a browser
// that closes a host expects before it kills it.
TEST(FaultInjection, EndOfInputWhileVotesFlow) {
  BenchHost host;
  connectAndStart(host);
  Presser presser(host);
  ASSERT_TRUE(host.waitUnder("onVote", 10));
  host.closeInput();
  EXPECT_EQ(0, host.waitForExit(kGoneAfterEndOfInput));
  presser.join();
  expectWholeFrames(host);
  EXPECT_LE(host.countUnder("onVote"), static_cast<size_t>(presser.pressed())) << "no vote twice";
}

// Must hold: the signal ends the host within its bound while a 12-megapixel
// photo is being decoded and graded; no torn frame.
TEST(FaultInjection, SigtermDuringATwelveMegapixelPhoto) {
  BenchHost host(BenchHost::Options{.binary = QELHOST_BINARY});
  syncRequests(host, "up");
  host.send(processImageRequest(storedGreyPng(4000, 3000)));
  ASSERT_TRUE(host.waitForLog("RECEIVED MESSAGE (processImage)"));
  host.signal(SIGTERM);
  EXPECT_EQ(0, host.waitForExit(kGoneAfterSignal));
  expectWholeFrames(host);
}

// Must hold: no crash; the requests after the unplugging are answered (a
// failure where the receiver is needed); an orderly end in bounded time.
TEST(FaultInjection, ReceiverUnpluggedMidReadAndMidExchange) {
  for (bool midExchange : {false, true}) {
    SCOPED_TRACE(midExchange ? "mid-exchange" : "mid-read");
    BenchHost host;
    connectAndStart(host);
    if (midExchange) {
      ASSERT_EQ("ok", host.control.command("silent 1"));
      host.send(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})");
      ASSERT_TRUE(host.control.waitForPackets(0x10, 1, kLimit)) << "the request is on the line";
      ASSERT_EQ("ok", host.control.command("unplug"));
      ASSERT_TRUE(host.waitUnder("onList", 1)) << "the exchange ends without its reply";
    } else {
      // Presses on their way through the bridge when it goes.
      for (int i = 0; i < 20; ++i) ASSERT_TRUE(host.control.send(i % 2 ? "press 00abcd 2" : "press def012 3"));
      ASSERT_TRUE(host.control.send("unplug"));
      for (int i = 0; i < 20; ++i) EXPECT_EQ("ok 1", host.control.nextReply());
      EXPECT_EQ("ok", host.control.nextReply());
      ASSERT_TRUE(host.waitForLog("HidUart_Read() attempted to read 4 bytes and FAILED"));
    }
    syncRequests(host, "after");
    host.send(R"({"message":"stop"})");
    syncRequests(host, "stopped");
    host.closeInput();
    EXPECT_EQ(0, host.waitForExit(kGoneAfterSignal));
    expectWholeFrames(host);
  }
}

// Must hold: a scan of a base that answers nothing ends, is answered, and
// leaves the host working.
TEST(FaultInjection, SilentDeviceDuringScan) {
  BenchHost host;
  host.attachBase();
  ASSERT_EQ("ok", host.control.command("silent 1"));
  const auto began = Clock::now();
  EXPECT_NE("", host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  EXPECT_LT(Clock::now() - began, kLimit);
  syncRequests(host, "after");
  host.closeInput();
  EXPECT_EQ(0, host.waitForExit(kGoneAfterSignal));
}

// Must hold: the claimed 4 GB are never allocated (peak memory flat) and the
// frame is skipped; a frame cut by the end of input is dropped; either way the
// host ends in order at once, answering nothing more.
TEST(FaultInjection, HugeLengthHeaderAndAFrameCutByTheEndOfInput) {
  struct Case {
    const char* what;
    std::string bytes;
  };
  const Case cases[] = {
      {"4 GB length header", std::string("\xff\xff\xff\xff", 4) + std::string(8u << 20, 'x')},
      {"frame cut by the end of input", std::string("\x10\x27\x00\x00", 4) + std::string(5000, '{')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    BenchHost host(BenchHost::Options{.binary = QELHOST_BINARY});
    syncRequests(host, "up");
    const long before = peakMemoryKiB(host.pid());
    host.sendBytes(c.bytes);
    host.send(R"({"message":"isVersionVorlenSupported","callback":"swallowed"})");
    std::this_thread::sleep_for(300ms);
    const long growth = peakMemoryKiB(host.pid()) - before;
    std::printf("fault: %s: peak memory %+ld KiB\n", c.what, growth);
    EXPECT_LT(growth, 32 * 1024) << "KiB more at the peak";
    host.closeInput();
    EXPECT_EQ(0, host.waitForExit(kGoneAfterEndOfInput));
    EXPECT_EQ(0u, host.countUnder("swallowed")) << "what follows is part of the frame";
    expectWholeFrames(host);
  }
}

// Must hold: photos that would take too much memory are refused or decoded
// within a bounded peak; the host answers the next request. The largest
// accepted photo in the most expensive colour type (16-bit RGBA) takes at most
// its 256 MB of decoded pixels, its grey copy and the request's own text.
TEST(FaultInjection, PngBombAndTheLargestPhotoInItsMostExpensiveColourType) {
  struct Case {
    const char* what;
    std::string png;
    long maxGrowthKiB;
    const char* log;  // what the host says of the photo
  };
  const std::string dir = QEL_PHOTO_DATA_DIR;
  const Case cases[] = {
      {"100 x 100 photo inflating to 256 MB", readFile(dir + "/bomb-100x100-inflating-256MB.png"), 32 * 1024,
       lodepng_error_text(109)},
      {"16-bit RGBA, 8192 x 8192: within the pixel limit, refused for its memory",
       readFile(dir + "/rgba16-8192x8192.png"), 32 * 1024, "to decode, more than the limit"},
      {"16-bit RGBA, 8192 x 4096: the largest accepted", readFile(dir + "/rgba16-8192x4096.png"), 700 * 1024,
       "RECEIVED MESSAGE (processImage)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_GT(c.png.size(), 1000u) << "the photo is in the test data";
    BenchHost host(BenchHost::Options{.binary = QELHOST_BINARY});
    syncRequests(host, "up");
    const long before = peakMemoryKiB(host.pid());
    host.send(processImageRequest(c.png));
    syncRequests(host, "after");
    const long growth = peakMemoryKiB(host.pid()) - before;
    std::printf("fault: %s: peak memory %+ld KiB\n", c.what, growth);
    EXPECT_LT(growth, c.maxGrowthKiB) << "KiB more at the peak";
    EXPECT_EQ(1u, host.countInLog(c.log));
    if (c.maxGrowthKiB > 32 * 1024) {
      EXPECT_EQ(0u, host.countInLog("not decoded")) << "decoded";
    }
    host.closeInput();
    EXPECT_EQ(0, host.waitForExit(kGoneAfterSignal));
    expectWholeFrames(host);
  }
}

}  // namespace

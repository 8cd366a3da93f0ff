// photo_request_bench: the "processImage" request through the real qelhost,
// frame in to reply out, against LodePNG decoding the same photo to RGB in
// the same run, on generated RGB phone-like photos of 1, 3, 8 and 12
// megapixels (zlib level 6, adaptive filters). Also each stage's share of
// the request, measured in this process, and the host's peak memory above
// its idle size, against the photo's decoded RGBA.
//
//   photo_request_bench --host PATH/qelhost [--repeats N] [--sizes 1,3,8,12] [--each]
//
// The figures are medians of N requests (default 5). A machine shared with
// other work moves both sides of a ratio alike; the times alone do not carry.
// --each also prints every request's time, in order.
#include "host/answer_sheet.h"
#include "host/host_state.h"
#include "host/png_store.h"
#include "scanner/imaging/blobs.h"
#include "scanner/processor.h"
#include "tools/sheetgen/sheetgen.h"

#include <lodepng.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// Takes its own copy, so the caller's list keeps the order of the runs, which --each prints later.
// An even count gives the upper of the two middle values: 1, 2, 3, 4 gives 3. An empty list gives
// 0.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The length goes in front as four bytes, lowest first: a text of 300 bytes starts with 2C 01 00
// 00.
std::string frameOf(const std::string& text) {
  std::string f(4, '\0');
  const auto n = static_cast<uint32_t>(text.size());
  for (int i = 0; i < 4; ++i) f[static_cast<size_t>(i)] = static_cast<char>((n >> (8 * i)) & 0xFF);
  return f + text;
}

// zlib level 6, as a phone's or a browser's PNG writer compresses.
unsigned zlibLevel6(unsigned char** out, size_t* outSize, const unsigned char* in, size_t inSize,
                    const LodePNGCompressSettings*) {
  // Goes into compress2 as the room in the buffer and comes back as the compressed size, which is
  // what the caller gets.
  uLongf bound = compressBound(static_cast<uLong>(inSize));
  auto* buffer = static_cast<unsigned char*>(std::malloc(bound));
  // A nonzero result makes lodepng_encode fail, and makePhoto then returns an empty string. The
  // out pointers are set on success alone, as LodePNG takes over the buffer and releases it with
  // free.
  if (!buffer) return 83;
  if (compress2(buffer, &bound, in, static_cast<uLong>(inSize), 6) != Z_OK) {
    std::free(buffer);
    return 111;
  }
  *out = buffer;
  *outSize = bound;
  return 0;
}

// An RGB photo of a sheet marked in blue ink, as a phone takes it.
std::string makePhoto(int width, int height) {
  const sheetgen::SheetLayout& layout = *sheetgen::findLayout(10);
  sheetgen::PhotoSpec shot;
  shot.width = width;
  shot.height = height;
  shot.quarterTurns = 1;  // a phone held the long way over a sheet in landscape
  shot.angle = 2;
  // Fixed seeds, here and for the answers and marks below, ask for the same sheet and shot on each
  // run, so that figures can be compared.
  shot.seed = 7;
  sheetgen::MarkStyle style;
  style.ink = sheetgen::Ink::BlueInk;
  const auto content =
      sheetgen::contentFromAnswers(layout, "bench", sheetgen::randomAnswers(layout, 7), style, 7);
  sheetgen::Photo photo = sheetgen::photographSheet(sheetgen::layoutGeometry(layout), content, shot);
  // A photo that comes in grey alone is widened by repeating each sample: grey 200 becomes 200,
  // 200, 200. The encoder below reads three bytes a pixel.
  if (photo.rgb.empty()) {
    photo.rgb.resize(photo.grey.size() * 3);
    for (size_t i = 0; i < photo.grey.size(); ++i) std::memset(&photo.rgb[3 * i], photo.grey[i], 3);
  }
  LodePNGState state;
  lodepng_state_init(&state);
  state.info_raw.colortype = LCT_RGB;
  state.info_png.color.colortype = LCT_RGB;
  // Left on, LodePNG may store an image with equal channels as grey or with a palette, and the
  // decoders would then be timed on another kind of PNG.
  state.encoder.auto_convert = 0;
  state.encoder.filter_strategy = LFS_MINSUM;  // adaptive
  state.encoder.zlibsettings.custom_zlib = zlibLevel6;
  unsigned char* out = nullptr;
  size_t size = 0;
  const unsigned error = lodepng_encode(&out, &size, photo.rgb.data(), static_cast<unsigned>(width),
                                        static_cast<unsigned>(height), &state);
  lodepng_state_cleanup(&state);
  // An empty string stands for a failed encode, which main counts as a failure. The pointer may
  // still be null then, and free accepts that.
  std::string png = error ? std::string() : std::string(reinterpret_cast<char*>(out), size);
  std::free(out);
  return png;
}

// A field of /proc/PID/status in KiB.
long statusKiB(pid_t pid, const char* field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  const size_t n = std::strlen(field);
  while (std::getline(in, line)) {
    // The colon must follow the name directly, so a field that is merely the start of a longer one
    // does not match. atol skips the blanks before the number and stops at the unit.
    if (line.compare(0, n, field) == 0 && line.size() > n && line[n] == ':') return std::atol(line.c_str() + n + 1);
  }
  return -1;
}

// The real host on pipes, as the browser starts it.
class Host {
 public:
  // Forks and joins the child to two pipes: one feeds its standard input, the other takes its
  // standard output. The parent closes the ends it handed over, so that receive() sees end of file
  // once the host is gone.
  Host(const std::string& path, const std::string& dataHome) {
    int in[2], out[2];
    if (::pipe(in) != 0 || ::pipe(out) != 0) return;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(in[0], 0);
      ::dup2(out[1], 1);
      const int null = ::open("/dev/null", O_WRONLY);
      ::dup2(null, 2);
      // The child also inherited the parent's ends of the pipes. If it kept the writing end of its
      // own input, it would never see that input end when the destructor closes toHost_.
      for (int fd = 3; fd < 1024; ++fd) ::close(fd);
      ::setenv("XDG_DATA_HOME", dataHome.c_str(), 1);
      ::unsetenv("DISPLAY");
      ::execl(path.c_str(), path.c_str(), static_cast<char*>(nullptr));
      // Reached when the exec fails. _exit skips the parent's exit handlers and the output still
      // waiting in the copied stdio buffers, which would otherwise be printed twice.
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    toHost_ = in[1];
    fromHost_ = out[0];
  }
  ~Host() {
    // Closing the pipe comes first, as the end of its input is the host's signal to stop. Waiting
    // before that could use up the whole grace period.
    if (toHost_ >= 0) ::close(toHost_);
    if (pid_ > 0) {
      int status = 0;
      // Up to 100 waits of 50 ms give the host about five seconds to leave by itself.
      for (int i = 0; i < 100 && ::waitpid(pid_, &status, WNOHANG) == 0; ++i) ::usleep(50000);
      // Zero means still running. If the loop has already reaped the host, this call returns -1
      // and nothing is killed.
      if (::waitpid(pid_, &status, WNOHANG) == 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
      }
    }
    if (fromHost_ >= 0) ::close(fromHost_);
  }
  pid_t pid() const { return pid_; }

  bool send(const std::string& text) {
    const std::string f = frameOf(text);
    // A pipe may accept part of a large frame, so the loop goes on from where the last write
    // stopped. It blocks while the pipe is full, until the host reads on.
    for (size_t off = 0; off < f.size();) {
      const ssize_t n = ::write(toHost_, f.data() + off, f.size() - off);
      if (n <= 0) return false;
      off += static_cast<size_t>(n);
    }
    return true;
  }
  // The next frame's text; empty after a minute without one.
  std::string receive() {
    // An empty result also stands for a closed pipe or a failed read, so callers treat it as no
    // reply.
    const auto until = Clock::now() + std::chrono::minutes(1);
    for (;;) {
      if (pending_.size() >= 4) {
        uint32_t n = 0;
        // The step through uint8_t matters where char is signed: a byte of 0xF0 would otherwise
        // widen to 0xFFFFFFF0 and spoil the higher bytes of the length.
        for (int i = 0; i < 4; ++i) n |= static_cast<uint32_t>(static_cast<uint8_t>(pending_[static_cast<size_t>(i)])) << (8 * i);
        if (pending_.size() >= 4 + static_cast<size_t>(n)) {
          std::string text = pending_.substr(4, n);
          // One read may bring the start of the next frame too; those bytes stay here for the next
          // call.
          pending_.erase(0, 4 + static_cast<size_t>(n));
          return text;
        }
      }
      if (Clock::now() > until) return {};
      pollfd p{fromHost_, POLLIN, 0};
      // The short timeout brings the loop back to the deadline check about ten times a second,
      // even when the host stays silent.
      if (::poll(&p, 1, 100) <= 0) continue;
      char buf[65536];
      const ssize_t n = ::read(fromHost_, buf, sizeof buf);
      if (n <= 0) return {};
      pending_.append(buf, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int toHost_ = -1, fromHost_ = -1;
  std::string pending_;
};

// Each stage of one request as the host runs them, in this process.
std::map<std::string, double> stages(const std::string& png) {
  // The digit in front of each name keeps the map in the order of the pipeline; main cuts off
  // those two characters when printing. An empty map means that some step failed, and that run
  // then adds nothing to the shares.
  std::map<std::string, double> t;
  auto time = [&](const char* stage, const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    t[stage] += msSince(start);
  };
  const std::string text = base64Encode(png);
  std::string bytes;
  time("1 base64", [&] { bytes = base64Decode(text); });
  unsigned w = 0, h = 0;
  uint8_t* grey = nullptr;
  time("2 PNG decode, grey", [&] { grey = decodePhoto(bytes, &w, &h); });
  if (!grey) return {};
  {
    // The finder's first parts alone, on a copy.
    auto* copy = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
    std::memcpy(copy, grey, static_cast<size_t>(w) * h);
    ImagePtr input(wrapImage(copy, static_cast<int32_t>(w), static_cast<int32_t>(h), true));
    ImagePtr mean, threshold;
    time("3 local mean, threshold", [&] {
      mean.reset(input->m_image->localMeanImage());
      threshold.reset(input->m_image->thresholdAgainstMean(mean.get(), 95));
    });
    std::vector<Blob> slots(3);
    // 30 percent of the height, rounded down: 864 rows give 259.
    const auto limit = static_cast<int32_t>(h * 30 / 100);
    time("4 blobs", [&] { findBlobs(*threshold->m_image, &slots, limit, limit); });
  }
  // The steps as the pipeline runs them.
  Processor p;
  // The last stage encodes p.m_frame, so the frame has to outlive the grading.
  p.setKeepFrame(true);
  ProcessorSettings settings;
  p.setImage(grey, static_cast<int>(w), static_cast<int>(h), &settings);
  bool found = false;
  time("5 sheet's corners (Hough, checks)", [&] { found = p.findSheet(); });
  if (!found) return {};
  // The order is fixed: the orientation is stored before the layout is read, and grading follows
  // the layout. Reading the layout runs outside the timers, so its time appears in no stage.
  time("6 QR code", [&] { p.m_orientation = p.readQRCode(); });
  if (p.readSheetLayout() != 1) return {};
  int status = 0;
  time("7 grading", [&] { status = p.gradeSheet(); });
  if (status != 1) return {};
  const GrayImage& frame = *p.m_frame->m_image;
  time("8 keeping the PNG", [&] { savePngToDisk(encodeGreyPngPieces(frame.pixels(), frame.width(), frame.height())); });
  // The finder's first parts run within its step.
  t["5 sheet's corners (Hough, checks)"] -= t["3 local mean, threshold"] + t["4 blobs"];
  return t;
}

// megapixels is the label that --sizes is matched against, not a computed value: 1152 x 864 is
// 995,328 pixels.
struct Size {
  const char* name;
  int megapixels, width, height;
};

}  // namespace

int main(int argc, char** argv) {
  std::string hostPath;
  int repeats = 5;
  std::string sizeList = "1,3,8,12";
  bool each = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--host") && i + 1 < argc) hostPath = argv[++i];
    else if (!std::strcmp(argv[i], "--repeats") && i + 1 < argc) repeats = std::max(1, std::atoi(argv[++i]));
    else if (!std::strcmp(argv[i], "--sizes") && i + 1 < argc) sizeList = argv[++i];
    else if (!std::strcmp(argv[i], "--each")) each = true;
  }
  if (hostPath.empty()) {
    std::fprintf(stderr, "usage: photo_request_bench --host PATH/qelhost [--repeats N] [--sizes 1,3,8,12] [--each]\n");
    return 2;
  }
  // mkdtemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char pattern[] = "/tmp/qel-photo-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  m_bStoreLocalImages = 1;

  const Size sizes[] = {{"1 MP", 1, 1152, 864}, {"3 MP", 3, 2000, 1500}, {"8 MP", 8, 3264, 2448}, {"12 MP", 12, 4000, 3000}};
  std::printf("photo_request_bench: median of %d requests; RGB photos, zlib level 6, adaptive filters\n", repeats);
  std::printf("%-6s %9s %11s %11s %7s %12s %8s\n", "photo", "PNG KiB", "request ms", "decode ms", "ratio",
              "peak MiB", "/ RGBA");
  std::vector<std::string> shares;
  int failures = 0;
  for (const Size& s : sizes) {
    // The commas around both sides make whole entries match: "1" is not found in "12". A blank
    // after a comma in the list would prevent a match.
    if (("," + sizeList + ",").find("," + std::to_string(s.megapixels) + ",") == std::string::npos) continue;
    const std::string png = makePhoto(s.width, s.height);
    if (png.empty()) {
      std::printf("%s: no photo\n", s.name);
      ++failures;
      continue;
    }
    const std::string request = R"({"message":"processImage","callback":"bench","qrdata":"photo","rotation":0,)"
                                R"("imgdata":"data:image/png;base64,)" +
                                base64Encode(png) + "\"}";
    std::vector<double> requestMs, decodeMs;
    long idleKiB = 0, peakKiB = 0;
    {
      // A new host for each size, because VmHWM never falls during a process's life: a larger
      // photo before would hide the peak of this one.
      Host host(hostPath, dir);
      host.send(R"({"message":"isVersionVorlenSupported","callback":"v"})");
      // The reply proves that the host has been started and is serving, so the idle size read next
      // is its own and not that of the freshly forked copy of this process.
      if (host.receive().empty()) {
        std::printf("%s: the host did not start\n", s.name);
        return 1;
      }
      idleKiB = statusKiB(host.pid(), "VmRSS");
      for (int i = 0; i < repeats; ++i) {
        {
          // Decoding and request take turns within the loop, so a slow spell of the machine falls
          // on both sides of the ratio.
          const auto start = Clock::now();
          unsigned char* out = nullptr;
          unsigned w = 0, h = 0;
          lodepng_decode_memory(&out, &w, &h, reinterpret_cast<const unsigned char*>(png.data()), png.size(), LCT_RGB, 8);
          decodeMs.push_back(msSince(start));
          std::free(out);
        }
        // Sent before the clock starts. No reply is awaited for it: the next frame read must
        // already be the one for "bench".
        host.send(R"({"message":"resetScan"})");
        const auto start = Clock::now();
        host.send(request);
        const std::string reply = host.receive();
        requestMs.push_back(msSince(start));
        // An empty reply lands here as well. Its time stays in the list, but the failure makes the
        // program end with 1.
        if (reply.find("\"callback\":\"bench\"") == std::string::npos) {
          std::printf("%s: no reply to the request\n", s.name);
          ++failures;
        }
      }
      // Read while the host is still alive, since the memory fields are gone from its status once
      // it has exited.
      peakKiB = statusKiB(host.pid(), "VmHWM");
    }
    // Four bytes a pixel: 4000 x 3000 gives 48,000,000 bytes, or 45.8 MiB.
    const double rgbaMiB = 4.0 * s.width * s.height / (1024.0 * 1024.0);
    const double peakMiB = (peakKiB - idleKiB) / 1024.0;
    const double requestMedian = median(requestMs), decode = median(decodeMs);
    std::printf("%-6s %9zu %11.1f %11.1f %7.2f %12.1f %8.2f\n", s.name, png.size() / 1024, requestMedian, decode,
                requestMedian / decode, peakMiB, peakMiB / rgbaMiB);
    if (each) {
      std::printf("       each request, ms:");
      for (const double ms : requestMs) std::printf(" %.1f", ms);
      std::printf("\n");
    }
    std::fflush(stdout);

    std::map<std::string, std::vector<double>> stageMs;
    for (int i = 0; i < std::min(repeats, 3); ++i) {
      for (const auto& [stage, ms] : stages(png)) stageMs[stage].push_back(ms);
    }
    double total = 0;
    // The shares are parts of this sum of medians and not of the request time measured above, so
    // they add up to about 100 percent.
    for (const auto& [stage, v] : stageMs) total += median(v);
    std::string line = std::string(s.name) + ":";
    for (const auto& [stage, v] : stageMs) {
      char part[128];
      std::snprintf(part, sizeof part, " %s %.0f%% (%.0f ms);", stage.c_str() + 2,
                    total > 0 ? 100 * median(v) / total : 0.0, median(v));
      line += part;
    }
    // Kept until the end, so that the table's rows stay together.
    shares.push_back(line);
  }
  std::printf("\nEach stage's share of the request, run stage by stage in this process:\n");
  for (const std::string& line : shares) std::printf("  %s\n", line.c_str());
  fs::remove_all(dir);
  return failures ? 1 : 0;
}

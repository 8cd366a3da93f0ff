// grading_bench: one "processImage" request on generated photos of 1, 3, 8
// and 12 megapixels, stage by stage, with the request's peak memory and its
// time against LodePNG's decoding of the same photo.
//
//   grading_bench [REPEATS]        (default 3; the median is reported)
//
// Each photo is made in a child process and each measurement runs in a
// child of its own, so that the peak resident size is the request's alone.
#include "host/answer_sheet.h"
#include "host/host_state.h"
#include "host/png_store.h"
#include "scanner/grid_geometry.h"
#include "scanner/imaging/blobs.h"
#include "scanner/imaging/hough.h"
#include "scanner/processor.h"
#include "tools/sheetgen/sheetgen.h"

#include <lodepng.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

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

// A file that cannot be opened gives an empty string, not an error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Runs body in a child; returns its peak resident size in KiB and its exit code.
long inChild(const std::function<int()>& body, int* code) {
  // Text still in the buffer would be copied into the child by fork() and could be printed twice.
  std::fflush(stdout);
  const pid_t pid = ::fork();
  // The child works on a copy of the memory, so only its exit code and the files it writes come
  // back. _exit() skips the exit handlers and static destructors inherited from the parent.
  if (pid == 0) _exit(body());
  int status = 0;
  rusage usage{};
  ::wait4(pid, &status, 0, &usage);
  *code = WIFEXITED(status) ? WEXITSTATUS(status) : 128;
  // wait4() reports this one child, where getrusage() would give the largest of all children so
  // far; Linux counts it in KiB. A child ended by a signal, for instance after an uncaught
  // exception, gets code 128.
  return usage.ru_maxrss;
}

struct Size {
  const char* name;
  int width, height;
};

// Stage times of one request, measured step by step as the host runs them.
std::map<std::string, double> stages(const std::string& png) {
  // The map sorts by name, so the two-digit numbers keep the stages in running order when printed;
  // without the zero, "10" would come before "2".
  std::map<std::string, double> t;
  auto time = [&](const char* stage, const std::function<void()>& f) {
    const auto start = Clock::now();
    f();
    t[stage] += msSince(start);
  };
  // Encoding is the sender's work, so it is done before the first stage is timed.
  const std::string dataUrl = base64Encode(png);
  unsigned w = 0, h = 0;
  uint8_t* grey = nullptr;
  time("01 decode (base64, PNG)", [&] {
    grey = decodePhoto(base64Decode(dataUrl), &w, &h);
  });
  Processor p;
  // Set before findSheet(), because the saving stage at the end needs the kept frame in p.m_frame.
  p.setKeepFrame(true);
  ProcessorSettings settings;
  p.setImage(grey, static_cast<int>(w), static_cast<int>(h), &settings);
  // Valid only after setImage(). The rectification reads the photo through this reference again,
  // after the finder has run.
  GrayImage& input = *p.m_input->m_image;
  ImagePtr mean, threshold;
  time("02 local mean, threshold", [&] {
    mean.reset(input.localMeanImage());
    threshold.reset(input.thresholdAgainstMean(mean.get(), 95));
  });
  std::vector<Blob> slots(3);
  time("03 blobs", [&] { findBlobs(*threshold->m_image, &slots, p.m_minRectWidth, p.m_minRectHeight); });
  // Measured for its time alone: these corners are dropped, and the later stages use those of
  // findSheet().
  time("04 Hough", [&] {
    HoughTransform hough;
    hough.findCorners(slots[0]);
  });
  // The finder once more as the pipeline runs it, for the corners and the kept frame.
  if (!p.findSheet()) return {};
  time("05 QR", [&] { p.m_orientation = p.readQRCode(); });
  // An empty map throws away the times taken so far, so the medians contain complete runs only.
  // The grading below relies on the layout fields, so it must not go on without a layout.
  if (p.readSheetLayout() != 1) return {};

  // The grading step piece by piece, as it runs them.
  const int32_t K = p.m_sheetWidth, Hr = rectifiedHeight(K, p.m_layoutWidth, p.m_layoutHeight);
  // Filled by rectifiedSize(), which takes the orientation into account, so the QR stage has to
  // come first.
  int32_t rw = 0, rh = 0;
  rectifiedSize(p.m_orientation, K, Hr, &rw, &rh);
  const float* c = p.m_corners;
  ImagePtr r, m, th, g;
  time("06 rectification", [&] {
    r.reset(input.warpPerspective(static_cast<float>(rw), static_cast<float>(rh), c[0], c[1], c[2], c[3], c[4], c[5],
                                  c[6], c[7]));
    // The rectified image needs a mean and a threshold of its own; those of stage 02 belong to the
    // photo before the warp.
    m.reset(r->m_image->localMeanImage());
    th.reset(r->m_image->thresholdAgainstMean(m.get(), 95));
  });
  time("07 grid (5 FFTs)", [&] { g.reset(p.prepareGrid(r.get(), m.get(), th.get())); });
  // The loop in the next stage reads the size of the results, so they must exist before the first
  // column.
  p.m_results = std::make_unique<ScanResults>();
  time("08 measurement", [&] {
    // The threshold and the grid image are turned, cropped and cut into strips in the same way, so
    // that both strips of a column show the same part of the sheet.
    ImagePtr tu(turnUpright(th.get(), p.m_orientation)), gu(turnUpright(g.get(), p.m_orientation));
    ImagePtr tc(cropImage(tu.get(), 8, 8, K - 8, Hr - 8)), gc(cropImage(gu.get(), 8, 8, K - 8, Hr - 8));
    ImagePtr row(p.makeIdealRowImage()), bubble(p.makeIdealBubbleImage());
    // Ends at the last column or as soon as there are enough results: if two of three columns
    // already give all the questions, the third is not measured.
    for (int k = 0; k < p.m_numColumns && static_cast<int>(p.m_results->size()) < p.m_numQuestions; ++k) {
      ImagePtr gs(columnStrip(gc.get(), k, p.m_numColumns)), ts(columnStrip(tc.get(), k, p.m_numColumns));
      p.measureColumn(gs.get(), ts.get(), row.get(), bubble.get(), p.m_columnQuestions[k]);
    }
  });
  time("09 decision", [&] { p.decideAnswers(); });
  time("10 saving (bitmap, PNG, file)", [&] {
    // One byte per pixel of the kept frame, which getSheetFrame() then fills; the allocation is
    // part of the stage's time.
    std::vector<uint8_t> frame(static_cast<size_t>(p.m_frame->m_image->width()) * p.m_frame->m_image->height());
    int fw = 0, fh = 0;
    p.getSheetFrame(frame.data(), &fw, &fh);
    auto bitmap = createBitmapFromGrayscale(frame.data(), fw, fh);
    saveImageToDisk(bitmap.get());
  });
  return t;
}

// Works on a sorted copy, so the caller's order stays. For an even count it takes the upper of the
// two middle values: 10, 20, 30, 40 gives 30.
double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  const int repeats = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  // mkdtemp() writes the final name over the X characters, so this has to be a writable array and
  // not a pointer to a literal.
  char pattern[] = "/tmp/qel-grading-bench-XXXXXX";
  if (!::mkdtemp(pattern)) return 1;
  const std::string dir = pattern;
  ::setenv("XDG_DATA_HOME", dir.c_str(), 1);
  // Set before the first fork, like the data directory above, because the children get both only
  // by inheriting them.
  m_bStoreLocalImages = 1;

  const Size sizes[] = {{"1 MP", 1152, 864}, {"3 MP", 2000, 1500}, {"8 MP", 3264, 2448}, {"12 MP", 4000, 3000}};
  int code = 0;
  // A child that does nothing still has the program's own pages in memory; this share is taken off
  // every request's peak.
  const long idleKiB = inChild([] { return 0; }, &code);
  std::printf("grading_bench: median of %d runs; peak memory is the request's child less an idle child (%ld KiB)\n\n",
              repeats, idleKiB);

  for (const Size& s : sizes) {
    const std::string photoPath = dir + "/photo.png";
    inChild(
        [&] {
          const sheetgen::SheetLayout& layout = *sheetgen::findLayout(10);
          sheetgen::PhotoSpec shot;
          shot.width = s.width;
          shot.height = s.height;
          shot.quarterTurns = 1;  // a phone held the long way over a sheet in landscape
          shot.angle = 2;
          shot.seed = 7;
          const auto content = sheetgen::contentFromAnswers(layout, "bench", sheetgen::randomAnswers(layout, 7),
                                                            sheetgen::MarkStyle{}, 7);
          const sheetgen::Photo photo = sheetgen::photographSheet(sheetgen::layoutGeometry(layout), content, shot);
          return sheetgen::writeGreyPng(photoPath, photo.grey, photo.width, photo.height) ? 0 : 1;
        },
        &code);
    // Also catches a generator that threw or was killed, which arrives here as 128.
    if (code != 0) {
      std::printf("%s: no photo\n", s.name);
      continue;
    }
    const std::string png = readFile(photoPath);

    std::vector<double> decodeMs, requestMs;
    std::map<std::string, std::vector<double>> stageMs;
    long peakKiB = 0;
    for (int i = 0; i < repeats; ++i) {
      // LodePNG alone, the reference.
      {
        const auto start = Clock::now();
        unsigned char* out = nullptr;
        unsigned w = 0, h = 0;
        lodepng_decode_memory(&out, &w, &h, reinterpret_cast<const unsigned char*>(png.data()), png.size(), LCT_GREY, 8);
        decodeMs.push_back(msSince(start));
        // LodePNG allocates its output with malloc by default, so the caller releases it, here
        // after the time is taken.
        std::free(out);
      }
      // The whole request as the browser sends it, kept photo included.
      const std::string request = "data:image/png;base64," + base64Encode(png);
      const std::string timePath = dir + "/request-ms";
      const long kib = inChild(
          [&] {
            // The copy is made before the clock starts, so it adds to the child's memory but not
            // to the request's time.
            std::string imgdata = request;
            ScanResults results;
            const auto start = Clock::now();
            const int status = processImage(imgdata, &results);
            // The time cannot come back through memory, so it goes through a file; the temporary
            // stream is closed at the end of this statement, before the child exits.
            std::ofstream(timePath) << msSince(start);
            return status == 1 ? 0 : 1;
          },
          &code);
      if (code != 0) std::printf("%s: the request was not graded\n", s.name);
      // The memory figure is the highest of the runs, while the times are medians.
      peakKiB = std::max(peakKiB, kib - idleKiB);
      requestMs.push_back(std::stod(readFile(timePath)));
      for (const auto& [stage, ms] : stages(png)) stageMs[stage].push_back(ms);
      // Both the request and the saving stage leave files here; removing them lets each run start
      // without stored photos. The directories stay.
      for (const auto& e : fs::recursive_directory_iterator(dir + "/Quelmoor")) {
        if (e.is_regular_file()) fs::remove(e.path());
      }
    }
    const double decode = median(decodeMs), request = median(requestMs);
    std::printf("%s (%d x %d, PNG %zu KiB)\n", s.name, s.width, s.height, png.size() / 1024);
    for (const auto& [stage, v] : stageMs) std::printf("  %-32s %8.1f ms\n", stage.c_str(), median(v));
    std::printf("  %-32s %8.1f ms\n", "whole request", request);
    std::printf("  %-32s %8.1f ms\n", "LodePNG decode alone", decode);
    std::printf("  %-32s %8.2f\n", "request / LodePNG decode", request / decode);
    std::printf("  %-32s %8.1f MiB\n\n", "peak memory of the request", peakKiB / 1024.0);
  }
  fs::remove_all(dir);
  return 0;
}

// find_sheet_survey: how often the sheet finder finds the sheet in generated
// phone photos, and how far its corners lie from the true ones.
//   find_sheet_survey [photos per size, default 40] [sizes, e.g. 1,3,8,12] [fill, e.g. 0.55:0.85]
#include "scanner/processor.h"
#include "tools/sheetgen/sheetgen.h"
#include "tools/sheetgen/random.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

namespace {

struct Size {
  int megapixels, width, height;
};

// Upright sizes, width before height; the megapixels are nominal and serve as the key for the
// second argument, as 2448 x 3264 is 7,990,272 pixels.
const Size kSizes[] = {{1, 864, 1152}, {3, 1500, 2000}, {8, 2448, 3264}, {12, 3000, 4000}};

}  // namespace

// Each photo follows from its seed alone, so a run with the same arguments repeats the same
// photos, and a seed printed for a miss or a bad corner leads back to its case. The exit code is 0
// however many sheets are found.
int main(int argc, char** argv) {
  using namespace sheetgen;
  const int perSize = argc > 1 ? std::atoi(argv[1]) : 40;
  std::vector<int> wanted = {1, 3, 8, 12};
  if (argc > 2) {
    wanted.clear();
    std::stringstream list(argv[2]);
    for (std::string item; std::getline(list, item, ',');) wanted.push_back(std::stoi(item));
  }
  double fillLo = 0.55, fillHi = 0.85;
  if (argc > 3) {
    const std::string range = argv[3];
    const size_t colon = range.find(':');
    fillLo = std::stod(range.substr(0, colon));
    // A range without a colon fixes the fill: "0.7" gives 0.7 for both ends, "0.55:0.85" gives the
    // two values.
    fillHi = colon == std::string::npos ? fillLo : std::stod(range.substr(colon + 1));
  }
  const std::vector<SheetLayout>& layouts = sheetLayouts();
  int total = 0, found = 0;
  double sumError = 0, maxError = 0;
  int corners = 0, tooSmall = 0;
  for (const Size& size : kSizes) {
    // Wanted sizes that are not in kSizes are passed over silently.
    if (std::find(wanted.begin(), wanted.end(), size.megapixels) == wanted.end()) continue;
    int sizeFound = 0;
    double sizeMax = 0;
    for (int i = 0; i < perSize; ++i) {
      // Photo 5 at 8 MP has seed 8005. The sizes share no seed up to 2000 photos per size; from
      // there on 1 MP would run into the seeds of 3 MP, which start at 3000.
      const uint64_t seed = 1000 * size.megapixels + i;
      // The draws below come from one sequence, so adding, removing or moving one changes every
      // later value and with it the photo behind a known seed.
      Random rng(seed);
      // The layouts take turns, so a run covers them all only if perSize is at least their number.
      const SheetLayout& layout = layouts[static_cast<size_t>(i) % layouts.size()];
      PhotoSpec shot;
      shot.width = size.width;
      shot.height = size.height;
      if (rng.uniform(0, 1) < 0.5) std::swap(shot.width, shot.height);
      // The cast cuts 3.7 down to 3; the remainder turns a draw of exactly 4 into 0.
      shot.quarterTurns = static_cast<int>(rng.uniform(0, 4)) % 4;
      shot.angle = rng.uniform(-30, 30);
      shot.tiltX = rng.uniform(-0.15, 0.15);
      shot.tiltY = rng.uniform(-0.15, 0.15);
      shot.fill = rng.uniform(fillLo, fillHi);
      shot.shiftX = rng.uniform(-0.04, 0.04);
      shot.shiftY = rng.uniform(-0.04, 0.04);
      shot.mirror = rng.uniform(0, 1) < 0.2;
      shot.blur = rng.uniform(0.5, 1.5);
      shot.noise = rng.uniform(1, 4);
      shot.exposure = rng.uniform(0.75, 1.1);
      shot.lightGradient = rng.uniform(0, 0.35);
      shot.lightAngle = rng.uniform(0, 360);
      shot.vignette = rng.uniform(0, 0.25);
      // The second draw happens only for the photos that get a shadow, about three in ten.
      shot.shadow = rng.uniform(0, 1) < 0.3 ? rng.uniform(0.1, 0.4) : 0;
      shot.background = rng.uniform(40, 150);
      shot.seed = seed;
      const SheetGeometry geometry = layoutGeometry(layout);
      const SheetContent content =
          contentFromAnswers(layout, "S" + std::to_string(seed), randomAnswers(layout, seed), MarkStyle{}, seed);
      Photo photo;
      try {
        photo = photographSheet(geometry, content, shot);
      } catch (const std::exception& e) {
        std::printf("  seed %llu: no photo (%s)\n", static_cast<unsigned long long>(seed), e.what());
        // A photo that could not be made is not counted in total, so it does not lower the final
        // percentage.
        continue;
      }
      auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
      std::memcpy(grey, photo.grey.data(), photo.grey.size());
      Processor p;
      p.setImage(grey, photo.width, photo.height, nullptr);
      // Only findSheet() is timed; making the photo and handing it over stay outside.
      const auto t0 = std::chrono::steady_clock::now();
      const bool ok = p.findSheet();
      const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
      ++total;
      if (!ok) {
        // The finder's own size rule, applied to the true corners.
        const Point* c = photo.truth.outlineCorners;
        // The corners are taken as top left, top right, bottom left, bottom right. With x values
        // of 100, 900, 120 and 880 the width is 890 - 110 = 780. The shorter side is held against
        // the width limit and the longer against the height limit, so a sheet lying on its side is
        // judged alike.
        const int w = static_cast<int>((c[1].x + c[3].x) / 2 - (c[0].x + c[2].x) / 2);
        const int h = static_cast<int>((c[2].y + c[3].y) / 2 - (c[0].y + c[1].y) / 2);
        const bool small = std::min(w, h) < p.m_minRectWidth || std::max(w, h) < p.m_minRectHeight;
        double edge = 1e9;  // the true outline's nearest approach to the photo's edge
        for (int k = 0; k < 4; ++k) {
          // The last pixel is at width - 1: in a photo 864 wide, a corner at x = 850 is 13 pixels
          // from the right edge. A negative result means a corner outside the photo.
          edge = std::min({edge, c[k].x, c[k].y, photo.width - 1 - c[k].x, photo.height - 1 - c[k].y});
        }
        if (small) ++tooSmall;
        std::printf("  %2d MP type %2d turns %d angle %6.1f tilt %5.2f %5.2f fill %.2f mirror %d desk %3.0f: no sheet%s, "
                    "outline %.0f px from the edge, seed %llu\n",
                    size.megapixels, layout.type, shot.quarterTurns, shot.angle, shot.tiltX, shot.tiltY, shot.fill,
                    shot.mirror, shot.background, small ? " (smaller than the size limit)" : "", edge,
                    static_cast<unsigned long long>(seed));
        continue;
      }
      double worst = 0;
      for (int k = 0; k < 4; ++k) {
        // Corners are compared by index, so both lists must use the same order; a sheet found but
        // turned would show as a large error. An offset of 3 and 4 pixels counts as 5.
        const double e = std::hypot(p.m_corners[2 * k] - photo.truth.outlineCorners[k].x,
                                    p.m_corners[2 * k + 1] - photo.truth.outlineCorners[k].y);
        sumError += e;
        // The divisor for the average: it covers the corners of found sheets only, as a miss has
        // no corners to compare.
        ++corners;
        worst = std::max(worst, e);
      }
      maxError = std::max(maxError, worst);
      sizeMax = std::max(sizeMax, worst);
      ++found;
      ++sizeFound;
      if (worst > 2) {
        std::printf("  %2d MP type %2d turns %d angle %6.1f tilt %5.2f %5.2f: corner %.2f px off (%.0f ms), seed %llu\n",
                    size.megapixels, layout.type, shot.quarterTurns, shot.angle, shot.tiltX, shot.tiltY, worst, ms,
                    static_cast<unsigned long long>(seed));
        for (int k = 0; k < 4; ++k)
          std::printf("    %.1f %.1f / %.1f %.1f\n", p.m_corners[2 * k], p.m_corners[2 * k + 1], photo.truth.outlineCorners[k].x, photo.truth.outlineCorners[k].y);
      }
    }
    std::printf("%2d MP (%d x %d): %d of %d found, worst corner %.2f px\n", size.megapixels, size.width, size.height,
                sizeFound, perSize, sizeMax);
    // Shows each size's result at once even when the output goes to a pipe or a file.
    std::fflush(stdout);
  }
  // The tests keep an empty run, or one that found nothing, from dividing by zero.
  std::printf("all: %d of %d found (%.1f %%), corners off by %.2f px on average, %.2f px at most\n", found, total,
              total ? 100.0 * found / total : 0.0, corners ? sumError / corners : 0.0, maxError);
  std::printf("of the %d not found, %d are smaller than the size limit\n", total - found, tooSmall);
  return 0;
}

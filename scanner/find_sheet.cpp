// The sheet finder: the largest dark blobs of the photo, whose outline gives
// four straight sides, of a size and skew a photographed sheet can have.
#include "scanner/find_sheet.h"

#include "scanner/imaging/blobs.h"
#include "scanner/imaging/hough.h"
#include "scanner/imaging/thread_pool.h"
#include "scanner/map_values.h"
#include "scanner/processor.h"

#include <algorithm>
#include <cmath>
#include <memory>
#include <vector>

namespace {

constexpr int32_t kDarkPercent = 95;         // dark: at or below this share of the local mean
constexpr size_t kSlots = 3;
constexpr size_t kMinCandidatePoints = 2000;  // a candidate needs more
constexpr float kMaxOffAxis = 35.0f;          // degrees
constexpr int32_t kMaxSide = 32767;           // blob points hold 16-bit coordinates
constexpr float kThickHalfWidth = 8;          // strokes up to 16 pixels wide meet the plain check
constexpr float kMaxHalfWidth = 16;
constexpr int kBrightSidesTenths = 8;         // the darker side of an outline: at least this share of the brighter
// Where the paper check samples beyond the stroke: this share of the
// sheet's shorter side (half a millimetre on the widest sheet), at least
// the pixels below.
constexpr double kPaperOffsetShare = 0.004;
constexpr double kMinPaperOffset = 2;

float sideAngle(float dy, float dx) { return static_cast<float>(std::atan2(dy, dx) * 180 / 3.14159265259); }

// Whether all four corners of inner lie inside the quadrilateral outer (both
// top left, top right, bottom left, bottom right).
bool quadInside(const float* inner, const float* outer) {
  const int ring[4] = {0, 1, 3, 2};  // around the quadrilateral
  for (int k = 0; k < 4; ++k) {
    const float px = inner[2 * k], py = inner[2 * k + 1];
    int sign = 0;
    for (int e = 0; e < 4; ++e) {
      const float* a = outer + 2 * ring[e];
      const float* b = outer + 2 * ring[(e + 1) % 4];
      const double cross = (static_cast<double>(b[0]) - a[0]) * (py - a[1]) - (static_cast<double>(b[1]) - a[1]) * (px - a[0]);
      const int s = cross > 0 ? 1 : cross < 0 ? -1 : 0;
      if (s == 0 || (sign != 0 && s != sign)) return false;
      sign = s;
    }
  }
  return true;
}

// The grey at (x, y), or -1 outside the image.
int greyAt(const GrayImage& image, double x, double y) {
  const long ix = std::lround(x), iy = std::lround(y);
  if (ix < 0 || iy < 0 || ix >= image.width() || iy >= image.height()) return -1;
  return image.row(static_cast<int32_t>(iy))[ix];
}

// Middle value of the samples; -1 without any.
int median(std::vector<int>& v) {
  if (v.empty()) return -1;
  std::nth_element(v.begin(), v.begin() + static_cast<ptrdiff_t>(v.size() / 2), v.end());
  return v[v.size() / 2];
}

// The distance limit of the outline check is counted from the stroke's
// centre line, and in a large photo a printed outline's own edge can lie
// beyond it: such an outline is checked from its edge instead.
bool thickOutline(const HoughTransform& hough, const Blob& points) {
  const float half = hough.m_strokeHalfWidth;
  if (half <= kThickHalfWidth) return false;
  const float* f = hough.m_fitted;
  return hough.validateQuad(points, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], std::min(half, kMaxHalfWidth),
                            &scanThreads());
}

// A printed outline has paper on both sides, as bright outside as inside.
// The dark rim that a large dark area leaves in the threshold image (the
// desk round the paper, a dark object) is dark on one side: it is no outline.
// The samples lie just beyond the stroke, by a share of the sheet's size:
// the paper may run only a few millimetres past the outline, which in a
// small photo is a few pixels.
bool printedLine(const float* f, float halfWidth, const GrayImage& input) {
  const double cx = (f[0] + f[2] + f[4] + f[6]) / 4.0, cy = (f[1] + f[3] + f[5] + f[7]) / 4.0;
  const int sides[4][2] = {{0, 1}, {2, 3}, {0, 2}, {1, 3}};
  double shortest = 1e30;
  for (const auto& side : sides) {
    shortest = std::min(shortest, static_cast<double>(std::hypot(f[2 * side[1]] - f[2 * side[0]],
                                                                 f[2 * side[1] + 1] - f[2 * side[0] + 1])));
  }
  const double offset = 1.5 * halfWidth + std::max(kMinPaperOffset, kPaperOffsetShare * shortest);
  std::vector<int> inner, outer;
  for (const auto& side : sides) {
    const double ax = f[2 * side[0]], ay = f[2 * side[0] + 1], bx = f[2 * side[1]], by = f[2 * side[1] + 1];
    const double len = std::hypot(bx - ax, by - ay);
    if (!(len > 0)) return false;
    double nx = -(by - ay) / len, ny = (bx - ax) / len;
    if ((ax - cx) * nx + (ay - cy) * ny < 0) nx = -nx, ny = -ny;  // outward
    for (int i = 0; i < 32; ++i) {
      const double t = 0.2 + 0.6 * i / 31, px = ax + t * (bx - ax), py = ay + t * (by - ay);
      const int in = greyAt(input, px - offset * nx, py - offset * ny);
      const int out = greyAt(input, px + offset * nx, py + offset * ny);
      if (in >= 0) inner.push_back(in);
      if (out >= 0) outer.push_back(out);
    }
  }
  const int in = median(inner), out = median(outer);
  if (in < 0 || out < 0) return false;
  return std::min(in, out) * 10 >= std::max(in, out) * kBrightSidesTenths;
}

}  // namespace

bool acceptableSheet(const float* c, int32_t minShortSide, int32_t minLongSide) {
  const float x1 = c[0], y1 = c[1], x2 = c[2], y2 = c[3], x3 = c[4], y3 = c[5], x4 = c[6], y4 = c[7];
  const int32_t width = static_cast<int32_t>((x2 + x4) * 0.5f - (x1 + x3) * 0.5f);
  const int32_t height = static_cast<int32_t>((y3 + y4) * 0.5f - (y1 + y2) * 0.5f);
  if (std::min(width, height) < minShortSide || std::max(width, height) < minLongSide) return false;
  const float angles[4] = {sideAngle(y1 - y2, x1 - x2), sideAngle(y3 - y4, x3 - x4), sideAngle(y1 - y3, x1 - x3),
                           sideAngle(y2 - y4, x2 - x4)};
  return std::none_of(std::begin(angles), std::end(angles),
                      [](float a) { return angleOffAxis(a) >= kMaxOffAxis; });
}

bool Processor::findSheet() {
  if (!m_input || !m_input->m_image) return false;
  GrayImage& input = *m_input->m_image;
  // Larger photos would not fit the blob points; the host refuses them before.
  if (input.width() > kMaxSide || input.height() > kMaxSide) return false;

  ImagePtr mean(input.localMeanImage());
  m_threshold.reset(input.thresholdAgainstMean(mean.get(), kDarkPercent));
  GrayImage& threshold = *m_threshold->m_image;

  std::vector<Blob> slots(kSlots);
  findBlobs(threshold, &slots, m_minRectWidth, m_minRectHeight);
  threshold.binarize();

  // A candidate: four sides whose corners make a sheet of the size and skew
  // a photographed one can have.
  auto candidate = [&](size_t i, float* corners) {
    const Blob& points = slots[i];
    if (points.size() <= kMinCandidatePoints) return false;
    auto hough = std::make_unique<HoughTransform>();
    if (!hough->fitCorners(points, &scanThreads())) return false;
    // The cheap checks first: the largest blob is often the dark rim round
    // the paper, four straight sides that fail only the paper check.
    const float* c = hough->m_fitted;
    if (!printedLine(c, hough->m_strokeHalfWidth, input)) return false;
    if (!acceptableSheet(c, m_minRectWidth, m_minRectHeight)) return false;
    if (!hough->validateQuad(points, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], 0, &scanThreads()) &&
        !thickOutline(*hough, points)) {
      return false;
    }
    std::copy(c, c + 8, corners);
    return true;
  };

  // Every slot is tried (those after the one found for the frame round the
  // sheet below): the candidates, independent of each other, are tried at once.
  struct Tried {
    bool ok = false;
    float corners[8] = {};
  };
  std::vector<Tried> tried(slots.size());
  scanThreads().parallelFor(slots.size(), [&](size_t i) { tried[i].ok = candidate(i, tried[i].corners); });
  int found = -1;
  float corners[8];
  for (size_t i = 0; i < slots.size() && found < 0; ++i) {
    if (tried[i].ok) {
      std::copy(tried[i].corners, tried[i].corners + 8, corners);
      found = static_cast<int>(i);
    }
  }
  // A larger frame round the sheet (the paper's edge on a desk of nearly
  // its brightness, a second printed frame): a candidate inside the one
  // found is the outline.
  for (size_t j = static_cast<size_t>(found) + 1; found >= 0 && j < slots.size(); ++j) {
    if (tried[j].ok && quadInside(tried[j].corners, corners)) {
      std::copy(tried[j].corners, tried[j].corners + 8, corners);
      found = static_cast<int>(j);
    }
  }
  if (found < 0) return false;
  std::copy(corners, corners + 8, m_corners);

  // The outline leaves the photo: its pixels take their neighbourhood's
  // mean, taken now so that the mean image is gone before the frame is copied.
  const Blob& outline = slots[static_cast<size_t>(found)];
  std::vector<uint8_t> outlineMeans(outline.size());
  for (size_t i = 0; i < outline.size(); ++i) outlineMeans[i] = mean->m_image->row(outline[i].y)[outline[i].x];
  mean.reset();
  if (m_keepFrame) {
    m_frame.reset(cloneImage(&input));
    if (m_onFrameKept) m_onFrameKept(*m_frame->m_image);
  } else {
    m_frame.reset();
  }
  for (size_t i = 0; i < outline.size(); ++i) input.row(outline[i].y)[outline[i].x] = outlineMeans[i];
  return true;
}

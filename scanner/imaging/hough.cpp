#include "scanner/imaging/hough.h"

#include "scanner/imaging/line_fit.h"
#include "scanner/imaging/scan_line_fill.h"
#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <mutex>

// Cosines and sines times 256, in one-degree steps. The A tables cover normals from -35 to 34
// degrees, for the left and right sides; the B tables cover 55 to 124, for top and bottom.
int32_t s_cosTableA[71], s_sinTableA[71], s_cosTableB[71], s_sinTableB[71];
bool s_angleTablesFilled = false;

namespace {

constexpr double kPi = 3.141592653589793;
constexpr int32_t kAngles = 70;
constexpr float kMaxDistanceToQuad = 16.0f;
constexpr int kMaxEmptyDirections = 2;
// Blobs of this many points and more are worked on by the pool's threads;
// the votes go to this many shares of the angles per band.
constexpr size_t kPointsToShare = 5000;
constexpr int32_t kAngleShares = 5;
constexpr size_t kQuadShares = 6;  // and the outline check this many shares of the points

void fillAngleTables() {
  for (int k = 0; k < kAngles; ++k) {
    const double a = (-35 + k) * kPi / 180, b = (55 + k) * kPi / 180;
    // The cast cuts towards zero: 256 * cos(-35 degrees) is 209.7 and is stored as 209.
    s_cosTableA[k] = static_cast<int32_t>(256 * std::cos(a));
    s_sinTableA[k] = static_cast<int32_t>(256 * std::sin(a));
    s_cosTableB[k] = static_cast<int32_t>(256 * std::cos(b));
    s_sinTableB[k] = static_cast<int32_t>(256 * std::sin(b));
  }
  s_angleTablesFilled = true;
}

// Distances from -D to D, in 2-pixel bins: a row holds D bins. A side whose
// normal in the band points away from the origin (the top side of a sheet
// turned clockwise, high in the photo) has a negative distance.
void vote(int32_t* acc, int32_t d, const int32_t* cosTable, const int32_t* sinTable, int32_t x, int32_t y,
          int32_t fromAngle, int32_t toAngle) {
  for (int32_t k = fromAngle; k < toAngle; ++k) {
    const int32_t rho = (sinTable[k] * y) / 256 + (cosTable[k] * x) / 256;
    if (rho > -d && rho < d) ++acc[k * d + (rho + d) / 2];
  }
}

struct Peak {
  int32_t column = -1, row = -1;
};

// The first cell, distance bins outermost, that holds the maximum; none
// when the accumulator counted nothing.
Peak findPeak(const std::vector<int32_t>& acc, int32_t d, bool fromFar, int32_t* level) {
  // The level is cut to a whole number below the maximum whenever something was counted, so the
  // peak cell itself always exceeds it and collectPeak has a cell to start from.
  const int32_t maximum = acc.empty() ? 0 : *std::max_element(acc.begin(), acc.end());
  *level = static_cast<int32_t>(0.8 * maximum);
  Peak p;
  if (maximum <= 0) return p;
  for (int32_t i = 0; i < d; ++i) {
    // Among equal peaks the scan order decides: the smallest distance wins, or the largest with
    // fromFar set.
    const int32_t b = fromFar ? d - 1 - i : i;
    for (int32_t k = 0; k < kAngles; ++k) {
      if (acc[static_cast<size_t>(k) * d + b] == maximum) return {b, k};
    }
  }
  return p;
}

double segmentDistance(double px, double py, double ax, double ay, double bx, double by) {
  const double ex = bx - ax, ey = by - ay;
  const double len2 = ex * ex + ey * ey;
  // Position of the foot of the perpendicular along the segment, clamped to its ends. For (0, 0)
  // to (10, 0) and the point (13, 4), t = 1.3 becomes 1 and the distance is 5. A segment of no
  // length counts as its first point.
  double t = len2 > 0 ? ((px - ax) * ex + (py - ay) * ey) / len2 : 0;
  t = std::clamp(t, 0.0, 1.0);
  return std::hypot(px - (ax + t * ex), py - (ay + t * ey));
}

// A point and a unit direction. The two points must differ, since their distance is the divisor.
FittedLine lineThrough(const float* p1, const float* p2) {
  const double dx = static_cast<double>(p2[0]) - p1[0], dy = static_cast<double>(p2[1]) - p1[1];
  const double len = std::hypot(dx, dy);
  return {p1[0], p1[1], dx / len, dy / len};
}

}  // namespace

// Turns a line given by its normal into two points: p1 is the foot of the normal from the origin
// and p2 lies 300 pixels along the line. Distance 50 at 0 degrees gives (50, 0) and (50, 300), a
// vertical line; distance 40 at 90 degrees gives (0, 40) and (300, 40), a horizontal one.
void HoughTransform::lineEndpoints(float rho, float thetaDegrees, float* p1, float* p2) const {
  if (thetaDegrees < 90) {
    const double t = thetaDegrees * kPi / 180, beta = (90 - thetaDegrees) * kPi / 180;
    p1[0] = static_cast<float>(rho * std::cos(t));
    p1[1] = static_cast<float>(rho * std::sin(t));
    p2[0] = static_cast<float>(p1[0] - 300 * std::cos(beta));
    p2[1] = static_cast<float>(p1[1] + 300 * std::sin(beta));
  } else {
    const double alpha = (thetaDegrees - 90) * kPi / 180;
    p1[0] = static_cast<float>(-rho * std::sin(alpha));
    p1[1] = static_cast<float>(rho * std::cos(alpha));
    p2[0] = static_cast<float>(p1[0] + 300 * std::cos(alpha));
    p2[1] = static_cast<float>(p1[1] + 300 * std::sin(alpha));
  }
}

// Treats both pairs as endless lines, so the crossing may lie outside the given points. Parallel
// lines return false and leave out unchanged.
bool HoughTransform::intersect(const float* p1, const float* p2, const float* p3, const float* p4, float* out) const {
  const double x1 = p1[0], y1 = p1[1], x2 = p2[0], y2 = p2[1];
  const double x3 = p3[0], y3 = p3[1], x4 = p4[0], y4 = p4[1];
  const double det = (x3 - x4) * (y2 - y1) - (y4 - y3) * (x1 - x2);
  if (det == 0) return false;
  // p1 + t (p2 - p1) on the second line.
  const double t = ((x3 - x1) * (y4 - y3) - (y3 - y1) * (x4 - x3)) / det;
  out[0] = static_cast<float>(x1 + t * (x2 - x1));
  out[1] = static_cast<float>(y1 + t * (y2 - y1));
  return true;
}

// Sums the cells around the peak that exceed level, weighted by their votes. Dividing sumColumn
// and sumRow by sumWeight gives the centroid, which is finer than a whole bin. The sums are added
// to, so the caller must start them at zero.
void HoughTransform::collectPeak(int32_t column, int32_t row, int32_t* accumulator, int32_t columns, int32_t rows,
                                 int32_t level, float* sumColumn, float* sumRow, float* sumWeight) const {
  auto cell = [&](int32_t c, int32_t r) -> int32_t& { return accumulator[static_cast<size_t>(r) * columns + c]; };
  scanLineFill(
      column, row, columns, rows, [&](int32_t c, int32_t r) { return cell(c, r) > level; },
      [&](int32_t c, int32_t r) {
        // Read before the cell is cleared; once 0 it no longer exceeds level and cannot be counted
        // twice.
        const int32_t v = cell(c, r);
        *sumColumn += static_cast<float>(static_cast<int64_t>(v) * c);
        *sumRow += static_cast<float>(static_cast<int64_t>(v) * r);
        *sumWeight += static_cast<float>(v);
        cell(c, r) = 0;
      },
      [&](int32_t c, int32_t r) { cell(c, r) = 0; });
}

float HoughTransform::distanceToQuad(float px, float py, float x1, float y1, float x2, float y2, float x3, float y3,
                                     float x4, float y4) const {
  double best = 10000000.0;
  best = std::min(best, segmentDistance(px, py, x1, y1, x2, y2));  // top
  best = std::min(best, segmentDistance(px, py, x1, y1, x3, y3));  // left
  best = std::min(best, segmentDistance(px, py, x2, y2, x4, y4));  // right
  best = std::min(best, segmentDistance(px, py, x3, y3, x4, y4));  // bottom
  return static_cast<float>(best);
}

bool HoughTransform::validateQuad(const std::vector<BlobPoint>& points, float x1, float y1, float x2, float y2,
                                  float x3, float y3, float x4, float y4, float strokeHalfWidth,
                                  ThreadPool* pool) const {
  const double cx = (static_cast<double>(x1) + x2 + x3 + x4) / 4, cy = (static_cast<double>(y1) + y2 + y3 + y4) / 4;
  const float limit = kMaxDistanceToQuad + strokeHalfWidth;
  // Each share of the points on its own: the first point too far settles it
  // (bent, folded or broken), else the directions its points lie in.
  const size_t shares = pool && points.size() >= kPointsToShare ? kQuadShares : 1;
  std::vector<std::array<bool, 360>> seen(shares);
  std::atomic<bool> tooFar{false};
  auto check = [&](size_t share) {
    const size_t from = points.size() * share / shares, to = points.size() * (share + 1) / shares;
    for (size_t i = from; i < to; ++i) {
      if (distanceToQuad(points[i].x, points[i].y, x1, y1, x2, y2, x3, y3, x4, y4) > limit) {
        tooFar = true;
        return;
      }
      if ((i & 1023) == 0 && tooFar.load(std::memory_order_relaxed)) return;
    }
    std::array<bool, 360>& s = seen[share];
    s.fill(false);
    for (size_t i = from; i < to; ++i) {
      const double a = std::atan2(points[i].y - cy, points[i].x - cx);
      s[std::clamp(static_cast<int>((a + kPi) * 180 / kPi), 0, 359)] = true;
    }
  };
  if (shares > 1) {
    pool->parallelFor(shares, check);
  } else {
    check(0);
  }
  if (tooFar) return false;
  int run = 0, longest = 0;
  for (int bin = 0; bin < 360; ++bin) {
    const bool any = std::any_of(seen.begin(), seen.end(), [bin](const std::array<bool, 360>& s) { return s[bin]; });
    run = any ? 0 : run + 1;
    longest = std::max(longest, run);
  }
  return longest <= kMaxEmptyDirections;  // else some direction has no outline
}

bool HoughTransform::coarseSides(const std::vector<BlobPoint>& points, float ends[4][2][2], ThreadPool* pool) const {
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  for (const BlobPoint& p : points) {
    minX = std::min<int32_t>(minX, p.x);
    minY = std::min<int32_t>(minY, p.y);
    maxX = std::max<int32_t>(maxX, p.x);
    maxY = std::max<int32_t>(maxY, p.y);
  }
  const int32_t spanX = maxX - minX, spanY = maxY - minY;
  const int64_t r2 = static_cast<int64_t>(maxX) * maxX + static_cast<int64_t>(maxY) * maxY;
  const int32_t d = static_cast<int32_t>(std::sqrt(static_cast<float>(r2)));
  if (d <= 0) return false;

  const size_t cells = static_cast<size_t>(kAngles) * d;
  std::vector<int32_t> accL(cells), accR(cells), accT(cells), accB(cells);
  // Each angle has its own rows of the accumulators: a share of the angles
  // per task counts exactly what one pass over them all would.
  const int32_t shares = pool && points.size() >= kPointsToShare ? kAngleShares : 1;
  auto votes = [&](size_t task) {
    const int32_t share = static_cast<int32_t>(task) % shares;
    const int32_t from = kAngles * share / shares, to = kAngles * (share + 1) / shares;
    if (static_cast<int32_t>(task) < shares) {
      for (size_t i = 0; i < points.size(); i += 2) {
        const int32_t x = points[i].x, y = points[i].y;
        if (x - minX < spanX / 2) {
          vote(accL.data(), d, s_cosTableA, s_sinTableA, x, y, from, to);
        } else {
          vote(accR.data(), d, s_cosTableA, s_sinTableA, maxX - x, y, from, to);  // mirrored about maxX
        }
      }
    } else {
      for (size_t i = 0; i < points.size(); i += 2) {
        const int32_t x = points[i].x, y = points[i].y;
        vote(y - minY < spanY / 2 ? accT.data() : accB.data(), d, s_cosTableB, s_sinTableB, x, y, from, to);
      }
    }
  };
  if (shares > 1) {
    pool->parallelFor(2 * static_cast<size_t>(shares), votes);
  } else {
    votes(0), votes(1);
  }

  // Each side from its accumulator's peak: two points on it.
  std::vector<int32_t>* accs[4] = {&accL, &accR, &accT, &accB};
  for (int side = 0; side < 4; ++side) {
    int32_t level = 0;
    const Peak peak = findPeak(*accs[side], d, side == 3, &level);
    if (peak.column < 0) return false;
    float sumB = 0, sumK = 0, sumV = 0;
    collectPeak(peak.column, peak.row, accs[side]->data(), d, kAngles, level, &sumB, &sumK, &sumV);
    const float angle = sumK / sumV + (side < 2 ? -35.0f : 55.0f);
    const float rho = 2 * sumB / sumV - static_cast<float>(d);
    lineEndpoints(rho, angle, ends[side][0], ends[side][1]);
    if (side == 1) {
      for (auto& e : ends[side]) e[0] = static_cast<float>(maxX) - e[0];
    }
  }
  return true;
}

bool HoughTransform::findCorners(const std::vector<BlobPoint>& points) {
  if (!fitCorners(points)) return false;
  const float* f = m_fitted;
  if (!validateQuad(points, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7])) return false;
  std::copy(f, f + 8, m_corners);
  return true;
}

bool HoughTransform::fitCorners(const std::vector<BlobPoint>& points, ThreadPool* pool) {
  {
    // Candidates may be tried on several threads at once.
    static std::mutex tablesLock;
    std::lock_guard<std::mutex> guard(tablesLock);
    if (!s_angleTablesFilled) fillAngleTables();
  }
  if (points.empty()) return false;
  float ends[4][2][2];  // L, R, T, B
  if (!coarseSides(points, ends, pool)) return false;

  float coarse[4][2];  // top left, top right, bottom left, bottom right
  const int pairs[4][2] = {{0, 2}, {1, 2}, {0, 3}, {1, 3}};
  for (int c = 0; c < 4; ++c) {
    const auto& a = ends[pairs[c][0]];
    const auto& b = ends[pairs[c][1]];
    if (!intersect(a[0], a[1], b[0], b[1], coarse[c])) return false;
  }

  // The fixed-point tables place a side a few pixels off, more the farther
  // it lies from the origin: each side is fitted again to the points along
  // it, between the coarse corners.
  const int sideCorners[4][2] = {{0, 2}, {1, 3}, {0, 1}, {2, 3}};  // L, R, T, B
  FittedLine lines[4];
  double sideHalfWidths[4] = {};
  bool refined[4] = {};
  auto refine = [&](size_t side) {
    const float* a = coarse[sideCorners[side][0]];
    const float* b = coarse[sideCorners[side][1]];
    const double length = std::hypot(static_cast<double>(b[0]) - a[0], static_cast<double>(b[1]) - a[1]);
    refined[side] = refineSide(points, a, b, 8 + 0.02 * length, &lines[side], &sideHalfWidths[side]);
    if (!refined[side]) lines[side] = lineThrough(ends[side][0], ends[side][1]);
  };
  if (pool && points.size() >= kPointsToShare) {
    pool->parallelFor(4, refine);
  } else {
    for (size_t side = 0; side < 4; ++side) refine(side);
  }
  // Summed in the sides' order, as the stroke's width always was.
  double halfWidths = 0;
  bool allRefined = true;
  for (int side = 0; side < 4; ++side) {
    if (refined[side]) {
      halfWidths += sideHalfWidths[side];
    } else {
      allRefined = false;
    }
  }
  float corners[4][2];
  for (int c = 0; c < 4; ++c) {
    if (!crossLines(lines[pairs[c][0]], lines[pairs[c][1]], corners[c])) return false;
  }

  for (int c = 0; c < 4; ++c) {
    m_fitted[2 * c] = corners[c][0];
    m_fitted[2 * c + 1] = corners[c][1];
  }
  m_strokeHalfWidth = allRefined ? static_cast<float>(halfWidths / 4) : 0.0f;
  return true;
}

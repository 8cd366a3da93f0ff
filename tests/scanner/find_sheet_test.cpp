#include "scanner/find_sheet.h"
#include "scanner/imaging/blobs.h"
#include "scanner/imaging/hough.h"
#include "scanner/processor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <utility>
#include <vector>

namespace {

ImagePtr filled(int w, int h, uint8_t v) {
  ImagePtr img(allocImage(w, h));
  std::memset(img->m_image->pixels(), v, static_cast<size_t>(w) * h);
  return img;
}

void fillRect(GrayImage& g, int x0, int y0, int x1, int y1, uint8_t v) {  // inclusive
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) g.row(y)[x] = v;
}

size_t count255(const GrayImage& g) {
  size_t n = 0;
  for (int y = 0; y < g.height(); ++y)
    for (int x = 0; x < g.width(); ++x) n += g.row(y)[x] == 255;
  return n;
}

// Corners of a w x h rectangle centred at (cx, cy), turned deg clockwise:
// top left, top right, bottom left, bottom right before the turn.
std::vector<std::pair<double, double>> turnedRect(double cx, double cy, double w, double h, double deg) {
  const double a = deg * M_PI / 180;
  std::vector<std::pair<double, double>> c;
  for (auto [dx, dy] : {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {-w / 2, h / 2}, {w / 2, h / 2}}) {
    c.emplace_back(cx + dx * std::cos(a) - dy * std::sin(a), cy + dx * std::sin(a) + dy * std::cos(a));
  }
  return c;
}

// Draws the quadrilateral's outline, stroke pixels wide, in value v.
void drawOutline(GrayImage& g, const std::vector<std::pair<double, double>>& c, double stroke, uint8_t v) {
  const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
  for (const auto& e : edges) {
    const auto [ax, ay] = c[e[0]];
    const auto [bx, by] = c[e[1]];
    const double len = std::hypot(bx - ax, by - ay);
    const int x0 = static_cast<int>(std::floor(std::min(ax, bx) - stroke)), x1 = static_cast<int>(std::ceil(std::max(ax, bx) + stroke));
    const int y0 = static_cast<int>(std::floor(std::min(ay, by) - stroke)), y1 = static_cast<int>(std::ceil(std::max(ay, by) + stroke));
    for (int y = std::max(0, y0); y <= std::min(g.height() - 1, y1); ++y) {
      for (int x = std::max(0, x0); x <= std::min(g.width() - 1, x1); ++x) {
        const double t = std::clamp(((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / (len * len), 0.0, 1.0);
        if (std::hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= stroke / 2) g.row(y)[x] = v;
      }
    }
  }
}

// The outline with the middle third of its top side pushed in by push.
void drawFolded(GrayImage& g, const std::vector<std::pair<double, double>>& c, double stroke, double push, uint8_t ink,
                uint8_t paper) {
  drawOutline(g, c, stroke, ink);
  if (push == 0) return;
  const auto [ax, ay] = c[0];
  const auto [bx, by] = c[1];
  const double fx0 = ax + (bx - ax) / 3, fy0 = ay + (by - ay) / 3, fx1 = ax + 2 * (bx - ax) / 3,
               fy1 = ay + 2 * (by - ay) / 3;
  fillRect(g, static_cast<int>(fx0), 0, static_cast<int>(fx1), static_cast<int>(std::max(ay, by) + stroke), paper);
  drawOutline(g, {{fx0, fy0 + push}, {fx1, fy1 + push}, {fx0, fy0 + push}, {fx1, fy1 + push}}, stroke, ink);
}

// The 255 pixels of an image as blob points, row by row.
Blob pointsOf(const GrayImage& g) {
  Blob b;
  for (int y = 0; y < g.height(); ++y)
    for (int x = 0; x < g.width(); ++x)
      if (g.row(y)[x] == 255) b.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
  return b;
}

double cornerError(const float* found, const std::vector<std::pair<double, double>>& truth) {
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    worst = std::max(worst, std::hypot(found[2 * k] - truth[k].first, found[2 * k + 1] - truth[k].second));
  }
  return worst;
}

TEST(FloodFill, ReachesPixelsInItsOrderAndMarksThem) {
  // . X X . .
  // X X S X .
  // . . . X X
  ImagePtr img = filled(5, 3, 0);
  GrayImage& g = *img->m_image;
  for (auto [x, y] : {std::pair{1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 2}, {4, 2}}) g.row(y)[x] = 255;
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  Blob points;
  floodFill(g, 2, 1, &minX, &minY, &maxX, &maxY, &points);
  const std::vector<std::pair<int, int>> order = {{2, 1}, {1, 1}, {0, 1}, {3, 1}, {1, 0}, {2, 0}, {3, 2}, {4, 2}};
  ASSERT_EQ(order.size(), points.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i].first, points[i].x) << i;
    EXPECT_EQ(order[i].second, points[i].y) << i;
    EXPECT_EQ(254, g.row(points[i].y)[points[i].x]);
  }
  EXPECT_EQ(0, minX);
  EXPECT_EQ(0, minY);
  EXPECT_EQ(4, maxX);
  EXPECT_EQ(2, maxY);
  EXPECT_EQ(0u, count255(g));
}

TEST(FloodFill, DiagonalRunsTouchingAtACornerAreOneBlob) {
  ImagePtr img = filled(20, 6, 0);
  GrayImage& g = *img->m_image;
  fillRect(g, 2, 1, 8, 1, 255);   // one run
  fillRect(g, 9, 2, 15, 2, 255);  // the next, touching it only at a corner
  fillRect(g, 1, 3, 8, 3, 255);   // and one below that, likewise
  Blob points;
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  floodFill(g, 2, 1, &minX, &minY, &maxX, &maxY, &points);
  EXPECT_EQ(7u + 7u + 8u, points.size());
  EXPECT_EQ(1, minX);
  EXPECT_EQ(15, maxX);
  EXPECT_EQ(3, maxY);
}

TEST(FloodFill, HugeAndWindingRegionsNeedNoDeepRecursion) {
  // A whole 4000 x 3000 image, and a serpentine of one-pixel corridors whose
  // runs nest as deep as they can.
  {
    ImagePtr img = filled(4000, 3000, 255);
    Blob points;
    int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
    floodFill(*img->m_image, 1234, 2345, &minX, &minY, &maxX, &maxY, &points);
    EXPECT_EQ(4000u * 3000u, points.size());
  }
  ImagePtr img = filled(2001, 4001, 0);
  GrayImage& g = *img->m_image;
  for (int y = 0; y < g.height(); y += 2) {
    fillRect(g, 0, y, g.width() - 1, y, 255);
    if (y + 1 < g.height()) g.row(y + 1)[(y / 2) % 2 ? 0 : g.width() - 1] = 255;
  }
  const size_t all = count255(g);
  Blob points;
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  floodFill(g, 0, 0, &minX, &minY, &maxX, &maxY, &points);
  EXPECT_EQ(all, points.size());
}

// One filled rectangle as the only blob, (x0, y0) - (x1, y1) inclusive, with
// extra pixels added to its right edge's rows from the top.
struct BlobCase {
  const char* what;
  int x0, y0, x1, y1, extra;
  int minWidth, minHeight;
  bool kept;
};

TEST(FindBlobs, SurvivalRules) {
  const BlobCase cases[] = {
      {"2000 points", 10, 10, 49, 59, 0, 10, 10, false},  // 40 x 50
      {"2001 points", 10, 10, 49, 59, 1, 10, 10, true},
      {"minX 3", 3, 10, 42, 59, 1, 10, 10, false},
      {"minX 4", 4, 10, 43, 59, 1, 10, 10, true},
      {"minY 3", 10, 3, 49, 52, 1, 10, 10, false},
      {"minY 4", 10, 4, 49, 53, 1, 10, 10, true},
      {"maxX width - 3", 157, 10, 197, 59, 0, 10, 10, false},  // width 200
      {"maxX width - 4", 156, 10, 196, 59, 0, 10, 10, true},
      {"maxY height - 3", 10, 147, 49, 197, 0, 10, 10, false},
      {"maxY height - 4", 10, 146, 49, 196, 0, 10, 10, true},
      {"61 x 61 box over 60 x 60", 10, 10, 71, 71, 0, 60, 60, true},
      {"60 wide over 60 x 60", 10, 10, 70, 71, 0, 60, 60, false},
      {"60 high over 60 x 60", 10, 10, 71, 70, 0, 60, 60, false},
      {"100 wide, 61 high", 10, 10, 110, 71, 0, 60, 60, true},
      {"wide box, limits the other way round", 10, 10, 80, 50, 0, 30, 60, true},
      {"tall box", 10, 10, 50, 80, 0, 30, 60, true},
      {"square between the two limits", 10, 10, 60, 60, 0, 30, 60, false},
  };
  for (const BlobCase& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr img = filled(200, 200, 0);
    GrayImage& g = *img->m_image;
    fillRect(g, c.x0, c.y0, c.x1, c.y1, 255);
    for (int i = 0; i < c.extra; ++i) g.row(c.y0 + i)[c.x1 + 1] = 255;
    std::vector<Blob> slots(3);
    findBlobs(g, &slots, c.minWidth, c.minHeight);
    const size_t n = static_cast<size_t>(c.x1 - c.x0 + 1) * (c.y1 - c.y0 + 1) + c.extra;
    EXPECT_EQ(c.kept ? n : 0u, slots[0].size());
    EXPECT_TRUE(slots[1].empty());
    EXPECT_EQ(0u, count255(g));  // every blob was filled, kept or not
  }
}

// Blobs of the given point counts, found in that order (left to right).
std::vector<size_t> slotSizesFor(const std::vector<int>& counts) {
  ImagePtr img = filled(1200, 200, 0);
  GrayImage& g = *img->m_image;
  int x = 10;
  for (int n : counts) {
    // 100 rows of n / 100 columns, the rest as a partial column.
    const int cols = n / 100, rest = n % 100;
    fillRect(g, x, 10, x + cols - 1, 109, 255);
    if (rest) fillRect(g, x + cols, 10, x + cols, 10 + rest - 1, 255);
    x += cols + 5;
  }
  std::vector<Blob> slots(3);
  findBlobs(g, &slots, 10, 10);
  std::vector<size_t> sizes;
  for (const Blob& b : slots) sizes.push_back(b.size());
  return sizes;
}

TEST(FindBlobs, SlotsHoldTheThreeLargestInDescendingOrder) {
  const struct {
    std::vector<int> found;
    std::vector<size_t> slots;
  } cases[] = {
      {{4000, 8192, 5000}, {8192, 5000, 4000}},
      {{4000, 8192, 5000, 4096}, {8192, 5000, 4096}},
      {{4000, 8192, 5000, 2500}, {8192, 5000, 4000}},
      {{3000}, {3000, 0, 0}},
      {{2500, 9000}, {9000, 2500, 0}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.slots, slotSizesFor(c.found));
}

TEST(FindBlobs, OfEqualBlobsTheFirstFoundStaysAhead) {
  ImagePtr img = filled(400, 200, 0);
  GrayImage& g = *img->m_image;
  fillRect(g, 10, 10, 59, 59, 255);    // 2500 points, found first
  fillRect(g, 100, 20, 149, 69, 255);  // 2500 points
  std::vector<Blob> slots(3);
  findBlobs(g, &slots, 10, 10);
  ASSERT_EQ(2500u, slots[0].size());
  ASSERT_EQ(2500u, slots[1].size());
  EXPECT_EQ(10, slots[0][0].x);
  EXPECT_EQ(100, slots[1][0].x);
}

TEST(Hough, CollectPeakSumsTheFirstCellOfEachRowRun) {
  int32_t acc[3][5] = {{0, 9, 9, 0, 0}, {0, 0, 9, 9, 0}, {9, 0, 0, 0, 0}};
  float sc = 0, sr = 0, sw = 0;
  HoughTransform().collectPeak(1, 0, &acc[0][0], 5, 3, 5, &sc, &sr, &sw);
  EXPECT_EQ(27.0f, sc);  // 9 x 1 + 9 x 2
  EXPECT_EQ(9.0f, sr);   // 9 x 0 + 9 x 1
  EXPECT_EQ(18.0f, sw);
  EXPECT_EQ(0, acc[0][2]);
  EXPECT_EQ(0, acc[1][3]);
  EXPECT_EQ(9, acc[2][0]);  // not 8-connected to the cluster
}

TEST(Hough, LineEndpointsAndIntersections) {
  HoughTransform h;
  float p1[2], p2[2], p3[2], p4[2], out[2] = {-7, -7};
  h.lineEndpoints(100, 0, p1, p2);  // the vertical line x = 100
  EXPECT_FLOAT_EQ(100, p1[0]);
  EXPECT_NEAR(100, p2[0], 1e-4);
  EXPECT_NEAR(300, std::hypot(p2[0] - p1[0], p2[1] - p1[1]), 1e-3);
  h.lineEndpoints(50, 90, p3, p4);  // the horizontal line y = 50
  EXPECT_NEAR(50, p3[1], 1e-4);
  EXPECT_NEAR(50, p4[1], 1e-4);
  ASSERT_TRUE(h.intersect(p1, p2, p3, p4, out));
  EXPECT_NEAR(100, out[0], 1e-3);
  EXPECT_NEAR(50, out[1], 1e-3);
  // Parallel lines: false, out untouched.
  float q1[2], q2[2];
  h.lineEndpoints(200, 0, q1, q2);
  out[0] = out[1] = -7;
  EXPECT_FALSE(h.intersect(p1, p2, q1, q2, out));
  EXPECT_EQ(-7, out[0]);
  EXPECT_EQ(-7, out[1]);
}

TEST(Hough, AngleTablesHoldTheirSamples) {
  Blob points(3000, BlobPoint{0, 0});
  HoughTransform().findCorners(points);
  ASSERT_TRUE(s_angleTablesFilled);
  const struct {
    int32_t* table;
    int k;
    int32_t value;
  } cases[] = {{s_cosTableA, 0, 209}, {s_sinTableA, 0, -146}, {s_cosTableA, 35, 256}, {s_sinTableA, 35, 0},
               {s_cosTableA, 69, 212}, {s_sinTableA, 69, 143}, {s_cosTableB, 0, 146}, {s_sinTableB, 0, 209},
               {s_cosTableB, 35, 0},   {s_sinTableB, 35, 256}, {s_cosTableB, 69, -143}, {s_sinTableB, 69, 212}};
  for (const auto& c : cases) EXPECT_EQ(c.value, c.table[c.k]) << c.k;
}

TEST(Hough, PointsAllAtTheOriginFindNothing) {
  HoughTransform h;
  EXPECT_FALSE(h.findCorners(Blob(5000, BlobPoint{0, 0})));
  EXPECT_FALSE(h.findCorners(Blob{}));
  for (float c : h.m_corners) EXPECT_EQ(0.0f, c);
}

TEST(Hough, AStraightLineIsNoQuadrilateral) {
  Blob line;
  for (int16_t y = 10; y < 3010; ++y) line.push_back({500, y});
  EXPECT_FALSE(HoughTransform().findCorners(line));
}

// An outline far from the origin: the fixed-point tables alone put its
// corners pixels off; the refined sides must not be.
TEST(Hough, CornersOfLargeTurnedOutlinesAreExact) {
  const struct {
    int w, h;
    double sw, sh, deg, stroke;
  } cases[] = {
      {4000, 3000, 2600, 1700, 0, 12},   {4000, 3000, 2600, 1700, 12, 12}, {3000, 4000, 1700, 2600, -25, 15},
      {4000, 3000, 2400, 1500, 33, 10},  {1200, 900, 700, 450, 7, 4},      {6000, 8000, 3600, 5800, -18, 20},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deg);
    ImagePtr img = filled(c.w, c.h, 0);
    const auto corners = turnedRect(c.w * 0.52, c.h * 0.48, c.sw, c.sh, c.deg);
    drawOutline(*img->m_image, corners, c.stroke, 255);
    HoughTransform h;
    ASSERT_TRUE(h.findCorners(pointsOf(*img->m_image)));
    // By position: the turned rectangle's corners keep their places below 45 degrees.
    EXPECT_LT(cornerError(h.m_corners, corners), 0.75);
  }
}

TEST(Hough, BentOrBrokenOutlinesAreRefused) {
  const auto corners = turnedRect(1000, 800, 1400, 1000, 5);
  // The top side folded: its middle third pushed in.
  for (const auto& [push, found] : {std::pair{10.0, true}, {30.0, false}}) {
    SCOPED_TRACE(push);
    ImagePtr img = filled(2000, 1600, 0);
    drawFolded(*img->m_image, corners, 8, push, 255, 0);
    EXPECT_EQ(found, HoughTransform().findCorners(pointsOf(*img->m_image)));
  }
  {
    // A side missing its middle: directions without outline.
    ImagePtr img = filled(2000, 1600, 0);
    drawOutline(*img->m_image, corners, 8, 255);
    fillRect(*img->m_image, 700, 0, 1300, 700, 0);
    EXPECT_FALSE(HoughTransform().findCorners(pointsOf(*img->m_image)));
  }
}

// Points on the square [6000, 26000]^2 (centre 16000) in every one-degree
// direction from its centre but the gap.
Blob squareWithout(const std::vector<int>& gap) {
  Blob b;
  for (int bin = 0; bin < 360; ++bin) {
    if (std::find(gap.begin(), gap.end(), bin) != gap.end()) continue;
    const double a = (bin + 0.5) * M_PI / 180 - M_PI;
    const double dx = std::cos(a), dy = std::sin(a);
    const double r = 10000 / std::max(std::fabs(dx), std::fabs(dy));
    b.push_back({static_cast<int16_t>(std::lround(16000 + r * dx)), static_cast<int16_t>(std::lround(16000 + r * dy))});
  }
  return b;
}

TEST(Hough, ValidateQuadDistanceAndDirections) {
  HoughTransform h;
  auto check = [&](const Blob& points, float left) {
    return h.validateQuad(points, left, 6000, 26000, 6000, left, 26000, 26000, 26000);
  };
  const struct {
    std::vector<int> gap;
    bool ok;
  } gaps[] = {{{}, true}, {{100, 101}, true}, {{100, 101, 102}, false}, {{358, 359, 0}, true},
              {{0, 1, 2}, false}, {{357, 358, 359}, false}};
  for (const auto& g : gaps) EXPECT_EQ(g.ok, check(squareWithout(g.gap), 6000)) << g.gap.size();

  Blob points = squareWithout({});
  points.push_back({6016, 16000});  // 16.0 from the left edge
  EXPECT_TRUE(check(points, 6000));
  EXPECT_FALSE(check(points, 5999.99f));  // 16.01
  EXPECT_FLOAT_EQ(16.0f, h.distanceToQuad(6016, 16000, 6000, 6000, 26000, 6000, 6000, 26000, 26000, 26000));
  // Beyond a corner the distance is to the corner.
  EXPECT_FLOAT_EQ(5.0f, h.distanceToQuad(5997, 5996, 6000, 6000, 26000, 6000, 6000, 26000, 26000, 26000));
}

TEST(SheetShape, SizeAndSkewLimits) {
  auto square = [](double deg, double w, double h) {
    const auto c = turnedRect(1000, 1000, w, h, deg);
    std::vector<float> f;
    for (auto [x, y] : c) f.push_back(static_cast<float>(x)), f.push_back(static_cast<float>(y));
    return f;
  };
  const struct {
    double deg, w, h;
    int minShort, minLong;
    bool ok;
  } cases[] = {
      {0, 600, 900, 600, 600, true},     // short side equal to the limit
      {0, 599, 900, 600, 600, false},    //
      {0, 900, 600, 600, 900, true},     // either way round
      {0, 900, 600, 600, 901, false},    // long side below its limit
      {34.9, 600, 900, 100, 100, true},  //
      {35.0, 600, 900, 100, 100, false},
      {-34.9, 600, 900, 100, 100, true},
      {-35.0, 600, 900, 100, 100, false},
      {10, 600, 900, 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deg);
    EXPECT_EQ(c.ok, acceptableSheet(square(c.deg, c.w, c.h).data(), c.minShort, c.minLong));
  }
}

// A white photo with a dark outline, as a sheet's on paper.
ImageHandle* outlinePhoto(int w, int h, const std::vector<std::pair<double, double>>& corners, double stroke) {
  ImagePtr img = filled(w, h, 225);
  drawOutline(*img->m_image, corners, stroke, 30);
  return img.release();
}

void giveImage(Processor& p, ImageHandle* photo) {
  ImagePtr owned(photo);
  const GrayImage& g = *photo->m_image;
  auto* grey = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(g.width()) * g.height()));
  g.copyTo(grey);
  p.setImage(grey, g.width(), g.height(), nullptr);
}

TEST(FindSheet, TurnedOutlinesUpToTheSkewLimit) {
  const struct {
    double deg;
    bool found;
  } cases[] = {{0, true}, {20, true}, {-30, true}, {34.5, true}, {-34.5, true}, {36, false}, {42, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deg);
    Processor p;
    const auto corners = turnedRect(800, 800, 700, 1000, c.deg);
    giveImage(p, outlinePhoto(1600, 1600, corners, 5));
    EXPECT_EQ(c.found, p.findSheet());
    if (c.found) {
      EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
    }
  }
}

TEST(FindSheet, KeptFrameStillShowsTheOutlineErasedFromTheInput) {
  for (bool keep : {true, false}) {
    Processor p;
    p.setKeepFrame(keep);
    const auto corners = turnedRect(500, 600, 600, 900, 3);
    giveImage(p, outlinePhoto(1000, 1200, corners, 5));
    ASSERT_TRUE(p.findSheet());
    const int x = static_cast<int>(std::lround((corners[0].first + corners[1].first) / 2));
    const int y = static_cast<int>(std::lround((corners[0].second + corners[1].second) / 2));
    EXPECT_GT(p.m_input->m_image->row(y)[x], 100);  // erased: the local mean
    if (keep) {
      ASSERT_NE(nullptr, p.m_frame);
      EXPECT_EQ(30, p.m_frame->m_image->row(y)[x]);
    } else {
      EXPECT_EQ(nullptr, p.m_frame);
    }
    // The threshold image is binary again.
    const GrayImage& t = *p.m_threshold->m_image;
    for (int i = 0; i < t.width() * t.height(); ++i) ASSERT_TRUE(t.pixels()[i] == 0 || t.pixels()[i] == 255);
  }
}

TEST(FindSheet, PrefersTheOutlineInsideAnotherRectangle) {
  // The paper's edge on a dark desk shows as a second, larger rectangle.
  Processor p;
  const auto outline = turnedRect(800, 800, 700, 1000, 4);
  const auto edge = turnedRect(800, 800, 780, 1080, 4);
  ImagePtr img(outlinePhoto(1600, 1600, outline, 5));
  drawOutline(*img->m_image, edge, 12, 30);
  giveImage(p, img.release());
  ASSERT_TRUE(p.findSheet());
  EXPECT_LT(cornerError(p.m_corners, outline), 1.0);
}

TEST(FindSheet, BadPhotosEndWithoutASheet) {
  std::mt19937 rng(5);
  const struct {
    const char* what;
    int w, h;
    int kind;  // 0 flat black, 1 flat white, 2 noise, 3 outline cut by the edge, 4 a huge filled blob
  } cases[] = {{"black", 1200, 1600, 0}, {"white", 1200, 1600, 1}, {"noise", 1200, 1600, 2},
               {"cut", 1200, 1600, 3},   {"huge blob", 3000, 4000, 4}, {"tiny", 5, 5, 2},
               {"one pixel", 1, 1, 0},   {"wider than blob points reach", 40000, 40, 2},
               {"50 megapixels of noise", 8160, 6120, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr img = filled(c.w, c.h, c.kind == 0 ? 0 : 225);
    GrayImage& g = *img->m_image;
    if (c.kind == 2) {
      for (int i = 0; i < c.w * c.h; ++i) g.pixels()[i] = static_cast<uint8_t>(rng());
    } else if (c.kind == 3) {
      drawOutline(g, turnedRect(600, 300, 900, 1000, 2), 5, 30);
    } else if (c.kind == 4) {
      fillRect(g, 100, 100, c.w - 101, c.h - 101, 20);
    }
    Processor p;
    giveImage(p, img.release());
    EXPECT_FALSE(p.findSheet());
  }
}

// In a large photo a printed outline's stroke can be wider than twice the
// distance limit: counted from its edge, the limit still refuses a fold.
TEST(FindSheet, ThickOutlinesOfLargePhotos) {
  const struct {
    double stroke, push;
    bool found;
  } cases[] = {{36, 0, true}, {36, 12, true}, {36, 60, false}, {24, 0, true}, {24, 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stroke) + " " + std::to_string(c.push));
    const auto corners = turnedRect(1500, 2000, 2200, 3400, 9);
    ImagePtr img = filled(3000, 4000, 225);
    drawFolded(*img->m_image, corners, c.stroke, c.push, 30, 225);
    Processor p;
    giveImage(p, img.release());
    EXPECT_EQ(c.found, p.findSheet());
    if (c.found && c.push == 0) {
      EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
    }
  }
}

TEST(FindSheet, DarkRimOfTheDeskIsNoOutline) {
  // Paper on a dark desk, no outline printed: the desk's rim round the paper
  // is as thick as a large photo's outline, but dark outside.
  ImagePtr img = filled(3000, 4000, 60);
  fillRect(*img->m_image, 400, 500, 2599, 3499, 225);
  Processor p;
  giveImage(p, img.release());
  EXPECT_FALSE(p.findSheet());
}

TEST(FindSheet, FiftyMegapixelPhoto) {
  Processor p;
  const auto corners = turnedRect(4080, 3060, 5000, 3600, -6);
  giveImage(p, outlinePhoto(8160, 6120, corners, 22));
  ASSERT_TRUE(p.findSheet());
  EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
}

TEST(FindSheet, TwoSheetsInOnePhotoGiveOneOfThem) {
  Processor p;
  const auto left = turnedRect(450, 900, 700, 1000, 2), right = turnedRect(1350, 900, 700, 1000, -3);
  ImagePtr img(outlinePhoto(1800, 1800, left, 5));
  drawOutline(*img->m_image, right, 5, 30);
  giveImage(p, img.release());
  ASSERT_TRUE(p.findSheet());
  EXPECT_LT(std::min(cornerError(p.m_corners, left), cornerError(p.m_corners, right)), 1.0);
}

}  // namespace

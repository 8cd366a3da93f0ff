#include "scanner/imaging/hough.h"
#include "tests/scanner/outline_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace outline_drawing;

namespace {

// The sums give the cluster's weighted centre: column 27 / 18 = 1.5, row 9 / 18 = 0.5. The second
// cell of each run is cleared without being counted.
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

// A line is given by its distance from the origin and the angle of its normal in degrees. The -7
// put into the output shows whether a refused intersection wrote to it.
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
  // Called for its side effect of filling the tables; the result does not matter here.
  HoughTransform().findCorners(points);
  ASSERT_TRUE(s_angleTablesFilled);
  // The samples are 256 times the cosine or sine, cut towards zero, at k - 35 degrees in table A
  // and k + 55 in table B. For k = 0, cos(-35) x 256 = 209.7 gives 209 and sin(-35) x 256 = -146.8
  // gives -146.
  const struct {
    int32_t* table;
    int k;
    int32_t value;
  } cases[] = {{s_cosTableA, 0, 209}, {s_sinTableA, 0, -146}, {s_cosTableA, 35, 256}, {s_sinTableA, 35, 0},
               {s_cosTableA, 69, 212}, {s_sinTableA, 69, 143}, {s_cosTableB, 0, 146}, {s_sinTableB, 0, 209},
               {s_cosTableB, 35, 0},   {s_sinTableB, 35, 256}, {s_cosTableB, 69, -143}, {s_sinTableB, 69, 212}};
  for (const auto& c : cases) EXPECT_EQ(c.value, c.table[c.k]) << c.k;
}

// One object takes both calls, so neither failed search may leave a corner behind.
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
  // Size matters here: 209 in place of 209.7 for cos 35, over 256, is an error of about 11 pixels
  // at a coordinate of 4000.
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

TEST(Hough, OfTwoEqualBottomLinesTheLowerIsTheBottomSide) {
  // An outline with a second line as long as its bottom, 20 px above it:
  // both get the same votes. The bottom side is searched from the far end,
  // the top, left and right from the near one.
  Blob points;
  auto line = [&](int x0, int y0, int x1, int y1) {
    const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i < n; ++i) {  // n points, an even count: every line votes alike
      points.push_back({static_cast<int16_t>(x0 + (x1 - x0) * i / n), static_cast<int16_t>(y0 + (y1 - y0) * i / n)});
    }
  };
  line(100, 100, 400, 100);
  line(100, 480, 400, 480);  // the inner line first: a search from the top would meet it first
  line(100, 500, 400, 500);
  // The sides stop short of both, so that no side adds to either's votes.
  line(100, 102, 100, 470);
  line(400, 102, 400, 470);
  HoughTransform h;
  h.findCorners(points);  // refused or not: the fitted sides are kept
  EXPECT_NEAR(100, h.m_fitted[1], 1.0);  // top left y
  EXPECT_NEAR(500, h.m_fitted[5], 1.0);  // bottom left y
  EXPECT_NEAR(500, h.m_fitted[7], 1.0);  // bottom right y
}

TEST(Hough, BentOrBrokenOutlinesAreRefused) {
  const auto corners = turnedRect(1000, 800, 1400, 1000, 5);
  // The top side folded: its middle third pushed in.
  for (const auto& [push, found] : {std::pair{10.0, true}, {30.0, false}}) {
    SCOPED_TRACE(push);
    ImagePtr img = filled(2000, 1600, 0);
    // A push of 10 stays within the distance of 16 that the validateQuad test below pins down; 30
    // goes beyond it.
    drawFolded(*img->m_image, corners, 8, push, 255, 0);
    EXPECT_EQ(found, HoughTransform().findCorners(pointsOf(*img->m_image)));
  }
  {
    // A side missing its middle: directions without outline.
    ImagePtr img = filled(2000, 1600, 0);
    drawOutline(*img->m_image, corners, 8, 255);
    // Cuts 600 pixels out of the top side, about 62 degrees as seen from the middle of the
    // outline.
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
    // Bin 0 points at -179.5 degrees, just beside the direction to the left. The half degree keeps
    // each point in the middle of its bin, where rounding to whole pixels cannot move it to the
    // next one.
    const double a = (bin + 0.5) * M_PI / 180 - M_PI;
    const double dx = std::cos(a), dy = std::sin(a);
    // Stretches the ray until its longer component is 10000, which puts the point on a side: r is
    // about 10000 near the axes and 14142 near the diagonals.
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
  // Two empty directions in a row pass, three do not. Runs are not joined across the end: 358, 359
  // and 0 count as a run of two and a run of one.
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

}  // namespace

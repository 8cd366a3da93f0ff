#include "scanner/imaging/blobs.h"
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

TEST(FloodFill, ReachesPixelsInItsOrderAndMarksThem) {
  // . X X . .
  // X X S X .
  // . . . X X
  ImagePtr img = filled(5, 3, 0);
  GrayImage& g = *img->m_image;
  for (auto [x, y] : {std::pair{1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {3, 1}, {3, 2}, {4, 2}}) g.row(y)[x] = 255;
  // Starting values that any pixel can improve on. No coordinate is below 0, so a maximum that
  // starts at 0 is right even for a blob in the first column.
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  Blob points;
  floodFill(g, 2, 1, &minX, &minY, &maxX, &maxY, &points);
  // The seed comes first, then its run to the left until x 0 and to the right until x 3, then the
  // row above, then the row below.
  const std::vector<std::pair<int, int>> order = {{2, 1}, {1, 1}, {0, 1}, {3, 1}, {1, 0}, {2, 0}, {3, 2}, {4, 2}};
  // The loop indexes points by the expected order, so a wrong count has to end the test here.
  ASSERT_EQ(order.size(), points.size());
  for (size_t i = 0; i < order.size(); ++i) {
    EXPECT_EQ(order[i].first, points[i].x) << i;
    EXPECT_EQ(order[i].second, points[i].y) << i;
    // 254 tells a visited pixel from background as well as from one still to be visited.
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
  // The run ends at x 8 and the next starts at x 9, so the search of a neighbouring row has to
  // look one column past either end of a run.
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
    // Joins two corridors by a single pixel, at the right end below row 0, at the left end below
    // row 2, and so on. The 2001 corridors can only be walked one after another.
    if (y + 1 < g.height()) g.row(y + 1)[(y / 2) % 2 ? 0 : g.width() - 1] = 255;
  }
  // Counted before the fill, which changes the values.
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
  // Compared with max minus min of the box: x 10 to 70 is 60 wide though it covers 61 pixels, and
  // does not pass a limit of 60. Boxes of 70 x 40 and 40 x 70 both pass 30 x 60, so either way
  // round will do, while 50 x 50 fails.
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
    // Each extra pixel widens only its own row, so one of them lifts 40 x 50 = 2000 points to
    // 2001.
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
    // All figures start at row 10, so a scan by rows meets them from left to right.
    fillRect(g, x, 10, x + cols - 1, 109, 255);
    if (rest) fillRect(g, x + cols, 10, x + cols, 10 + rest - 1, 255);
    // A partial column may stand at x + cols, which leaves at least four empty columns. Without a
    // gap neighbours would join, even at a corner.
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
  // With four blobs the smallest is lost, whenever it is found: 4096 pushes out 4000, but 2500
  // finds no place. In the last case 9000 moves the earlier 2500 down one slot.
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
  // A blob's first point is its seed, so its x tells which of the two equal squares is in the
  // slot.
  EXPECT_EQ(10, slots[0][0].x);
  EXPECT_EQ(100, slots[1][0].x);
}

// A kept blob's points come in the order the fill reaches them, also for a
// shape whose fill turns back on itself (a ring with a notch and a spur).
TEST(FindBlobs, AKeptBlobHoldsItsPointsInTheFillsOrder) {
  ImagePtr img = filled(300, 200, 0);
  GrayImage& g = *img->m_image;
  fillRect(g, 20, 20, 219, 159, 255);
  fillRect(g, 40, 40, 199, 139, 0);   // a ring
  fillRect(g, 100, 20, 104, 30, 0);   // a notch in its top
  fillRect(g, 60, 80, 180, 84, 255);  // a bar inside, touching the left side
  fillRect(g, 40, 80, 59, 84, 255);
  ImagePtr copy(cloneImage(&g));
  int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
  Blob filledPoints;
  floodFill(*copy->m_image, 20, 20, &minX, &minY, &maxX, &maxY, &filledPoints);
  std::vector<Blob> slots(3);
  findBlobs(g, &slots, 10, 10);
  ASSERT_EQ(filledPoints.size(), slots[0].size());
  for (size_t i = 0; i < filledPoints.size(); ++i) {
    ASSERT_EQ(filledPoints[i].x, slots[0][i].x) << i;
    ASSERT_EQ(filledPoints[i].y, slots[0][i].y) << i;
  }
  g.binarize();
  EXPECT_EQ(255, g.row(20)[20]);  // the marks of a kept blob go back to dark
}

}  // namespace

#include "scanner/cluster_separation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

namespace {

struct Bubble {
  int32_t score, dim3, max;
};

// rows x choices bubbles, each from make(row, choice), flattened as the
// decision lists them.
template <class Make>
std::vector<int32_t> features(int rows, int choices, Make make) {
  std::vector<int32_t> f;
  for (int r = 0; r < rows; ++r) {
    for (int c = 0; c < choices; ++c) {
      const Bubble b = make(r, c);
      f.insert(f.end(), {b.score, b.dim3, b.max});
    }
  }
  return f;
}

// An empty ring whose Score varies a little with the row and the place.
Bubble empty(int r, int c) {
  const int32_t s = 36 + (r * 7 + c * 3) % 9;
  return {s, s - 6, s + 12};
}

int32_t scoreAt(const std::vector<int32_t>& f, int choices, int r, int c) { return f[3 * (r * choices + c)]; }

TEST(LevelPlaces, BiasOfAPlaceOrARowGoesMarksStay) {
  struct Case {
    const char* what;
    Bubble (*make)(int, int);
    int row, choice;  // a bubble to look at
    int32_t before, after;
  };
  const Case cases[] = {
      // The last ring has paper beside it: every E 40 higher.
      {"raised last place", [](int r, int c) { Bubble b = empty(r, c); if (c == 4) b.score += 40; return b; }, 5, 4,
       empty(5, 4).score + 40, empty(5, 4).score},
      // The last row of a column: paper below it.
      {"raised last row", [](int r, int c) { Bubble b = empty(r, c); if (r == 19) b.score += 25; return b; }, 19, 2,
       empty(19, 2).score + 25, empty(19, 2).score},
      // C marked on every row: far beyond any bias, it stays.
      {"place marked throughout",
       [](int r, int c) { return c == 2 ? Bubble{130 + r, 150, 220} : empty(r, c); }, 7, 2, 137, 137},
      // A row marked in every choice stays, and so do its marks.
      {"row marked throughout", [](int r, int c) { return r == 3 ? Bubble{140, 160, 230} : empty(r, c); }, 3, 0, 140,
       140},
      // A mark on an unbiased place keeps its Score.
      {"one mark", [](int r, int c) { return r == 8 && c == 1 ? Bubble{150, 170, 240} : empty(r, c); }, 8, 1, 150, 150},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<int32_t> f = features(20, 5, c.make);
    ASSERT_EQ(c.before, scoreAt(f, 5, c.row, c.choice));
    levelPlaces(f, 5);
    EXPECT_NEAR(c.after, scoreAt(f, 5, c.row, c.choice), 3);
  }
}

TEST(LevelPlaces, TooLittleToCompareIsLeftAlone) {
  const std::vector<int32_t> oneRow = features(1, 5, [](int r, int c) { return c == 4 ? Bubble{90, 80, 99} : empty(r, c); });
  std::vector<int32_t> f = oneRow;
  levelPlaces(f, 5);
  EXPECT_EQ(oneRow, f);
  const std::vector<int32_t> oneChoice = features(10, 1, empty);
  f = oneChoice;
  levelPlaces(f, 1);
  EXPECT_EQ(oneChoice, f);
}

TEST(ClusterSplit, MeansSpreadAndMedianDeviation) {
  const std::vector<int32_t> f{10, 0, 0, 20, 0, 0, 200, 0, 0, 180, 0, 0, 30, 0, 0};
  const ClusterSplit s = describeClusters(f, {0, 0, 1, 1, 0});
  EXPECT_EQ(2, s.marked);
  EXPECT_EQ(3, s.unmarked);
  EXPECT_DOUBLE_EQ(190, s.markedScore);
  EXPECT_DOUBLE_EQ(20, s.unmarkedScore);
  EXPECT_NEAR(std::sqrt(200.0 / 3), s.unmarkedSpread, 1e-9);
  EXPECT_DOUBLE_EQ(20, s.unmarkedMedian);
  EXPECT_DOUBLE_EQ(10, s.unmarkedDeviation);
}

TEST(ClusterSplit, ApartWhenFarOrTightlyFar) {
  struct Case {
    const char* what;
    double gap, deviation;  // the unmarked cluster's standard deviation
    bool apart;
  };
  const Case cases[] = {
      {"40 apart", 40, 20, true},
      {"39 apart, loose", 39, 8, false},
      {"30 apart, tight", 30, 5, true},
      {"20 apart, tight", 20, 4, true},
      {"19 apart, tight", 19, 1, false},
      {"25 apart, not tight enough", 25, 5.2, false},
  };
  for (const Case& c : cases) {
    ClusterSplit s;
    s.marked = 5;
    s.unmarked = 100;
    s.unmarkedScore = 30;
    s.markedScore = 30 + c.gap;
    s.unmarkedSpread = c.deviation;
    EXPECT_EQ(c.apart, clustersApart(s)) << c.what;
  }
  ClusterSplit none;
  none.unmarked = 100;
  EXPECT_TRUE(clustersApart(none));  // nothing marked: nothing to doubt
}

TEST(MostlyFilled, CoreAboveDiscAndAStrongScore) {
  struct Case {
    const char* what;
    Bubble bubble;
    bool filled;
  };
  const Case cases[] = {
      {"empty rings", {40, 34, 55}, false},
      {"filled", {120, 150, 230}, true},
      {"core above the disc, but faint", {59, 75, 90}, false},
      {"fainter filled bubbles", {110, 120, 150}, true},
      {"strong, core below the disc", {120, 118, 230}, false},
      {"a raised core, but under the filled Score", {95, 102, 120}, false},
      {"no response at all", {0, 0, 0}, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.filled, mostlyFilled(features(10, 4, [&](int, int) { return c.bubble; }))) << c.what;
  }
  EXPECT_FALSE(mostlyFilled({}));
}

TEST(MarkLightBubbles, ClearlyAboveTheEmptiesAndItsRow) {
  struct Case {
    const char* what;
    Bubble light;
    bool marked;
  };
  const Case cases[] = {
      {"light pencil", {75, 80, 100}, true},
      {"just too faint", {40 + 19, 64, 80}, false},
      {"core a little under its disc: an even light fill", {75, 70, 100}, true},
      {"core fainter than its disc: a ring seen off centre", {75, 60, 100}, false},
  };
  for (const Case& c : cases) {
    std::vector<int32_t> f = features(20, 5, [&](int r, int ch) { return r == 4 && ch == 2 ? c.light : Bubble{40, 34, 55}; });
    std::vector<int32_t> labels(100, 0);
    f[3 * 7] = 150;  // one firm mark, already marked
    labels[7] = 1;
    const ClusterSplit split = describeClusters(f, labels);
    EXPECT_EQ(c.marked ? 1 : 0, markLightBubbles(f, 5, split, labels)) << c.what;
    EXPECT_EQ(c.marked ? 1 : 0, labels[4 * 5 + 2]) << c.what;
    EXPECT_EQ(1, labels[7]) << c.what;
  }
  // A whole row that responds more is no row of light marks.
  std::vector<int32_t> f = features(20, 5, [](int r, int) { return r == 19 ? Bubble{75, 80, 100} : Bubble{40, 34, 55}; });
  std::vector<int32_t> labels(100, 0);
  EXPECT_EQ(0, markLightBubbles(f, 5, describeClusters(f, labels), labels));
}

}  // namespace

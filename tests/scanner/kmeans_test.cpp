#include "scanner/imaging/kmeans.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <vector>

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(Kmeans, AssignTakesTheNearestAndTiesGoLow) {
  // Three points, two centroids: nearer the second, a tie, all NaN.
  const double distances[] = {4, 1, 2, 2, kNaN, kNaN, kNaN, 3};
  // The start value 7 is no valid result, so a label left unwritten would show.
  int32_t labels[4] = {7, 7, 7, 7};
  kmeansAssign(1, 4, 2, distances, labels);
  EXPECT_EQ(1, labels[0]);
  EXPECT_EQ(0, labels[1]);
  EXPECT_EQ(-1, labels[2]);
  EXPECT_EQ(1, labels[3]);  // NaN is never nearer
}

// Cluster 0 averages (0,0) and (2,2) to (1,1). Each lies at squared distance 2, giving the total
// of 4; (10,10) adds 0 and the unclaimed (99,99) is left out.
TEST(Kmeans, CentroidsAndTotalLeaveOutUnclaimedPoints) {
  const double points[] = {0, 0, 2, 2, 10, 10, 99, 99};
  const int32_t labels[] = {0, 0, 2, -1};
  double centroids[6];
  kmeansCentroids(2, 4, 3, points, labels, centroids);
  EXPECT_EQ(1.0, centroids[0]);
  EXPECT_EQ(1.0, centroids[1]);
  EXPECT_TRUE(std::isnan(centroids[2]));  // an empty cluster
  EXPECT_EQ(10.0, centroids[4]);
  EXPECT_EQ(4.0, kmeansTotalDistance(2, 4, 3, points, centroids, labels));

  double distances[12];
  kmeansAllDistances(2, 4, 3, points, centroids, distances);
  EXPECT_EQ(2.0, distances[0]);
  EXPECT_TRUE(std::isnan(distances[1]));
  EXPECT_EQ(200.0, distances[2]);
  // Row 3, column 2: from (99,99) to (10,10). Distances are squared, with no root taken.
  EXPECT_EQ(2.0 * 89 * 89, distances[11]);
}

TEST(Kmeans, CopyAndChangeCount) {
  const int32_t a[] = {0, 1, 1, -1};
  int32_t b[] = {1, 1, 0, -1};
  EXPECT_EQ(2, kmeansChangeCount(4, a, b));
  kmeansCopyAssignment(4, a, b);
  EXPECT_EQ(0, kmeansChangeCount(4, a, b));
}

TEST(Kmeans, SplitsTwoGroups) {
  struct Case {
    const char* name;
    std::vector<double> points;
    std::vector<double> start;
    std::vector<int32_t> labels;
    std::vector<double> centroids;
  };
  const Case cases[] = {
      {"already split", {0, 1, 2, 10, 12}, {0, 12}, {0, 0, 0, 1, 1}, {1, 11}},
      {"moves a point over", {0, 1, 2, 8, 10, 12}, {0, 2}, {0, 0, 0, 1, 1, 1}, {1, 10}},
      {"all alike: cluster 0", {5, 5, 5}, {5, 5}, {0, 0, 0}, {5, kNaN}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<double> centroids = c.start;
    std::vector<int32_t> labels(c.points.size(), 9);
    ASSERT_TRUE(kmeans(1, c.points.data(), static_cast<int32_t>(c.points.size()), 2, centroids.data(),
                       labels.data()));
    EXPECT_EQ(c.labels, labels);
    for (size_t j = 0; j < 2; ++j) {
      // NaN is unequal even to itself, so an empty cluster needs its own check.
      if (std::isnan(c.centroids[j])) {
        EXPECT_TRUE(std::isnan(centroids[j]));
      } else {
        EXPECT_DOUBLE_EQ(c.centroids[j], centroids[j]);
      }
    }
  }
}

TEST(Kmeans, RefusesClusterCountsItCannotHold) {
  const double points[] = {1, 2};
  // There is room for 17 values, so the refusal is about the count and not about this array.
  double centroids[17] = {};
  int32_t labels[2] = {5, 5};
  EXPECT_FALSE(kmeans(1, points, 2, 17, centroids, labels));
  EXPECT_FALSE(kmeans(1, points, 2, 0, centroids, labels));
  EXPECT_EQ(5, labels[0]);
  EXPECT_TRUE(kmeans(1, points, 0, 2, centroids, labels));  // no points: nothing to label
}

// Points on a chain that Lloyd's iteration walks one point a pass: a heavy
// group at C holds the second centroid still while the first crawls up the
// chain. Each next point lies halfway between the boundary of the clusters
// before the last point joined and the boundary after, so exactly one point
// crosses per pass. The second cluster's mean depends on the chain's tail,
// so the chain is rebuilt from its previous form until it settles.
std::vector<double> slowChain(int length, int heavy, double C) {
  std::vector<double> chain;
  for (int round = 0; round < 30; ++round) {
    const std::vector<double> previous = chain;
    auto boundary = [&](const std::vector<double>& first, size_t count) {
      double sum0 = 0, sum1 = heavy * C;
      for (size_t i = 0; i < count; ++i) sum0 += first[i];
      for (size_t i = count; i < previous.size(); ++i) sum1 += previous[i];
      const double rest = static_cast<double>(previous.size() > count ? previous.size() - count : 0);
      return (sum0 / static_cast<double>(count) + sum1 / (rest + heavy)) / 2;
    };
    chain = {0.0, C / 2 - 1};
    while (static_cast<int>(chain.size()) < length) {
      const double before = boundary(chain, chain.size() - 1), after = boundary(chain, chain.size());
      chain.push_back(before + (after - before) / 2);
    }
  }
  chain.insert(chain.end(), static_cast<size_t>(heavy), C);
  return chain;
}

TEST(Kmeans, StopsAfterAHundredPasses) {
  // 160 chain points need about 158 passes to settle; after 100 the first
  // cluster holds its 2 starting points and the 100 that crossed one by one.
  const std::vector<double> points = slowChain(160, 100, 1000.0);
  const int32_t n = static_cast<int32_t>(points.size());
  std::vector<double> centroids = {0.0, 1000.0};
  std::vector<int32_t> labels(points.size(), 9);
  ASSERT_TRUE(kmeans(1, points.data(), n, 2, centroids.data(), labels.data()));
  EXPECT_EQ(102, std::count(labels.begin(), labels.end(), 0));
  // Not settled: going on from where it stopped moves further points over.
  std::vector<int32_t> more(points.size(), 9);
  ASSERT_TRUE(kmeans(1, points.data(), n, 2, centroids.data(), more.data()));
  EXPECT_EQ(160, std::count(more.begin(), more.end(), 0));
}

}  // namespace

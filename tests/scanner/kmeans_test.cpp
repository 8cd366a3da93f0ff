/*
 * Checks the k-means building blocks one at a time on hand-computed data, then the complete
 * clustering built on the same ideas. Points and centroids are flat arrays with the coordinates of
 * one point side by side, and distances hold one row per point with one column per cluster. Label
 * -1 means that a point belongs to no cluster, and a NaN centroid marks a cluster without points.
 */
#include "scanner/imaging/kmeans.h"

#include <gtest/gtest.h>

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

}  // namespace

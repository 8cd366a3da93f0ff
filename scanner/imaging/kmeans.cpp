/*
 * Groups points into clusters by alternating two steps: label each point with its nearest
 * centroid, then move each centroid to the mean of its points. kmeans drives the other functions,
 * which share flat row-major arrays: points n x dim, centroids k x dim, distances n x k. A second
 * label array holds the assignment before the current one, so that a pass that raises the total
 * can be undone.
 */
#include "scanner/imaging/kmeans.h"

#include <cmath>
#include <limits>
#include <new>
#include <vector>

void kmeansAllDistances(int32_t dim, int32_t n, int32_t k, const double* points, const double* centroids,
                        double* distances) {
  for (int32_t i = 0; i < n; ++i) {
    const double* p = points + static_cast<size_t>(i) * dim;
    for (int32_t j = 0; j < k; ++j) {
      const double* c = centroids + static_cast<size_t>(j) * dim;
      double d = 0;
      for (int32_t a = 0; a < dim; ++a) d += (p[a] - c[a]) * (p[a] - c[a]);
      distances[static_cast<size_t>(i) * k + j] = d;
    }
  }
}

double kmeansTotalDistance(int32_t dim, int32_t n, int32_t /*k*/, const double* points, const double* centroids,
                           const int32_t* labels) {
  double total = 0;
  for (int32_t i = 0; i < n; ++i) {
    // Label -1 marks a point without a centroid; used as an index it would read before the array.
    if (labels[i] == -1) continue;
    const double* p = points + static_cast<size_t>(i) * dim;
    const double* c = centroids + static_cast<size_t>(labels[i]) * dim;
    for (int32_t a = 0; a < dim; ++a) total += (p[a] - c[a]) * (p[a] - c[a]);
  }
  return total;
}

void kmeansAssign(int32_t /*dim*/, int32_t n, int32_t k, const double* distances, int32_t* labels) {
  for (int32_t i = 0; i < n; ++i) {
    double best = std::numeric_limits<double>::infinity();
    int32_t label = -1;
    for (int32_t j = 0; j < k; ++j) {
      const double d = distances[static_cast<size_t>(i) * k + j];
      // Strictly less: a NaN distance compares false, so a cluster that has become empty never
      // gets points back.
      if (d < best) {
        best = d;
        label = j;
      }
    }
    labels[i] = label;
  }
}

void kmeansCentroids(int32_t dim, int32_t n, int32_t k, const double* points, const int32_t* labels,
                     double* centroids) {
  // Fixed size, so k must not exceed kKmeansMaxClusters; kmeans checks this before calling.
  int32_t counts[kKmeansMaxClusters] = {};
  for (int32_t a = 0; a < k * dim; ++a) centroids[a] = 0;
  for (int32_t i = 0; i < n; ++i) {
    const int32_t l = labels[i];
    if (l < 0 || l >= k) continue;
    ++counts[l];
    for (int32_t a = 0; a < dim; ++a) centroids[static_cast<size_t>(l) * dim + a] += points[static_cast<size_t>(i) * dim + a];
  }
  // An empty cluster gets 0 / 0: NaN, which no point is nearer to.
  for (int32_t j = 0; j < k; ++j) {
    for (int32_t a = 0; a < dim; ++a) centroids[static_cast<size_t>(j) * dim + a] /= counts[j];
  }
}

void kmeansCopyAssignment(int32_t n, const int32_t* from, int32_t* to) {
  for (int32_t i = 0; i < n; ++i) to[i] = from[i];
}

int32_t kmeansChangeCount(int32_t n, const int32_t* a, const int32_t* b) {
  int32_t changed = 0;
  for (int32_t i = 0; i < n; ++i) changed += a[i] != b[i];
  return changed;
}

bool kmeans(int32_t dim, const double* points, int32_t n, int32_t k, double* centroids, int32_t* labelsOut) {
  if (dim <= 0 || n < 0 || k <= 0 || k > kKmeansMaxClusters) return false;
  std::vector<double> distances;
  std::vector<int32_t> labels, previous;
  try {
    // All buffers are had before centroids is first written, so a failure leaves the caller's
    // arrays as they were.
    distances.resize(static_cast<size_t>(n) * k);
    labels.resize(n);
    previous.resize(n);
  } catch (const std::bad_alloc&) {
    // Out of memory: the caller fails this sheet; the host goes on.
    return false;
  }

  kmeansAllDistances(dim, n, k, points, centroids, distances.data());
  kmeansAssign(dim, n, k, distances.data(), labels.data());
  kmeansCopyAssignment(n, labels.data(), previous.data());
  // Infinity, so the first pass can't count as a rise and previous is not restored before it holds
  // an older assignment.
  double previousTotal = std::numeric_limits<double>::infinity();
  // Example with dim 1, points 0, 1, 9, 10 and centroids 0, 1: the labels start as 0 1 1 1, the
  // centroids move to 0 and 6.67, and point 1 changes sides. The next pass gives 0.5 and 9.5, no
  // label changes, and the loop ends.
  for (int pass = 0; pass < kKmeansMaxPasses; ++pass) {
    kmeansCentroids(dim, n, k, points, labels.data(), centroids);
    const double total = kmeansTotalDistance(dim, n, k, points, centroids, labels.data());
    if (total > previousTotal) {
      kmeansCopyAssignment(n, previous.data(), labels.data());
      // The centroids already hold the means of the rejected labels, so they are rebuilt to match
      // the restored ones.
      kmeansCentroids(dim, n, k, points, labels.data(), centroids);
      break;
    }
    kmeansCopyAssignment(n, labels.data(), previous.data());
    kmeansAllDistances(dim, n, k, points, centroids, distances.data());
    kmeansAssign(dim, n, k, distances.data(), labels.data());
    if (kmeansChangeCount(n, labels.data(), previous.data()) == 0) break;
    previousTotal = total;
  }
  kmeansCopyAssignment(n, labels.data(), labelsOut);
  return true;
}

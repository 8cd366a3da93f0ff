// Lloyd's k-means over points of dim doubles, with squared Euclidean
// distances and a stop when the total distance rises.
#pragma once

#include <cstdint>

constexpr int32_t kKmeansMaxClusters = 16;
constexpr int32_t kKmeansMaxPasses = 100;

// centroids holds k x dim initial centroids and gets the final ones.
// False, with nothing changed, when the work buffers cannot be had or the
// arguments make no sense.
bool kmeans(int32_t dim, const double* points, int32_t n, int32_t k, double* centroids, int32_t* labelsOut);

void kmeansAllDistances(int32_t dim, int32_t n, int32_t k, const double* points, const double* centroids,
                        double* distances);
double kmeansTotalDistance(int32_t dim, int32_t n, int32_t k, const double* points, const double* centroids,
                           const int32_t* labels);
// Nearest centroid, ties to the lower index; -1 when every distance is NaN.
void kmeansAssign(int32_t dim, int32_t n, int32_t k, const double* distances, int32_t* labels);
// Mean of each cluster's points; an empty cluster becomes NaN.
void kmeansCentroids(int32_t dim, int32_t n, int32_t k, const double* points, const int32_t* labels,
                     double* centroids);
void kmeansCopyAssignment(int32_t n, const int32_t* from, int32_t* to);
int32_t kmeansChangeCount(int32_t n, const int32_t* a, const int32_t* b);

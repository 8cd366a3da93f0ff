// Finding the four straight sides of a sheet's outline in its blob, and
// their corners. A Hough transform in 8.8 fixed point finds each side
// coarsely; a least-squares line through the blob points along it then
// places it exactly, so that the corners hold at any photo size.
#pragma once

#include "scanner/imaging/blobs.h"

#include <cstdint>
#include <vector>

class ThreadPool;

class HoughTransform {
 public:
  HoughTransform() = default;
  virtual ~HoughTransform() = default;

  // True when four sides were found and their corners pass validateQuad;
  // only then are m_corners written.
  bool findCorners(const std::vector<BlobPoint>& points);
  // The sides and their corners alone, into m_fitted and m_strokeHalfWidth,
  // unchecked: true when four sides were found. A large blob's work is
  // shared with the pool's threads when one is given.
  bool fitCorners(const std::vector<BlobPoint>& points, ThreadPool* pool = nullptr);

  // Two points (x, y) of the line at distance rho from the origin whose
  // normal points thetaDegrees from the x axis.
  void lineEndpoints(float rho, float thetaDegrees, float* p1, float* p2) const;
  // The crossing of the line through p1, p2 with the line through p3, p4;
  // false, out untouched, when they are parallel.
  bool intersect(const float* p1, const float* p2, const float* p3, const float* p4, float* out) const;
  // Clusters the 8-connected cells above level around (column, row) of a
  // columns x rows accumulator (row-major by row): each row run adds its
  // first cell's count, weighted by position, to the sums; every cell of the
  // cluster is zeroed.
  void collectPeak(int32_t column, int32_t row, int32_t* accumulator, int32_t columns, int32_t rows, int32_t level,
                   float* sumColumn, float* sumRow, float* sumWeight) const;
  // False when a point lies more than 16 pixels (and strokeHalfWidth more)
  // from the quadrilateral or some run of more than 2 one-degree directions
  // from its centre holds no point.
  bool validateQuad(const std::vector<BlobPoint>& points, float x1, float y1, float x2, float y2, float x3, float y3,
                    float x4, float y4, float strokeHalfWidth = 0, ThreadPool* pool = nullptr) const;
  // Distance from (px, py) to the nearest of the four edges, as segments.
  float distanceToQuad(float px, float py, float x1, float y1, float x2, float y2, float x3, float y3, float x4,
                       float y4) const;

  // Top left, top right, bottom left, bottom right (x, y each).
  float m_corners[8] = {};
  // The corners of the fitted sides, also when validateQuad refused them,
  // and half the width of their stroke (0 when a side could not be fitted).
  float m_fitted[8] = {};
  float m_strokeHalfWidth = 0;

 private:
  // The coarse stage: each side's line from the peak of its accumulator, as
  // two points (left, right, top, bottom). False without votes.
  bool coarseSides(const std::vector<BlobPoint>& points, float ends[4][2][2], ThreadPool* pool) const;
};

// The fixed-point angle tables, filled on the first findCorners: entry k is
// 256 x cos (or sin) of -35 + k degrees (band A) and 55 + k degrees (band B),
// truncated. Entry 70 is never used.
extern int32_t s_cosTableA[71], s_sinTableA[71], s_cosTableB[71], s_sinTableB[71];
extern bool s_angleTablesFilled;

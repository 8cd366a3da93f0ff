// Placing a straight side exactly: a least-squares line through the blob
// points that lie along a first guess of it.
#pragma once

#include "scanner/imaging/blobs.h"

#include <vector>

struct FittedLine {
  double px = 0, py = 0;  // a point on the line
  double dx = 1, dy = 0;  // its unit direction
};

// The side guessed as the segment a-b (x, y each). Points farther than band
// from its line, or whose foot falls in the first or last tenth of the
// segment (where the neighbouring sides run), are left out; the rest get
// the line of least perpendicular squares, fitted twice, the second time in
// a band set by the first fit's spread. halfWidth, when given, gets half
// the width of the stroke, taken from that spread. False, line and
// halfWidth untouched, with fewer than minPoints points to fit.
bool refineSide(const std::vector<BlobPoint>& points, const float* a, const float* b, double band, FittedLine* line,
                double* halfWidth = nullptr, size_t minPoints = 16);

// Crossing of two fitted lines; false when they are (nearly) parallel.
bool crossLines(const FittedLine& l1, const FittedLine& l2, float* out);

#include "scanner/imaging/line_fit.h"

#include <algorithm>
#include <cmath>

namespace {

// One least-squares fit through the points within band of the line, their
// foot inside the middle of [0, length]. False with too few points.
bool fitOnce(const std::vector<BlobPoint>& points, const FittedLine& guess, double length, double band,
             size_t minPoints, FittedLine* out, double* spread) {
  const double lo = 0.1 * length, hi = 0.9 * length;
  auto along = [&](const BlobPoint& p) {
    const double rx = p.x - guess.px, ry = p.y - guess.py;
    const double t = rx * guess.dx + ry * guess.dy;
    const double d = rx * guess.dy - ry * guess.dx;
    return t >= lo && t <= hi && std::fabs(d) <= band;
  };
  double n = 0, sx = 0, sy = 0;
  for (const BlobPoint& p : points) {
    if (along(p)) n += 1, sx += p.x, sy += p.y;
  }
  if (n < static_cast<double>(minPoints)) return false;
  const double mx = sx / n, my = sy / n;
  double cxx = 0, cxy = 0, cyy = 0;
  for (const BlobPoint& p : points) {
    if (!along(p)) continue;
    const double ux = p.x - mx, uy = p.y - my;
    cxx += ux * ux, cxy += ux * uy, cyy += uy * uy;
  }
  // Direction of the larger eigenvector of the scatter matrix.
  const double angle = 0.5 * std::atan2(2 * cxy, cxx - cyy);
  FittedLine f;
  f.dx = std::cos(angle);
  f.dy = std::sin(angle);
  if (f.dx * guess.dx + f.dy * guess.dy < 0) f.dx = -f.dx, f.dy = -f.dy;  // keep the guess's sense
  // Anchor at the guess's start, so that the foot parameter keeps its meaning.
  const double t0 = (guess.px - mx) * f.dx + (guess.py - my) * f.dy;
  f.px = mx + t0 * f.dx;
  f.py = my + t0 * f.dy;
  const double sxx = cxx * f.dy * f.dy - 2 * cxy * f.dx * f.dy + cyy * f.dx * f.dx;  // perpendicular scatter
  *spread = std::sqrt(std::max(0.0, sxx / n));
  *out = f;
  return true;
}

}  // namespace

bool refineSide(const std::vector<BlobPoint>& points, const float* a, const float* b, double band, FittedLine* line,
                double* halfWidth, size_t minPoints) {
  const double ex = static_cast<double>(b[0]) - a[0], ey = static_cast<double>(b[1]) - a[1];
  const double length = std::hypot(ex, ey);
  if (!(length > 1)) return false;
  FittedLine guess{a[0], a[1], ex / length, ey / length};
  FittedLine fit;
  double spread = 0;
  if (!fitOnce(points, guess, length, band, minPoints, &fit, &spread)) return false;
  // A stroke of even width spreads as width / sqrt(12): three times that
  // holds all of it and leaves out what merely lies near it.
  const double tight = std::max(3.0, 3 * spread + 1.5);
  FittedLine second;
  if (tight < band && fitOnce(points, fit, length, tight, minPoints, &second, &spread)) fit = second;
  *line = fit;
  if (halfWidth) *halfWidth = std::sqrt(3.0) * spread;  // half of an even stroke of that spread
  return true;
}

bool crossLines(const FittedLine& l1, const FittedLine& l2, float* out) {
  const double det = l1.dx * l2.dy - l1.dy * l2.dx;
  if (std::fabs(det) < 1e-9) return false;
  const double t = ((l2.px - l1.px) * l2.dy - (l2.py - l1.py) * l2.dx) / det;
  out[0] = static_cast<float>(l1.px + t * l1.dx);
  out[1] = static_cast<float>(l1.py + t * l1.dy);
  return true;
}

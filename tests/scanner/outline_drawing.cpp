/*
 * Paints synthetic grey images with known geometry and measures how far found corners lie from the
 * true ones. turnedRect supplies corners in the order top left, top right, bottom left, bottom
 * right, and drawOutline, drawFolded and cornerError rely on that order. Drawing changes the given
 * image in place, so later strokes cover earlier ones.
 */
#include "tests/scanner/outline_drawing.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace outline_drawing {

ImagePtr filled(int w, int h, uint8_t v) {
  ImagePtr img(allocImage(w, h));
  // One fill of w * h bytes relies on the rows lying back to back without padding.
  std::memset(img->m_image->pixels(), v, static_cast<size_t>(w) * h);
  return img;
}

// Nothing is clipped here, so the caller must keep the rectangle inside the image. Reversed bounds
// paint nothing.
void fillRect(GrayImage& g, int x0, int y0, int x1, int y1, uint8_t v) {
  for (int y = y0; y <= y1; ++y)
    for (int x = x0; x <= x1; ++x) g.row(y)[x] = v;
}

size_t count255(const GrayImage& g) {
  size_t n = 0;
  for (int y = 0; y < g.height(); ++y)
    for (int x = 0; x < g.width(); ++x) n += g.row(y)[x] == 255;
  return n;
}

std::vector<std::pair<double, double>> turnedRect(double cx, double cy, double w, double h, double deg) {
  const double a = deg * M_PI / 180;
  std::vector<std::pair<double, double>> c;
  for (auto [dx, dy] : {std::pair{-w / 2, -h / 2}, {w / 2, -h / 2}, {-w / 2, h / 2}, {w / 2, h / 2}}) {
    // Since y grows downwards, a positive angle turns clockwise: at 90 degrees the top left corner
    // goes to (cx + h/2, cy - w/2), the upper right.
    c.emplace_back(cx + dx * std::cos(a) - dy * std::sin(a), cy + dx * std::sin(a) + dy * std::cos(a));
  }
  return c;
}

void drawOutline(GrayImage& g, const std::vector<std::pair<double, double>>& c, double stroke, uint8_t v) {
  // Corners 2 and 3 are bottom left and bottom right, so going round the shape means 0, 1, 3, 2
  // and not counting order.
  const int edges[4][2] = {{0, 1}, {1, 3}, {3, 2}, {2, 0}};
  for (const auto& e : edges) {
    const auto [ax, ay] = c[e[0]];
    const auto [bx, by] = c[e[1]];
    const double len = std::hypot(bx - ax, by - ay);
    const int x0 = static_cast<int>(std::floor(std::min(ax, bx) - stroke)), x1 = static_cast<int>(std::ceil(std::max(ax, bx) + stroke));
    const int y0 = static_cast<int>(std::floor(std::min(ay, by) - stroke)), y1 = static_cast<int>(std::ceil(std::max(ay, by) + stroke));
    for (int y = std::max(0, y0); y <= std::min(g.height() - 1, y1); ++y) {
      for (int x = std::max(0, x0); x <= std::min(g.width() - 1, x1); ++x) {
        // t is the nearest place along the edge, from 0 to 1. Clamping rounds the stroke's ends,
        // which closes the corners. A zero-length edge gives NaN, and the comparison below then
        // paints nothing.
        const double t = std::clamp(((x - ax) * (bx - ax) + (y - ay) * (by - ay)) / (len * len), 0.0, 1.0);
        if (std::hypot(x - (ax + t * (bx - ax)), y - (ay + t * (by - ay))) <= stroke / 2) g.row(y)[x] = v;
      }
    }
  }
}

void drawFolded(GrayImage& g, const std::vector<std::pair<double, double>>& c, double stroke, double push, uint8_t ink,
                uint8_t paper) {
  drawOutline(g, c, stroke, ink);
  if (push == 0) return;
  const auto [ax, ay] = c[0];
  const auto [bx, by] = c[1];
  const double fx0 = ax + (bx - ax) / 3, fy0 = ay + (by - ay) / 3, fx1 = ax + 2 * (bx - ax) / 3,
               fy1 = ay + 2 * (by - ay) / 3;
  // Wiping must come before the pushed piece is drawn, or it could erase it. It clears from row 0
  // down: a top side from x 30 to 90 loses columns 50 to 70.
  fillRect(g, static_cast<int>(fx0), 0, static_cast<int>(fx1), static_cast<int>(std::max(ay, by) + stroke), paper);
  // Repeating the two ends makes two of the four edges zero-length, so just one segment is drawn,
  // push pixels lower.
  drawOutline(g, {{fx0, fy0 + push}, {fx1, fy1 + push}, {fx0, fy0 + push}, {fx1, fy1 + push}}, stroke, ink);
}

Blob pointsOf(const GrayImage& g) {
  Blob b;
  // Coordinates are narrowed to 16 bits, so width and height must not exceed 32768.
  for (int y = 0; y < g.height(); ++y)
    for (int x = 0; x < g.width(); ++x)
      if (g.row(y)[x] == 255) b.push_back({static_cast<int16_t>(x), static_cast<int16_t>(y)});
  return b;
}

// found holds x, y pairs in the same corner order as truth; right corners in another order count
// as errors.
double cornerError(const float* found, const std::vector<std::pair<double, double>>& truth) {
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    worst = std::max(worst, std::hypot(found[2 * k] - truth[k].first, found[2 * k + 1] - truth[k].second));
  }
  return worst;
}

}  // namespace outline_drawing

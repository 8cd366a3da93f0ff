// The artwork of the class icons: a filled answer bubble with a check mark.
#include "host/icon_art.h"

#include <algorithm>
#include <cmath>
#include <cstdint>

namespace {

using platform::IconGroup;
using platform::IconImage;

constexpr uint32_t kTransparent = 0x00000000;

// Each channel must lie in 0 to 255: nothing is masked here, so a larger value would spill into
// its neighbour.
uint32_t argb(int a, int r, int g, int b) {
  return (static_cast<uint32_t>(a) << 24) | (static_cast<uint32_t>(r) << 16) | (static_cast<uint32_t>(g) << 8) |
         static_cast<uint32_t>(b);
}

// Projects the point onto the line through a and b; clamping t to 0..1 makes points beyond an end
// measure to that end, which rounds the stroke's caps. a and b must differ, or the division is by
// zero.
double distanceToSegment(double px, double py, double ax, double ay, double bx, double by) {
  double dx = bx - ax, dy = by - ay;
  double t = std::clamp(((px - ax) * dx + (py - ay) * dy) / (dx * dx + dy * dy), 0.0, 1.0);
  return std::hypot(px - (ax + t * dx), py - (ay + t * dy));
}

// The artwork in unit coordinates: which colour a point has, if any.
bool inBubble(double x, double y) { return std::hypot(x - 0.5, y - 0.5) <= 0.46; }
// Two strokes that share the corner (0.44, 0.68), each reaching w to either side: 0.14 of the
// icon's width, about 6.7 pixels at size 48.
bool inCheck(double x, double y) {
  const double w = 0.07;
  return distanceToSegment(x, y, 0.28, 0.52, 0.44, 0.68) <= w || distanceToSegment(x, y, 0.44, 0.68, 0.74, 0.34) <= w;
}

// ARGB pixels, 4 by 4 samples per pixel.
std::vector<uint32_t> draw(int size) {
  const uint32_t bubble = argb(255, 0x1F, 0x4E, 0x9A), check = argb(255, 0xFF, 0xFF, 0xFF);
  std::vector<uint32_t> pixels(static_cast<size_t>(size) * size);
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      double a = 0, r = 0, g = 0, b = 0;
      for (int sy = 0; sy < 4; ++sy) {
        for (int sx = 0; sx < 4; ++sx) {
          // Samples sit at the centres of a 4 by 4 grid: at size 16 the first x is 0.125 / 16,
          // about 0.0078.
          double x = (px + (sx + 0.5) / 4) / size, y = (py + (sy + 0.5) / 4) / size;
          if (!inBubble(x, y)) continue;
          uint32_t c = inCheck(x, y) ? check : bubble;
          a += 1;
          r += (c >> 16) & 0xFF;
          g += (c >> 8) & 0xFF;
          b += c & 0xFF;
        }
      }
      // A pixel without a hit stays 0, fully transparent; going on would divide by zero.
      if (a == 0) continue;
      // Alpha is the share of the 16 samples that hit, while the colour is averaged over the hits
      // alone, so edge pixels do not darken: 8 hits give alpha 127 and an undimmed colour.
      pixels[static_cast<size_t>(py) * size + px] =
          argb(static_cast<int>(a * 255 / 16), static_cast<int>(r / a), static_cast<int>(g / a), static_cast<int>(b / a));
    }
  }
  return pixels;
}

// Entry 0 is transparent; the others are opaque.
std::vector<uint32_t> palette(int bitsPerPixel) {
  std::vector<uint32_t> p{kTransparent};
  if (bitsPerPixel == 4) {
    const int levels[][3] = {{0, 0, 0},       {128, 0, 0},   {0, 128, 0},   {128, 128, 0}, {0, 0, 128},
                             {128, 0, 128},   {0, 128, 128}, {192, 192, 192}, {128, 128, 128}, {255, 0, 0},
                             {0, 255, 0},     {255, 255, 0}, {0, 0, 255},   {255, 0, 255}, {255, 255, 255}};
    for (const auto& c : levels) p.push_back(argb(255, c[0], c[1], c[2]));
  } else {
    // Six levels per channel, 0 to 255 in steps of 51, make 216 colours; with entry 0 that is 217.
    // The greys below fill the other 39 places, up to 38 * 6 = 228, so no channel overflows.
    for (int r = 0; r < 6; ++r) {
      for (int g = 0; g < 6; ++g) {
        for (int b = 0; b < 6; ++b) p.push_back(argb(255, r * 51, g * 51, b * 51));
      }
    }
    for (int i = 0; p.size() < 256; ++i) p.push_back(argb(255, i * 6, i * 6, i * 6));
  }
  return p;
}

uint8_t nearest(const std::vector<uint32_t>& p, uint32_t c) {
  // A palette has no partial alpha, so the edge is cut at half: 8 hits of 16 (alpha 127) become
  // transparent, 9 hits (143) opaque.
  if ((c >> 24) < 128) return 0;
  int best = 1;
  long bestDistance = -1;
  for (size_t i = 1; i < p.size(); ++i) {
    long d = 0;
    for (int shift : {16, 8, 0}) {
      long diff = static_cast<long>((c >> shift) & 0xFF) - static_cast<long>((p[i] >> shift) & 0xFF);
      d += diff * diff;
    }
    // Strictly less, so the first of equal entries wins: black in the 256-colour palette is entry
    // 1, not its duplicate at the start of the greys.
    if (bestDistance < 0 || d < bestDistance) {
      bestDistance = d;
      best = static_cast<int>(i);
    }
  }
  return static_cast<uint8_t>(best);
}

IconImage image(int size, int bitsPerPixel) {
  IconImage im;
  im.size = size;
  im.bitsPerPixel = bitsPerPixel;
  std::vector<uint32_t> pixels = draw(size);
  if (bitsPerPixel == 32) {
    for (uint32_t c : pixels) {
      // Lowest byte first: blue, green, red, alpha. This format carries no palette.
      for (int shift : {0, 8, 16, 24}) im.pixels.push_back(static_cast<uint8_t>((c >> shift) & 0xFF));
    }
    return im;
  }
  im.palette = palette(bitsPerPixel);
  // One byte per pixel, at 4 bits per pixel too.
  for (uint32_t c : pixels) im.pixels.push_back(nearest(im.palette, c));
  return im;
}

}  // namespace

IconGroup drawIconGroup() {
  IconGroup g;
  for (int size : {48, 32, 16}) {
    for (int bits : {4, 8, 32}) g.images.push_back(image(size, bits));
  }
  return g;
}

/*
 * Draws a sheet as a grid of reflectances: blank paper first, then the outline, row marks, rings
 * and QR code, and the marks last. Most shapes are functions giving a signed distance in sheet
 * units, negative inside, which Canvas turns into a share of each pixel covered. Ink multiplies
 * the value already there, so a mark over a printed ring comes out darker than either alone. One
 * generator serves the marks in content order, so a change to one mark's draws alters the marks
 * after it.
 */
#include "tools/sheetgen/sheet.h"

#include "tools/sheetgen/random.h"

#include <ZXing/BitMatrix.h>
#include <ZXing/MultiFormatWriter.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <functional>
#include <stdexcept>

namespace sheetgen {
namespace {

double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// Signed distance to a box of half sizes (hx, hy) centred at the origin.
double boxDistance(double px, double py, double hx, double hy) {
  // The root is the distance when outside, the other term the negative depth when inside; one of
  // them is always zero. For half sizes 5 and 3, the point (7, 0) gives 2 and the centre gives -3.
  const double dx = std::fabs(px) - hx, dy = std::fabs(py) - hy;
  const double ox = std::max(dx, 0.0), oy = std::max(dy, 0.0);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(dx, dy), 0.0);
}

// Signed distance to the segment a-b thickened to radius r.
double capsuleDistance(double px, double py, double ax, double ay, double bx, double by, double r) {
  const double vx = bx - ax, vy = by - ay;
  const double len2 = vx * vx + vy * vy;
  // t is the nearest place along the segment; clamping it gives the stroke round ends. A segment
  // of no length becomes a disc around a.
  double t = len2 > 0 ? ((px - ax) * vx + (py - ay) * vy) / len2 : 0;
  t = clamp01(t);
  const double dx = px - (ax + t * vx), dy = py - (ay + t * vy);
  return std::sqrt(dx * dx + dy * dy) - r;
}

class Canvas {
 public:
  explicit Canvas(Raster& r) : r_(r) {}

  // Darkens every pixel of the sheet rectangle by ink of the given
  // reflectance, where shape (sheet coordinates -> signed distance in units)
  // is inside; edges are smoothed over one pixel. texture may vary the ink.
  void ink(const Rect& bounds, float reflectance, const std::function<double(double, double)>& shape,
           Random* texture = nullptr, double textureAmount = 0) {
    const double ppu = r_.pixelsPerUnit;
    // One pixel more on each side leaves room for the smoothed edge, and the limits keep writes
    // inside the raster. Bounds wholly outside give an empty loop.
    const int x0 = std::max(0, static_cast<int>(std::floor((bounds.x0 - r_.originX) * ppu)) - 1);
    const int y0 = std::max(0, static_cast<int>(std::floor((bounds.y0 - r_.originY) * ppu)) - 1);
    const int x1 = std::min(r_.width - 1, static_cast<int>(std::ceil((bounds.x1 - r_.originX) * ppu)) + 1);
    const int y1 = std::min(r_.height - 1, static_cast<int>(std::ceil((bounds.y1 - r_.originY) * ppu)) + 1);
    for (int y = y0; y <= y1; ++y) {
      for (int x = x0; x <= x1; ++x) {
        const double sx = r_.originX + (x + 0.5) / ppu, sy = r_.originY + (y + 0.5) / ppu;
        // In pixels, a distance of -0.5 or less covers fully, 0 covers half and 0.5 or more not at
        // all.
        const double cover = clamp01(0.5 - shape(sx, sy) * ppu);
        // Uncovered pixels take no texture draw, so how far the generator advances depends on the
        // shape and the resolution.
        if (cover <= 0) continue;
        double refl = reflectance;
        if (texture) refl = clamp01(refl + textureAmount * texture->gaussian());
        float& v = r_.value[static_cast<size_t>(y) * r_.width + x];
        // Full cover on blank paper leaves exactly refl: 0.9 * (0.06 / 0.9) = 0.06 for print.
        v = static_cast<float>(v * (1 - cover * (1 - refl / kPaper)));
      }
    }
  }

 private:
  Raster& r_;
};

// The channel changes only the ink's reflectance, not the number of draws. Sheets rendered with
// the same seed and resolution therefore have their marks in the same places in each channel.
void drawMark(Canvas& canvas, const SheetGeometry& g, const Point& c, const Mark& m, Random& rng, int channel) {
  const double darkness = clamp01(m.darkness);
  float ink[3];
  inkReflectance(m.ink, ink);
  const double full = channel < 0 ? 0.07 : ink[channel];
  // Runs linearly from bare paper at darkness 0 to the full ink at 1. In grey, darkness 0.85 gives
  // 0.9 - 0.83 * 0.85, about 0.19.
  const float refl = static_cast<float>(kPaper - (kPaper - full) * darkness);
  // Hands are not exact: the mark sits a little off the ring and differs in size.
  const double cx = c.x + rng.uniform(-0.15, 0.15) * g.ringOuter;
  const double cy = c.y + rng.uniform(-0.15, 0.15) * g.ringOuter;
  const double radius = g.ringOuter * rng.uniform(0.95, 1.12);
  const Rect bounds = {cx - radius - 1, cy - radius - 1, cx + radius + 1, cy + radius + 1};
  if (m.coverage >= 0.95) {
    canvas.ink(bounds, refl, [=](double x, double y) { return std::hypot(x - cx, y - cy) - radius; }, &rng, 0.04);
    return;
  }
  // Scribbled: pencil strokes across the bubble, spaced for the coverage.
  const double stroke = std::max(0.35, 0.12 * g.layout.bubbleHeight);
  const double coverage = std::max(0.05, m.coverage);
  const double spacing = stroke / coverage;
  const double tilt = rng.uniform(-0.3, 0.3);
  std::vector<std::array<double, 4>> strokes;
  // The random start, less than one spacing from the top, keeps the strokes from sitting at the
  // same height in each bubble.
  for (double off = -radius + rng.uniform(0, spacing); off < radius; off += spacing) {
    strokes.push_back({cx - radius, cy + off - tilt * radius, cx + radius, cy + off + tilt * radius});
  }
  canvas.ink(
      bounds, refl,
      [=](double x, double y) {
        // The smallest distance joins the strokes into one shape. With no stroke at all, 1e9 stays
        // and nothing is inked.
        double d = 1e9;
        for (const auto& s : strokes) d = std::min(d, capsuleDistance(x, y, s[0], s[1], s[2], s[3], stroke / 2));
        // The larger of the two distances is the overlap of strokes and disc, which trims the
        // stroke ends to the circle.
        return std::max(d, std::hypot(x - cx, y - cy) - radius);
      },
      &rng, 0.05);
}

}  // namespace

void inkReflectance(Ink ink, float rgb[3]) {
  static const float kInks[3][3] = {
      {0.07f, 0.07f, 0.075f},  // pencil: graphite, grey
      {0.14f, 0.22f, 0.62f},   // blue ballpoint
      {0.78f, 0.13f, 0.16f},   // red ballpoint: pale in the red channel alone
  };
  // Any value other than the two coloured inks falls back to pencil.
  const int i = ink == Ink::BlueInk ? 1 : (ink == Ink::RedInk ? 2 : 0);
  for (int k = 0; k < 3; ++k) rgb[k] = kInks[i][k];
}

float Raster::sample(double x, double y) const {
  // Pixel values belong to pixel centres, so half a pixel is taken off: a whole fx lies exactly on
  // a centre.
  const double fx = (x - originX) * pixelsPerUnit - 0.5, fy = (y - originY) * pixelsPerUnit - 0.5;
  if (fx < -0.5 || fy < -0.5 || fx > width - 0.5 || fy > height - 0.5) return -1;
  const int ix = std::clamp(static_cast<int>(std::floor(fx)), 0, width - 1);
  // In the outer half pixel there is no neighbour to blend with, so the edge value is repeated: fy
  // = -0.3 gives row 0 with weight 0.
  const int iy = std::clamp(static_cast<int>(std::floor(fy)), 0, height - 1);
  const int ix1 = std::min(ix + 1, width - 1), iy1 = std::min(iy + 1, height - 1);
  const double ax = std::clamp(fx - ix, 0.0, 1.0), ay = std::clamp(fy - iy, 0.0, 1.0);
  const float* row0 = value.data() + static_cast<size_t>(iy) * width;
  const float* row1 = value.data() + static_cast<size_t>(iy1) * width;
  const double top = row0[ix] * (1 - ax) + row0[ix1] * ax;
  const double bottom = row1[ix] * (1 - ax) + row1[ix1] * ax;
  return static_cast<float>(top * (1 - ay) + bottom * ay);
}

std::vector<bool> qrModules(const std::string& text, int* side) {
  ZXing::MultiFormatWriter writer(ZXing::BarcodeFormat::QRCode);
  // Without a margin the first module lies at the very edge of the matrix. renderSheet relies on
  // this when it divides the code's width by the side.
  writer.setMargin(0);
  writer.setEccLevel(4);  // medium
  // A size of 0 by 0 asks for the smallest matrix, one cell a module.
  const ZXing::BitMatrix m = writer.encode(text, 0, 0);
  if (m.width() != m.height() || m.width() <= 0) throw std::runtime_error("no QR code for the text");
  std::vector<bool> modules(static_cast<size_t>(m.width()) * m.height());
  for (int y = 0; y < m.height(); ++y) {
    for (int x = 0; x < m.width(); ++x) modules[static_cast<size_t>(y) * m.width() + x] = m.get(x, y);
  }
  *side = m.width();
  return modules;
}

Raster renderSheet(const SheetGeometry& g, const SheetContent& content, double pixelsPerUnit, uint64_t seed,
                   int channel) {
  Raster r;
  const double margin = g.paperMargin;
  r.pixelsPerUnit = pixelsPerUnit;
  r.originX = -margin;
  r.originY = -margin;
  r.width = static_cast<int>(std::ceil((g.layout.across + 2 * margin) * pixelsPerUnit));
  r.height = static_cast<int>(std::ceil((g.layout.along + 2 * margin) * pixelsPerUnit));
  // Starting from kPaper matters, since ink only scales what is there and its factors are relative
  // to kPaper.
  r.value.assign(static_cast<size_t>(r.width) * r.height, kPaper);
  Canvas canvas(r);
  Random rng(seed);

  // The outline.
  const double hx = g.layout.across / 2.0, hy = g.layout.along / 2.0, half = g.outlineStroke / 2;
  // The absolute distance to the box's edge, less half the stroke, makes a line centred on the
  // edge. The bounds grow by half a stroke to hold its outer part.
  canvas.ink({-half, -half, g.layout.across + half, g.layout.along + half}, kPrintInk,
             [=](double x, double y) { return std::fabs(boxDistance(x - hx, y - hy, hx, hy)) - half; });

  // Row marks and rings.
  for (const Rect& m : g.rowMarks) {
    const double mx = (m.x0 + m.x1) / 2, my = (m.y0 + m.y1) / 2, mhx = (m.x1 - m.x0) / 2, mhy = (m.y1 - m.y0) / 2;
    canvas.ink(m, kPrintInk, [=](double x, double y) { return boxDistance(x - mx, y - my, mhx, mhy); });
  }
  // Rings work the same way around a middle radius: outer 5 and inner 4 give a radius of 4.5 and
  // 0.5 to each side.
  const double mid = (g.ringOuter + g.ringInner) / 2, ringHalf = (g.ringOuter - g.ringInner) / 2;
  for (const BubblePlace& b : g.bubbles) {
    const double cx = b.centre.x, cy = b.centre.y;
    canvas.ink({cx - g.ringOuter, cy - g.ringOuter, cx + g.ringOuter, cy + g.ringOuter}, kPrintInk,
               [=](double x, double y) { return std::fabs(std::hypot(x - cx, y - cy) - mid) - ringHalf; });
  }

  // The QR code, sampled 3 x 3 per pixel.
  int side = 0;
  const std::vector<bool> modules = qrModules(qrText(content.studentId, g.layout.type), &side);
  // Only the width sets the module size, for rows as well as columns, so the code's box has to be
  // square.
  const double module = (g.qrCode.x1 - g.qrCode.x0) / side;
  const int qx0 = std::max(0, static_cast<int>((g.qrCode.x0 - r.originX) * pixelsPerUnit));
  const int qy0 = std::max(0, static_cast<int>((g.qrCode.y0 - r.originY) * pixelsPerUnit));
  const int qx1 = std::min(r.width - 1, static_cast<int>((g.qrCode.x1 - r.originX) * pixelsPerUnit) + 1);
  const int qy1 = std::min(r.height - 1, static_cast<int>((g.qrCode.y1 - r.originY) * pixelsPerUnit) + 1);
  for (int y = qy0; y <= qy1; ++y) {
    for (int x = qx0; x <= qx1; ++x) {
      int dark = 0;
      for (int sy = 0; sy < 3; ++sy) {
        for (int sx = 0; sx < 3; ++sx) {
          const double u = r.originX + (x + (sx + 0.5) / 3) / pixelsPerUnit;
          const double v = r.originY + (y + (sy + 0.5) / 3) / pixelsPerUnit;
          // Rounding down before the cast puts a sample just left of the code in column -1, which
          // the range check drops; a bare cast would put it in column 0.
          const int mx = static_cast<int>(std::floor((u - g.qrCode.x0) / module));
          const int my = static_cast<int>(std::floor((v - g.qrCode.y0) / module));
          if (mx >= 0 && my >= 0 && mx < side && my < side && modules[static_cast<size_t>(my) * side + mx]) ++dark;
        }
      }
      if (dark) {
        float& val = r.value[static_cast<size_t>(y) * r.width + x];
        // The same scaling as Canvas::ink, with the share of dark samples as cover: 9 of 9 on
        // blank paper gives kPrintInk.
        val = static_cast<float>(val * (1 - dark / 9.0 * (1 - kPrintInk / kPaper)));
      }
    }
  }

  // Pencil marks.
  for (const Mark& m : content.marks) {
    // A mark whose question and choice match no bubble draws nothing and takes no random numbers.
    // A mark listed twice is drawn twice and gets darker.
    for (const BubblePlace& b : g.bubbles) {
      if (b.question == m.question && b.choice == m.choice) drawMark(canvas, g, b.centre, m, rng, channel);
    }
  }
  return r;
}

}  // namespace sheetgen

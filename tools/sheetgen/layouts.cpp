/*
 * Turns a sheet type into the place of every printed element. findLayout picks the type's entry
 * from a constant table, layoutGeometry derives rings, rows, row marks and the QR box from it in
 * sheet units, and printedGeometry distorts a finished geometry as an inaccurate printer would.
 * Apart from that table nothing is kept between calls, so equal input gives equal geometry.
 */
#include "tools/sheetgen/layouts.h"

#include <algorithm>
#include <cmath>

namespace sheetgen {

const std::vector<SheetLayout>& sheetLayouts() {
  // Values follow SheetLayout's field order. The counts in perColumn must add up to questions (23
  // + 17 = 40), because layoutGeometry numbers the bubbles by the former while the ground truth is
  // sized by the latter.
  static const std::vector<SheetLayout> layouts = {
      {0, 154, 98, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 5, 325, 42},
      {1, 153, 143, 6.0f, 3.5f, 60, 3, {23, 23, 14}, 5, 470, 55},
      {2, 154, 98, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 5, 325, 42},
      {4, 154, 98, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 4, 325, 42},
      {5, 153, 143, 6.0f, 3.5f, 60, 3, {23, 23, 14}, 4, 470, 55},
      {10, 240, 146, 6.0f, 3.5f, 100, 3, {36, 36, 28}, 5, 311, 55},
      {11, 240, 146, 6.0f, 3.5f, 100, 3, {36, 36, 28}, 4, 311, 55},
      {13, 128, 120, 10.0f, 6.8f, 20, 2, {12, 8, 0}, 3, 480, 42},
      {14, 128, 120, 10.0f, 6.8f, 20, 2, {12, 8, 0}, 4, 480, 42},
      {15, 128, 120, 9.1f, 6.1f, 20, 2, {12, 8, 0}, 5, 480, 42},
  };
  return layouts;
}

const SheetLayout* findLayout(int type) {
  for (const SheetLayout& l : sheetLayouts()) {
    // The pointer leads into the static table, so it stays valid after the call.
    if (l.type == type) return &l;
  }
  return nullptr;
}

std::string qrText(const std::string& studentId, int type) { return studentId + "," + std::to_string(type); }

SheetGeometry layoutGeometry(const SheetLayout& layout) {
  SheetGeometry g;
  g.layout = layout;
  const int K = layout.rectifiedWidth;
  // The cast truncates, for type 0 from 325 * 154 / 98 = 510.7 to 510, so the scales across and
  // along differ slightly and each needs its own field.
  g.rectifiedHeight = static_cast<int>(static_cast<float>(K) * layout.along / layout.across);
  g.pixelsAcross = K / static_cast<double>(layout.across);
  g.pixelsAlong = g.rectifiedHeight / static_cast<double>(layout.along);

  // The ring and its clear zone as the bubble detectors expect them.
  const double bh = layout.bubbleHeight;
  if (bh < 4.5) {
    g.ringOuter = (bh + 0.1) * 0.5;
    g.ringInner = (bh - 0.9) * 0.5;
    g.clearRadius = (bh + 2.9) * 0.5;
  } else {
    g.ringOuter = 1.05 * bh * 0.5;
    g.ringInner = 0.8 * bh * 0.5;
    g.clearRadius = 1.5 * bh * 0.5;
  }
  const double gap = layout.bubbleWidth - bh;  // between a row's mark and its A, and between rings
  const double markWidth = 0.75 * gap;
  const double markHeight = 2 * g.ringOuter;

  // Each question column fills one strip of the straightened sheet, less its
  // 8-pixel margin; a row is centred in its strip.
  const int inner = K - 16;
  const double firstRow = 10.0 / g.pixelsAlong + g.clearRadius + 0.5;
  g.rowPitch = layout.bubbleWidth;
  // From the mark's left edge to the last ring's right edge; for type 0 that is 4 * 6 + 4.1 + 2 +
  // 1.5 = 31.6 units.
  const double rowSpan = (layout.choices - 1) * layout.bubbleWidth + 2 * g.ringOuter + gap + markWidth;
  int question = 1;
  for (int c = 0; c < layout.columns; ++c) {
    // Integer division puts the strip borders on whole pixels: 309 inner pixels in two columns
    // split into 154 and 155.
    const double stripLeft = (8 + c * inner / layout.columns) / g.pixelsAcross;
    const double stripRight = (8 + (c + 1) * inner / layout.columns) / g.pixelsAcross;
    const double rowLeft = (stripLeft + stripRight - rowSpan) / 2;  // the mark's left edge
    const double firstCentre = rowLeft + markWidth + gap + g.ringOuter;
    for (int r = 0; r < layout.perColumn[c]; ++r, ++question) {
      const double y = firstRow + r * g.rowPitch;
      for (int k = 0; k < layout.choices; ++k) {
        g.bubbles.push_back({question, k, {firstCentre + k * layout.bubbleWidth, y}});
      }
      g.rowMarks.push_back({rowLeft, y - markHeight / 2, rowLeft + markWidth, y + markHeight / 2});
    }
  }

  // QR box: 50 units across from the right edge, qrBoxAlong up from the bottom.
  g.qrBox = {layout.across - 50.0, layout.along - layout.qrBoxAlong, layout.across, layout.along};
  const double side = std::min(36.0, layout.qrBoxAlong - 12.0);  // a quiet zone all round
  const double cx = (g.qrBox.x0 + g.qrBox.x1) / 2, cy = (g.qrBox.y0 + g.qrBox.y1) / 2;
  g.qrCode = {cx - side / 2, cy - side / 2, cx + side / 2, cy + side / 2};
  return g;
}

SheetGeometry printedGeometry(const SheetGeometry& layout, double pitch, double size, double stroke) {
  SheetGeometry g = layout;
  // size moves the middle of the stroke, and stroke widens it about that middle: a ring from 1.55
  // to 2.05 with size 1.1 and stroke 2 becomes 1.48 to 2.48.
  const double mid = (layout.ringOuter + layout.ringInner) / 2 * size;
  const double half = (layout.ringOuter - layout.ringInner) / 2 * stroke;
  g.ringOuter = mid + half;
  g.ringInner = std::max(0.0, mid - half);
  const int n = layout.layout.choices;
  // Relies on a row's bubbles lying together in the list, A first, as layoutGeometry pushes them.
  // The row marks are not moved.
  for (size_t first = 0; first + static_cast<size_t>(n) <= g.bubbles.size(); first += static_cast<size_t>(n)) {
    const double centre = (layout.bubbles[first].centre.x + layout.bubbles[first + n - 1].centre.x) / 2;
    for (size_t k = first; k < first + static_cast<size_t>(n); ++k) {
      g.bubbles[k].centre.x = centre + (layout.bubbles[k].centre.x - centre) * pitch;
    }
  }
  return g;
}

}  // namespace sheetgen

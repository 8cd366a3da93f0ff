// Photographing a sheet: the camera's view of the paper on a desk, its
// light, its lens and its sensor.
#pragma once

#include "tools/sheetgen/layouts.h"
#include "tools/sheetgen/sheet.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sheetgen {

struct PhotoSpec {
  int width = 1200;
  int height = 1600;
  int quarterTurns = 0;  // the sheet turned clockwise in the photo, 0 to 3
  double angle = 0;      // degrees, clockwise, on top of the quarter turns
  double tiltX = 0;      // keystone, -0.3 to 0.3: the right side nearer for > 0
  double tiltY = 0;      // the bottom nearer for > 0
  double fill = 0.8;     // share of the photo the outline spans, on its tighter side
  double shiftX = 0;     // the sheet's centre off the photo's, as a share of its size
  double shiftY = 0;
  bool mirror = false;   // left to right, as a front camera takes it
  double blur = 0.8;     // Gaussian sigma in pixels
  double noise = 2.0;    // sigma in grey levels
  double exposure = 1.0;       // paper is about 230 at 1
  double lightGradient = 0.2;  // relative change of brightness across the photo
  double lightAngle = 30;      // its direction, degrees
  double vignette = 0.15;      // darkening towards the corners
  double shadow = 0;           // depth of a soft shadow across part of the photo
  double background = 80;      // grey of the desk under full light
  double paperMargin = 8;      // paper beyond the outline, units
  // What printers vary: the print's scale across and along the paper, and
  // the rings' pitch in a row, size and stroke, each as a factor of the layout's.
  double printScaleX = 1;
  double printScaleY = 1;
  double ringPitch = 1;
  double ringSize = 1;
  double ringStroke = 1;
  uint64_t seed = 1;
};

struct TruthBubble {
  int question = 0;
  int choice = 0;
  Point photo;  // centre, pixel coordinates of the photo as the scanner counts them
  bool marked = false;
  double darkness = 0;
  double coverage = 0;
};

struct GroundTruth {
  int type = 0;
  std::string studentId;
  std::string qrText;
  int quarterTurns = 0;
  double angle = 0;
  bool mirrored = false;
  int orientation = 0;         // the QR code's orientation code once the photo is unmirrored
  Point outlineCorners[4];     // as found in the photo: top left, top right, bottom left, bottom right
  Point sheetCorners[4];       // the upright sheet's own top left, top right, bottom left, bottom right
  std::vector<std::string> answers;  // per question: the marked letters, "-" for none
  std::vector<std::string> answerOrdinals;
  std::vector<TruthBubble> bubbles;
};

struct Photo {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> grey;  // of a colour photo: its luma
  std::vector<uint8_t> rgb;   // red, green, blue a pixel when a mark has a coloured ink; else empty
  GroundTruth truth;
};

// Grey of 8-bit red, green, blue by their luma, as the host makes it of a colour photo.
uint8_t lumaOf(uint8_t r, uint8_t g, uint8_t b);

Photo photographSheet(const SheetGeometry& geometry, const SheetContent& content, const PhotoSpec& shot);

// The straightened upright sheet, as the scanner rectifies it: the outline's
// centre line maps to the image's edges (K x Hr pixels), no light or noise.
Photo straightenedSheet(const SheetGeometry& geometry, const SheetContent& content);

}  // namespace sheetgen

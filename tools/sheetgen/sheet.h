// The printed and marked paper of one answer sheet, drawn at a chosen
// resolution as reflectance (1 white, 0 black).
#pragma once

#include "tools/sheetgen/layouts.h"

#include <cstdint>
#include <string>
#include <vector>

namespace sheetgen {

// What a mark is made with. Pencil is grey; the inks have a colour, which
// only a colour photo shows.
enum class Ink { Pencil, BlueInk, RedInk };

// Reflectance of an ink at full darkness in red, green and blue.
void inkReflectance(Ink ink, float rgb[3]);

// A mark in one bubble.
struct Mark {
  int question = 1;  // from 1
  int choice = 0;    // 0 is A
  double darkness = 0.85;  // 1 is as dark as print
  double coverage = 1.0;   // share of the bubble filled; below 0.95 it is scribbled
  Ink ink = Ink::Pencil;
};

struct SheetContent {
  std::string studentId;
  std::vector<Mark> marks;
};

// The paper, from -margin to the sheet's size + margin in both directions.
struct Raster {
  int width = 0;
  int height = 0;
  double pixelsPerUnit = 0;
  double originX = 0;  // sheet coordinates of the raster's (0, 0)
  double originY = 0;
  std::vector<float> value;

  // Bilinear reflectance at sheet coordinates; -1 off the paper.
  float sample(double x, double y) const;
};

inline constexpr float kPaper = 0.9f;
inline constexpr float kPrintInk = 0.06f;

// channel -1 is the grey a pencil-only sheet has; 0, 1, 2 are red, green and
// blue, in which the inks of the marks differ.
Raster renderSheet(const SheetGeometry& geometry, const SheetContent& content, double pixelsPerUnit, uint64_t seed,
                   int channel = -1);

// The QR code's modules, row by row (true is dark); side gets the count a side.
std::vector<bool> qrModules(const std::string& text, int* side);

}  // namespace sheetgen

// Drawing test images for the sheet finder: filled areas, turned
// rectangles and their outlines, and the blob points of an image.
#pragma once

#include "scanner/imaging/blobs.h"
#include "scanner/imaging/gray_image.h"

#include <cstdint>
#include <utility>
#include <vector>

namespace outline_drawing {

using Corners = std::vector<std::pair<double, double>>;

ImagePtr filled(int w, int h, uint8_t v);
void fillRect(GrayImage& g, int x0, int y0, int x1, int y1, uint8_t v);  // inclusive
size_t count255(const GrayImage& g);
// Corners of a w x h rectangle centred at (cx, cy), turned deg clockwise:
// top left, top right, bottom left, bottom right before the turn.
Corners turnedRect(double cx, double cy, double w, double h, double deg);
// Draws the quadrilateral's outline, stroke pixels wide, in value v.
void drawOutline(GrayImage& g, const Corners& c, double stroke, uint8_t v);
// The outline with the middle third of its top side pushed in by push.
void drawFolded(GrayImage& g, const Corners& c, double stroke, double push, uint8_t ink, uint8_t paper);
// The 255 pixels of an image as blob points, row by row.
Blob pointsOf(const GrayImage& g);
// The largest distance of a found corner from its true place.
double cornerError(const float* found, const Corners& truth);

}  // namespace outline_drawing

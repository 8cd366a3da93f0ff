// Connected regions of dark pixels (blobs) in a threshold image, where dark
// is 255 and everything else 0.
#pragma once

#include "scanner/imaging/gray_image.h"

#include <cstdint>
#include <vector>

struct BlobPoint {
  int16_t x;
  int16_t y;
};
static_assert(sizeof(BlobPoint) == 4);

using Blob = std::vector<BlobPoint>;

// Fills the 8-connected region of 255 pixels holding (x, y), which must be
// 255: marks each of its pixels 254, appends it to points in the order it
// was reached and widens the box (minima start at INT32_MAX, maxima at 0).
// The image must be at most 32767 pixels a side.
void floodFill(GrayImage& image, int32_t x, int32_t y, int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY,
               Blob* points);

// Fills the slots, largest first, with the largest blobs of more than 2000
// points that keep clear of the border by more than 3 pixels and whose box
// is larger than minWidth x minHeight either way round. Only the blobs that
// enter a slot have their points collected. The image's blob pixels are left
// at 254, those of blobs that entered a slot at 253: binarize makes both 255.
void findBlobs(GrayImage& image, std::vector<Blob>* slots, int32_t minWidth, int32_t minHeight);

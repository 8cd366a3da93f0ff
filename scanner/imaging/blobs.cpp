#include "scanner/imaging/blobs.h"

#include "scanner/imaging/scan_line_fill.h"

#include <algorithm>

namespace {

constexpr size_t kMinBlobPoints = 2000;  // a blob needs more than this
constexpr int32_t kBorder = 3;           // and must keep farther than this from the border

}  // namespace

void floodFill(GrayImage& image, int32_t x, int32_t y, int32_t* minX, int32_t* minY, int32_t* maxX, int32_t* maxY,
               Blob* points) {
  uint8_t** rows = image.m_rows;
  auto take = [&](int32_t px, int32_t py) {
    rows[py][px] = 254;
    *minX = std::min(*minX, px);
    *maxX = std::max(*maxX, px);
    *minY = std::min(*minY, py);
    *maxY = std::max(*maxY, py);
    // The narrowing relies on sides of at most 32767, which findSheet checks first.
    points->push_back({static_cast<int16_t>(px), static_cast<int16_t>(py)});
  };
  scanLineFill(
      x, y, image.width(), image.height(), [&](int32_t px, int32_t py) { return rows[py][px] == 255; }, take, take);
}

namespace {

// The blob's size and box alone: a first fill marks its pixels 254 and
// stores no point, so that the blobs that are dropped (most of them, and
// in a hostile photo millions of pixels) cost no memory.
size_t measureFill(GrayImage& image, int32_t x, int32_t y, int32_t* minX, int32_t* minY, int32_t* maxX,
                   int32_t* maxY) {
  uint8_t** rows = image.m_rows;
  size_t count = 0;
  auto take = [&](int32_t px, int32_t py) {
    rows[py][px] = 254;
    *minX = std::min(*minX, px);
    *maxX = std::max(*maxX, px);
    *minY = std::min(*minY, py);
    *maxY = std::max(*maxY, py);
    ++count;
  };
  scanLineFill(
      x, y, image.width(), image.height(), [&](int32_t px, int32_t py) { return rows[py][px] == 255; }, take, take);
  return count;
}

// The points of a blob just measured, in the order the fill reaches them:
// the same fill from the same seed over its 254 pixels, marking them 253.
Blob collectFill(GrayImage& image, int32_t x, int32_t y, size_t count) {
  uint8_t** rows = image.m_rows;
  Blob points;
  points.reserve(count);
  auto take = [&](int32_t px, int32_t py) {
    rows[py][px] = 253;
    points.push_back({static_cast<int16_t>(px), static_cast<int16_t>(py)});
  };
  scanLineFill(
      x, y, image.width(), image.height(), [&](int32_t px, int32_t py) { return rows[py][px] == 254; }, take, take);
  return points;
}

}  // namespace

void findBlobs(GrayImage& image, std::vector<Blob>* slots, int32_t minWidth, int32_t minHeight) {
  const int32_t w = image.width(), h = image.height();
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (image.m_rows[y][x] != 255) continue;
      int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
      const size_t count = measureFill(image, x, y, &minX, &minY, &maxX, &maxY);
      const int32_t bw = maxX - minX, bh = maxY - minY;
      const bool keep = count > kMinBlobPoints && minX > kBorder && minY > kBorder && maxX < w - kBorder &&
                        maxY < h - kBorder && ((bw > minWidth && bh > minHeight) || (bw > minHeight && bh > minWidth));
      if (!keep) continue;
      auto slot = std::find_if(slots->begin(), slots->end(), [&](const Blob& b) { return b.size() < count; });
      if (slot == slots->end()) continue;
      // Shift the smaller ones down, the last dropping out (and its points with it).
      slots->back() = Blob();
      std::move_backward(slot, slots->end() - 1, slots->end());
      *slot = collectFill(image, x, y, count);
    }
  }
}

/*
 * Collects the connected areas of 255 in a threshold image and keeps the largest that pass the
 * size and border checks, biggest first. The scan starts a fill at each pixel still at 255, and
 * the fill repaints what it takes, so no area is counted twice. The image is left changed;
 * findSheet binarizes it afterwards.
 */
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

void findBlobs(GrayImage& image, std::vector<Blob>* slots, int32_t minWidth, int32_t minHeight) {
  const int32_t w = image.width(), h = image.height();
  Blob points;
  for (int32_t y = 0; y < h; ++y) {
    for (int32_t x = 0; x < w; ++x) {
      if (image.m_rows[y][x] != 255) continue;
      int32_t minX = INT32_MAX, minY = INT32_MAX, maxX = 0, maxY = 0;
      floodFill(image, x, y, &minX, &minY, &maxX, &maxY, &points);
      const int32_t bw = maxX - minX, bh = maxY - minY;
      // The extents are one less than the pixel count, so bw > minWidth needs at least minWidth +
      // 2 columns. The swapped pair admits a sheet lying on its side.
      const bool keep = points.size() > kMinBlobPoints && minX > kBorder && minY > kBorder &&
                        maxX < w - kBorder && maxY < h - kBorder &&
                        ((bw > minWidth && bh > minHeight) || (bw > minHeight && bh > minWidth));
      if (keep) {
        // Sizes 9000, 5000, 0 and a new 7000 become 9000, 7000, 5000; on a tie the earlier blob
        // stays ahead.
        auto slot = std::find_if(slots->begin(), slots->end(),
                                 [&](const Blob& b) { return b.size() < points.size(); });
        if (slot != slots->end()) {
          // Shift the smaller ones down, the last dropping out.
          std::move_backward(slot, slots->end() - 1, slots->end());
          *slot = points;
        }
      }
      // Rejected blobs must be cleared too, since floodFill appends.
      points.clear();
    }
  }
}

/*
 * Converts between layout units, the rectified image and the upright sheet, and holds the planes
 * for the grid's filtering. Orientations 0 to 3 count quarter turns, and the size, QR box, turn
 * and inverse mapping must agree on them: a change to one case needs the same change in the
 * others. The image functions return new images that the caller owns.
 */
#include "scanner/grid_geometry.h"

#include <algorithm>
#include <stdexcept>

int32_t rectifiedHeight(int32_t sheetWidth, float layoutWidth, float layoutHeight) {
  return static_cast<int32_t>(static_cast<float>(sheetWidth) * layoutWidth / layoutHeight);
}

void rectifiedSize(int32_t orientation, int32_t sheetWidth, int32_t height, int32_t* w, int32_t* h) {
  const bool lying = orientation == 1 || orientation == 3;
  *w = lying ? height : sheetWidth;
  *h = lying ? sheetWidth : height;
}

float qrBoxAlong(int32_t sheetType) {
  switch (sheetType) {
    case 0: case 2: case 4: case 13: case 14: case 15:
      return 42.0f;
    default:
      return 55.0f;
  }
}

// The layout's height spans the sheet's width, hence the crossed divisions. Upright at 1000 x 1500
// with a 300 x 200 layout and boxAlong 42, the box is x 750 to 999, y 1290 to 1499. An undefined
// orientation gives an empty box, so nothing is masked.
PixelBox qrBoxPixels(int32_t orientation, int32_t w, int32_t h, float layoutWidth, float layoutHeight,
                     float boxAlong) {
  const float fw = static_cast<float>(w), fh = static_cast<float>(h);
  auto across = [&](float size) { return static_cast<int32_t>(50.0f * size / layoutHeight); };
  auto along = [&](float size) { return static_cast<int32_t>(boxAlong * size / layoutWidth); };
  switch (orientation) {
    case 0: return {w - across(fw), w, h - along(fh), h};
    case 1: return {w - along(fw), w, 0, across(fh)};
    case 2: return {0, across(fw), 0, along(fh)};
    case 3: return {0, along(fw), h - across(fh), h};
    default: return {};
  }
}

int32_t uprightTurn(int32_t orientation) {
  switch (orientation) {
    case 1: return 90;
    case 2: return 180;
    case 3: return 270;
    default: return 0;
  }
}

const char* orientationMessage(int32_t orientation) {
  switch (orientation) {
    case 0: return nullptr;
    case 1: return "orientation val is 90";
    case 2: return "orientation val is 180";
    case 3: return "orientation val is 270";
    default: return "orientation val is UNDEFINED";
  }
}

ImageHandle* turnUpright(const ImageHandle* image, int32_t orientation) {
  const int32_t turn = uprightTurn(orientation);
  return turn ? image->m_image->rotateImage(turn) : cloneImage(image->m_image);
}

ImageHandle* columnStrip(const ImageHandle* image, int32_t k, int32_t columns) {
  const int32_t w = image->m_image->width(), h = image->m_image->height();
  // Multiplying before dividing makes neighbouring strips meet without gaps: width 1000 in three
  // columns is cut at 333 and 666.
  return cropImage(image, k * w / columns, 0, (k + 1) * w / columns, h);
}

void uprightToRectified(int32_t orientation, double px, double py, int32_t w, int32_t h, int32_t* x, int32_t* y) {
  const int32_t ux = static_cast<int32_t>(px), uy = static_cast<int32_t>(py);
  // With w = 1500, h = 1000 and orientation 1, (10, 20) turns to (979, 10), and this gives (10,
  // 20) back. Results are not clamped; prepareGrid does that.
  switch (orientation) {
    case 1:  // turned by 90: (x, y) went to (h - 1 - y, x)
      *x = uy;
      *y = h - 1 - ux;
      break;
    case 2:
      *x = w - 1 - ux;
      *y = h - 1 - uy;
      break;
    case 3:  // turned by 270: (x, y) went to (y, w - 1 - x)
      *x = w - 1 - uy;
      *y = ux;
      break;
    default:
      *x = ux;
      *y = uy;
      break;
  }
}

PlaneBuffer::PlaneBuffer(int32_t size) {
  // The limit keeps the count, at most 8192 x 8192 = 67108864, within an int.
  if (size <= 0 || size > 8192) throw std::length_error("plane size");
  const size_t n = static_cast<size_t>(size) * static_cast<size_t>(size);
  m_re.assign(n, 0.0f);
  m_im.assign(n, 0.0f);
  m_plane.count = static_cast<int>(n);
  m_plane.re = m_re.data();
  m_plane.im = m_im.data();
}

void PlaneBuffer::free() {
  // Swapping with an empty vector releases the storage, which clear() need not do. Pointers taken
  // from re() or im() earlier are dead afterwards.
  std::vector<float>().swap(m_re);
  std::vector<float>().swap(m_im);
  m_plane = ComplexPlane{};
}

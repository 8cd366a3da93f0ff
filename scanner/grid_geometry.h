// Pieces of the grading step that are plain arithmetic on sizes and frames:
// the rectified size, the QR box, turning a sheet upright, the column strips,
// and the planes the bubble grid is filtered in.
#pragma once

#include "scanner/bubble_templates.h"
#include "scanner/imaging/fft.h"
#include "scanner/imaging/gray_image.h"

#include <cstdint>
#include <vector>

// Height of the rectified sheet: trunc(K * W / H), K its width in pixels, W x H the layout.
int32_t rectifiedHeight(int32_t sheetWidth, float layoutWidth, float layoutHeight);

// The size the sheet is rectified to before it is turned upright: K x Hr,
// or Hr x K for a sheet lying a quarter turn (orientations 1 and 3).
void rectifiedSize(int32_t orientation, int32_t sheetWidth, int32_t height, int32_t* w, int32_t* h);

// The QR box's length along the sheet, in layout units.
float qrBoxAlong(int32_t sheetType);

// Pixels x0 <= x < x1, y0 <= y < y1; empty when x0 >= x1.
struct PixelBox {
  int32_t x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool contains(int32_t x, int32_t y) const { return x >= x0 && x < x1 && y >= y0 && y < y1; }
};

// The QR box in a rectified image w x h that is not yet turned upright.
PixelBox qrBoxPixels(int32_t orientation, int32_t w, int32_t h, float layoutWidth, float layoutHeight,
                     float boxAlong);

// Degrees that turn a rectified image of this orientation upright: 90, 180,
// 270, or 0 for 0 and the undefined 4.
int32_t uprightTurn(int32_t orientation);
// The text the grading step reports for the orientation; null for 0.
const char* orientationMessage(int32_t orientation);

// A copy of image turned upright for the orientation.
ImageHandle* turnUpright(const ImageHandle* image, int32_t orientation);

// Column k of `columns` equal strips of the image, full height.
ImageHandle* columnStrip(const ImageHandle* image, int32_t k, int32_t columns);

// A point (px, py) of the upright sheet in the frame of the rectified image
// (w x h, before it was turned): the exact inverse of the turn.
void uprightToRectified(int32_t orientation, double px, double py, int32_t w, int32_t h, int32_t* x, int32_t* y);

// An N x N complex plane whose arrays are zeroed and owned here.
class PlaneBuffer {
 public:
  explicit PlaneBuffer(int32_t size);
  PlaneBuffer(const PlaneBuffer&) = delete;
  PlaneBuffer& operator=(const PlaneBuffer&) = delete;

  ComplexPlane* plane() { return &m_plane; }
  float* re() { return m_re.data(); }
  float* im() { return m_im.data(); }
  const float* re() const { return m_re.data(); }
  const float* im() const { return m_im.data(); }
  void free();  // gives the memory back before the buffer goes

 private:
  std::vector<float> m_re, m_im;
  ComplexPlane m_plane;
};

// The disc and outline kernels' transforms for one plane size and one set
// of ring radii.
struct BubbleKernels {
  BubbleKernels(int32_t n, const RingRadii& r) : size(n), radii(r), disc(n), ring(n) {}
  int32_t size;
  RingRadii radii;
  PlaneBuffer disc, ring;
};

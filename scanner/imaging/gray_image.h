// 8-bit grey images and the operations the scanner runs on them.
// 0 is black, 255 white. Operations that make a new image return it in a new
// ImageHandle that the caller owns; only binarize and mirror work in place.
#pragma once

#include <cstdint>
#include <memory>

class ImageHandle;

class GrayImage {
 public:
  // A new image with indeterminate contents. Throws std::bad_alloc.
  GrayImage(int32_t width, int32_t height);
  // Takes buffer (width x height bytes, rows back to back) without copying;
  // with owns set the buffer, which must come from malloc, is freed with free.
  GrayImage(uint8_t* buffer, int32_t width, int32_t height, bool owns);
  // A copy of the pixels x0 <= x < x1, y0 <= y < y1 of source's image.
  // Throws std::out_of_range when the rectangle does not lie inside it.
  GrayImage(const ImageHandle* source, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
  ~GrayImage();

  GrayImage(const GrayImage&) = delete;
  GrayImage& operator=(const GrayImage&) = delete;

  uint8_t* pixels() { return m_pixels; }
  const uint8_t* pixels() const { return m_pixels; }
  int32_t width() const { return m_width; }
  int32_t height() const { return m_height; }
  uint8_t* row(int32_t y) { return m_rows[y]; }
  const uint8_t* row(int32_t y) const { return m_rows[y]; }

  GrayImage* clone() const;
  void copyTo(uint8_t* buffer) const;

  // Mean over a 64 x 64 window (32 before the centre, 31 after it, in each
  // direction), as the mean of the row means, each rounded down. Along a side
  // shorter than 65 pixels the window is the whole side.
  ImageHandle* localMeanImage() const;
  // 255 where pixel * 100 <= mean * percent (dark against its neighbourhood), else 0.
  ImageHandle* thresholdAgainstMean(const ImageHandle* mean, int32_t percent) const;
  void binarize();  // below 128: 0, else 255
  void mirror();    // left to right
  // 90 (clockwise), 180 or 270; any other angle gives a handle without an image.
  ImageHandle* rotateImage(int32_t degrees) const;
  ImageHandle* resize(int32_t newWidth, int32_t newHeight) const;
  // Rectifies the quadrilateral with corners top left (x1, y1), top right,
  // bottom left, bottom right into a width x height image. Pixels whose
  // source area leaves this image are 0, like those that find no sample.
  ImageHandle* warpPerspective(float width, float height, float x1, float y1, float x2, float y2,
                               float x3, float y3, float x4, float y4) const;

  uint8_t* m_pixels = nullptr;
  uint8_t** m_rows = nullptr;  // entry y points at row y of m_pixels
  int32_t m_width = 0;
  int32_t m_height = 0;
  bool m_ownsPixels = false;

 private:
  void buildRows();
};

// Owning holder of an image. release() frees the image it owns; the
// destructor releases too, so a handle held in a unique_ptr cleans up.
class ImageHandle {
 public:
  explicit ImageHandle(GrayImage* image = nullptr, bool owns = true)
      : m_image(image), m_ownsImage(owns) {}
  ~ImageHandle() { release(); }

  ImageHandle(const ImageHandle&) = delete;
  ImageHandle& operator=(const ImageHandle&) = delete;

  void release();

  GrayImage* m_image;
  bool m_ownsImage;
};

using ImagePtr = std::unique_ptr<ImageHandle>;

ImageHandle* allocImage(int32_t width, int32_t height);
// With owns the buffer (from malloc) belongs to the image, also when this throws.
ImageHandle* wrapImage(uint8_t* buffer, int32_t width, int32_t height, bool owns);
ImageHandle* cropImage(const ImageHandle* source, int32_t x0, int32_t y0, int32_t x1, int32_t y1);
ImageHandle* cloneImage(const GrayImage* source);

// Bilinear blend of the four pixels around (x, y) in single precision.
float bilinearSample(float topLeft, float topRight, float bottomLeft, float bottomRight, float x,
                     float y);

// Coefficients of the perspective map that takes (0, 0), (width, 0),
// (0, height), (width, height) to the four points, in that order:
//   u = (h1 x + h2 y + h3) / (h7 x + h8 y + 1), v = (h4 x + h5 y + h6) / (h7 x + h8 y + 1).
// Throws the matrix library's exception when the points give a singular system.
void computeHomography(float width, float height, float x1, float y1, float x2, float y2, float x3,
                       float y3, float x4, float y4, float* h1, float* h2, float* h3, float* h4,
                       float* h5, float* h6, float* h7, float* h8);

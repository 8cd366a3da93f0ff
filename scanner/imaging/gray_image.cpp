/*
 * Keeps 8-bit gray images as one packed block of pixels plus a table of row pointers, and derives
 * other images from them. Filters, crops, turns and resizes leave the source alone and return a
 * new handle that the caller must release; binarize and mirror work in place. Thresholding takes
 * two steps: localMeanImage first, then thresholdAgainstMean with that mean at the same size.
 * Large images are filtered in bands, each writing only its own rows or columns. Owned pixels go
 * back through free, so a buffer handed over with ownership must come from malloc or its like.
 */
#include "scanner/imaging/gray_image.h"

#include "platform/large_buffer.h"
#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <new>
#include <stdexcept>
#include <vector>

namespace {

constexpr int32_t kHalfWindow = 32;  // the window runs 32 pixels before its centre, 31 after
// Has to stay the base-2 logarithm of 2 * kHalfWindow, because both passes divide their window
// sums by shifting.
constexpr int32_t kWindowShift = 6;  // 64 pixels

uint8_t* mallocPixels(int32_t width, int32_t height) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  // Widened before multiplying, so the product is not limited to 32 bits. An empty image still
  // gets one byte, which keeps its pixel pointer non-null.
  size_t n = static_cast<size_t>(width) * static_cast<size_t>(height);
  // Freed with free, as every pixel buffer is.
  auto* p = reinterpret_cast<uint8_t*>(platform::allocateLargeBuffer(n == 0 ? 1 : n).release());
  if (!p) throw std::bad_alloc();
  return p;
}

// Horizontal pass of the local mean, one row.
void meanAlongRow(const uint8_t* src, int32_t* dst, int32_t width) {
  // At 64 pixels the row still counts as narrow; at 65 exactly one centre, x = 32, has a full
  // window. In the wide case the 32 entries at each end of dst are left unwritten, and the caller
  // must not read them.
  if (width <= 2 * kHalfWindow) {
    // Narrower than the window: the whole row is the window.
    int64_t sum = 0;
    for (int32_t x = 0; x < width; ++x) sum += src[x];
    int32_t mean = width > 0 ? static_cast<int32_t>(sum / width) : 0;
    for (int32_t x = 0; x < width; ++x) dst[x] = mean;
    return;
  }
  int32_t sum = 0;
  for (int32_t x = 0; x < 2 * kHalfWindow; ++x) sum += src[x];
  for (int32_t x = kHalfWindow; x <= width - kHalfWindow - 1; ++x) {
    dst[x] = sum >> kWindowShift;
    // The window of x covers x - 32 to x + 31, so moving to x + 1 takes in x + 32 and drops x -
    // 32.
    if (x + kHalfWindow < width) sum += src[x + kHalfWindow] - src[x - kHalfWindow];
  }
}

}  // namespace

GrayImage::GrayImage(int32_t width, int32_t height)
    : m_width(width), m_height(height), m_ownsPixels(true) {
  m_pixels = mallocPixels(width, height);
  // A constructor that throws never reaches the destructor, so the pixels have to be freed here.
  try {
    buildRows();
  } catch (...) {
    std::free(m_pixels);
    throw;
  }
}

GrayImage::GrayImage(uint8_t* buffer, int32_t width, int32_t height, bool owns)
    : m_pixels(buffer), m_width(width), m_height(height), m_ownsPixels(owns) {
  if (width < 0 || height < 0) throw std::invalid_argument("negative image size");
  buildRows();  // when this throws, the caller still owns buffer
}

GrayImage::GrayImage(const ImageHandle* source, int32_t x0, int32_t y0, int32_t x1, int32_t y1)
    : m_width(x1 - x0), m_height(y1 - y0), m_ownsPixels(true) {
  const GrayImage* src = source ? source->m_image : nullptr;
  // x1 and y1 are exclusive, and an empty rectangle (x0 = x1) is accepted. The check comes before
  // the allocation, so a refused crop has nothing to give back.
  if (!src || x0 < 0 || y0 < 0 || x1 < x0 || y1 < y0 || x1 > src->m_width || y1 > src->m_height) {
    throw std::out_of_range("crop rectangle outside the image");
  }
  m_pixels = mallocPixels(m_width, m_height);
  try {
    buildRows();
  } catch (...) {
    std::free(m_pixels);
    throw;
  }
  for (int32_t y = 0; y < m_height; ++y) {
    if (m_width > 0) std::memcpy(m_rows[y], src->m_rows[y0 + y] + x0, static_cast<size_t>(m_width));
  }
}

GrayImage::~GrayImage() {
  if (m_ownsPixels) std::free(m_pixels);
  delete[] m_rows;
}

// Rows lie m_width bytes apart without padding. The table has one entry more than there are rows;
// that last one is not set and must not be read.
void GrayImage::buildRows() {
  m_rows = new uint8_t*[static_cast<size_t>(m_height) + 1];
  for (int32_t y = 0; y < m_height; ++y) m_rows[y] = m_pixels + static_cast<size_t>(y) * m_width;
}

GrayImage* GrayImage::clone() const {
  auto* copy = new GrayImage(m_width, m_height);
  copyTo(copy->m_pixels);
  return copy;
}

// The buffer must hold m_width * m_height bytes; rows are written to it without gaps.
void GrayImage::copyTo(uint8_t* buffer) const {
  for (int32_t y = 0; y < m_height; ++y) {
    if (m_width > 0) std::memcpy(buffer + static_cast<size_t>(y) * m_width, m_rows[y], static_cast<size_t>(m_width));
  }
}

namespace {

// 262144 pixels, so a 512 x 512 image is the first square power of two to be split.
constexpr int64_t kLargeImage = 1 << 18;  // pixels; smaller ones are done on one thread

}  // namespace

ImageHandle* GrayImage::localMeanImage() const {
  const int32_t w = m_width, h = m_height;
  ImagePtr result(allocImage(w, h));
  GrayImage& out = *result->m_image;
  const bool large = static_cast<int64_t>(w) * h >= kLargeImage;

  // Horizontal pass. The running sums stay below 64 * 255, so the temporary
  // image holds them as bytes once divided.
  GrayImage tmp(w, h);
  const bool wide = w > 2 * kHalfWindow;
  // Only columns with a full window are computed: for w = 100 these are 32 to 67, the same range
  // meanAlongRow fills.
  const int32_t xBegin = wide ? kHalfWindow : 0;
  const int32_t xEnd = wide ? w - kHalfWindow : w;  // exclusive
  forBands(h, 16, large, [&](int32_t firstRow, int32_t lastRow) {
    std::vector<int32_t> line(static_cast<size_t>(w));
    for (int32_t y = firstRow; y < lastRow; ++y) {
      meanAlongRow(m_rows[y], line.data(), w);
      uint8_t* t = tmp.m_rows[y];
      for (int32_t x = xBegin; x < xEnd; ++x) t[x] = static_cast<uint8_t>(line[x]);
    }
  });

  // Vertical pass, row by row with one running sum per column, in bands of columns.
  if (h > 2 * kHalfWindow) {
    // Split by columns rather than rows, so that each band carries its running sums down the full
    // height instead of adding up 64 rows afresh at its start.
    forBands(xEnd - xBegin, 64, large, [&](int32_t first, int32_t last) {
      const int32_t x0 = xBegin + first, x1 = xBegin + last;
      std::vector<int32_t> colSum(static_cast<size_t>(w), 0);
      for (int32_t y = 0; y < 2 * kHalfWindow; ++y) {
        const uint8_t* t = tmp.m_rows[y];
        for (int32_t x = x0; x < x1; ++x) colSum[x] += t[x];
      }
      // Row r averages rows r - 32 to r + 31 of tmp, which is why the horizontal pass must have
      // finished for all rows first.
      for (int32_t r = kHalfWindow; r <= h - kHalfWindow - 1; ++r) {
        uint8_t* o = out.m_rows[r];
        for (int32_t x = x0; x < x1; ++x) o[x] = static_cast<uint8_t>(colSum[x] >> kWindowShift);
        if (r + kHalfWindow < h) {
          const uint8_t* add = tmp.m_rows[r + kHalfWindow];
          const uint8_t* sub = tmp.m_rows[r - kHalfWindow];
          for (int32_t x = x0; x < x1; ++x) colSum[x] += add[x] - sub[x];
        }
      }
    });
    // Top and bottom borders repeat the first and last computed rows.
    for (int32_t r = 0; r < kHalfWindow; ++r) {
      std::memcpy(out.m_rows[r] + xBegin, out.m_rows[kHalfWindow] + xBegin, static_cast<size_t>(xEnd - xBegin));
    }
    for (int32_t r = h - kHalfWindow; r < h; ++r) {
      std::memcpy(out.m_rows[r] + xBegin, out.m_rows[h - kHalfWindow - 1] + xBegin,
                  static_cast<size_t>(xEnd - xBegin));
    }
  } else if (h > 0) {
    // Lower than the window: the whole column is the window.
    std::vector<int32_t> colSum(static_cast<size_t>(w), 0);
    for (int32_t y = 0; y < h; ++y) {
      const uint8_t* t = tmp.m_rows[y];
      for (int32_t x = xBegin; x < xEnd; ++x) colSum[x] += t[x];
    }
    // h is 1 to 64 here and seldom a power of two, hence a true division in place of the shift.
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* o = out.m_rows[y];
      for (int32_t x = xBegin; x < xEnd; ++x) o[x] = static_cast<uint8_t>(colSum[x] / h);
    }
  }

  // Left and right borders repeat the first and last computed columns, in every row.
  if (wide) {
    // Has to follow the vertical pass and its border rows: the corners take their value from
    // column 32 or w - 33 of their own row, which must be filled by then.
    for (int32_t y = 0; y < h; ++y) {
      uint8_t* o = out.m_rows[y];
      std::memset(o, o[kHalfWindow], kHalfWindow);
      std::memset(o + w - kHalfWindow, o[w - kHalfWindow - 1], kHalfWindow);
    }
  }
  return result.release();
}

ImageHandle* GrayImage::thresholdAgainstMean(const ImageHandle* mean, int32_t percent) const {
  const GrayImage* m = mean ? mean->m_image : nullptr;
  if (!m || m->m_width != m_width || m->m_height != m_height) {
    throw std::invalid_argument("mean image of another size");
  }
  ImageHandle* result = allocImage(m_width, m_height);
  GrayImage& out = *result->m_image;
  forBands(m_height, 16, static_cast<int64_t>(m_width) * m_height >= kLargeImage, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y < last; ++y) {
      const uint8_t* s = m_rows[y];
      const uint8_t* mm = m->m_rows[y];
      uint8_t* o = out.m_rows[y];
      for (int32_t x = 0; x < m_width; ++x) {
        // Dark pixels become 255. Cross-multiplying avoids rounding a quotient: with percent 95
        // and a mean of 200, a pixel of 190 gives 19000 <= 19000 and is dark, while 191 is not.
        // Black on a black surround (0 <= 0) is dark too.
        o[x] = static_cast<int32_t>(s[x]) * 100 <= static_cast<int32_t>(mm[x]) * percent ? 255 : 0;
      }
    }
  });
  return result;
}

void GrayImage::binarize() {
  for (int32_t y = 0; y < m_height; ++y) {
    uint8_t* r = m_rows[y];
    // 127 becomes 0 and 128 becomes 255.
    for (int32_t x = 0; x < m_width; ++x) r[x] = r[x] < 128 ? 0 : 255;
  }
}

void GrayImage::mirror() {
  for (int32_t y = 0; y < m_height; ++y) {
    uint8_t* r = m_rows[y];
    // With an odd width the middle column stays put: for 5 pixels, 0 swaps with 4 and 1 with 3.
    for (int32_t x = 0; x < m_width / 2; ++x) {
      uint8_t t = r[x];
      r[x] = r[m_width - 1 - x];
      r[m_width - 1 - x] = t;
    }
  }
}

ImageHandle* GrayImage::rotateImage(int32_t degrees) const {
  const int32_t W = m_width, H = m_height;
  if (degrees == 180) {
    ImageHandle* result = allocImage(W, H);
    for (int32_t y = 0; y < H; ++y) {
      const uint8_t* s = m_rows[y];
      uint8_t* d = result->m_image->m_rows[H - 1 - y];
      for (int32_t x = 0; x < W; ++x) d[W - 1 - x] = s[x];
    }
    return result;
  }
  if (degrees == 90 || degrees == 270) {
    ImageHandle* result = allocImage(H, W);
    uint8_t** d = result->m_image->m_rows;
    for (int32_t y = 0; y < H; ++y) {
      const uint8_t* s = m_rows[y];
      if (degrees == 90) {
        // Clockwise: the source's top left pixel lands at the top right, and each source row
        // becomes a column. The 270 case sends it to the bottom left.
        for (int32_t x = 0; x < W; ++x) d[x][H - 1 - y] = s[x];
      } else {
        for (int32_t x = 0; x < W; ++x) d[W - 1 - x][y] = s[x];
      }
    }
    return result;
  }
  // Any other angle, 0 included, yields a handle whose m_image is null, so check it before
  // touching pixels.
  return new ImageHandle(nullptr, true);
}

ImageHandle* GrayImage::resize(int32_t newWidth, int32_t newHeight) const {
  ImageHandle* result = allocImage(newWidth, newHeight);
  GrayImage& out = *result->m_image;
  const float W1 = static_cast<float>(m_width - 1);
  const float H1 = static_cast<float>(m_height - 1);
  const float nw = static_cast<float>(newWidth);
  const float nh = static_cast<float>(newHeight);
  for (float y = 0; y < nh; y += 1.0f) {
    uint8_t* o = out.m_rows[static_cast<int32_t>(y)];
    // Each new pixel averages bilinear samples taken one source pixel apart over its box. Going
    // from 101 to 50 pixels makes the box 100 / 50 = 2 wide, so two samples per axis; when
    // enlarging, the box is narrower than a pixel and one sample does.
    const float y0 = H1 * y / nh;
    const float y1 = H1 * (y + 1.0f) / nh;
    for (float x = 0; x < nw; x += 1.0f) {
      const float x0 = W1 * x / nw;
      const float x1 = W1 * (x + 1.0f) / nw;
      float sum = 0;
      int32_t count = 0;
      for (float yy = y0; yy < y1; yy += 1.0f) {
        const int32_t iy = static_cast<int32_t>(yy);
        const int32_t iy1 = iy + 1 < m_height ? iy + 1 : iy;
        for (float xx = x0; xx < x1; xx += 1.0f) {
          const int32_t ix = static_cast<int32_t>(xx);
          const int32_t ix1 = ix + 1 < m_width ? ix + 1 : ix;
          sum += bilinearSample(m_rows[iy][ix], m_rows[iy][ix1], m_rows[iy1][ix], m_rows[iy1][ix1], xx, yy);
          ++count;
        }
      }
      o[static_cast<int32_t>(x)] = count ? static_cast<uint8_t>(static_cast<int32_t>(sum / static_cast<float>(count))) : 0;
    }
  }
  return result;
}

void ImageHandle::release() {
  // The image's own destructor decides whether the pixels are freed too. Clearing the pointer
  // makes a second call harmless.
  if (m_ownsImage && m_image) delete m_image;
  m_image = nullptr;
}

namespace {

ImageHandle* holdImage(std::unique_ptr<GrayImage> image) {
  // The unique_ptr lets go only once the handle exists, so a failed allocation still deletes the
  // image.
  auto* handle = new ImageHandle(image.get(), true);
  image.release();
  return handle;
}

}  // namespace

ImageHandle* allocImage(int32_t width, int32_t height) {
  return holdImage(std::make_unique<GrayImage>(width, height));
}

ImageHandle* wrapImage(uint8_t* buffer, int32_t width, int32_t height, bool owns) {
  // The buffer is handed over even when wrapping fails.
  try {
    auto handle = std::make_unique<ImageHandle>(nullptr, true);
    // Built as not owning, with the flag set once nothing more can throw. Otherwise the image's
    // destructor and the catch block could both free the buffer.
    auto image = std::make_unique<GrayImage>(buffer, width, height, false);
    image->m_ownsPixels = owns;
    handle->m_image = image.release();
    return handle.release();
  } catch (...) {
    if (owns) std::free(buffer);
    throw;
  }
}

ImageHandle* cropImage(const ImageHandle* source, int32_t x0, int32_t y0, int32_t x1, int32_t y1) {
  return holdImage(std::make_unique<GrayImage>(source, x0, y0, x1, y1));
}

ImageHandle* cloneImage(const GrayImage* source) {
  return holdImage(std::unique_ptr<GrayImage>(source->clone()));
}

float bilinearSample(float topLeft, float topRight, float bottomLeft, float bottomRight, float x, float y) {
  // Only the fractions of x and y count. For x = 2.25, y = 5.5, a top pair of 100 and 200 gives
  // 125; with a bottom pair of 0 the result is 62.5.
  const float fx = x - std::floor(x);
  const float fy = y - std::floor(y);
  const float top = (1.0f - fx) * topLeft + fx * topRight;
  const float bottom = (1.0f - fx) * bottomLeft + fx * bottomRight;
  return (1.0f - fy) * top + fy * bottom;
}

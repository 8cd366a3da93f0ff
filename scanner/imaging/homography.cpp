// Perspective rectification: the eight-coefficient map and the warp through it.
#include "scanner/imaging/gray_image.h"

#include "scanner/imaging/thread_pool.h"

#include <newmat/newmat.h>


#include <cstring>
#include <stdexcept>

// Multiplying each quotient of the map by its denominator gives two linear equations per corner,
// one for u and one for v. Four corners thus give eight equations for the eight coefficients. The
// work is done in double and narrowed to float at the end.
void computeHomography(float width, float height, float x1, float y1, float x2, float y2, float x3,
                       float y3, float x4, float y4, float* h1, float* h2, float* h3, float* h4,
                       float* h5, float* h6, float* h7, float* h8) {
  using NEWMAT::Matrix;
  const double rect[4][2] = {{0, 0}, {width, 0}, {0, height}, {width, height}};
  const double image[4][2] = {{x1, y1}, {x2, y2}, {x3, y3}, {x4, y4}};

  Matrix A(8, 8);
  // The loop below sets only the nonzero pattern, so the other entries must start at zero.
  A = 0.0;
  Matrix b(8, 1);
  for (int k = 1; k <= 4; ++k) {
    const double x = rect[k - 1][0], y = rect[k - 1][1];
    const double u = image[k - 1][0], v = image[k - 1][1];
    // Matrix indices start at 1: corner k fills rows 2k - 1 and 2k. If (100, 0) maps to (120, 10),
    // row 3 reads 100 0 1 0 0 0 -12000 0 = 120 and row 4 reads 0 0 0 100 0 1 -1000 0 = 10.
    const int r = 2 * k - 1;
    A(r, 1) = x;
    A(r, 2) = y;
    A(r, 3) = 1;
    A(r, 7) = -x * u;
    A(r, 8) = -y * u;
    b(r, 1) = u;
    A(r + 1, 4) = x;
    A(r + 1, 5) = y;
    A(r + 1, 6) = 1;
    A(r + 1, 7) = -x * v;
    A(r + 1, 8) = -y * v;
    b(r + 1, 1) = v;
  }
  // Normal equations, as the least-squares solution of the 8 x 8 system.
  Matrix solve = (A.t() * A).i() * A.t();
  Matrix h = solve * b;

  float* out[8] = {h1, h2, h3, h4, h5, h6, h7, h8};
  for (int i = 0; i < 8; ++i) *out[i] = static_cast<float>(h(i + 1, 1));
}

ImageHandle* GrayImage::warpPerspective(float width, float height, float x1, float y1, float x2, float y2,
                                        float x3, float y3, float x4, float y4) const {
  float h1, h2, h3, h4, h5, h6, h7, h8;
  computeHomography(width, height, x1, y1, x2, y2, x3, y3, x4, y4, &h1, &h2, &h3, &h4, &h5, &h6, &h7, &h8);

  if (!(width >= 0 && height >= 0 && width < 1.0e9f && height < 1.0e9f)) {
    throw std::invalid_argument("warp size out of range");
  }
  const int32_t outW = static_cast<int32_t>(width);
  const int32_t outH = static_cast<int32_t>(height);
  // Whole sizes are what callers pass; the loops stop at the image's edge either way.
  const float xLimit = static_cast<float>(outW);
  ImageHandle* result = allocImage(outW, outH);
  GrayImage& out = *result->m_image;
  // Pixels whose source area leaves the photo are never written below: they
  // read as 0, the value of a pixel that finds no sample.
  for (int32_t y = 0; y < outH; ++y) {
    if (outW > 0) std::memset(out.m_rows[y], 0, static_cast<size_t>(outW));
  }

  const float W = static_cast<float>(m_width);
  const float H = static_cast<float>(m_height);
  // Every output pixel is its own, so bands of rows on the scanner's threads
  // give the single thread's image.
  auto rows = [&](int32_t firstRow, int32_t lastRow) {
    for (int32_t row = firstRow; row < lastRow; ++row) {
      const float y = static_cast<float>(row);
      uint8_t* o = out.m_rows[row];
      for (float x = 0; x < xLimit; x += 1.0f) {
        const float d0 = h7 * x + h8 * y + 1.0f;
        const float sx0 = (h1 * x + h2 * y + h3) / d0;
        const float sy0 = (h4 * x + h5 * y + h6) / d0;
        const float xe = x + 1.0f, ye = y + 1.0f;
        const float d1 = h7 * xe + h8 * ye + 1.0f;
        const float sx1 = (h1 * xe + h2 * ye + h3) / d1;
        const float sy1 = (h4 * xe + h5 * ye + h6) / d1;
        if (!(sx0 >= 0 && sx0 < W && sx1 >= 1 && sx1 < W && sy0 >= 0 && sy0 < H && sy1 >= 1 && sy1 < H)) {
          continue;
        }
        float sum = 0;
        int32_t count = 0;
        if (sx0 <= sx1) {
          for (float xx = sx0; xx <= sx1; xx += 1.0f) {
            if (!(sy0 <= sy1)) continue;
            for (float yy = sy0; yy <= sy1; yy += 1.0f) {
              if (xx >= 2 && yy >= 2 && xx < W - 2 && yy < H - 2) {
                const int32_t ix = static_cast<int32_t>(xx);
                const int32_t iy = static_cast<int32_t>(yy);
                const uint8_t* r0 = m_rows[iy];
                const uint8_t* r1 = m_rows[iy + 1];
                sum += bilinearSample(r0[ix], r0[ix + 1], r1[ix], r1[ix + 1], xx, yy);
                ++count;
              }
            }
          }
        }
        o[static_cast<int32_t>(x)] =
            count ? static_cast<uint8_t>(static_cast<int32_t>(sum / static_cast<float>(count))) : 0;
      }
    }
  };
  forBands(outH, 8, static_cast<int64_t>(outW) * outH >= (1 << 14), rows);
  return result;
}

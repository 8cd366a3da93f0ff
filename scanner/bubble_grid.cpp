// The bubble grid: the darkness of the rectified sheet filtered in the
// frequency domain with a disc kernel and an outline kernel, so that filled
// bubbles stand out as bright blobs and printed rings do not.
#include "scanner/bubble_templates.h"
#include "scanner/grid_geometry.h"
#include "scanner/imaging/thread_pool.h"
#include "scanner/processor.h"

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace {

constexpr int32_t kBorder = 10;  // no darkness this close to the image's edge
constexpr int32_t kTrialMargin = 8;

// The two kernels' transforms depend only on the plane's size and the ring
// radii, which the sheet type fixes: a class photographed one sheet after
// another reuses them. One set is kept (4 MiB for 512 x 512 planes), and
// read in place by every sheet that shares it.
class KernelCache {
 public:
  std::shared_ptr<const BubbleKernels> find(int32_t n, const RingRadii& r) {
    std::lock_guard<std::mutex> g(lock_);
    if (!kept_ || kept_->size != n || std::memcmp(&kept_->radii, &r, sizeof r) != 0) return nullptr;
    return kept_;
  }
  void keep(std::shared_ptr<const BubbleKernels> kernels) {
    std::lock_guard<std::mutex> g(lock_);
    kept_ = std::move(kernels);
  }

 private:
  std::mutex lock_;
  std::shared_ptr<const BubbleKernels> kept_;
};

// The paper's own brightness round every pixel: the mean over the local
// mean's window (64 x 64, clamped to the image) of the pixels the threshold
// left light. The plain local mean is pulled down by the ink nearby, so the
// darkness against it depended on a bubble's neighbours: the last ring of a
// row and the last row of a column, with paper beside them, read darker than
// the rest, and a light mark inside a heavy ring read lighter than its mean.
// Where the whole window is dark the local mean stands in.
// Rows y0 <= y < y1 into out ((y1 - y0) x w); the sums are whole numbers, so
// a band started anywhere gives the rows a walk from the top gives.
void paperMeanRows(const GrayImage& R, const GrayImage& M, const GrayImage& T, int32_t y0, int32_t y1,
                   uint8_t* out) {
  const int32_t w = R.width(), h = R.height();
  constexpr int32_t kBefore = 32, kAfter = 31;
  // Column sums of light pixels (value, count) over the window's rows,
  // slid down the band; each row's window then slides across.
  std::vector<int64_t> colSum(static_cast<size_t>(w), 0);
  std::vector<int32_t> colCount(static_cast<size_t>(w), 0);
  auto addRow = [&](int32_t y, int32_t sign) {
    const uint8_t* r = R.row(y);
    const uint8_t* t = T.row(y);
    for (int32_t x = 0; x < w; ++x) {
      if (t[x] == 0) {
        colSum[x] += sign * r[x];
        colCount[x] += sign;
      }
    }
  };
  for (int32_t y = std::max(0, y0 - kBefore); y < std::min(h, y0 + kAfter + 1); ++y) addRow(y, 1);
  for (int32_t y = y0; y < y1; ++y) {
    if (y > y0) {
      if (y + kAfter < h) addRow(y + kAfter, 1);
      if (y - kBefore - 1 >= 0) addRow(y - kBefore - 1, -1);
    }
    int64_t sum = 0;
    int64_t count = 0;
    for (int32_t x = 0; x < std::min(w, kAfter + 1); ++x) sum += colSum[x], count += colCount[x];
    const uint8_t* m = M.row(y);
    uint8_t* o = out + static_cast<size_t>(y - y0) * w;
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + kAfter < w) sum += colSum[x + kAfter], count += colCount[x + kAfter];
        if (x - kBefore - 1 >= 0) sum -= colSum[x - kBefore - 1], count -= colCount[x - kBefore - 1];
      }
      o[x] = count > 0 ? static_cast<uint8_t>(sum / count) : m[x];
    }
  }
}

// D (N x N) = paper - R inside the image, away from its border and the QR
// box; the rest of D is left as it is. In bands of rows on the scanner's threads.
void fillDarkness(const GrayImage& R, const GrayImage& M, const GrayImage& T, const PixelBox& qr, int32_t N,
                  float* D) {
  const int32_t w = R.width(), h = R.height();
  forBands(std::max(0, h - 2 * kBorder), 64, true, [&](int32_t first, int32_t last) {
    const int32_t y0 = first + kBorder, y1 = last + kBorder;
    std::vector<uint8_t> paper(static_cast<size_t>(y1 - y0) * static_cast<size_t>(w));
    paperMeanRows(R, M, T, y0, y1, paper.data());
    for (int32_t y = y0; y < y1; ++y) {
      const uint8_t* r = R.row(y);
      const uint8_t* m = paper.data() + static_cast<size_t>(y - y0) * w;
      float* d = D + static_cast<size_t>(y) * N;
      for (int32_t x = kBorder; x < w - kBorder; ++x) {
        if (!qr.contains(x, y)) d[x] = static_cast<float>(static_cast<int32_t>(m[x]) - static_cast<int32_t>(r[x]));
      }
    }
  });
}

// Clears the printed ring round a bubble at (x, y) of the darkness plane:
// between the inner and the middle radius of ringRadii (the processor's six).
void eraseRing(float* D, int32_t N, int32_t x, int32_t y, const float* ringRadii) {
  const float innerSq = ringRadii[5], middleSq = ringRadii[3];
  const int32_t half = static_cast<int32_t>(ringRadii[2]) + 2;
  for (int32_t yy = std::max(0, y - half); yy <= std::min(N - 1, y + half); ++yy) {
    for (int32_t xx = std::max(0, x - half); xx <= std::min(N - 1, x + half); ++xx) {
      const float fx = static_cast<float>(xx - x), fy = static_cast<float>(yy - y);
      const float d2 = fx * fx + fy * fy;
      if (d2 >= innerSq && d2 < middleSq) D[static_cast<size_t>(yy) * N + xx] = 0.0f;
    }
  }
}

// The grid image (w x h) of the response max(0, P - Q) (both N x N, centred
// on the plane): scaled so that its peak over the column bands, away from
// the border and the right edge, is 255; all 0 without any response.
ImageHandle* gridFromResponse(const float* P, const float* Q, int32_t N, int32_t w, int32_t h, int32_t columns,
                              float bubbleRadius) {
  auto response = [&](int32_t x, int32_t y) {
    const size_t at = static_cast<size_t>((y + N / 2) % N) * N + static_cast<size_t>((x + N / 2) % N);
    return std::max(0.0f, P[at] - Q[at]);
  };
  const int32_t cw = w / columns;
  const int32_t bandsEnd = columns * cw;
  const float rightLimit = static_cast<float>(w) - bubbleRadius;
  // Each row's peak, then theirs: a maximum does not depend on the order.
  std::vector<float> rowPeak(static_cast<size_t>(std::max(h, 0)), 0.0f);
  forBands(h, 32, true, [&](int32_t first, int32_t last) {
    for (int32_t y = std::max(first, kBorder + 1); y < std::min(last, h - kBorder); ++y) {
      float peak = 0.0f;
      for (int32_t x = kBorder + 1; x < std::min(w - kBorder, bandsEnd); ++x) {
        if (static_cast<float>(x) >= rightLimit) break;
        peak = std::max(peak, response(x, y));
      }
      rowPeak[static_cast<size_t>(y)] = peak;
    }
  });
  float peak = 0.0f;
  for (const float p : rowPeak) peak = std::max(peak, p);
  ImagePtr grid(allocImage(w, h));
  forBands(h, 32, true, [&](int32_t first, int32_t last) {
    for (int32_t y = first; y < last; ++y) {
      uint8_t* g = grid->m_image->row(y);
      std::fill(g, g + w, 0);
      if (peak <= 0.0f) continue;
      for (int32_t x = 0; x < bandsEnd; ++x) {
        const float v = response(x, y) / peak * 255.0f;
        g[x] = v > 255.0f ? 255 : (v <= 0.0f ? 0 : static_cast<uint8_t>(static_cast<int32_t>(v)));
      }
    }
  });
  return grid.release();
}

// The kernels drawn into the real parts a (disc) and b (outline) of zeroed
// N x N planes: sixteen samples a pixel, centred on the plane's centre.
// Samples beyond the outer radius add nothing, so only the square around
// it is visited; the quarter steps are exact in float, so the samples are
// those of a walk over the whole plane.
void drawKernels(int32_t N, const RingRadii& r, float* a, float* b) {
  const float centre = static_cast<float>(N / 2);
  const int32_t reach = static_cast<int32_t>(r.outer) + 2;
  const int32_t first = std::max(0, (N / 2 - reach) * 4), last = std::min(4 * N, (N / 2 + reach) * 4 + 1);
  constexpr float kSample = 1.0f / 16.0f;
  for (int32_t iy = first; iy < last; ++iy) {
    const float y = static_cast<float>(iy) * 0.25f;
    const float dy = y - centre;
    const size_t row = static_cast<size_t>(static_cast<int32_t>(y)) * static_cast<size_t>(N);
    for (int32_t ix = first; ix < last; ++ix) {
      const float x = static_cast<float>(ix) * 0.25f;
      const float dx = x - centre;
      const float d2 = dx * dx + dy * dy;
      if (d2 >= r.outerSq) continue;
      const size_t at = row + static_cast<size_t>(static_cast<int32_t>(x));
      if (d2 < r.innerSq) {
        a[at] += kSample;
        b[at] -= kSample;
      } else if (d2 < r.middleSq) {
        a[at] += kSample;
        b[at] += kSample;
      } else {
        a[at] -= kSample;
        b[at] -= kSample;
      }
    }
  }
}

KernelCache g_kernels;

}  // namespace

std::shared_ptr<const BubbleKernels> Processor::bubbleKernels(float bubbleHeight) {
  const float pixelsPerUnit = static_cast<float>(m_sheetWidth) / m_layoutHeight;
  const RingRadii r = ringRadii(bubbleHeight, pixelsPerUnit);
  m_ringRadii[0] = r.outer;
  m_ringRadii[1] = r.outerSq;
  m_ringRadii[2] = r.middle;
  m_ringRadii[3] = r.middleSq;
  m_ringRadii[4] = r.inner;
  m_ringRadii[5] = r.innerSq;

  const int32_t N = m_fftSize;
  if (auto kept = g_kernels.find(N, r)) return kept;
  auto kernels = std::make_shared<BubbleKernels>(N, r);
  drawKernels(N, r, kernels->disc.re(), kernels->ring.re());
  fft2D(kernels->disc.plane(), m_fftLog2, m_fftLog2, kFftForward);
  fft2D(kernels->ring.plane(), m_fftLog2, m_fftLog2, kFftForward);
  if ((1 << m_fftLog2) == N) g_kernels.keep(kernels);
  return kernels;
}

void Processor::computeBubbleRadii(float bubbleHeight, ComplexPlane* discKernel, ComplexPlane* ringKernel) {
  const std::shared_ptr<const BubbleKernels> kernels = bubbleKernels(bubbleHeight);
  const size_t n = static_cast<size_t>(m_fftSize) * static_cast<size_t>(m_fftSize);
  std::copy_n(kernels->disc.re(), n, discKernel->re);
  std::copy_n(kernels->disc.im(), n, discKernel->im);
  std::copy_n(kernels->ring.re(), n, ringKernel->re);
  std::copy_n(kernels->ring.im(), n, ringKernel->im);
}

void Processor::locateGridTrial(const ImageHandle* threshold) {
  const int32_t K = m_sheetWidth;
  const int32_t Hr = rectifiedHeight(K, m_layoutWidth, m_layoutHeight);
  ImagePtr upright(turnUpright(threshold, m_orientation));
  ImagePtr cropped(cropImage(upright.get(), kTrialMargin, kTrialMargin, K - kTrialMargin, Hr - kTrialMargin));
  upright.reset();
  for (auto& points : m_choicePoints) points.clear();
  ImagePtr rowImage(makeIdealRowImage());
  ImagePtr bubbleImage(makeIdealBubbleImage());

  const int32_t w = cropped->m_image->width();
  const int32_t columns = std::min(m_numColumns, 3);
  for (int32_t k = 0; k < columns; ++k) {
    ImagePtr strip(columnStrip(cropped.get(), k, m_numColumns));
    const int status = measureColumnTrial(strip.get(), rowImage.get(), bubbleImage.get(), m_columnQuestions[k],
                                          k * w / m_numColumns + kTrialMargin, kTrialMargin);
    if (status != 1 || static_cast<int32_t>(m_choicePoints[0].size()) >= m_numQuestions) break;
  }
}

ImageHandle* Processor::prepareGrid(const ImageHandle* rectified, const ImageHandle* mean,
                                    const ImageHandle* threshold) {
  const GrayImage& R = *rectified->m_image;
  const GrayImage& M = *mean->m_image;
  const int32_t w = R.width(), h = R.height();
  const int32_t N = m_fftSize;
  if (w > N || h > N || m_numColumns < 1) throw std::length_error("rectified sheet larger than the grid planes");

  const std::shared_ptr<const BubbleKernels> kernels = bubbleKernels(m_bubbleHeight);

  // Darkness: how much darker each pixel is than its neighbourhood. The QR
  // code and the border would only disturb the grid.
  PlaneBuffer dark(N);
  const PixelBox qr = qrBoxPixels(m_orientation, w, h, m_layoutWidth, m_layoutHeight, qrBoxAlong(m_sheetType));
  float* D = dark.re();
  fillDarkness(R, M, *threshold->m_image, qr, N, D);

  // Printed outlines on the sheets with the heavy rings: where the trial
  // finds every row, the rings' darkness is taken out before filtering.
  if (m_sheetType == 15) {
    locateGridTrial(threshold);
    if (static_cast<int32_t>(m_choicePoints[0].size()) == m_numQuestions) {
      for (int32_t j = 0; j < m_numChoices && j < 5; ++j) {
        for (const ChoicePoint& p : m_choicePoints[j]) {
          int32_t x = 0, y = 0;
          uprightToRectified(m_orientation, p.x, p.y, w, h, &x, &y);
          eraseRing(D, N, std::clamp(x, 0, N - 1), std::clamp(y, 0, N - 1), m_ringRadii);
        }
      }
    }
  }

  // Below the sheet's rows the plane is all zeros.
  FftRegion below;
  below.rows = h;
  fft2D(dark.plane(), m_fftLog2, m_fftLog2, kFftForward, &scanThreads(), below);

  // The products: P = D x A over D, Q = D x B beside it.
  PlaneBuffer outline(N);
  {
    const float *ar = kernels->disc.re(), *ai = kernels->disc.im();
    const float *br = kernels->ring.re(), *bi = kernels->ring.im();
    float *dr = dark.re(), *di = dark.im(), *qr2 = outline.re(), *qi = outline.im();
    forBands(N, 16, true, [&](int32_t first, int32_t last) {
      const size_t end = static_cast<size_t>(last) * static_cast<size_t>(N);
      for (size_t k = static_cast<size_t>(first) * static_cast<size_t>(N); k < end; ++k) {
        const float pr = dr[k] * ar[k] - di[k] * ai[k], pi = dr[k] * ai[k] + di[k] * ar[k];
        const float q1 = dr[k] * br[k] - di[k] * bi[k], q2 = dr[k] * bi[k] + di[k] * br[k];
        dr[k] = pr;
        di[k] = pi;
        qr2[k] = q1;
        qi[k] = q2;
      }
    });
  }
  // Only the columns that land on the sheet, the plane being centred, are read.
  FftRegion onSheet;
  onSheet.firstColumn = N / 2;
  onSheet.columns = w;
  fft2D(dark.plane(), m_fftLog2, m_fftLog2, kFftInverse, &scanThreads(), onSheet);
  fft2D(outline.plane(), m_fftLog2, m_fftLog2, kFftInverse, &scanThreads(), onSheet);

  // Response: disc minus outline, never below 0.
  ImagePtr grid(gridFromResponse(dark.re(), outline.re(), N, w, h, m_numColumns, m_bubbleRadius));
  return grid.release();
}

// The bubble grid: the darkness of the rectified sheet filtered in the
// frequency domain with a disc kernel and an outline kernel, so that filled
// bubbles stand out as bright blobs and printed rings do not.
#include "scanner/bubble_templates.h"
#include "scanner/grid_geometry.h"
#include "scanner/processor.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <vector>
#include <stdexcept>

namespace {

constexpr int32_t kBorder = 10;  // no darkness this close to the image's edge
constexpr int32_t kTrialMargin = 8;

// The two kernels' transforms depend only on the plane's size and the ring
// radii, which the sheet type fixes: a class photographed one sheet after
// another reuses them. One set is kept (4 MiB for 512 x 512 planes).
class KernelCache {
 public:
  // Copies the transforms of these radii into the planes; false when they are not kept.
  bool fetch(int32_t n, const RingRadii& r, ComplexPlane* disc, ComplexPlane* ring) {
    std::lock_guard<std::mutex> g(lock_);
    if (!valid_ || n_ != n || std::memcmp(&radii_, &r, sizeof r) != 0) return false;
    copyOut(disc, discRe_, discIm_);
    copyOut(ring, ringRe_, ringIm_);
    return true;
  }
  void keep(int32_t n, const RingRadii& r, const ComplexPlane* disc, const ComplexPlane* ring) {
    std::lock_guard<std::mutex> g(lock_);
    const size_t count = static_cast<size_t>(n) * static_cast<size_t>(n);
    discRe_.assign(disc->re, disc->re + count);
    discIm_.assign(disc->im, disc->im + count);
    ringRe_.assign(ring->re, ring->re + count);
    ringIm_.assign(ring->im, ring->im + count);
    n_ = n;
    radii_ = r;
    valid_ = true;
  }

 private:
  static void copyOut(ComplexPlane* p, const std::vector<float>& re, const std::vector<float>& im) {
    std::copy(re.begin(), re.end(), p->re);
    std::copy(im.begin(), im.end(), p->im);
  }
  std::mutex lock_;
  bool valid_ = false;
  int32_t n_ = 0;
  RingRadii radii_{};
  std::vector<float> discRe_, discIm_, ringRe_, ringIm_;
};

// The paper's own brightness round every pixel: the mean over the local
// mean's window (64 x 64, clamped to the image) of the pixels the threshold
// left light. The plain local mean is pulled down by the ink nearby, so the
// darkness against it depended on a bubble's neighbours: the last ring of a
// row and the last row of a column, with paper beside them, read darker than
// the rest, and a light mark inside a heavy ring read lighter than its mean.
// Where the whole window is dark the local mean stands in.
std::vector<uint8_t> paperMean(const GrayImage& R, const GrayImage& M, const GrayImage& T) {
  const int32_t w = R.width(), h = R.height();
  constexpr int32_t kBefore = 32, kAfter = 31;
  // Column sums of light pixels (value, count) over the window's rows,
  // slid down the image; each row's window then slides across.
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
  std::vector<uint8_t> out(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int32_t y = 0; y < std::min(h, kAfter + 1); ++y) addRow(y, 1);
  for (int32_t y = 0; y < h; ++y) {
    if (y > 0) {
      if (y + kAfter < h) addRow(y + kAfter, 1);
      if (y - kBefore - 1 >= 0) addRow(y - kBefore - 1, -1);
    }
    int64_t sum = 0;
    int64_t count = 0;
    for (int32_t x = 0; x < std::min(w, kAfter + 1); ++x) sum += colSum[x], count += colCount[x];
    const uint8_t* m = M.row(y);
    uint8_t* o = out.data() + static_cast<size_t>(y) * w;
    for (int32_t x = 0; x < w; ++x) {
      if (x > 0) {
        if (x + kAfter < w) sum += colSum[x + kAfter], count += colCount[x + kAfter];
        if (x - kBefore - 1 >= 0) sum -= colSum[x - kBefore - 1], count -= colCount[x - kBefore - 1];
      }
      o[x] = count > 0 ? static_cast<uint8_t>(sum / count) : m[x];
    }
  }
  return out;
}

// D (N x N) = paper - R inside the image, away from its border and the QR box.
void fillDarkness(const GrayImage& R, const GrayImage& M, const GrayImage& T, const PixelBox& qr, int32_t N,
                  float* D) {
  const int32_t w = R.width(), h = R.height();
  const std::vector<uint8_t> paper = paperMean(R, M, T);
  for (int32_t y = kBorder; y < h - kBorder; ++y) {
    const uint8_t* r = R.row(y);
    const uint8_t* m = paper.data() + static_cast<size_t>(y) * w;
    float* d = D + static_cast<size_t>(y) * N;
    for (int32_t x = kBorder; x < w - kBorder; ++x) {
      if (!qr.contains(x, y)) d[x] = static_cast<float>(static_cast<int32_t>(m[x]) - static_cast<int32_t>(r[x]));
    }
  }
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

// The grid image (w x h) of the response S (N x N, centred on the plane):
// scaled so that its peak over the column bands, away from the border and
// the right edge, is 255; all 0 without any response.
ImageHandle* gridFromResponse(const float* S, int32_t N, int32_t w, int32_t h, int32_t columns, float bubbleRadius) {
  auto response = [&](int32_t x, int32_t y) {
    return S[static_cast<size_t>((y + N / 2) % N) * N + static_cast<size_t>((x + N / 2) % N)];
  };
  const int32_t cw = w / columns;
  const int32_t bandsEnd = columns * cw;
  const float rightLimit = static_cast<float>(w) - bubbleRadius;
  float peak = 0.0f;
  for (int32_t y = kBorder + 1; y < h - kBorder; ++y) {
    for (int32_t x = kBorder + 1; x < std::min(w - kBorder, bandsEnd); ++x) {
      if (static_cast<float>(x) >= rightLimit) break;
      peak = std::max(peak, response(x, y));
    }
  }
  ImagePtr grid(allocImage(w, h));
  for (int32_t y = 0; y < h; ++y) {
    uint8_t* g = grid->m_image->row(y);
    std::fill(g, g + w, 0);
    if (peak <= 0.0f) continue;
    for (int32_t x = 0; x < bandsEnd; ++x) {
      const float v = response(x, y) / peak * 255.0f;
      g[x] = v > 255.0f ? 255 : (v <= 0.0f ? 0 : static_cast<uint8_t>(static_cast<int32_t>(v)));
    }
  }
  return grid.release();
}

KernelCache g_kernels;

}  // namespace

void Processor::computeBubbleRadii(float bubbleHeight, ComplexPlane* discKernel, ComplexPlane* ringKernel) {
  const float pixelsPerUnit = static_cast<float>(m_sheetWidth) / m_layoutHeight;
  const RingRadii r = ringRadii(bubbleHeight, pixelsPerUnit);
  m_ringRadii[0] = r.outer;
  m_ringRadii[1] = r.outerSq;
  m_ringRadii[2] = r.middle;
  m_ringRadii[3] = r.middleSq;
  m_ringRadii[4] = r.inner;
  m_ringRadii[5] = r.innerSq;

  const int32_t N = m_fftSize;
  if (g_kernels.fetch(N, r, discKernel, ringKernel)) return;
  // Sixteen samples a pixel, centred on the plane's centre. Samples beyond
  // the outer radius add nothing, so only the square around it is visited;
  // the quarter steps are exact in float, so the samples are those of a
  // walk over the whole plane.
  const float centre = static_cast<float>(N / 2);
  const int32_t reach = static_cast<int32_t>(r.outer) + 2;
  const int32_t first = std::max(0, (N / 2 - reach) * 4), last = std::min(4 * N, (N / 2 + reach) * 4 + 1);
  constexpr float kSample = 1.0f / 16.0f;
  float* a = discKernel->re;
  float* b = ringKernel->re;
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
  fft2D(discKernel, m_fftLog2, m_fftLog2, kFftForward);
  fft2D(ringKernel, m_fftLog2, m_fftLog2, kFftForward);
  if ((1 << m_fftLog2) == N) g_kernels.keep(N, r, discKernel, ringKernel);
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

  PlaneBuffer disc(N), ring(N);
  computeBubbleRadii(m_bubbleHeight, disc.plane(), ring.plane());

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

  fft2D(dark.plane(), m_fftLog2, m_fftLog2, kFftForward);

  // The products overwrite the kernels: P = D x A, Q = D x B.
  const size_t n = static_cast<size_t>(N) * static_cast<size_t>(N);
  {
    float *ar = disc.re(), *ai = disc.im(), *br = ring.re(), *bi = ring.im();
    const float *dr = dark.re(), *di = dark.im();
    for (size_t k = 0; k < n; ++k) {
      const float pr = dr[k] * ar[k] - di[k] * ai[k], pi = dr[k] * ai[k] + di[k] * ar[k];
      const float qr2 = dr[k] * br[k] - di[k] * bi[k], qi = dr[k] * bi[k] + di[k] * br[k];
      ar[k] = pr;
      ai[k] = pi;
      br[k] = qr2;
      bi[k] = qi;
    }
  }
  dark.free();
  fft2D(disc.plane(), m_fftLog2, m_fftLog2, kFftInverse);
  fft2D(ring.plane(), m_fftLog2, m_fftLog2, kFftInverse);

  // Response: disc minus outline, never below 0, kept in the disc plane.
  float* S = disc.re();
  {
    const float* q = ring.re();
    for (size_t k = 0; k < n; ++k) S[k] = std::max(0.0f, S[k] - q[k]);
  }
  ring.free();
  ImagePtr grid(gridFromResponse(S, N, w, h, m_numColumns, m_bubbleRadius));
  return grid.release();
}

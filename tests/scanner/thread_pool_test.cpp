// The scanner's thread pool: work split by index reaches every index once,
// from the caller and the workers alike, also when nested, when a body
// throws and once the pool has stopped.
#include "scanner/grid_geometry.h"
#include "scanner/imaging/fft.h"
#include "scanner/imaging/gray_image.h"
#include "scanner/processor.h"
#include "scanner/imaging/hough.h"
#include "scanner/imaging/thread_pool.h"
#include "tests/scanner/outline_drawing.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

TEST(ThreadPool, EveryIndexRunsOnceWhateverTheCountAndWorkers) {
  for (unsigned workers : {0u, 1u, 3u}) {
    ThreadPool pool(workers);
    for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{7}, size_t{1000}}) {
      SCOPED_TRACE(std::to_string(workers) + " workers, " + std::to_string(n) + " indices");
      std::vector<std::atomic<int>> runs(n);
      pool.parallelFor(n, [&](size_t i) { runs[i].fetch_add(1); });
      for (size_t i = 0; i < n; ++i) EXPECT_EQ(1, runs[i].load()) << i;
    }
  }
}

TEST(ThreadPool, AThrowingBodyIsRethrownAfterTheOthersHaveRun) {
  ThreadPool pool(3);
  std::atomic<int> runs{0};
  EXPECT_THROW(pool.parallelFor(64,
                                [&](size_t i) {
                                  runs.fetch_add(1);
                                  if (i == 5) throw std::runtime_error("body");
                                }),
               std::runtime_error);
  EXPECT_EQ(64, runs.load());
}

TEST(ThreadPool, TasksGiveTheirResultsAndMayThemselvesSplitWork) {
  ThreadPool pool(2);
  // A task that splits its work on the same pool, as the kept photo's encoding does.
  auto sum = pool.async([&pool] {
    std::vector<int> parts(100);
    pool.parallelFor(parts.size(), [&](size_t i) { parts[i] = static_cast<int>(i); });
    int total = 0;
    for (int p : parts) total += p;
    return total;
  });
  std::atomic<int> beside{0};
  pool.parallelFor(50, [&](size_t) { beside.fetch_add(1); });
  EXPECT_EQ(4950, sum.get());
  EXPECT_EQ(50, beside.load());
  auto failing = pool.async([]() -> int { throw std::runtime_error("task"); });
  EXPECT_THROW(failing.get(), std::runtime_error);
}

TEST(ThreadPool, AfterTheStopWorkRunsOnTheCaller) {
  ThreadPool pool(3);
  pool.stop();
  EXPECT_EQ(0u, pool.workers());
  auto answer = pool.async([] { return 42; });
  EXPECT_EQ(42, answer.get());
  std::vector<int> runs(10);
  pool.parallelFor(runs.size(), [&](size_t i) { ++runs[i]; });
  EXPECT_EQ(std::vector<int>(10, 1), runs);
  pool.stop();  // a second stop changes nothing
}

// The plane transformed one row, then one column, at a time, as a single
// thread does it without blocks.
void fft2DOneByOne(ComplexPlane* plane, int log2, int direction) {
  const int n = 1 << log2;
  for (int y = 0; y < n; ++y) fft1D(direction, n, plane->re + static_cast<size_t>(y) * n, plane->im + static_cast<size_t>(y) * n);
  for (int x = 0; x < n; ++x) fft2DColumn(n, plane, x, n, direction);
}

TEST(ThreadedFft, PlanesEqualTheSingleThreadsToTheBit) {
  ThreadPool pool(3);
  for (int log2 : {1, 4, 9}) {
    for (int direction : {kFftForward, kFftInverse}) {
      SCOPED_TRACE("2^" + std::to_string(log2) + " direction " + std::to_string(direction));
      const size_t n = size_t{1} << (2 * log2);
      std::mt19937 rng(static_cast<unsigned>(log2 * 7 + direction));
      std::uniform_real_distribution<float> value(-255.0f, 255.0f);
      std::vector<float> re(n), im(n);
      for (size_t i = 0; i < n; ++i) re[i] = value(rng), im[i] = value(rng);
      std::vector<float> re1 = re, im1 = im, re2 = re, im2 = im;
      ComplexPlane serial{static_cast<int>(n), re.data(), im.data()};
      ComplexPlane unpooled{static_cast<int>(n), re1.data(), im1.data()};
      ComplexPlane threaded{static_cast<int>(n), re2.data(), im2.data()};
      fft2DOneByOne(&serial, log2, direction);
      fft2D(&unpooled, log2, log2, direction, nullptr);
      fft2D(&threaded, log2, log2, direction, &pool);
      EXPECT_EQ(0, std::memcmp(re.data(), re1.data(), n * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(im.data(), im1.data(), n * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(re.data(), re2.data(), n * sizeof(float)));
      EXPECT_EQ(0, std::memcmp(im.data(), im2.data(), n * sizeof(float)));
    }
  }
}

// A part of the transform: trailing rows of zeros skipped on input, and
// only some columns (going round past the last) wanted on output. Those
// columns equal the whole transform's to the bit, on planes that are not
// square, with slices that do not fill a whole block of lanes.
TEST(ThreadedFft, PartsOfAPlaneEqualTheWholeTransformsColumns) {
  struct Case {
    int log2W, log2H, rows, firstColumn, columns;
  };
  const Case cases[] = {
      {9, 9, 311, 256, 311},  // an upright sheet on the grid planes
      {9, 9, 511, 256, 511},  // a lying one
      {5, 3, 8, 0, 32},       // wide, every row and column
      {3, 6, 5, 6, 3},        // tall, columns round the end, fewer than a lane block
      {6, 4, 0, 0, 64},       // all zeros
      {4, 4, 16, 3, 0},       // no column wanted
  };
  ThreadPool pool(3);
  for (const Case& c : cases) {
    for (int direction : {kFftForward, kFftInverse}) {
      SCOPED_TRACE(std::to_string(c.log2W) + "x" + std::to_string(c.log2H) + " rows " + std::to_string(c.rows) +
                   " columns " + std::to_string(c.firstColumn) + "+" + std::to_string(c.columns));
      const int W = 1 << c.log2W, H = 1 << c.log2H;
      const size_t n = static_cast<size_t>(W) * H;
      std::mt19937 rng(static_cast<unsigned>(W * 31 + H + direction));
      std::uniform_real_distribution<float> value(-255.0f, 255.0f);
      std::vector<float> re(n, 0.0f), im(n, 0.0f);
      for (size_t i = 0; i < static_cast<size_t>(c.rows) * W; ++i) re[i] = value(rng), im[i] = value(rng);
      std::vector<float> re1 = re, im1 = im;
      for (int y = 0; y < H; ++y) fft1D(direction, W, re.data() + static_cast<size_t>(y) * W, im.data() + static_cast<size_t>(y) * W);
      ComplexPlane whole{static_cast<int>(n), re.data(), im.data()};
      for (int x = 0; x < W; ++x) fft2DColumn(W, &whole, x, H, direction);
      ComplexPlane part{static_cast<int>(n), re1.data(), im1.data()};
      FftRegion region;
      region.rows = c.rows;
      region.firstColumn = c.firstColumn;
      region.columns = c.columns;
      fft2D(&part, c.log2W, c.log2H, direction, &pool, region);
      int wrong = 0;
      for (int k = 0; k < c.columns; ++k) {
        const int x = (c.firstColumn + k) % W;
        for (int y = 0; y < H; ++y) {
          const size_t at = static_cast<size_t>(y) * W + x;
          wrong += std::memcmp(&re[at], &re1[at], sizeof(float)) != 0 || std::memcmp(&im[at], &im1[at], sizeof(float)) != 0;
        }
      }
      EXPECT_EQ(0, wrong) << "samples of the wanted columns that differ";
    }
  }
}

// The kernels' transforms kept from one sheet to the next are those that
// drawing and transforming them again gives.
TEST(KernelCache, KeptTransformsEqualFreshOnes) {
  Processor p;
  p.m_sheetWidth = 325;
  p.m_layoutHeight = 283.5f;
  auto kernels = [&p](float bubbleHeight) {
    PlaneBuffer disc(p.m_fftSize), ring(p.m_fftSize);
    p.computeBubbleRadii(bubbleHeight, disc.plane(), ring.plane());
    const size_t n = static_cast<size_t>(p.m_fftSize) * p.m_fftSize;
    std::vector<float> all;
    for (float* a : {disc.re(), disc.im(), ring.re(), ring.im()}) all.insert(all.end(), a, a + n);
    return all;
  };
  kernels(5.0f);                                // another sheet's kernels are kept
  const std::vector<float> fresh = kernels(4.0f);  // drawn and transformed
  const std::vector<float> kept = kernels(4.0f);   // from the cache
  ASSERT_EQ(fresh.size(), kept.size());
  EXPECT_EQ(0, std::memcmp(fresh.data(), kept.data(), fresh.size() * sizeof(float)));
  EXPECT_NE(fresh, kernels(5.0f)) << "other radii, other kernels";
}

// The 64 x 64 local mean as one thread computes it, step by step: the
// rows' running sums, then the columns', then the borders.
std::vector<uint8_t> localMeanOneThread(const std::vector<uint8_t>& src, int w, int h) {
  std::vector<uint8_t> tmp(src.size()), out(src.size());
  for (int y = 0; y < h; ++y) {
    int sum = 0;
    for (int x = 0; x < 64; ++x) sum += src[static_cast<size_t>(y) * w + x];
    for (int x = 32; x <= w - 33; ++x) {
      tmp[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(sum >> 6);
      if (x + 32 < w) sum += src[static_cast<size_t>(y) * w + x + 32] - src[static_cast<size_t>(y) * w + x - 32];
    }
  }
  for (int x = 32; x <= w - 33; ++x) {
    int sum = 0;
    for (int y = 0; y < 64; ++y) sum += tmp[static_cast<size_t>(y) * w + x];
    for (int y = 32; y <= h - 33; ++y) {
      out[static_cast<size_t>(y) * w + x] = static_cast<uint8_t>(sum >> 6);
      if (y + 32 < h) sum += tmp[static_cast<size_t>(y + 32) * w + x] - tmp[static_cast<size_t>(y - 32) * w + x];
    }
    for (int y = 0; y < 32; ++y) out[static_cast<size_t>(y) * w + x] = out[static_cast<size_t>(32) * w + x];
    for (int y = h - 32; y < h; ++y) out[static_cast<size_t>(y) * w + x] = out[static_cast<size_t>(h - 33) * w + x];
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 32; ++x) out[static_cast<size_t>(y) * w + x] = out[static_cast<size_t>(y) * w + 32];
    for (int x = w - 32; x < w; ++x) out[static_cast<size_t>(y) * w + x] = out[static_cast<size_t>(y) * w + w - 33];
  }
  return out;
}

// Large images are done in bands on the threads; the bands must not show.
TEST(ThreadedImages, LocalMeanAndThresholdEqualOneThreadsToThePixel) {
  for (auto [w, h] : {std::pair{700, 500}, std::pair{1283, 977}, std::pair{100, 80}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    std::mt19937 rng(static_cast<unsigned>(w));
    std::vector<uint8_t> src(static_cast<size_t>(w) * h);
    for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(128 + (rng() % 96) - (i % 7) * 9);
    auto* pixels = static_cast<uint8_t*>(std::malloc(src.size()));
    std::memcpy(pixels, src.data(), src.size());
    ImagePtr image(wrapImage(pixels, w, h, true));
    ImagePtr mean(image->m_image->localMeanImage());
    const std::vector<uint8_t> expected = localMeanOneThread(src, w, h);
    const uint8_t* m = mean->m_image->pixels();
    EXPECT_EQ(expected, std::vector<uint8_t>(m, m + src.size()));
    ImagePtr threshold(image->m_image->thresholdAgainstMean(mean.get(), 95));
    const uint8_t* t = threshold->m_image->pixels();
    size_t wrong = 0;
    for (size_t i = 0; i < src.size(); ++i) wrong += t[i] != (src[i] * 100 <= expected[i] * 95 ? 255 : 0);
    EXPECT_EQ(0u, wrong);
  }
}

// The warp as one thread walks it, pixel after pixel in float steps.
std::vector<uint8_t> warpOneThread(const GrayImage& src, int outW, int outH, const float* c) {
  float k[8];
  computeHomography(static_cast<float>(outW), static_cast<float>(outH), c[0], c[1], c[2], c[3], c[4], c[5], c[6],
                    c[7], &k[0], &k[1], &k[2], &k[3], &k[4], &k[5], &k[6], &k[7]);
  const float W = static_cast<float>(src.width()), H = static_cast<float>(src.height());
  std::vector<uint8_t> out(static_cast<size_t>(outW) * outH, 0);
  for (float y = 0; y < static_cast<float>(outH); y += 1.0f) {
    for (float x = 0; x < static_cast<float>(outW); x += 1.0f) {
      const float d0 = k[6] * x + k[7] * y + 1.0f;
      const float sx0 = (k[0] * x + k[1] * y + k[2]) / d0, sy0 = (k[3] * x + k[4] * y + k[5]) / d0;
      const float d1 = k[6] * (x + 1.0f) + k[7] * (y + 1.0f) + 1.0f;
      const float sx1 = (k[0] * (x + 1.0f) + k[1] * (y + 1.0f) + k[2]) / d1;
      const float sy1 = (k[3] * (x + 1.0f) + k[4] * (y + 1.0f) + k[5]) / d1;
      if (!(sx0 >= 0 && sx0 < W && sx1 >= 1 && sx1 < W && sy0 >= 0 && sy0 < H && sy1 >= 1 && sy1 < H)) continue;
      float sum = 0;
      int count = 0;
      for (float xx = sx0; xx <= sx1; xx += 1.0f) {
        for (float yy = sy0; yy <= sy1; yy += 1.0f) {
          if (xx >= 2 && yy >= 2 && xx < W - 2 && yy < H - 2) {
            const int ix = static_cast<int>(xx), iy = static_cast<int>(yy);
            sum += bilinearSample(src.row(iy)[ix], src.row(iy)[ix + 1], src.row(iy + 1)[ix], src.row(iy + 1)[ix + 1],
                                  xx, yy);
            ++count;
          }
        }
      }
      out[static_cast<size_t>(y) * outW + static_cast<size_t>(x)] =
          count ? static_cast<uint8_t>(static_cast<int>(sum / static_cast<float>(count))) : 0;
    }
  }
  return out;
}

// Sheets are warped in bands of rows on the threads: the bands must not
// show, also where the sheet leaves the photo.
TEST(ThreadedImages, WarpEqualsOneThreadsToThePixel) {
  struct Case {
    int outW, outH;
    float corners[8];
  };
  const Case cases[] = {
      {311, 511, {140, 95, 1010, 120, 120, 1480, 1050, 1500}},     // a tilted sheet, shrunk
      {511, 311, {900, 60, 980, 1400, 60, 90, 120, 1380}},         // lying, a quarter turn
      {480, 520, {-40, -30, 700, 10, 20, 900, 1300, 1700}},         // partly outside the photo
      {300, 60, {10, 10, 50, 10, 10, 50, 50, 50}},                 // enlarged
  };
  const int w = 1200, h = 1600;
  std::mt19937 rng(11);
  auto* pixels = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
  for (size_t i = 0; i < static_cast<size_t>(w) * h; ++i) pixels[i] = static_cast<uint8_t>(rng());
  ImagePtr photo(wrapImage(pixels, w, h, true));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.outW) + " x " + std::to_string(c.outH));
    const float* k = c.corners;
    ImagePtr warped(photo->m_image->warpPerspective(static_cast<float>(c.outW), static_cast<float>(c.outH), k[0], k[1],
                                                    k[2], k[3], k[4], k[5], k[6], k[7]));
    const uint8_t* got = warped->m_image->pixels();
    const std::vector<uint8_t> expected = warpOneThread(*photo->m_image, c.outW, c.outH, k);
    size_t wrong = 0;
    for (size_t i = 0; i < expected.size(); ++i) wrong += got[i] != expected[i];
    EXPECT_EQ(0u, wrong);
  }
}

// A large blob's votes, side fits and outline check are shared by the
// threads; corners, stroke and verdict must be one thread's to the bit.
TEST(ThreadedHough, CornersAndChecksEqualOneThreads) {
  using namespace outline_drawing;
  struct Case {
    const char* what;
    int w, h;
    double deg, stroke, push;  // push > 0: the top side folded in
  };
  const Case cases[] = {
      {"upright", 3000, 4000, 0, 12, 0},   {"turned", 4000, 3000, 17, 9, 0}, {"thick", 3000, 2400, -9, 30, 0},
      {"folded", 3000, 2400, 5, 8, 40},    {"small", 900, 700, 3, 4, 0},
  };
  ThreadPool pool(5);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr img = filled(c.w, c.h, 0);
    const auto corners = turnedRect(c.w * 0.5, c.h * 0.5, c.w * 0.6, c.h * 0.6, c.deg);
    if (c.push > 0) {
      drawFolded(*img->m_image, corners, c.stroke, c.push, 255, 0);
    } else {
      drawOutline(*img->m_image, corners, c.stroke, 255);
    }
    const Blob points = pointsOf(*img->m_image);
    HoughTransform one, shared;
    ASSERT_TRUE(one.fitCorners(points));
    ASSERT_TRUE(shared.fitCorners(points, &pool));
    EXPECT_EQ(0, std::memcmp(one.m_fitted, shared.m_fitted, sizeof one.m_fitted));
    EXPECT_EQ(one.m_strokeHalfWidth, shared.m_strokeHalfWidth);
    const float* f = one.m_fitted;
    for (const float half : {0.0f, one.m_strokeHalfWidth}) {
      EXPECT_EQ(one.validateQuad(points, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], half),
                one.validateQuad(points, f[0], f[1], f[2], f[3], f[4], f[5], f[6], f[7], half, &pool))
          << "half width " << half;
    }
    EXPECT_EQ(c.push == 0, one.findCorners(points));
  }
}

}  // namespace

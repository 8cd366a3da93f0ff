/*
 * Checks the transforms against spectra known in advance and against a direct sum in double
 * precision. fft1D takes a length, fft2D the base 2 logarithms of width and height, and both write
 * over their input, so a test that needs the input later copies it or works out the expected
 * result first. Neither direction divides by the number of samples.
 */
#include "scanner/imaging/fft.h"

#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <random>
#include <vector>

namespace {

// The view borrows the storage of re and im. They must not be resized, and a copied Plane would
// still point at the data of the one it came from.
struct Plane {
  std::vector<float> re, im;
  ComplexPlane view;
  Plane(int w, int h) : re(static_cast<size_t>(w) * h, 0.0f), im(static_cast<size_t>(w) * h, 0.0f) {
    view.count = w * h;
    view.re = re.data();
    view.im = im.data();
  }
};

// The plain definition, in double: rows then columns, sign by direction.
std::vector<std::complex<double>> plainDft2D(const Plane& p, int w, int h, int direction) {
  const double sign = direction == kFftForward ? -1.0 : 1.0;
  std::vector<std::complex<double>> out(static_cast<size_t>(w) * h);
  for (int v = 0; v < h; ++v) {
    for (int u = 0; u < w; ++u) {
      std::complex<double> sum = 0;
      for (int y = 0; y < h; ++y) {
        for (int x = 0; x < w; ++x) {
          // The casts keep u * x / w from being an integer division. For w 4, h 1, u 1 and x 1 the
          // forward angle is -pi / 2, which gives -i.
          const double a = sign * 2 * M_PI * (static_cast<double>(u) * x / w + static_cast<double>(v) * y / h);
          sum += std::complex<double>(p.re[y * w + x], p.im[y * w + x]) * std::polar(1.0, a);
        }
      }
      out[v * w + u] = sum;
    }
  }
  return out;
}

TEST(Fft, Log2Int) {
  // The smallest m for which 2 to the power m is at least n, and 0 for anything below 2. 257 needs
  // 9 because 256 is too small. The last case needs 31, where 1 << m no longer fits a signed int.
  const std::pair<int, int> cases[] = {{-5, 0}, {0, 0},   {1, 0},    {2, 1},          {3, 2},         {4, 2},
                                       {5, 3},  {257, 9}, {512, 9},  {513, 10},       {1 << 30, 30},  {(1 << 30) + 1, 31}};
  for (const auto& [n, m] : cases) EXPECT_EQ(m, log2Int(n)) << n;
}

TEST(Fft, FourPointSequenceInBothDirections) {
  struct Case {
    int direction;
    float re[4], im[4];
  };
  const Case cases[] = {
      {kFftForward, {1, 0, -1, 0}, {0, -1, 0, 1}},  // (1, -i, -1, i)
      {kFftInverse, {1, 0, -1, 0}, {0, 1, 0, -1}},  // (1, i, -1, -i)
      {7, {1, 0, -1, 0}, {0, 1, 0, -1}},            // any value but 1 is the inverse
  };
  for (const Case& c : cases) {
    // A single one at index 1 turns by a quarter per output sample, clockwise when forward. It is
    // set anew for each case because the transform overwrites it.
    float re[4] = {0, 1, 0, 0}, im[4] = {0, 0, 0, 0};
    fft1D(c.direction, 4, re, im);
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(c.re[k], re[k], 1e-6) << "direction " << c.direction << " sample " << k;
      EXPECT_NEAR(c.im[k], im[k], 1e-6) << "direction " << c.direction << " sample " << k;
    }
  }
}

TEST(Fft, OnePlaneSampleIsLeftUnchanged) {
  Plane p(1, 1);
  p.re[0] = 3.5f;
  p.im[0] = -2.0f;
  // Logarithms of 0 mean one row and one column, so no arithmetic touches the sample and it can be
  // compared exactly.
  fft2D(&p.view, 0, 0, kFftForward);
  EXPECT_EQ(3.5f, p.re[0]);
  EXPECT_EQ(-2.0f, p.im[0]);
  fft2D(nullptr, 3, 3, kFftForward);  // ignored
}

TEST(Fft, SingleColumnPlaneTransformsOnlyItsColumn) {
  Plane p(1, 4);
  p.re[1] = 1;
  fft2D(&p.view, 0, 2, kFftForward);
  // The spectrum of the four-point case: a row of length 1 must add nothing to it.
  const float re[4] = {1, 0, -1, 0}, im[4] = {0, -1, 0, 1};
  for (int k = 0; k < 4; ++k) {
    EXPECT_NEAR(re[k], p.re[k], 1e-6);
    EXPECT_NEAR(im[k], p.im[k], 1e-6);
  }
}

TEST(Fft, UnitImpulseGivesOnesEverywhere) {
  Plane p(16, 8);
  // Only the term at x 0, y 0 is not zero, and its angle is 0 for every output sample.
  p.re[0] = 1;
  fft2D(&p.view, 4, 3, kFftForward);
  for (size_t i = 0; i < p.re.size(); ++i) {
    ASSERT_NEAR(1.0, p.re[i], 1e-6) << i;
    ASSERT_NEAR(0.0, p.im[i], 1e-6) << i;
  }
}

TEST(Fft, ForwardThenInverseScalesByTheSampleCount) {
  std::mt19937 rng(42);
  std::uniform_real_distribution<float> d(-100, 100);
  const int log2w = 9, log2h = 9, w = 512, h = 512;
  Plane p(w, h);
  for (size_t i = 0; i < p.re.size(); ++i) {
    p.re[i] = d(rng);
    p.im[i] = d(rng);
  }
  const std::vector<float> re0 = p.re, im0 = p.im;
  fft2D(&p.view, log2w, log2h, kFftForward);
  fft2D(&p.view, log2w, log2h, kFftInverse);
  double worst = 0;
  for (size_t i = 0; i < p.re.size(); ++i) {
    // The two passes multiply by 512 * 512 = 262144, a power of two, so the division itself adds
    // no rounding.
    worst = std::max(worst, static_cast<double>(std::fabs(p.re[i] / (w * h) - re0[i])));
    worst = std::max(worst, static_cast<double>(std::fabs(p.im[i] / (w * h) - im0[i])));
  }
  EXPECT_LT(worst, 1e-3);
}

TEST(Fft, MatchesThePlainDftOnRandomPlanes) {
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> d(-1, 1);
  // Wide, square and tall planes, and one of a single row, so that swapped width and height would
  // show.
  const int sizes[][2] = {{3, 2}, {4, 4}, {5, 3}, {2, 5}, {1, 3}, {3, 0}};  // logarithms
  for (const auto& s : sizes) {
    const int w = 1 << s[0], h = 1 << s[1];
    for (int direction : {kFftForward, kFftInverse}) {
      Plane p(w, h);
      for (size_t i = 0; i < p.re.size(); ++i) {
        p.re[i] = d(rng);
        p.im[i] = d(rng);
      }
      // Has to come before fft2D, which overwrites p.
      const auto expected = plainDft2D(p, w, h, direction);
      fft2D(&p.view, s[0], s[1], direction);
      double worst = 0;
      for (size_t i = 0; i < expected.size(); ++i) {
        worst = std::max(worst, std::abs(expected[i] - std::complex<double>(p.re[i], p.im[i])));
      }
      // Each output sums w * h terms, so the allowed error grows with them: 0.0256 for 16 x 16.
      EXPECT_LT(worst, 1e-4 * w * h) << w << " x " << h << " direction " << direction;
    }
  }
}

TEST(Fft, LengthsThatAreNoPowerOfTwoAreLeftAlone) {
  float re[6] = {1, 2, 3, 4, 5, 6}, im[6] = {};
  fft1D(kFftForward, 6, re, im);
  for (int i = 0; i < 6; ++i) EXPECT_EQ(i + 1, re[i]);
}

}  // namespace

/*
 * Checks the gray image operations on small images whose results can be worked out by hand, and on
 * seeded random ones compared with slower code written here. The helpers build an image, the
 * operation under test changes it in place or returns a new handle held by an ImagePtr, and
 * pixelsOf or at reads the bytes back for comparison. The local mean is compared with plain window
 * sums. The warp is compared with a projective map the tests evaluate themselves. The tests share
 * no image, but the ownership test sets a process-wide malloc option.
 */
#include "scanner/imaging/gray_image.h"
#include "tests/sanitizer.h"

#include <gtest/gtest.h>
#include <malloc.h>
#include <newmat/newmat.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

#ifdef QEL_SANITIZED
// A constant rather than a macro around the checks, so the allocator checks compile in both builds
// and are merely skipped at run time under a sanitizer.
constexpr bool kSanitized = true;
#else
constexpr bool kSanitized = false;
#endif

// The number of bytes copied is that of values, not w * h, so the list must hold exactly w * h
// entries: fewer leave pixels unset, more run past the buffer. Rows lie back to back, which lets
// one memcpy fill the image.
ImagePtr imageOf(int w, int h, const std::vector<uint8_t>& values) {
  ImagePtr img(allocImage(w, h));
  std::memcpy(img->m_image->pixels(), values.data(), values.size());
  return img;
}

ImagePtr filled(int w, int h, uint8_t v) {
  ImagePtr img(allocImage(w, h));
  std::memset(img->m_image->pixels(), v, static_cast<size_t>(w) * h);
  return img;
}

// The standard fixes the output sequence of mt19937, so a seed gives the same picture on any
// platform and a failure can be repeated.
ImagePtr randomImage(int w, int h, unsigned seed) {
  std::mt19937 rng(seed);
  ImagePtr img(allocImage(w, h));
  for (int i = 0; i < w * h; ++i) img->m_image->pixels()[i] = static_cast<uint8_t>(rng() & 0xFF);
  return img;
}

// Reads through copyTo, so the comparisons built on this helper also rely on it; the clone test
// checks copyTo directly against the pixel buffer.
std::vector<uint8_t> pixelsOf(const ImageHandle& h) {
  const GrayImage& g = *h.m_image;
  std::vector<uint8_t> v(static_cast<size_t>(g.width()) * g.height());
  g.copyTo(v.data());
  return v;
}

// Returned as int, so a failed comparison prints a number instead of a character and differences
// may go negative. There is no range check on x or y.
int at(const ImageHandle& h, int x, int y) { return h.m_image->row(y)[x]; }

// --- construction, crop, clone, copy --------------------------------------------------

TEST(GrayImage, RowTableAddressesTheBufferRowByRow) {
  std::vector<uint8_t> buffer(12);
  for (int i = 0; i < 12; ++i) buffer[i] = static_cast<uint8_t>(i);
  ImagePtr img(wrapImage(buffer.data(), 4, 3, false));
  for (int y = 0; y < 3; ++y) EXPECT_EQ(buffer.data() + 4 * y, img->m_image->row(y));
  EXPECT_EQ(buffer.data(), img->m_image->pixels());
  img->release();  // does not own the pixels: the buffer stays the caller's
  EXPECT_EQ(nullptr, img->m_image);
  EXPECT_EQ(11, buffer[11]);
}

// A buffer well above the allocator's mapping threshold is a mapping of its
// own, so whether it was freed shows in the allocator's figures. Under a
// sanitizer the allocator is the sanitizer's, which reports a leak or a double
// free itself.
size_t mappedBytes() { return mallinfo2().hblkhd; }

// Runs once with the image owning the malloc buffer and once without, and tells the two apart by
// the bytes the allocator holds in mappings of their own.
TEST(GrayImage, WrapWithOwnershipFreesTheMallocBuffer) {
  constexpr int kSide = 2048;  // 4 MiB
  for (bool owns : {true, false}) {
    SCOPED_TRACE(owns ? "owns" : "does not own");
    // Setting the threshold also turns off glibc's automatic adjustment. Otherwise freeing the 4
    // MiB block in the first round would raise the threshold, and the second round's block could
    // come from the heap, where hblkhd does not count it.
    mallopt(M_MMAP_THRESHOLD, 1024 * 1024);  // fixed, so the figures do not move on their own
    const size_t before = mappedBytes();
    auto* p = static_cast<uint8_t*>(std::malloc(size_t{kSide} * kSide));
    ASSERT_NE(nullptr, p);
    ImagePtr img(wrapImage(p, kSide, kSide, owns));
    EXPECT_EQ(owns, img->m_image->m_ownsPixels);
    if (!kSanitized) {
      // At least, not exactly: a mapping also holds the allocator's header and is rounded up to
      // whole pages, so it is larger than the 4 MiB asked for.
      ASSERT_GE(mappedBytes(), before + size_t{kSide} * kSide);
    }
    img.reset();
    if (!kSanitized) {
      if (owns) {
        EXPECT_EQ(before, mappedBytes()) << "the image freed its buffer";
      } else {
        EXPECT_GE(mappedBytes(), before + size_t{kSide} * kSide) << "the caller's buffer is left alone";
      }
    }
    // Only the round without ownership frees here; in the other the image has already done so, and
    // this would be a second free.
    if (!owns) std::free(p);
  }
}

TEST(GrayImage, CropCopiesTheRectangleWithExclusiveEdges) {
  ImagePtr src = imageOf(4, 3, {0, 1, 2, 3,  //
                                10, 11, 12, 13,  //
                                20, 21, 22, 23});
  // The arguments are left, top, right, bottom. Right and bottom are excluded, so 1, 1, 3, 3 takes
  // columns 1 and 2 of rows 1 and 2: 11, 12, 21, 22.
  ImagePtr c(cropImage(src.get(), 1, 1, 3, 3));
  EXPECT_EQ(2, c->m_image->width());
  EXPECT_EQ(2, c->m_image->height());
  EXPECT_EQ((std::vector<uint8_t>{11, 12, 21, 22}), pixelsOf(*c));
  src->m_image->row(1)[1] = 99;  // a copy, not a view
  EXPECT_EQ(11, at(*c, 0, 0));
}

TEST(GrayImage, CropOutsideTheImageThrows) {
  ImagePtr src = filled(4, 3, 1);
  // One broken condition per rectangle on the 4 x 3 source: left below 0, top below 0, right past
  // 4, bottom past 3, left after right, top after bottom.
  const int rects[][4] = {{-1, 0, 2, 2}, {0, -1, 2, 2}, {0, 0, 5, 2}, {0, 0, 2, 4}, {3, 0, 2, 2}, {0, 2, 2, 1}};
  for (const auto& r : rects) {
    EXPECT_THROW(ImagePtr(cropImage(src.get(), r[0], r[1], r[2], r[3])), std::out_of_range) << r[0] << r[1] << r[2] << r[3];
  }
  // Left equal to right is a valid, empty crop and does not throw; only a reversed pair does.
  ImagePtr empty(cropImage(src.get(), 2, 1, 2, 3));
  EXPECT_EQ(0, empty->m_image->width());
}

TEST(GrayImage, CloneIsADeepCopyAndCopyToWritesRowsBackToBack) {
  ImagePtr src = randomImage(7, 5, 1);
  ImagePtr copy(cloneImage(src->m_image));
  EXPECT_NE(src->m_image->pixels(), copy->m_image->pixels());
  EXPECT_EQ(pixelsOf(*src), pixelsOf(*copy));
  std::vector<uint8_t> out(35);
  src->m_image->copyTo(out.data());
  EXPECT_EQ(0, std::memcmp(out.data(), src->m_image->pixels(), 35));
}

// --- threshold and binarize ------------------------------------------------------------

TEST(ImageOps, ThresholdAgainstMean) {
  struct Case {
    uint8_t s, m;
    int percent;
    uint8_t expected;
  };
  // The expected values follow s * 100 <= m * percent, equality included. With m = 255 and 95 %
  // the limit is 242.25, so 242 becomes 255 and 243 becomes 0. A mean of 0 marks only a pixel that
  // is itself 0.
  const Case cases[] = {
      {95, 100, 95, 255},  // exactly 95 %: dark
      {96, 100, 95, 0},    {94, 100, 95, 255}, {0, 0, 95, 255},   {255, 255, 95, 0},
      {255, 255, 100, 255}, {242, 255, 95, 255}, {243, 255, 95, 0}, {1, 0, 95, 0},
  };
  for (const Case& c : cases) {
    ImagePtr s = filled(3, 2, c.s), m = filled(3, 2, c.m);
    ImagePtr t(s->m_image->thresholdAgainstMean(m.get(), c.percent));
    EXPECT_EQ(std::vector<uint8_t>(6, c.expected), pixelsOf(*t)) << int(c.s) << " vs " << int(c.m);
  }
}

TEST(ImageOps, ThresholdRefusesAMeanOfAnotherSize) {
  // Both images have six pixels, so a check that compared only the pixel counts would let this
  // pair through.
  ImagePtr s = filled(3, 2, 1), m = filled(2, 3, 1);
  EXPECT_THROW(ImagePtr(s->m_image->thresholdAgainstMean(m.get(), 95)), std::invalid_argument);
}

TEST(ImageOps, BinarizeSplitsAt128) {
  ImagePtr img = imageOf(6, 1, {0, 127, 128, 129, 254, 255});
  img->m_image->binarize();
  EXPECT_EQ((std::vector<uint8_t>{0, 0, 255, 255, 255, 255}), pixelsOf(*img));
}

// --- local mean ------------------------------------------------------------------------

// The mean of the row means over the 64-pixel window, borders repeated, as the
// plain sums give it.
std::vector<int> referenceLocalMean(const ImageHandle& src) {
  // Needs both sides to be at least 65: the computed centres run from 32 to w - 33, so at 65 there
  // is just one, and at 64 the border copies below would have no computed row or column to read.
  const GrayImage& g = *src.m_image;
  const int w = g.width(), h = g.height();
  std::vector<int> tmp(static_cast<size_t>(w) * h, 0), res(static_cast<size_t>(w) * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 32; x <= w - 33; ++x) {
      int sum = 0;
      for (int i = x - 32; i <= x + 31; ++i) sum += g.row(y)[i];
      // Rounds down here and again after the column pass, and both steps matter. Rows that sum
      // alternately to 191 and 65 give 2 and 1, hence 1 in the end, where a single division of the
      // whole sum would give 2.
      tmp[y * w + x] = sum / 64;
    }
  }
  for (int x = 32; x <= w - 33; ++x) {
    for (int y = 32; y <= h - 33; ++y) {
      int sum = 0;
      for (int j = y - 32; j <= y + 31; ++j) sum += tmp[j * w + x];
      res[y * w + x] = sum / 64;
    }
  }
  // First the rows above and below are filled from rows 32 and h - 33, then the columns at the
  // sides from columns 32 and w - 33. By then those two columns are complete from top to bottom,
  // so the second pass also gives the corners their values.
  for (int x = 0; x < w; ++x) {
    for (int y = 0; y < 32; ++y) res[y * w + x] = res[32 * w + x];
    for (int y = h - 32; y < h; ++y) res[y * w + x] = res[(h - 33) * w + x];
  }
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 32; ++x) res[y * w + x] = res[y * w + 32];
    for (int x = w - 32; x < w; ++x) res[y * w + x] = res[y * w + w - 33];
  }
  return res;
}

TEST(LocalMean, MatchesThePlainWindowSumsWithItsBorders) {
  // 65 x 65 has a single computed centre, which fills the whole result. The others are unequal in
  // width and height, so that swapped sides would show.
  const int sizes[][2] = {{65, 65}, {150, 120}, {97, 200}, {300, 70}};
  for (const auto& s : sizes) {
    ImagePtr src = randomImage(s[0], s[1], static_cast<unsigned>(s[0] * 1000 + s[1]));
    ImagePtr mean(src->m_image->localMeanImage());
    std::vector<int> expected = referenceLocalMean(*src);
    std::vector<uint8_t> got = pixelsOf(*mean);
    ASSERT_EQ(expected.size(), got.size());
    // Mismatches are counted and reported once per size, rather than once per pixel.
    int mismatches = 0;
    for (size_t i = 0; i < got.size(); ++i) mismatches += expected[i] != got[i];
    EXPECT_EQ(0, mismatches) << s[0] << " x " << s[1];
  }
}

TEST(LocalMean, UniformImagesStayUniformBordersIncluded) {
  // Several sizes have a side of 64 or less, for which the centre range 32 ... w - 33 is empty. A
  // uniform image must still come back unchanged, with no border left at 0.
  const int sizes[][2] = {{65, 65}, {200, 100}, {64, 64}, {1, 1}, {30, 300}, {300, 30}, {65, 10}};
  for (const auto& s : sizes) {
    for (uint8_t v : {uint8_t{0}, uint8_t{137}, uint8_t{255}}) {
      ImagePtr src = filled(s[0], s[1], v);
      ImagePtr mean(src->m_image->localMeanImage());
      EXPECT_EQ(std::vector<uint8_t>(static_cast<size_t>(s[0]) * s[1], v), pixelsOf(*mean))
          << s[0] << " x " << s[1] << " of " << int(v);
    }
  }
}

TEST(LocalMean, WindowRunsThirtyTwoBeforeAndThirtyOneAfterItsCentre) {
  // A bright column at x = 100 counts towards the centres 69 ... 132 only;
  // the same holds for a bright row along y.
  for (bool vertical : {false, true}) {
    const int w = vertical ? 120 : 200, h = vertical ? 200 : 120;
    ImagePtr src = filled(w, h, 0);
    for (int i = 0; i < (vertical ? w : h); ++i) {
      if (vertical) {
        src->m_image->row(100)[i] = 255;
      } else {
        src->m_image->row(i)[100] = 255;
      }
    }
    ImagePtr mean(src->m_image->localMeanImage());
    // The window of centre c covers c - 32 ... c + 31, which contains 100 exactly for c from 69 to
    // 132. One line in 64 is bright, so the mean there is 255 / 64 = 3 rounded down. The other
    // coordinate stays at 60, a computed centre on the 120-pixel side.
    for (int c = 0; c < 200; ++c) {
      const int v = vertical ? at(*mean, 60, c) : at(*mean, c, 60);
      EXPECT_EQ(c >= 69 && c <= 132 ? 3 : 0, v) << (vertical ? "row " : "column ") << c;
    }
  }
}

TEST(LocalMean, BordersCopyTheNearestComputedRowAndColumn) {
  ImagePtr src = randomImage(140, 110, 7);
  ImagePtr mean(src->m_image->localMeanImage());
  const int w = 140, h = 110;
  // The side columns are checked over the full height and the top and bottom rows only between
  // them; together they cover the corners, two of which are also compared directly below.
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < 32; ++x) ASSERT_EQ(at(*mean, 32, y), at(*mean, x, y));
    for (int x = w - 32; x < w; ++x) ASSERT_EQ(at(*mean, w - 33, y), at(*mean, x, y));
  }
  for (int x = 32; x < w - 32; ++x) {
    for (int y = 0; y < 32; ++y) ASSERT_EQ(at(*mean, x, 32), at(*mean, x, y));
    for (int y = h - 32; y < h; ++y) ASSERT_EQ(at(*mean, x, h - 33), at(*mean, x, y));
  }
  EXPECT_EQ(at(*mean, 32, 32), at(*mean, 0, 0));
  EXPECT_EQ(at(*mean, w - 33, h - 33), at(*mean, w - 1, h - 1));
}

TEST(LocalMean, BelowTheWindowTheWholeSideIsTheWindow) {
  // 3 x 2: each row's mean, rounded down, then the mean of those down the column.
  ImagePtr src = imageOf(3, 2, {10, 20, 31,  //
                                0, 0, 100});
  ImagePtr mean(src->m_image->localMeanImage());
  // Row means 20 and 33; their mean 26.
  EXPECT_EQ(std::vector<uint8_t>(6, 26), pixelsOf(*mean));
}

// --- mirror and rotation ---------------------------------------------------------------

TEST(ImageOps, MirrorReversesEveryRow) {
  struct Case {
    int w;
    std::vector<uint8_t> in, out;
  };
  // An odd width keeps its middle pixel, an even one has none, and a width of 1 changes nothing.
  // The cases with two rows show that pixels stay in their own row.
  const Case cases[] = {
      {5, {1, 2, 3, 4, 5}, {5, 4, 3, 2, 1}},
      {4, {1, 2, 3, 4, 5, 6, 7, 8}, {4, 3, 2, 1, 8, 7, 6, 5}},
      {1, {9, 8}, {9, 8}},
  };
  for (const Case& c : cases) {
    ImagePtr img = imageOf(c.w, static_cast<int>(c.in.size()) / c.w, c.in);
    img->m_image->mirror();
    EXPECT_EQ(c.out, pixelsOf(*img)) << "width " << c.w;
  }
  ImagePtr img = randomImage(33, 17, 3);
  std::vector<uint8_t> before = pixelsOf(*img);
  img->m_image->mirror();
  // Mirroring twice restores the image even if mirror does nothing, so one call must first be seen
  // to change it.
  EXPECT_NE(before, pixelsOf(*img));
  img->m_image->mirror();
  EXPECT_EQ(before, pixelsOf(*img));
}

TEST(ImageOps, QuarterTurnsMovePixelsAsGiven) {
  // 3 wide, 2 high: a b c / d e f.
  ImagePtr src = imageOf(3, 2, {1, 2, 3, 4, 5, 6});
  struct Case {
    int degrees, w, h;
    std::vector<uint8_t> out;
  };
  // For a source of width w and height h, pixel (x, y) moves to (h - 1 - y, x) at 90 degrees, to
  // (w - 1 - x, h - 1 - y) at 180 and to (y, w - 1 - x) at 270. Quarter turns swap width and
  // height.
  const Case cases[] = {
      {90, 2, 3, {4, 1, 5, 2, 6, 3}},   // clockwise: source (0, 0) lands at (1, 0)
      {180, 3, 2, {6, 5, 4, 3, 2, 1}},
      {270, 2, 3, {3, 6, 2, 5, 1, 4}},  // anticlockwise
  };
  for (const Case& c : cases) {
    ImagePtr r(src->m_image->rotateImage(c.degrees));
    ASSERT_NE(nullptr, r->m_image) << c.degrees;
    EXPECT_EQ(c.w, r->m_image->width());
    EXPECT_EQ(c.h, r->m_image->height());
    EXPECT_EQ(c.out, pixelsOf(*r)) << c.degrees;
  }
}

TEST(ImageOps, RotationsUndoEachOther) {
  ImagePtr src = randomImage(13, 7, 5);
  const std::vector<uint8_t> original = pixelsOf(*src);
  // The turns in each sequence add up to 360 degrees, so size and pixels must both return to the
  // original.
  const std::vector<std::vector<int>> sequences = {{270, 90}, {90, 270}, {180, 180}, {90, 90, 90, 90}, {90, 180, 90}};
  for (const auto& seq : sequences) {
    ImagePtr cur(cloneImage(src->m_image));
    // The argument is evaluated before reset runs, so the turned image is finished while the one
    // it reads from still exists.
    for (int d : seq) cur.reset(cur->m_image->rotateImage(d));
    EXPECT_EQ(13, cur->m_image->width());
    EXPECT_EQ(original, pixelsOf(*cur)) << seq.size() << " turns from " << seq[0];
  }
}

TEST(ImageOps, OtherAnglesGiveAHandleWithoutAnImage) {
  ImagePtr src = filled(4, 4, 1);
  // Angles are not reduced modulo 360: -90 and 630 are refused although they equal a quarter turn,
  // and so are 0 and 360. The handle itself is not null, so a caller has to test its m_image.
  for (int d : {0, 45, -90, 360, 270 + 360}) {
    ImagePtr r(src->m_image->rotateImage(d));
    ASSERT_NE(nullptr, r);
    EXPECT_EQ(nullptr, r->m_image) << d;
  }
}

// --- bilinear sampling and resize --------------------------------------------------------

TEST(ImageOps, BilinearSample) {
  struct Case {
    float tl, tr, bl, br, x, y, expected;
  };
  // Only the fractional parts of x and y weigh the four values: y = 2.25 takes a quarter of the
  // bottom pair, 0.25 * 100 = 25.
  const Case cases[] = {
      {10, 20, 30, 40, 3, 7, 10},        // integer point: top left exactly
      {10, 20, 30, 40, 3.5f, 7.5f, 25},  // half point: the mean of the four
      {0, 255, 0, 255, 0.5f, 0, 127.5f},
      {0, 0, 100, 100, 1, 2.25f, 25},
      {17, 200, 3, 99, 12.75f, 4.125f, 0},  // checked against the formula below
  };
  for (const Case& c : cases) {
    float expected = c.expected;
    // The top left value 17 singles out the last case, whose 0 in the table is a placeholder. The
    // formula gives 154.25 for the top, 75 for the bottom and 144.34375 in all. These are exact
    // binary fractions, which is why the comparison needs no tolerance.
    if (c.tl == 17) {
      const float fx = 0.75f, fy = 0.125f;
      const float top = (1 - fx) * c.tl + fx * c.tr;
      const float bottom = (1 - fx) * c.bl + fx * c.br;
      expected = (1 - fy) * top + fy * bottom;
    }
    EXPECT_EQ(expected, bilinearSample(c.tl, c.tr, c.bl, c.br, c.x, c.y)) << c.x << ", " << c.y;
  }
}

TEST(ImageOps, ResizeKeepsAUniformImageAndAveragesDownscales) {
  // Smaller both ways, narrower but taller, and larger both ways than the 20 x 15 source; the
  // weights must add up to one in each, or 90 would drift.
  for (const auto& size : {std::pair{10, 10}, std::pair{3, 17}, std::pair{40, 25}}) {
    ImagePtr src = filled(20, 15, 90);
    ImagePtr r(src->m_image->resize(size.first, size.second));
    EXPECT_EQ(size.first, r->m_image->width());
    EXPECT_EQ(std::vector<uint8_t>(static_cast<size_t>(size.first) * size.second, 90), pixelsOf(*r));
  }
  // A one-pixel-wide source has no window to sample: 0.
  ImagePtr thin = filled(1, 5, 200);
  ImagePtr r(thin->m_image->resize(2, 2));
  EXPECT_EQ(std::vector<uint8_t>(4, 0), pixelsOf(*r));
}

// --- homography and warp -------------------------------------------------------------------

struct Coeffs {
  // Eight coefficients in row order, the ninth being fixed at 1: u = (h[0] x + h[1] y + h[2]) /
  // (h[6] x + h[7] y + 1), and v likewise from h[3] to h[5].
  float h[8];
};

// The map runs from the w x hgt rectangle to the corners in c, which are x, y pairs in the order
// top left, top right, bottom left, bottom right: row by row, not around the outline.
Coeffs homographyOf(float w, float hgt, const float c[8]) {
  Coeffs k{};
  computeHomography(w, hgt, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7], &k.h[0], &k.h[1], &k.h[2], &k.h[3],
                    &k.h[4], &k.h[5], &k.h[6], &k.h[7]);
  return k;
}

TEST(Homography, IdentityCornersGiveTheIdentityMap) {
  for (const auto& size : {std::pair{100.0f, 50.0f}, std::pair{325.0f, 510.0f}}) {
    const float c[8] = {0, 0, size.first, 0, 0, size.second, size.first, size.second};
    Coeffs k = homographyOf(size.first, size.second, c);
    const float expected[8] = {1, 0, 0, 0, 1, 0, 0, 0};
    for (int i = 0; i < 8; ++i) EXPECT_NEAR(expected[i], k.h[i], 1e-4) << "h" << i + 1;
  }
}

TEST(Homography, RecoversAKnownPerspectiveMap) {
  const double h[8] = {1.8, 0.3, 120.0, -0.2, 2.1, 80.0, 0.0004, -0.0003};
  const float w = 300, hg = 400;
  auto map = [&](double x, double y, double* u, double* v) {
    const double d = h[6] * x + h[7] * y + 1;
    *u = (h[0] * x + h[1] * y + h[2]) / d;
    *v = (h[3] * x + h[4] * y + h[5]) / d;
  };
  float c[8];
  const double rect[4][2] = {{0, 0}, {w, 0}, {0, hg}, {w, hg}};
  for (int i = 0; i < 4; ++i) {
    double u, v;
    // For the top right corner (300, 0) the divisor is 1.12, so it lands near (589.29, 17.86). The
    // divisor stays positive at all four corners.
    map(rect[i][0], rect[i][1], &u, &v);
    c[2 * i] = static_cast<float>(u);
    c[2 * i + 1] = static_cast<float>(v);
  }
  Coeffs k = homographyOf(w, hg, c);
  // The tolerance is relative plus a small floor, because the coefficients differ widely in size:
  // 0.12 for the 120, about 1.4e-6 for the 0.0004.
  for (int i = 0; i < 8; ++i) EXPECT_NEAR(h[i], k.h[i], std::fabs(h[i]) * 1e-3 + 1e-6) << "h" << i + 1;
}

TEST(Homography, CollapsedCornersRaiseTheMatrixLibrarysException) {
  // With the four corners in one point, any choice of the two divisor coefficients fits, so the
  // linear system has no single solution. warpPerspective lets the same exception through to its
  // caller.
  const float c[8] = {5, 5, 5, 5, 5, 5, 5, 5};
  EXPECT_THROW(homographyOf(10, 10, c), NEWMAT::SingularException);
  ImagePtr src = filled(20, 20, 1);
  EXPECT_THROW(ImagePtr(src->m_image->warpPerspective(10, 10, 5, 5, 5, 5, 5, 5, 5, 5)), NEWMAT::SingularException);
}

TEST(Warp, MarginsAndTheSourceEdge) {
  // 20 x 20 source: the two columns at the left are 0, everything else 200.
  ImagePtr src = filled(20, 20, 200);
  // Zeros in the left margin reveal a sample wrongly taken there: in the case from x = 1 to 3,
  // counting column 1 would pull the mean below 200.
  for (int y = 0; y < 20; ++y) src->m_image->row(y)[0] = src->m_image->row(y)[1] = 0;
  struct Case {
    const char* what;
    float x0, y0, x1, y1;  // the source square of a 1 x 1 result
    int expected;
  };
  const Case cases[] = {
      {"inside", 8, 8, 10, 10, 200},
      {"wholly within two pixels of the edge: no sample", 0.5f, 8, 1.5f, 9, 0},
      {"partly in the margin: only the samples outside it", 1, 10, 3, 12, 200},
      {"within two pixels of the bottom edge: no sample", 8, 18, 9, 18.9f, 0},
      {"just above that margin: sampled", 8, 17.5f, 9, 18.5f, 200},
      {"reaching outside the source: not written", 18, 8, 21, 9, 0},
      {"starting above the source: not written", 8, -1, 9, 3, 0},
  };
  for (const Case& c : cases) {
    // A 1 x 1 result makes the whole source square one pixel's sampling area, so the single value
    // tells which samples counted. A pixel without samples and one not written both read 0.
    ImagePtr out(src->m_image->warpPerspective(1, 1, c.x0, c.y0, c.x1, c.y0, c.x0, c.y1, c.x1, c.y1));
    ASSERT_EQ(1, out->m_image->width());
    EXPECT_EQ(c.expected, at(*out, 0, 0)) << c.what;
  }
}

TEST(Warp, IdentityAveragesEachPixelWithItsLowerRightNeighbours) {
  ImagePtr src = randomImage(12, 10, 9);
  ImagePtr out(src->m_image->warpPerspective(8, 6, 0, 0, 8, 0, 0, 6, 8, 6));
  ASSERT_EQ(8, out->m_image->width());
  ASSERT_EQ(6, out->m_image->height());
  for (int y = 0; y < 6; ++y) {
    for (int x = 0; x < 8; ++x) {
      // Samples at the lattice points (x, y) ... (x + 1, y + 1) outside the 2-pixel margin.
      int sum = 0, n = 0;
      for (int xx = x; xx <= x + 1; ++xx) {
        for (int yy = y; yy <= y + 1; ++yy) {
          // The margin leaves x from 2 to 9 and y from 2 to 7 of the 12 x 10 source. Result pixel
          // (1, 1) therefore has only the sample (2, 2), and pixels in column 0 or row 0 have none
          // and expect 0.
          if (xx >= 2 && yy >= 2 && xx < 10 && yy < 8) {
            sum += at(*src, xx, yy);
            ++n;
          }
        }
      }
      EXPECT_NEAR(n ? sum / n : 0, at(*out, x, y), 1) << x << ", " << y;
    }
  }
}

TEST(Warp, KnownQuadrilateralFollowsTheExactMap) {
  // On a linear ramp bilinear sampling is exact, so each result pixel is the
  // ramp at the mean of its sample lattice, which the exact map gives. The
  // source holds the ramp rounded down to bytes, so the warp may read up to
  // one grey level lower.
  const int W = 400, H = 300;
  auto ramp = [](double x, double y) { return 0.35 * x + 0.3 * y + 10; };  // at most 239: a byte
  ImagePtr src(allocImage(W, H));
  for (int y = 0; y < H; ++y) {
    for (int x = 0; x < W; ++x) src->m_image->row(y)[x] = static_cast<uint8_t>(ramp(x, y));
  }
  // The map is the test's own, not one the code under test works out: the
  // corners handed to the warp are where it takes the output's corners.
  const double k[8] = {2.3, -0.15, 60.0, 0.25, 2.2, 40.0, 0.0008, 0.0004};
  auto map = [&](double x, double y, double* u, double* v) {
    const double d = k[6] * x + k[7] * y + 1;
    *u = (k[0] * x + k[1] * y + k[2]) / d;
    *v = (k[3] * x + k[4] * y + k[5]) / d;
  };
  const float w = 120, h = 90;
  float c[8];
  const double rect[4][2] = {{0, 0}, {w, 0}, {0, h}, {w, h}};
  for (int i = 0; i < 4; ++i) {
    double u, v;
    map(rect[i][0], rect[i][1], &u, &v);
    c[2 * i] = static_cast<float>(u);
    c[2 * i + 1] = static_cast<float>(v);
  }
  ImagePtr out(src->m_image->warpPerspective(w, h, c[0], c[1], c[2], c[3], c[4], c[5], c[6], c[7]));
  int outside = 0;
  for (int y = 0; y < 90; ++y) {
    for (int x = 0; x < 120; ++x) {
      double sx0, sy0, sx1, sy1;
      map(x, y, &sx0, &sy0);
      map(x + 1, y + 1, &sx1, &sy1);
      // Samples lie one source pixel apart, starting at the mapped top left, so an extent of e
      // holds floor(e) + 1 of them and their mean is (n - 1) / 2 further on. Output pixel (0, 0)
      // spans about 2.08 by 2.40, giving 3 x 3 samples centred on (61, 41), where the ramp is
      // 43.65 and the expected value 43.
      const double nx = std::floor(sx1 - sx0) + 1, ny = std::floor(sy1 - sy0) + 1;
      const int expected = static_cast<int>(ramp(sx0 + (nx - 1) / 2, sy0 + (ny - 1) / 2));
      const int diff = expected - at(*out, x, y);
      // The difference is one-sided: the warp may be one level darker than the exact value, never
      // brighter.
      if (diff < 0 || diff > 1) ++outside;
    }
  }
  EXPECT_EQ(0, outside);
}

}  // namespace

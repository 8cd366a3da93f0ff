// The grading step: sizes and frames, the bubble grid, the orientation
// messages, failed columns, and graded photos against their truth.
#include "scanner/grid_geometry.h"
#include "tests/scanner/graded_photo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>

namespace {

using sheetgen::PhotoSpec;

ImagePtr filled(int w, int h, uint8_t v) {
  ImagePtr img(allocImage(w, h));
  std::memset(img->m_image->pixels(), v, static_cast<size_t>(w) * h);
  return img;
}

// A quiet shot: a sheet of about a megapixel, mild light.
PhotoSpec quietShot(uint64_t seed) {
  PhotoSpec s;
  s.width = 900;
  s.height = 1200;
  s.seed = seed;
  return s;
}

TEST(GradingGeometry, RectifiedHeightPerLayout) {
  struct Case {
    int type, K, Hr;
  } const cases[] = {{0, 325, 510}, {2, 325, 510}, {4, 325, 510}, {1, 470, 502}, {5, 470, 502},
                     {10, 311, 511}, {11, 311, 511}, {13, 480, 512}, {14, 480, 512}, {15, 480, 512}};
  for (const Case& c : cases) {
    Processor p;
    setLayout(p, c.type);
    EXPECT_EQ(c.K, p.m_sheetWidth) << c.type;
    EXPECT_EQ(c.Hr, rectifiedHeight(p.m_sheetWidth, p.m_layoutWidth, p.m_layoutHeight)) << c.type;
  }
}

TEST(GradingGeometry, RectifiedSizePerOrientation) {
  // Type 0: 325 x 510 upright, upside down and undefined; 510 x 325 lying.
  const int sizes[5][2] = {{325, 510}, {510, 325}, {325, 510}, {510, 325}, {325, 510}};
  for (int orientation = 0; orientation <= 4; ++orientation) {
    int32_t w = 0, h = 0;
    rectifiedSize(orientation, 325, 510, &w, &h);
    EXPECT_EQ(sizes[orientation][0], w) << orientation;
    EXPECT_EQ(sizes[orientation][1], h) << orientation;
  }
}

TEST(GradingGeometry, UprightSheetOfType0IsCutIntoStripsOf154And155) {
  // 325 x 510 less the 8-pixel margin on every side.
  ImagePtr cropped(cropImage(filled(325, 510, 0).get(), 8, 8, 325 - 8, 510 - 8));
  ASSERT_EQ(309, cropped->m_image->width());
  ASSERT_EQ(494, cropped->m_image->height());
  ImagePtr left(columnStrip(cropped.get(), 0, 2)), right(columnStrip(cropped.get(), 1, 2));
  EXPECT_EQ(154, left->m_image->width());
  EXPECT_EQ(155, right->m_image->width());
  EXPECT_EQ(494, right->m_image->height());
  // Three columns of 310: 103, 103, 104; together always the whole width.
  ImagePtr wide(filled(310, 20, 0));
  int total = 0;
  for (int k = 0; k < 3; ++k) total += ImagePtr(columnStrip(wide.get(), k, 3))->m_image->width();
  EXPECT_EQ(310, total);
}

TEST(GradingGeometry, QrBoxPerOrientation) {
  // Type 0: 50 units across the short side (98), 42 along the long one (154).
  struct Case {
    int orientation, w, h;
    PixelBox box;
  } const cases[] = {
      {0, 325, 510, {325 - 165, 325, 510 - 139, 510}},
      {1, 510, 325, {510 - 139, 510, 0, 165}},
      {2, 325, 510, {0, 165, 0, 139}},
      {3, 510, 325, {0, 139, 325 - 165, 325}},
      {4, 325, 510, {0, 0, 0, 0}},
  };
  for (const Case& c : cases) {
    const PixelBox b = qrBoxPixels(c.orientation, c.w, c.h, 154.0f, 98.0f, qrBoxAlong(0));
    EXPECT_EQ(c.box.x0, b.x0) << c.orientation;
    EXPECT_EQ(c.box.x1, b.x1) << c.orientation;
    EXPECT_EQ(c.box.y0, b.y0) << c.orientation;
    EXPECT_EQ(c.box.y1, b.y1) << c.orientation;
  }
  EXPECT_EQ(42.0f, qrBoxAlong(15));
  EXPECT_EQ(55.0f, qrBoxAlong(10));
  EXPECT_EQ(55.0f, qrBoxAlong(1));
}

TEST(GradingGeometry, UprightPointsMapBackToTheRectifiedFrame) {
  // A lone pixel turned upright and its position mapped back lands where it was.
  for (int orientation = 0; orientation <= 4; ++orientation) {
    const bool lying = orientation == 1 || orientation == 3;
    const int w = lying ? 51 : 32, h = lying ? 32 : 51;
    ImagePtr img(filled(w, h, 0));
    img->m_image->row(7)[5] = 255;
    ImagePtr up(turnUpright(img.get(), orientation));
    ASSERT_EQ(32, up->m_image->width()) << orientation;
    int px = -1, py = -1;
    for (int y = 0; y < up->m_image->height(); ++y) {
      for (int x = 0; x < up->m_image->width(); ++x) {
        if (up->m_image->row(y)[x]) px = x, py = y;
      }
    }
    int x = 0, y = 0;
    uprightToRectified(orientation, px + 0.7, py + 0.2, w, h, &x, &y);
    EXPECT_EQ(5, x) << orientation;
    EXPECT_EQ(7, y) << orientation;
  }
}

TEST(GradingGeometry, OrientationMessages) {
  EXPECT_EQ(nullptr, orientationMessage(0));
  EXPECT_STREQ("orientation val is 90", orientationMessage(1));
  EXPECT_STREQ("orientation val is 180", orientationMessage(2));
  EXPECT_STREQ("orientation val is 270", orientationMessage(3));
  EXPECT_STREQ("orientation val is UNDEFINED", orientationMessage(4));
}

// --- the bubble grid --------------------------------------------------------------------

struct GridSetup {
  Processor p;
  explicit GridSetup(int type, int orientation = 0) {
    setLayout(p, type);
    p.m_orientation = orientation;
  }
  ImagePtr grid(const ImageHandle* rectified) {
    ImagePtr mean(rectified->m_image->localMeanImage());
    ImagePtr threshold(rectified->m_image->thresholdAgainstMean(mean.get(), 95));
    return ImagePtr(p.prepareGrid(rectified, mean.get(), threshold.get()));
  }
};

void fillDisc(ImageHandle* img, int cx, int cy, double r, uint8_t v) {
  GrayImage& g = *img->m_image;
  for (int y = 0; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      if (std::hypot(x - cx, y - cy) <= r) g.row(y)[x] = v;
    }
  }
}

void fillRect(ImageHandle* img, int x0, int y0, int x1, int y1, uint8_t v) {
  for (int y = y0; y < y1; ++y) std::memset(img->m_image->row(y) + x0, v, static_cast<size_t>(x1 - x0));
}

TEST(BubbleGrid, KernelsAndRingRadiiOfType0) {
  Processor p;
  setLayout(p, 0);
  PlaneBuffer a(p.m_fftSize), b(p.m_fftSize);
  p.computeBubbleRadii(p.m_bubbleHeight, a.plane(), b.plane());
  // R1, R1^2 + 0.5, R2, R2^2 + 0.5, R3, R3^2 + 0.5.
  const float want[6] = {11.441f, 131.404f, 6.798f, 46.719f, 5.140f, 26.923f};
  for (int k = 0; k < 6; ++k) EXPECT_NEAR(want[k], p.m_ringRadii[k], 0.01) << k;
  EXPECT_GT(p.m_ringRadii[0], p.m_ringRadii[2]);
  EXPECT_GT(p.m_ringRadii[2], p.m_ringRadii[4]);
  // After the forward transform sample 0 holds the kernel's sum: A - B is
  // 1/8 a sample inside the inner bound R3^2 + 0.5, 16 samples a pixel.
  const double inner = M_PI * p.m_ringRadii[5];
  EXPECT_NEAR(2 * inner, a.re()[0] - b.re()[0], 0.01 * inner);
  EXPECT_NEAR(0.0, a.im()[0], 1e-3);
}

TEST(BubbleGrid, AFilledBubbleIsThePeakAndTheQrBoxAndBorderAreDark) {
  GridSetup s(0);
  ImagePtr r(filled(325, 510, 220));
  // A black QR box and a black border, then one filled bubble.
  const PixelBox qr = qrBoxPixels(0, 325, 510, s.p.m_layoutWidth, s.p.m_layoutHeight, qrBoxAlong(0));
  fillRect(r.get(), qr.x0, qr.y0, qr.x1, qr.y1, 10);
  fillRect(r.get(), 0, 0, 325, 8, 10);
  fillRect(r.get(), 0, 0, 8, 510, 10);
  fillDisc(r.get(), 100, 200, 5.5, 40);
  ImagePtr g = s.grid(r.get());
  int best = 0, bx = 0, by = 0;
  for (int y = 0; y < 510; ++y) {
    for (int x = 0; x < 325; ++x) {
      if (g->m_image->row(y)[x] > best) best = g->m_image->row(y)[x], bx = x, by = y;
    }
  }
  EXPECT_EQ(255, best);
  EXPECT_LE(std::abs(bx - 100), 1);
  EXPECT_LE(std::abs(by - 200), 1);
  EXPECT_EQ(0, g->m_image->row(400)[60]);   // far from the bubble
  // Nothing in the QR box nor along the border, dark as they are.
  for (int y = qr.y0; y < qr.y1; ++y) {
    for (int x = qr.x0; x < qr.x1; ++x) ASSERT_EQ(0, g->m_image->row(y)[x]) << x << "," << y;
  }
  for (int y = 0; y < 510; ++y) ASSERT_EQ(0, g->m_image->row(y)[4]) << y;
}

TEST(BubbleGrid, APrintedRingAloneRespondsLessThanAFilledBubble) {
  GridSetup s(0);
  ImagePtr r(filled(325, 510, 220));
  fillDisc(r.get(), 100, 200, 5.5, 40);
  // An empty printed ring beside it.
  for (int y = 180; y < 240; ++y) {
    for (int x = 120; x < 180; ++x) {
      const double d = std::hypot(x - 150, y - 200);
      if (d >= 5.2 && d <= 6.8) r->m_image->row(y)[x] = 40;
    }
  }
  ImagePtr g = s.grid(r.get());
  EXPECT_EQ(255, g->m_image->row(200)[100]);
  EXPECT_LT(g->m_image->row(200)[150], 128);
}

// Also a sheet no taller or wider than the border the darkness leaves out.
TEST(BubbleGrid, PlainPaperGivesAnEmptyGrid) {
  for (auto [w, h] : {std::pair{311, 511}, std::pair{300, 12}, std::pair{12, 300}, std::pair{20, 20}}) {
    SCOPED_TRACE(std::to_string(w) + " x " + std::to_string(h));
    GridSetup s(10);
    ImagePtr r(filled(w, h, 200));
    ImagePtr g = s.grid(r.get());
    ASSERT_EQ(w, g->m_image->width());
    ASSERT_EQ(h, g->m_image->height());
    for (int y = 0; y < h; ++y) {
      ASSERT_TRUE(std::all_of(g->m_image->row(y), g->m_image->row(y) + w, [](uint8_t v) { return v == 0; }));
    }
  }
}

TEST(BubbleGrid, ARectifiedSheetLargerThanThePlanesIsRefused) {
  GridSetup s(0);
  ImagePtr r(filled(513, 200, 200));
  EXPECT_THROW(s.grid(r.get()), std::length_error);
}

// Type 15's printed rings are heavy: the trial finds every row and they are
// taken out of the darkness, in whichever way the sheet lies; no other type
// runs the trial.
TEST(BubbleGrid, Type15RingsAreErasedInEveryOrientation) {
  const sheetgen::SheetLayout& layout = *sheetgen::findLayout(15);
  const sheetgen::SheetGeometry geometry = sheetgen::layoutGeometry(layout);
  const sheetgen::Photo straight =
      sheetgen::straightenedSheet(geometry, sheetgen::contentFromAnswers(layout, "rings", {"A"}, {}, 1));
  ImagePtr upright(allocImage(straight.width, straight.height));
  std::copy(straight.grey.begin(), straight.grey.end(), upright->m_image->pixels());
  // The unmarked bubbles' centres on the upright sheet.
  std::vector<sheetgen::Point> empty;
  for (const sheetgen::TruthBubble& b : straight.truth.bubbles) {
    if (!b.marked) empty.push_back(b.photo);
  }
  // How strongly the grid answers around the empty bubbles, upright.
  auto ringResponseOf = [&](const ImageHandle* sheet, int orientation, bool asType15, size_t* points) {
    // The rectified image lies so that turning it for the orientation makes it upright.
    const int back[] = {0, 270, 180, 90};
    ImagePtr r(back[orientation] ? sheet->m_image->rotateImage(back[orientation]) : cloneImage(sheet->m_image));
    GridSetup s(15, orientation);
    if (!asType15) s.p.m_sheetType = 14;  // the same layout otherwise
    ImagePtr g = s.grid(r.get());
    *points = s.p.m_choicePoints[0].size();
    ImagePtr gu(turnUpright(g.get(), orientation));
    double sum = 0;
    for (const sheetgen::Point& c : empty) {
      for (int dy = -12; dy <= 12; ++dy) {
        for (int dx = -12; dx <= 12; ++dx) {
          sum += gu->m_image->row(static_cast<int>(c.y) + dy)[static_cast<int>(c.x) + dx];
        }
      }
    }
    return sum / empty.size();
  };
  auto ringResponse = [&](int orientation, bool asType15, size_t* points) {
    return ringResponseOf(upright.get(), orientation, asType15, points);
  };
  // Without the last row of its first column the trial locates fewer rows
  // than the sheet has, and no ring is erased. (Below the second column the
  // QR code's ink would stand in for a missing row.)
  {
    ImagePtr shortSheet(cloneImage(upright->m_image));
    const sheetgen::Point inside = straight.truth.bubbles[1].photo;  // an empty ring's paper
    const uint8_t paper = shortSheet->m_image->row(static_cast<int>(inside.y))[static_cast<int>(inside.x)];
    for (const sheetgen::TruthBubble& b : straight.truth.bubbles) {
      if (b.question != layout.perColumn[0]) continue;
      for (int y = static_cast<int>(b.photo.y) - 16; y <= static_cast<int>(b.photo.y) + 16; ++y) {
        for (int x = static_cast<int>(b.photo.x) - 40; x <= static_cast<int>(b.photo.x) + 16; ++x) {
          shortSheet->m_image->row(y)[x] = paper;
        }
      }
    }
    size_t found = 0, foundUpright = 0;
    const double notErased = ringResponseOf(shortSheet.get(), 0, true, &found);
    const double erased = ringResponse(0, true, &foundUpright);
    EXPECT_LT(found, static_cast<size_t>(layout.questions));
    EXPECT_EQ(static_cast<size_t>(layout.questions), foundUpright);
    EXPECT_GT(notErased, 4 * erased);
  }
  for (int orientation = 0; orientation < 4; ++orientation) {
    size_t found = 0, foundWithout = 0;
    const double erased = ringResponse(orientation, true, &found);
    const double kept = ringResponse(orientation, false, &foundWithout);
    EXPECT_EQ(static_cast<size_t>(layout.questions), found) << orientation;
    EXPECT_EQ(0u, foundWithout) << orientation << ": no trial on other types";
    EXPECT_GT(kept, 1.0) << orientation;
    EXPECT_LT(erased, 0.25 * kept) << orientation;
  }
}

// --- grading generated photos -------------------------------------------------------------

TEST(GradeSheet, UprightType0IsGradedWithoutAMessage) {
  const sheetgen::Photo photo = makePhoto(0, quietShot(3), 31);
  const GradedPhoto g = gradeWithTruth(photo);
  ASSERT_EQ(1, g.status);
  EXPECT_EQ(std::vector<std::string>{}, wrongAnswers(g, photo.truth));
  EXPECT_TRUE(g.messages.empty());
  // The templates of the layout, row first.
  EXPECT_EQ((std::vector<std::string>{"IdealRowImage.png 109x16", "IdealBubbleImage.png 16x16"}), g.images);
  // The sheet header first, then the 40 questions of the two columns.
  ASSERT_EQ(41u, g.results.size());
  EXPECT_EQ("S1024", g.results[0].at("StudentID"));
  EXPECT_EQ("0", g.results[0].at("type"));
}

TEST(GradeSheet, EachOrientationIsTurnedUprightAndReported) {
  // The quarter turns of the sheet in the photo and the orientation code they give.
  struct Case {
    int turns;
    const char* message;
  } const cases[] = {{3, "1 orientation val is 90"}, {2, "2 orientation val is 180"}, {1, "3 orientation val is 270"}};
  for (const Case& c : cases) {
    PhotoSpec shot = quietShot(40 + c.turns);
    shot.quarterTurns = c.turns;
    const sheetgen::Photo photo = makePhoto(0, shot, 50 + c.turns);
    const GradedPhoto g = gradeWithTruth(photo);
    ASSERT_EQ(1, g.status) << c.message;
    EXPECT_EQ(std::vector<std::string>{}, wrongAnswers(g, photo.truth)) << c.message;
    EXPECT_EQ(std::vector<std::string>{c.message}, g.messages);
  }
}

TEST(GradeSheet, UndefinedOrientationIsReportedAndGradedAsRectified) {
  const sheetgen::Photo photo = makePhoto(1, quietShot(5), 55);
  sheetgen::Photo undefined = photo;
  undefined.truth.orientation = 4;
  const GradedPhoto g = gradeWithTruth(undefined);
  ASSERT_EQ(1, g.status);
  EXPECT_EQ(std::vector<std::string>{"4 orientation val is UNDEFINED"}, g.messages);
  EXPECT_EQ(std::vector<std::string>{}, wrongAnswers(g, photo.truth));
}

TEST(GradeSheet, WithoutCallbacksTheResultsAreTheSame) {
  PhotoSpec shot = quietShot(6);
  shot.quarterTurns = 2;
  const sheetgen::Photo photo = makePhoto(15, shot, 66);
  const GradedPhoto with = gradeWithTruth(photo, true);
  const GradedPhoto without = gradeWithTruth(photo, false);
  ASSERT_EQ(1, with.status);
  EXPECT_EQ(with.status, without.status);
  EXPECT_EQ(with.results, without.results);
  EXPECT_FALSE(with.messages.empty());
  EXPECT_TRUE(without.messages.empty());
  EXPECT_TRUE(without.images.empty());
  // Type 15 draws its templates twice: for the trial that erases the outlines, then for grading.
  EXPECT_EQ(4u, with.images.size());
}

TEST(GradeSheet, AColumnWithoutRowsFailsAndClearsTheResults) {
  // The second column of a type-0 sheet painted over with paper: the first
  // column's 23 rows are measured, then the second has none.
  sheetgen::Photo photo = makePhoto(0, quietShot(7), 77);
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const sheetgen::TruthBubble& b : photo.truth.bubbles) {
    if (b.question <= 23) continue;
    x0 = std::min(x0, b.photo.x), x1 = std::max(x1, b.photo.x);
    y0 = std::min(y0, b.photo.y), y1 = std::max(y1, b.photo.y);
  }
  const int pad = 25;
  for (int y = std::max(0, static_cast<int>(y0) - pad); y < std::min(photo.height, static_cast<int>(y1) + pad); ++y) {
    for (int x = std::max(0, static_cast<int>(x0) - 4 * pad); x < std::min(photo.width, static_cast<int>(x1) + pad);
         ++x) {
      photo.grey[static_cast<size_t>(y) * photo.width + x] = 205;
    }
  }
  const GradedPhoto g = gradeWithTruth(photo);
  EXPECT_EQ(kScanTooFewRows, g.status);
  EXPECT_TRUE(g.results.empty());
}

TEST(GradeSheet, CornersThatMakeNoQuadrilateralThrowToThePipeline) {
  Processor p;
  p.setImage(static_cast<uint8_t*>(std::calloc(400 * 400, 1)), 400, 400, nullptr);
  setLayout(p, 0);
  p.m_orientation = 2;
  std::fill(std::begin(p.m_corners), std::end(p.m_corners), 100.0f);
  EXPECT_ANY_THROW(p.gradeSheet());
}

}  // namespace

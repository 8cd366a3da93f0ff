/*
 * Draws sheets whose corners are known, lets the Processor look for them and compares m_corners
 * with the drawing, to within a pixel. A photo goes from filled or outlinePhoto through giveImage
 * into a Processor made for that one photo, and then to findSheet or process. Cases that must be
 * refused, such as skewed, folded or cut outlines, count as much as those that must be found. The
 * shape test is also called directly, with corners and no image.
 */
#include "scanner/find_sheet.h"
#include "scanner/processor.h"
#include "tests/scanner/outline_drawing.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

using namespace outline_drawing;

namespace {

TEST(SheetShape, SizeAndSkewLimits) {
  // Flattens the corners to x, y, x, y and so on, the order m_corners has too.
  auto square = [](double deg, double w, double h) {
    const auto c = turnedRect(1000, 1000, w, h, deg);
    std::vector<float> f;
    for (auto [x, y] : c) f.push_back(static_cast<float>(x)), f.push_back(static_cast<float>(y));
    return f;
  };
  const struct {
    double deg, w, h;
    // The shorter side is held to minShort and the longer to minLong, whichever way the sheet
    // lies, and a side equal to its limit passes. The skew has to stay below 35 degrees either
    // way.
    int minShort, minLong;
    bool ok;
  } cases[] = {
      {0, 600, 900, 600, 600, true},     // short side equal to the limit
      {0, 599, 900, 600, 600, false},    //
      {0, 900, 600, 600, 900, true},     // either way round
      {0, 900, 600, 600, 901, false},    // long side below its limit
      {34.9, 600, 900, 100, 100, true},  //
      {35.0, 600, 900, 100, 100, false},
      {-34.9, 600, 900, 100, 100, true},
      {-35.0, 600, 900, 100, 100, false},
      {10, 600, 900, 100, 100, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deg);
    // The vector is a temporary that lives until the end of this call, so data() stays valid for
    // it.
    EXPECT_EQ(c.ok, acceptableSheet(square(c.deg, c.w, c.h).data(), c.minShort, c.minLong));
  }
}

// A white photo with a dark outline, as a sheet's on paper.
ImageHandle* outlinePhoto(int w, int h, const std::vector<std::pair<double, double>>& corners, double stroke) {
  ImagePtr img = filled(w, h, 225);
  drawOutline(*img->m_image, corners, stroke, 30);
  // The caller owns the image from here and has to wrap it or pass it to giveImage.
  return img.release();
}

// Takes over photo and frees it on return; the processor gets a grey copy from malloc, which is
// not freed here.
void giveImage(Processor& p, ImageHandle* photo) {
  ImagePtr owned(photo);
  const GrayImage& g = *photo->m_image;
  auto* grey = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(g.width()) * g.height()));
  g.copyTo(grey);
  p.setImage(grey, g.width(), g.height(), nullptr);
}

TEST(FindSheet, TurnedOutlinesUpToTheSkewLimit) {
  const struct {
    double deg;
    bool found;
  } cases[] = {{0, true}, {20, true}, {-30, true}, {34.5, true}, {-34.5, true}, {36, false}, {42, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.deg);
    Processor p;
    // At 36 degrees the outline still fits well inside the photo, about 1220 pixels high in 1600,
    // so only the skew can refuse it.
    const auto corners = turnedRect(800, 800, 700, 1000, c.deg);
    giveImage(p, outlinePhoto(1600, 1600, corners, 5));
    EXPECT_EQ(c.found, p.findSheet());
    if (c.found) {
      EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
    }
  }
}

TEST(FindSheet, KeptFrameStillShowsTheOutlineErasedFromTheInput) {
  for (bool keep : {true, false}) {
    Processor p;
    p.setKeepFrame(keep);
    const auto corners = turnedRect(500, 600, 600, 900, 3);
    giveImage(p, outlinePhoto(1000, 1200, corners, 5));
    ASSERT_TRUE(p.findSheet());
    // The middle of one side, on the centre of the stroke and far from the corners.
    const int x = static_cast<int>(std::lround((corners[0].first + corners[1].first) / 2));
    const int y = static_cast<int>(std::lround((corners[0].second + corners[1].second) / 2));
    EXPECT_GT(p.m_input->m_image->row(y)[x], 100);  // erased: the local mean
    if (keep) {
      ASSERT_NE(nullptr, p.m_frame);
      // Still the exact grey the stroke was drawn with.
      EXPECT_EQ(30, p.m_frame->m_image->row(y)[x]);
    } else {
      EXPECT_EQ(nullptr, p.m_frame);
    }
    // The threshold image is binary again.
    const GrayImage& t = *p.m_threshold->m_image;
    // The flood fill marks visited pixels with 254, and such a mark left behind would fail here.
    for (int i = 0; i < t.width() * t.height(); ++i) ASSERT_TRUE(t.pixels()[i] == 0 || t.pixels()[i] == 255);
  }
}

TEST(FindSheet, PrefersTheOutlineInsideAnotherRectangle) {
  // The paper's edge on a dark desk shows as a second, larger rectangle.
  Processor p;
  const auto outline = turnedRect(800, 800, 700, 1000, 4);
  // 40 pixels outside the outline on every side. Its corners lie about 57 pixels from the
  // outline's, so taking the wrong rectangle cannot pass the one-pixel check.
  const auto edge = turnedRect(800, 800, 780, 1080, 4);
  ImagePtr img(outlinePhoto(1600, 1600, outline, 5));
  drawOutline(*img->m_image, edge, 12, 30);
  giveImage(p, img.release());
  ASSERT_TRUE(p.findSheet());
  EXPECT_LT(cornerError(p.m_corners, outline), 1.0);
}

TEST(FindSheet, BadPhotosEndWithoutASheet) {
  std::mt19937 rng(5);
  const struct {
    const char* what;
    int w, h;
    int kind;  // 0 flat black, 1 flat white, 2 noise, 3 outline cut by the edge, 4 a huge filled blob
  } cases[] = {{"black", 1200, 1600, 0}, {"white", 1200, 1600, 1}, {"noise", 1200, 1600, 2},
               {"cut", 1200, 1600, 3},   {"huge blob", 3000, 4000, 4}, {"tiny", 5, 5, 2},
               {"one pixel", 1, 1, 0},   {"wider than blob points reach", 40000, 40, 2},
               {"50 megapixels of noise", 8160, 6120, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ImagePtr img = filled(c.w, c.h, c.kind == 0 ? 0 : 225);
    GrayImage& g = *img->m_image;
    if (c.kind == 2) {
      // The generator runs on from case to case, so the noise of a case depends on those before
      // it.
      for (int i = 0; i < c.w * c.h; ++i) g.pixels()[i] = static_cast<uint8_t>(rng());
    } else if (c.kind == 3) {
      // Centred at y 300 and about 1000 high, so its upper side lies some 200 pixels above the
      // photo.
      drawOutline(g, turnedRect(600, 300, 900, 1000, 2), 5, 30);
    } else if (c.kind == 4) {
      fillRect(g, 100, 100, c.w - 101, c.h - 101, 20);
    }
    Processor p;
    giveImage(p, img.release());
    EXPECT_EQ(kScanNoSheet, p.process());
    // A run that finds no sheet still leaves a result list, an empty one.
    EXPECT_TRUE(p.m_results->empty());
  }
}

// In a large photo a printed outline's stroke can be wider than twice the
// distance limit: counted from its edge, the limit still refuses a fold.
TEST(FindSheet, ThickOutlinesOfLargePhotos) {
  const struct {
    double stroke, push;
    bool found;
  } cases[] = {{36, 0, true}, {36, 12, true}, {36, 60, false}, {24, 0, true}, {24, 40, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.stroke) + " " + std::to_string(c.push));
    const auto corners = turnedRect(1500, 2000, 2200, 3400, 9);
    ImagePtr img = filled(3000, 4000, 225);
    drawFolded(*img->m_image, corners, c.stroke, c.push, 30, 225);
    Processor p;
    giveImage(p, img.release());
    EXPECT_EQ(c.found, p.findSheet());
    // A pushed outline that is accepted has only to be found; its corners are not compared.
    if (c.found && c.push == 0) {
      EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
    }
  }
}

TEST(FindSheet, DarkRimOfTheDeskIsNoOutline) {
  // Paper on a dark desk, no outline printed: the desk's rim round the paper
  // is as thick as a large photo's outline, but dark outside.
  ImagePtr img = filled(3000, 4000, 60);
  fillRect(*img->m_image, 400, 500, 2599, 3499, 225);
  Processor p;
  giveImage(p, img.release());
  EXPECT_FALSE(p.findSheet());
}

TEST(FindSheet, FiftyMegapixelPhoto) {
  Processor p;
  // A sheet lying on its side, 5000 wide and 3600 high.
  const auto corners = turnedRect(4080, 3060, 5000, 3600, -6);
  giveImage(p, outlinePhoto(8160, 6120, corners, 22));
  ASSERT_TRUE(p.findSheet());
  EXPECT_LT(cornerError(p.m_corners, corners), 1.0);
}

TEST(FindSheet, TwoSheetsInOnePhotoGiveOneOfThem) {
  Processor p;
  const auto left = turnedRect(450, 900, 700, 1000, 2), right = turnedRect(1350, 900, 700, 1000, -3);
  ImagePtr img(outlinePhoto(1800, 1800, left, 5));
  drawOutline(*img->m_image, right, 5, 30);
  giveImage(p, img.release());
  ASSERT_TRUE(p.findSheet());
  // Either sheet will do, but all corners must be from the same one: a mixture would be far from
  // both.
  EXPECT_LT(std::min(cornerError(p.m_corners, left), cornerError(p.m_corners, right)), 1.0);
}


}  // namespace

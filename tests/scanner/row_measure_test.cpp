#include "scanner/bubble_templates.h"
#include "scanner/processor.h"
#include "scanner/row_measure.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

namespace {

// A processor with the layout of a sheet type, as the layout step sets it.
void setLayout(Processor& p, int type) {
  p.m_lastStudentId.clear();
  p.setQRFields(new std::map<std::string, std::string>{{"StudentID", "S"}, {"type", std::to_string(type)}});
  ASSERT_EQ(kScanGraded, p.readSheetLayout());
}

ImagePtr blank(int w, int h) {
  ImagePtr img(allocImage(w, h));
  std::fill(img->m_image->pixels(), img->m_image->pixels() + static_cast<size_t>(w) * h, uint8_t{0});
  return img;
}

// Ink of a template (its ring and mark) on a threshold strip, with the
// template's top left at (x, y).
void stamp(GrayImage& t, const GrayImage& tmpl, int x, int y) {
  for (int j = 0; j < tmpl.height(); ++j) {
    for (int i = 0; i < tmpl.width(); ++i) {
      if (tmpl.row(j)[i] > 60 && y + j < t.height() && x + i < t.width()) t.row(y + j)[x + i] = 255;
    }
  }
}

// A bright disc on the grid strip, as a filled bubble gives.
void disc(GrayImage& g, int cx, int cy, float radius, uint8_t value) {
  for (int y = 0; y < g.height(); ++y) {
    for (int x = 0; x < g.width(); ++x) {
      if (std::hypot(x - cx, y - cy) <= radius) g.row(y)[x] = value;
    }
  }
}

// A column strip of rows printed from the ideal row image, every row's
// template at x = left (+ shift from row shiftFrom on), rows pitch apart.
struct Column {
  ImagePtr T, G, rowImage, bubbleImage;
  int left = 20;
  int top = 12;
  int pitch = 20;
};

Column printColumn(Processor& p, int rows, int width = 154, int height = 494, int shiftFrom = -1, int shift = 0,
                   int pitch = 20) {
  Column c;
  c.pitch = pitch;
  c.rowImage.reset(p.makeIdealRowImage());
  c.bubbleImage.reset(p.makeIdealBubbleImage());
  c.T = blank(width, height);
  c.G = blank(width, height);
  for (int r = 0; r < rows; ++r) {
    const int x = c.left + (shiftFrom >= 0 && r >= shiftFrom ? shift : 0);
    stamp(*c.T->m_image, *c.rowImage->m_image, x, c.top + r * c.pitch);
  }
  return c;
}

int rowCentreY(const Column& c, const GrayImage& rowImage, int r) {
  return c.top + r * c.pitch + rowImage.height() / 2;
}

TEST(BubbleTemplates, RingRadii) {
  struct Case {
    float bh, s;
    float outer, middle, inner;
    float outerSq, middleSq, innerSq;  // the squares' bounds
  };
  const Case cases[] = {
      {4.0f, 325.0f / 98.0f, 11.441f, 6.798f, 5.140f, 131.404f, 46.719f, 26.923f},
      {3.5f, 470.0f / 143.0f, 10.517f, 5.916f, 4.273f, 111.117f, 35.500f, 18.756f},
      {6.1f, 480.0f / 120.0f, 18.300f, 12.810f, 9.760f, 335.390f, 164.596f, 95.758f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bh);
    const RingRadii r = ringRadii(c.bh, c.s);
    EXPECT_NEAR(c.outer, r.outer, 0.001);
    EXPECT_NEAR(c.middle, r.middle, 0.001);
    EXPECT_NEAR(c.inner, r.inner, 0.001);
    EXPECT_NEAR(c.outerSq, r.outerSq, 0.01);
    EXPECT_NEAR(c.middleSq, r.middleSq, 0.01);
    EXPECT_NEAR(c.innerSq, r.innerSq, 0.01);
  }
}

struct Shown {
  std::vector<std::string> names;
  std::vector<std::pair<int, int>> sizes;
};

void keepImage(void* user, const uint8_t*, int w, int h, const char* name) {
  auto* s = static_cast<Shown*>(user);
  s->names.push_back(name);
  s->sizes.push_back({w, h});
}

TEST(BubbleTemplates, SizesCentresAndTheImageCallback) {
  struct Case {
    int type;
    int rowW, rowH, bubbleW, bubbleH;
    std::vector<float> centres;
  };
  const Case cases[] = {
      {0, 109, 16, 16, 16, {19.41f, 39.64f, 59.86f, 80.09f, 100.32f}},
      {4, 88, 16, 16, 16, {19.41f, 39.64f, 59.86f, 80.09f}},
      {15, 200, 28, 28, 28, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    Processor p;
    setLayout(p, c.type);
    Shown shown;
    ProcessorCallbacks callbacks;
    callbacks.imageCallback = keepImage;
    callbacks.imageUserData = &shown;
    p.m_callbacks = &callbacks;
    ImagePtr row(p.makeIdealRowImage());
    ImagePtr bubble(p.makeIdealBubbleImage());
    EXPECT_EQ(c.rowW, row->m_image->width());
    EXPECT_EQ(c.rowH, row->m_image->height());
    EXPECT_EQ(c.bubbleW, bubble->m_image->width());
    EXPECT_EQ(c.bubbleH, bubble->m_image->height());
    EXPECT_EQ(static_cast<size_t>(p.m_numChoices), p.m_rowBubbleCentres.size());
    for (size_t k = 0; k < c.centres.size(); ++k) EXPECT_NEAR(c.centres[k], p.m_rowBubbleCentres[k], 0.005);
    EXPECT_EQ((std::vector<std::string>{"IdealRowImage.png", "IdealBubbleImage.png"}), shown.names);
    EXPECT_EQ((std::vector<std::pair<int, int>>{{c.rowW, c.rowH}, {c.bubbleW, c.bubbleH}}), shown.sizes);

    // A ring pixel wholly inside the ring gets all 16 samples of 15, a
    // pixel of the row's mark all 16 of 7.
    const GrayImage& img = *row->m_image;
    const uint8_t top = *std::max_element(img.pixels(), img.pixels() + img.width() * img.height());
    EXPECT_EQ(240, top);
    EXPECT_EQ(112, img.row(img.height() / 2)[2]);
    // Drawing the row again refills the centres rather than adding to them.
    ImagePtr again(p.makeIdealRowImage());
    EXPECT_EQ(static_cast<size_t>(p.m_numChoices), p.m_rowBubbleCentres.size());
  }
}

TEST(BubbleTemplates, NoCallbackRecordIsFine) {
  Processor p;
  setLayout(p, 0);
  ImagePtr row(p.makeIdealRowImage());
  ProcessorCallbacks empty;
  p.m_callbacks = &empty;
  ImagePtr bubble(p.makeIdealBubbleImage());
  EXPECT_EQ(16, bubble->m_image->width());
}

TEST(FindBands, RunsAboveTheThresholds) {
  struct Case {
    const char* name;
    std::vector<int> projection;
    int minValue, minRun;
    std::vector<Band> bands;
    std::vector<int> after;
  };
  const Case cases[] = {
      {"a value equal to minValue survives", {0, 5, 5, 5, 0}, 5, 2, {{1, 3}}, {0, 5, 5, 5, 0}},
      {"below minValue is zeroed", {4, 9, 9, 9, 4}, 5, 2, {{1, 3}}, {0, 9, 9, 9, 0}},
      {"a run exactly minRun long is dropped and zeroed", {7, 7, 0, 7, 7, 7}, 1, 2, {{3, 5}}, {0, 0, 0, 7, 7, 7}},
      {"a single zero ends a run", {3, 3, 3, 0, 3, 3, 3}, 1, 2, {{0, 2}, {4, 6}}, {3, 3, 3, 0, 3, 3, 3}},
      {"a run reaching the end", {0, 0, 8, 8, 8}, 1, 2, {{2, 4}}, {0, 0, 8, 8, 8}},
      {"a short run at the end", {0, 0, 0, 8, 8}, 1, 2, {}, {0, 0, 0, 0, 0}},
      {"nothing at all", {}, 1, 0, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<int> projection = c.projection;
    std::vector<Band> bands{{-5, -5}};  // appended to, not replaced
    findBands(bands, projection, c.minValue, c.minRun);
    std::vector<Band> expected{{-5, -5}};
    expected.insert(expected.end(), c.bands.begin(), c.bands.end());
    EXPECT_EQ(expected, bands);
    EXPECT_EQ(c.after, projection);
  }
}

TEST(MatchTemplate, MovesToTheBestPlacementNearby) {
  Processor p;
  setLayout(p, 15);
  ImagePtr bubble(p.makeIdealBubbleImage());
  const int th = bubble->m_image->height();  // 28: searches 10 either way
  ImagePtr T = blank(120, 80);
  stamp(*T->m_image, *bubble->m_image, 40, 20);  // centred at (54, 34)
  struct Case {
    int x, y;
    int wantX, wantY;
  };
  for (const Case& c : {Case{54, 34, 54, 34}, Case{58, 31, 54, 34}, Case{48, 40, 54, 34}}) {
    int x = c.x, y = c.y;
    matchTemplate(x, y, *T->m_image, *bubble->m_image);
    EXPECT_EQ(c.wantX, x) << c.x << "," << c.y;
    EXPECT_EQ(c.wantY, y) << c.x << "," << c.y;
  }
  // No ink, or no placement inside the image: unchanged.
  ImagePtr empty = blank(120, 80);
  int x = 50, y = 30;
  matchTemplate(x, y, *empty->m_image, *bubble->m_image);
  EXPECT_EQ(50, x);
  EXPECT_EQ(30, y);
  ImagePtr small = blank(th, th);
  stamp(*small->m_image, *bubble->m_image, 0, 0);
  x = th / 2, y = th / 2;
  matchTemplate(x, y, *small->m_image, *bubble->m_image);
  EXPECT_EQ(th / 2, x);
}

TEST(MeasureColumn, MeasuresEveryRowIntoResults) {
  Processor p;
  setLayout(p, 0);
  Column c = printColumn(p, 23);
  const GrayImage& rowImage = *c.rowImage->m_image;
  // Question r is marked at letter r % 5; its bubble's disc is bright on the grid.
  for (int r = 0; r < 23; ++r) {
    const int letter = r % 5;
    disc(*c.G->m_image, c.left + static_cast<int>(p.m_rowBubbleCentres[letter]), rowCentreY(c, rowImage, r), 8, 200);
  }
  ASSERT_EQ(kScanGraded, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23));
  ASSERT_EQ(23u, p.m_results->size());
  const char* letters[] = {"A", "B", "C", "D", "E"};
  for (int r = 0; r < 23; ++r) {
    const auto& m = (*p.m_results)[r];
    EXPECT_EQ(15u, m.size());
    for (int l = 0; l < 5; ++l) {
      const bool marked = l == r % 5;
      EXPECT_EQ(marked ? "200" : "0", m.at(std::string(letters[l]) + "Score")) << r << letters[l];
      EXPECT_EQ(marked ? "200" : "0", m.at(std::string(letters[l]) + "Dim3")) << r << letters[l];
      EXPECT_EQ(marked ? "200" : "0", m.at(std::string(letters[l]) + "Max")) << r << letters[l];
    }
  }
  // Position 0 is the rightmost bubble; the points lie on the printed centres.
  for (int j = 0; j < 5; ++j) {
    ASSERT_EQ(23u, p.m_choicePoints[j].size());
    EXPECT_NEAR(c.left + p.m_rowBubbleCentres[4 - j], p.m_choicePoints[j][0].x, 1.0);
    EXPECT_NEAR(rowCentreY(c, rowImage, 22), p.m_choicePoints[j][22].y, 1.0);
  }
  // A second column starts its points afresh.
  Column next = printColumn(p, 17);
  p.m_numQuestions = 40;
  ASSERT_EQ(kScanGraded, p.measureColumn(next.G.get(), next.T.get(), next.rowImage.get(), next.bubbleImage.get(), 17));
  EXPECT_EQ(40u, p.m_results->size());
  EXPECT_EQ(17u, p.m_choicePoints[0].size());
}

TEST(MeasureColumn, KeysFollowTheChoices) {
  struct Case {
    int type;
    size_t keys;
    const char* lastLetter;
  };
  for (const Case& c : {Case{0, 15, "E"}, Case{4, 12, "D"}, Case{13, 9, "C"}}) {
    SCOPED_TRACE(c.type);
    Processor p;
    setLayout(p, c.type);
    Column col = c.type == 13 ? printColumn(p, 3, 232, 200, -1, 0, 40) : printColumn(p, 3, 154, 120);
    ASSERT_EQ(kScanGraded, p.measureColumn(col.G.get(), col.T.get(), col.rowImage.get(), col.bubbleImage.get(), 3));
    ASSERT_EQ(3u, p.m_results->size());
    EXPECT_EQ(c.keys, p.m_results->front().size());
    EXPECT_EQ(1u, p.m_results->front().count(std::string(c.lastLetter) + "Max"));
  }
}

TEST(MeasureColumn, Failures) {
  Processor p;
  setLayout(p, 0);
  {
    SCOPED_TRACE("one band too few: nothing measured");
    Column c = printColumn(p, 22);
    EXPECT_EQ(kScanTooFewRows, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23));
    EXPECT_TRUE(p.m_results->empty());
  }
  {
    SCOPED_TRACE("no ink under the row template");
    // A band whose ink lies left of every placement the right ink edge allows.
    Column c = printColumn(p, 0, 154, 60);
    GrayImage& t = *c.T->m_image;
    for (int y = 10; y < 30; ++y) {
      for (int x = 0; x < 20; ++x) t.row(y)[x] = 255;
      t.row(y)[153] = 255;
    }
    EXPECT_EQ(kScanRowFailed, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 1));
    EXPECT_TRUE(p.m_results->empty());
  }
  {
    SCOPED_TRACE("a failed row keeps the rows before it");
    Column c = printColumn(p, 3, 154, 120);
    GrayImage& t = *c.T->m_image;
    for (int y = 90; y < 110; ++y) {
      for (int x = 0; x < 20; ++x) t.row(y)[x] = 255;
      t.row(y)[153] = 255;
    }
    EXPECT_EQ(kScanRowFailed, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 4));
    EXPECT_EQ(3u, p.m_results->size());
    p.m_results->clear();
  }
  {
    SCOPED_TRACE("rows shifted by more than 0.6 of a pitch");
    Column c = printColumn(p, 23, 154, 494, 12, 10);
    EXPECT_EQ(kScanRowsMisaligned, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23));
    EXPECT_EQ(23u, p.m_results->size());  // what was measured stays
  }
  {
    SCOPED_TRACE("rows shifted by less");
    p.m_results->clear();
    Column c = printColumn(p, 23, 154, 494, 12, 6);
    EXPECT_EQ(kScanGraded, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23));
  }
}

TEST(MeasureColumn, StopsOnceAllQuestionsAreMeasured) {
  // Rows count over the whole sheet: with 38 of 40 questions measured, a
  // column of five bands measures two.
  Processor p;
  setLayout(p, 0);
  p.m_results->assign(38, {});
  Column c = printColumn(p, 5);
  EXPECT_EQ(kScanGraded, p.measureColumn(c.G.get(), c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 5));
  EXPECT_EQ(40u, p.m_results->size());
  EXPECT_EQ(2u, p.m_choicePoints[0].size());
}

// Type 0's templates and a row band (rows 10 to 26) of single rings 15
// pixels apart, the first at x = 30, on a threshold strip; the grid is empty.
struct SpacedRings {
  static constexpr int kFirstLeft = 30, kTop = 10, kBottom = 26;
  ImagePtr row, bubble, T = blank(154, 40), G = blank(154, 40);
  explicit SpacedRings(Processor& p) : row(p.makeIdealRowImage()), bubble(p.makeIdealBubbleImage()) {
    for (int k = 0; k < 5; ++k) stamp(*T->m_image, *bubble->m_image, kFirstLeft + 15 * k, kTop);
  }
  bool measure(Processor& p) { return p.measureRow(G.get(), T.get(), row.get(), bubble.get(), kTop, kBottom); }
};

TEST(MeasureRow, ConsistentInkColumnsGiveTheCentres) {
  // Single rings 15 pixels apart (between 0.8 and 1.2 bubble heights) are
  // taken where the ink is, not where the row template would put them.
  Processor p;
  setLayout(p, 0);
  SpacedRings rings(p);
  ASSERT_TRUE(rings.measure(p));
  const int firstLeft = SpacedRings::kFirstLeft;
  // Band of ring k spans about its 13 ink columns; position 0 is the rightmost.
  for (int j = 0; j < 5; ++j) {
    ASSERT_EQ(1u, p.m_choicePoints[j].size());
    EXPECT_NEAR(firstLeft + 15 * (4 - j) + 7.5, p.m_choicePoints[j][0].x, 1.0) << j;
  }
}

TEST(MeasureRow, ScoreOverHalfTheRadiusDim3OverAQuarter) {
  // Type 0: r = 10.78, so the disc (d < 5.39) holds 97 pixels and the core
  // (d < 2.69) 21. A grid of 200 in the core, 100 in the rest of the disc
  // and 250 beyond: Score (21 * 200 + 76 * 100) / 97, Dim3 200, Max 200.
  Processor p;
  setLayout(p, 0);
  SpacedRings rings(p);
  ASSERT_TRUE(rings.measure(p));
  const int cx = static_cast<int>(p.m_choicePoints[4][0].x), cy = static_cast<int>(p.m_choicePoints[4][0].y);
  for (int y = 0; y < 40; ++y) {
    for (int x = 0; x < 154; ++x) {
      const double d = std::hypot(x - cx, y - cy);
      rings.G->m_image->row(y)[x] = d < 2.69 ? 200 : d < 5.39 ? 100 : 250;
    }
  }
  ASSERT_TRUE(rings.measure(p));
  const auto& a = p.m_results->back();
  EXPECT_EQ("121", a.at("AScore"));
  EXPECT_EQ("200", a.at("ADim3"));
  EXPECT_EQ("200", a.at("AMax"));
}

TEST(MeasureRow, BubbleImageRefinesOnlyType15) {
  // One ring printed 4 pixels right of where the row template has it: on
  // type 15 the bubble template finds it, elsewhere the row offset stands.
  struct Case {
    int sheetType;
    double offFromPrinted;
  };
  for (const Case& c : {Case{15, 0}, Case{14, 4}}) {
    SCOPED_TRACE(c.sheetType);
    Processor p;
    setLayout(p, 15);
    p.m_sheetType = c.sheetType;
    ImagePtr row(p.makeIdealRowImage());
    ImagePtr bubble(p.makeIdealBubbleImage());
    ImagePtr T = blank(232, 60), G = blank(232, 60);
    const int left = 10, top = 10;
    stamp(*T->m_image, *row->m_image, left, top);
    // Move ring C (position 2) 4 pixels right.
    const int bw = bubble->m_image->width();
    const int cx = left + static_cast<int>(p.m_rowBubbleCentres[2]);
    const int bx = cx - bw / 2;
    for (int y = top; y < top + bw; ++y) {
      for (int x = bx - 2; x < bx + bw + 2; ++x) T->m_image->row(y)[x] = 0;
    }
    stamp(*T->m_image, *bubble->m_image, bx + 4, top);
    ASSERT_TRUE(p.measureRow(G.get(), T.get(), row.get(), bubble.get(), top, top + 28));
    const double printed = bx + 4 + (bw / 2);
    EXPECT_NEAR(c.offFromPrinted, std::abs(p.m_choicePoints[2][0].x - printed), 1.0);
  }
}

TEST(MeasureColumnTrial, PointsInTheCallersFrameAndNoResults) {
  Processor p;
  setLayout(p, 0);
  Column c = printColumn(p, 23);
  p.m_choicePoints[0].push_back({1, 1});  // the trial does not clear
  ASSERT_EQ(kScanRowsMisaligned,  // the point before jumps from (1, 1): it is the only predecessor x > 0
            p.measureColumnTrial(c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23, 100, 8));
  EXPECT_TRUE(p.m_results->empty());
  ASSERT_EQ(24u, p.m_choicePoints[0].size());
  EXPECT_NEAR(100 + c.left + p.m_rowBubbleCentres[4], p.m_choicePoints[0][1].x, 1.5);
  EXPECT_NEAR(8 + rowCentreY(c, *c.rowImage->m_image, 0), p.m_choicePoints[0][1].y, 1.5);

  // Rows stop once entry 0 holds as many points as the sheet has questions.
  for (auto& v : p.m_choicePoints) v.clear();
  p.m_numQuestions = 10;
  EXPECT_EQ(kScanGraded, p.measureColumnTrial(c.T.get(), c.rowImage.get(), c.bubbleImage.get(), 23, 0, 0));
  EXPECT_EQ(10u, p.m_choicePoints[0].size());
  EXPECT_EQ(10u, p.m_choicePoints[4].size());
}

}  // namespace

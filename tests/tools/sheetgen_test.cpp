#include "tools/sheetgen/sheetgen.h"

#include <json/reader.h>

#include "scanner/imaging/gray_image.h"
#include "scanner/zxing_compat.h"

#include <ZXing/ReadBarcode.h>
#include <gtest/gtest.h>
#include <lodepng.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace fs = std::filesystem;
using namespace sheetgen;

namespace {

// Copies the pixels as one block, which needs p.grey to hold exactly width times height bytes and
// the image's rows to follow each other without padding. The image is independent of the photo
// afterwards, so it can be mirrored without changing p.
ImagePtr imageOf(const Photo& p) {
  ImagePtr img(allocImage(p.width, p.height));
  std::memcpy(img->m_image->pixels(), p.grey.data(), p.grey.size());
  return img;
}

int at(const ImageHandle& h, int x, int y) { return h.m_image->row(y)[x]; }

// Runs of a projection at or above minValue that are longer than minRun, as
// the row finder takes them: (first, last) inclusive.
std::vector<std::pair<int, int>> bands(const std::vector<int>& projection, int minValue, int minRun) {
  std::vector<std::pair<int, int>> out;
  int start = -1;
  // The loop runs one step past the end, where `on` is false, so that a run reaching the last
  // element is closed as well.
  for (int i = 0; i <= static_cast<int>(projection.size()); ++i) {
    // The extra test for more than zero matters when minValue rounds down to 0: without it empty
    // rows would count as part of a band.
    const bool on = i < static_cast<int>(projection.size()) && projection[i] >= minValue && projection[i] > 0;
    if (on && start < 0) start = i;
    if (!on && start >= 0) {
      // The length must exceed minRun: a run over 10 to 14 has start 10 and ends at i = 15, so its
      // length 5 passes a minRun of 4 but not one of 5.
      if (i - start > minRun) out.emplace_back(start, i - 1);
      start = -1;
    }
  }
  return out;
}

// The seed sets the answers and also the student ID, so a test can tell the QR text beforehand:
// seed 3 gives "S1003". A blank sheet still gets one empty answer per question.
SheetContent contentFor(const SheetLayout& layout, uint64_t seed, bool blank = false) {
  std::vector<std::string> answers = blank ? std::vector<std::string>(layout.questions) : randomAnswers(layout, seed);
  return contentFromAnswers(layout, "S" + std::to_string(1000 + seed), answers, MarkStyle{}, seed);
}

// Reads the QR code in the photo's region of the sheet; its text and the
// orientation code of where the code's top left lies, seen from its centre.
std::string readQr(const std::vector<uint8_t>& grey, int w, int h, const GroundTruth& t, int* orientation,
                   bool* mirrored = nullptr) {
  double x0 = 1e9, y0 = 1e9, x1 = -1e9, y1 = -1e9;
  for (const Point& p : t.outlineCorners) {
    x0 = std::min(x0, p.x);
    y0 = std::min(y0, p.y);
    x1 = std::max(x1, p.x);
    y1 = std::max(y1, p.y);
  }
  const int left = std::max(0, static_cast<int>(x0)), top = std::max(0, static_cast<int>(y0));
  const int right = std::min(w, static_cast<int>(x1)), bottom = std::min(h, static_cast<int>(y1));
  ZXing::ImageView view(grey.data() + static_cast<size_t>(top) * w + left, right - left, bottom - top,
                        ZXing::ImageFormat::Lum, w);
  QrReaderOptions hints;
  hints.setFormats(ZXing::BarcodeFormat::QRCode);
  const ZXing::Result r = ZXing::ReadBarcode(view, hints);
  if (!r.isValid()) return {};
  const auto& pos = r.position();
  const double cx = (pos.topLeft().x + pos.bottomRight().x) / 2.0, cy = (pos.topLeft().y + pos.bottomRight().y) / 2.0;
  const double a = std::atan2(cy - pos.topLeft().y, pos.topLeft().x - cx);
  *orientation = a >= M_PI / 2 ? 0 : a > 0 ? 3 : a > -M_PI / 2 ? 2 : 1;
  if (mirrored) *mirrored = r.isMirrored();
  return r.text();
}

// Averages a square of 2 * radius + 1 pixels a side, so radius 1 takes nine. Pixels outside the
// photo are left out, and -1, which no grey mean can be, says that none was inside.
double meanAround(const Photo& p, const Point& c, int radius) {
  double sum = 0;
  int n = 0;
  for (int y = static_cast<int>(std::lround(c.y)) - radius; y <= static_cast<int>(std::lround(c.y)) + radius; ++y) {
    for (int x = static_cast<int>(std::lround(c.x)) - radius; x <= static_cast<int>(std::lround(c.x)) + radius; ++x) {
      if (x < 0 || y < 0 || x >= p.width || y >= p.height) continue;
      sum += p.grey[static_cast<size_t>(y) * p.width + x];
      ++n;
    }
  }
  return n ? sum / n : -1;
}

// --- the printed sheet, straightened as the scanner straightens it ----------------------------------

TEST(SheetGen, QuestionRowsAreWhereTheRowFinderLooks) {
  for (const SheetLayout& layout : sheetLayouts()) {
    // Blank sheets are tried too, since there the rings alone must be dark enough to form the
    // bands.
    for (bool blank : {true, false}) {
      const SheetGeometry g = layoutGeometry(layout);
      const Photo sheet = straightenedSheet(g, contentFor(layout, 5, blank));
      ASSERT_EQ(layout.rectifiedWidth, sheet.width);
      ASSERT_EQ(g.rectifiedHeight, sheet.height);
      ImagePtr img = imageOf(sheet);
      ImagePtr mean(img->m_image->localMeanImage());
      ImagePtr dark(img->m_image->thresholdAgainstMean(mean.get(), 95));
      const int K = sheet.width, Hr = sheet.height;
      // Cuts 8 pixels off each side. Coordinates inside are therefore 8 smaller than on the sheet,
      // which the expected row centre below takes into account.
      ImagePtr inner(cropImage(dark.get(), 8, 8, K - 8, Hr - 8));
      const int w = K - 16, h = Hr - 16;
      int question = 0;
      for (int c = 0; c < layout.columns; ++c) {
        // Multiplying before dividing lets neighbouring strips meet without a gap: 500 pixels in
        // three columns split at 0, 166, 333 and 500.
        ImagePtr strip(cropImage(inner.get(), c * w / layout.columns, 0, (c + 1) * w / layout.columns, h));
        const GrayImage& s = *strip->m_image;
        std::vector<int> projection(static_cast<size_t>(s.height()), 0);
        for (int y = 0; y < s.height(); ++y) {
          for (int x = 0; x < s.width(); ++x) projection[y] += s.row(y)[x] == 255;
        }
        // A band needs dark pixels over a tenth of the strip's width and must be longer than three
        // quarters of a bubble's height. With a bubble height of 4 on a length of 256 and a strip
        // of 1024 rows, the bubble is 16 rows high, and a band needs more than 12.
        const auto found = bands(projection, static_cast<int>(0.1 * s.width()),
                                 static_cast<int>(layout.bubbleHeight / layout.along * s.height() * 0.75));
        const std::string where = "type " + std::to_string(layout.type) + (blank ? " blank" : " filled") +
                                  ", column " + std::to_string(c);
        // Further bands after the questions are allowed. Too few must end the test here, because
        // found[r] is indexed up to perColumn[c] below.
        ASSERT_GE(found.size(), static_cast<size_t>(layout.perColumn[c])) << where;
        // The first bands are the question rows, top to bottom, around the rings' centres.
        for (int r = 0; r < layout.perColumn[c]; ++r, ++question) {
          const double centre = (found[r].first + found[r].second) / 2.0;
          // Bubbles are stored question by question, so this index is the question's first choice;
          // `question` keeps counting from one column to the next.
          const double expected = sheet.truth.bubbles[static_cast<size_t>(question) * layout.choices].photo.y - 8;
          EXPECT_NEAR(expected, centre, 1.5) << where << ", row " << r;
        }
      }
      EXPECT_EQ(layout.questions, question);
    }
  }
}

// Only the spacing within a row is tested tightly. Each row may first shift sideways as a whole by
// its mean deviation, and then each ring has to lie within a quarter of the bubble radius of its
// place in the template.
TEST(SheetGen, BubblesLieOnTheRowTemplateOfTheLayout) {
  // The row template's centres: a mark, a gap, then one ring per choice.
  for (const SheetLayout& layout : sheetLayouts()) {
    const SheetGeometry g = layoutGeometry(layout);
    const double s = g.pixelsAcross;
    const float bh = layout.bubbleHeight;
    // Ring radius in pixels, by two rules: a height of 4 gives (4 + 0.1) / 2 = 2.05 units, while 5
    // gives 1.05 * 5 / 2 = 2.625 units, each times the scale s.
    const double R = (bh < 4.5f ? (bh + 0.1) * 0.5 : 1.05 * bh * 0.5) * s;
    const double gap = (layout.bubbleWidth - bh) * s;
    const double x0 = 0.75 * gap + 1;
    const double radius = (bh + 2.5) * 0.5 * s;  // the scanner's bubble radius
    const int w = layout.rectifiedWidth - 16;
    for (int q = 0; q < layout.questions; ++q) {
      const BubblePlace* row = &g.bubbles[static_cast<size_t>(q) * layout.choices];
      int column = 0;
      // The last column whose first question is not after q wins. `first` has to grow before c
      // does, as it adds the size of the column just passed: with 20 questions per column,
      // question index 20 falls in column 1.
      for (int c = 0, first = 0; c < layout.columns; first += layout.perColumn[c], ++c) {
        if (q >= first) column = c;
      }
      // Uses the same integer division as the strips of the row test, then adds the 8 cropped
      // pixels to get back to sheet coordinates.
      const double stripLeft = 8 + column * w / layout.columns;
      const double stripRight = 8 + (column + 1) * w / layout.columns;
      double offset = 0;
      // Sums how far each ring lies from its unshifted template place; divided by the number of
      // choices, this is the row's common shift.
      for (int k = 0; k < layout.choices; ++k) offset += row[k].centre.x * s - stripLeft - (R + x0 + gap + k * (2 * R + gap));
      offset /= layout.choices;
      for (int k = 0; k < layout.choices; ++k) {
        const double tpl = stripLeft + offset + R + x0 + gap + k * (2 * R + gap);
        EXPECT_NEAR(tpl, row[k].centre.x * s, radius / 4) << "type " << layout.type << " question " << q + 1;
        // The whole ring has to stay inside its column's strip, or the cut between strips would
        // split it.
        EXPECT_GT(row[k].centre.x * s - g.ringOuter * s, stripLeft) << "type " << layout.type;
        EXPECT_LT(row[k].centre.x * s + g.ringOuter * s, stripRight) << "type " << layout.type;
      }
    }
  }
}

TEST(SheetGen, PrintersVaryThePitchSizeAndStrokeOfTheRings) {
  const SheetGeometry layout = layoutGeometry(*findLayout(0));
  struct Case {
    double pitch, size, stroke;
  };
  for (const Case& c : {Case{1, 1, 1}, Case{1.03, 1, 1}, Case{0.97, 1.04, 1.2}}) {
    const SheetGeometry g = printedGeometry(layout, c.pitch, c.size, c.stroke);
    const double mid = (layout.ringOuter + layout.ringInner) / 2, half = (layout.ringOuter - layout.ringInner) / 2;
    EXPECT_NEAR(mid * c.size + half * c.stroke, g.ringOuter, 1e-9);
    EXPECT_NEAR(mid * c.size - half * c.stroke, g.ringInner, 1e-9);
    ASSERT_EQ(layout.bubbles.size(), g.bubbles.size());
    // A row keeps its middle; its rings move apart by the pitch, its rows stay.
    const double rowMiddle = (layout.bubbles[0].centre.x + layout.bubbles[4].centre.x) / 2;
    EXPECT_NEAR(rowMiddle + (layout.bubbles[4].centre.x - rowMiddle) * c.pitch, g.bubbles[4].centre.x, 1e-9);
    EXPECT_NEAR(layout.bubbles[4].centre.x - layout.bubbles[0].centre.x,
                (g.bubbles[4].centre.x - g.bubbles[0].centre.x) / c.pitch, 1e-9);
    EXPECT_EQ(layout.bubbles[7].centre.y, g.bubbles[7].centre.y);
  }
  PhotoSpec shot;
  shot.ringPitch = 0;
  EXPECT_THROW(photographSheet(layout, SheetContent{}, shot), std::invalid_argument);
}

TEST(SheetGen, QrCodeSitsInTheQrBoxClearOfTheQuestions) {
  for (const SheetLayout& layout : sheetLayouts()) {
    const SheetGeometry g = layoutGeometry(layout);
    EXPECT_GE(g.qrCode.x0, g.qrBox.x0);
    EXPECT_GE(g.qrCode.y0, g.qrBox.y0);
    EXPECT_LE(g.qrCode.x1, layout.across - 4) << "quiet zone to the outline, type " << layout.type;
    EXPECT_LE(g.qrCode.y1, layout.along - 4) << "quiet zone to the outline, type " << layout.type;
    for (const BubblePlace& b : g.bubbles) {
      // Only the box's left and top edges are compared, so everything to the right of and below
      // that corner counts as taken, as far as the sheet's edge.
      const bool overlaps = b.centre.x + g.clearRadius > g.qrBox.x0 && b.centre.y + g.clearRadius > g.qrBox.y0;
      EXPECT_FALSE(overlaps) << "type " << layout.type << " question " << b.question;
    }
  }
}

// --- photos -------------------------------------------------------------------------------------

struct PhotoCase {
  const char* what;
  // Has to be a type that findLayout knows, because the tests dereference its result without a
  // check.
  int type;
  PhotoSpec shot;
};

std::vector<PhotoCase> photoCases() {
  auto shot = [](int w, int h, int turns, double angle, auto edit) {
    PhotoSpec s;
    s.width = w;
    s.height = h;
    s.quarterTurns = turns;
    s.angle = angle;
    // Derived from the case's own values, so each run gets the same seed: width 1400 with one turn
    // gives 1407. The edit comes last and can override any setting.
    s.seed = static_cast<uint64_t>(w + turns * 7);
    edit(s);
    return s;
  };
  auto none = [](PhotoSpec&) {};
  return {
      {"upright", 0, shot(900, 1200, 0, 0, none)},
      {"a quarter turn clockwise", 1, shot(1400, 1000, 1, 0, none)},
      {"upside down, tilted", 10, shot(1000, 1500, 2, 4, [](PhotoSpec& s) { s.tiltY = 0.15; })},
      {"a quarter turn anticlockwise", 13, shot(1100, 1000, 3, -6, [](PhotoSpec& s) { s.tiltX = -0.1; })},
      {"mirrored", 15, shot(1000, 1000, 0, 8, [](PhotoSpec& s) { s.mirror = true; })},
      {"uneven light, blur and noise", 4, shot(1000, 1300, 0, -3, [](PhotoSpec& s) {
         s.lightGradient = 0.4;
         s.vignette = 0.3;
         s.shadow = 0.3;
         s.blur = 1.6;
         s.noise = 4;
       })},
      {"mirrored and turned", 11, shot(1600, 1100, 1, 2, [](PhotoSpec& s) { s.mirror = true; })},
  };
}

TEST(SheetGen, PhotosCarryAReadableQrCodeAndTheirOrientation) {
  for (const PhotoCase& c : photoCases()) {
    const SheetLayout& layout = *findLayout(c.type);
    const Photo photo = photographSheet(layoutGeometry(layout), contentFor(layout, 3), c.shot);
    ASSERT_EQ(static_cast<size_t>(c.shot.width) * c.shot.height, photo.grey.size());
    std::vector<uint8_t> grey = photo.grey;
    int orientation = -1;
    if (c.shot.mirror) {
      // This ZXing reads a mirrored code as it stands, and says that it is mirrored.
      bool mirrored = false;
      // Reads the mirrored pixels first; the orientation found here is not compared, since the
      // second read on the unmirrored copy sets it again.
      EXPECT_EQ(photo.truth.qrText, readQr(grey, photo.width, photo.height, photo.truth, &orientation, &mirrored));
      EXPECT_TRUE(mirrored) << c.what;
      for (int y = 0; y < photo.height; ++y) {
        std::reverse(grey.begin() + static_cast<ptrdiff_t>(y) * photo.width,
                     grey.begin() + static_cast<ptrdiff_t>(y + 1) * photo.width);
      }
    }
    // readQr takes the sheet's box from the truth: unmirror it alongside the pixels.
    GroundTruth t = photo.truth;
    if (c.shot.mirror) {
      // Mirrors x as the row reversal does: in a photo 1000 wide, x = 0 becomes 999. The order of
      // the corners can stay, as readQr only takes their bounding box.
      for (Point& p : t.outlineCorners) p.x = photo.width - 1 - p.x;
    }
    EXPECT_EQ("S1003," + std::to_string(c.type), readQr(grey, photo.width, photo.height, t, &orientation)) << c.what;
    EXPECT_EQ(photo.truth.orientation, orientation) << c.what;
  }
}

TEST(SheetGen, TruthPutsMarkedAndEmptyBubblesWhereThePhotoShowsThem) {
  for (const PhotoCase& c : photoCases()) {
    const SheetLayout& layout = *findLayout(c.type);
    const SheetGeometry g = layoutGeometry(layout);
    const Photo photo = photographSheet(g, contentFor(layout, 4), c.shot);
    int wrong = 0, marked = 0;
    const auto& bubbles = photo.truth.bubbles;
    for (size_t i = 0; i < bubbles.size(); ++i) {
      // The last choice has no ring after it, so it uses the one before. This relies on the
      // bubbles of a row being adjacent in the list and on there being at least two choices.
      const TruthBubble& b = bubbles[i];
      // Bare paper halfway to the neighbouring ring of the same row.
      const TruthBubble& n = b.choice + 1 < layout.choices ? bubbles[i + 1] : bubbles[i - 1];
      // Paper is sampled right beside each bubble and compared as a ratio, so shadow and uneven
      // light affect both samples alike.
      const double paper = meanAround(photo, {(b.photo.x + n.photo.x) / 2, (b.photo.y + n.photo.y) / 2}, 1);
      const double inside = meanAround(photo, b.photo, 1);
      if (b.marked) {
        ++marked;
        // Grey between the two limits is wrong either way: with paper at 200, a marked bubble must
        // be below 140 and an empty one above 170, so 150 fails both.
        if (!(inside < 0.7 * paper)) ++wrong;
      } else if (!(inside > 0.85 * paper)) {
        ++wrong;
      }
    }
    // Makes sure the sheet really has marks, as a mostly empty one would hardly test the dark
    // side.
    EXPECT_GT(marked, layout.questions / 2) << c.what;
    EXPECT_EQ(0, wrong) << c.what;
  }
}

TEST(SheetGen, RectifyingThePhotoByItsTruthGivesTheStraightenedSheet) {
  for (const PhotoCase& c : photoCases()) {
    const SheetLayout& layout = *findLayout(c.type);
    const SheetGeometry g = layoutGeometry(layout);
    const SheetContent content = contentFor(layout, 6);
    Photo photo = photographSheet(g, content, c.shot);
    ImagePtr img = imageOf(photo);
    GroundTruth t = photo.truth;
    if (c.shot.mirror) {
      img->m_image->mirror();
      // Unmirrored, the left corners are the right ones.
      const Point was[4] = {t.outlineCorners[0], t.outlineCorners[1], t.outlineCorners[2], t.outlineCorners[3]};
      // Swaps corners in pairs so that each index keeps its side. In a photo 1000 wide, corners 0
      // and 1 at x = 100 and 800 become 199 and 899; without the swap the warp would mirror the
      // sheet again. The copy in `was` is needed because the loop overwrites the corners it reads
      // from.
      const int from[4] = {1, 0, 3, 2};
      for (int k = 0; k < 4; ++k) t.outlineCorners[k] = {photo.width - 1 - was[from[k]].x, was[from[k]].y};
    }
    const int K = layout.rectifiedWidth, Hr = g.rectifiedHeight;
    // A sheet lying on its side is warped to a target with width and height exchanged, and the
    // turn below then brings it to K by Hr.
    const bool across = t.orientation == 1 || t.orientation == 3;
    const Point* q = t.outlineCorners;
    ImagePtr rect(img->m_image->warpPerspective(static_cast<float>(across ? Hr : K), static_cast<float>(across ? K : Hr),
                                                static_cast<float>(q[0].x), static_cast<float>(q[0].y),
                                                static_cast<float>(q[1].x), static_cast<float>(q[1].y),
                                                static_cast<float>(q[2].x), static_cast<float>(q[2].y),
                                                static_cast<float>(q[3].x), static_cast<float>(q[3].y)));
    static const int kTurn[5] = {0, 90, 180, 270, 0};
    // The turned image is made before reset releases the old one, so rect can be both source and
    // target.
    if (kTurn[t.orientation]) rect.reset(rect->m_image->rotateImage(kTurn[t.orientation]));
    ASSERT_EQ(K, rect->m_image->width()) << c.what;
    ASSERT_EQ(Hr, rect->m_image->height()) << c.what;

    // Where each is dark against its surroundings, as the scanner sees it, inside the outline.
    const Photo straight = straightenedSheet(g, content);
    ImagePtr reference = imageOf(straight);
    // Each image is thresholded against its own local mean, so the photo's lighting need not match
    // that of the clean sheet.
    ImagePtr meanA(rect->m_image->localMeanImage()), meanB(reference->m_image->localMeanImage());
    ImagePtr darkA(rect->m_image->thresholdAgainstMean(meanA.get(), 95));
    ImagePtr darkB(reference->m_image->thresholdAgainstMean(meanB.get(), 95));
    int both = 0, either = 0;
    for (int y = 8; y < Hr - 8; ++y) {
      for (int x = 8; x < K - 8; ++x) {
        const bool a = at(*darkA, x, y) == 255, b = at(*darkB, x, y) == 255;
        // Counts pixels dark in both images and pixels dark in at least one; 800 of 1000 would
        // give an overlap of 0.8. Light pixels agreeing do not count, since the mostly white paper
        // would hide a misplaced bubble.
        both += a && b;
        either += a || b;
      }
    }
    // Two images without any dark pixel give 0 and fail, instead of dividing by zero.
    const double overlap = either ? static_cast<double>(both) / either : 0;
    EXPECT_GT(overlap, 0.7) << c.what;
  }
}

TEST(SheetGen, TwelveMegapixelPhotoOfTheLargestSheet) {
  const SheetLayout& layout = *findLayout(10);
  PhotoSpec shot;
  shot.width = 3000;
  shot.height = 4000;
  shot.angle = 2;
  shot.tiltX = 0.08;
  shot.blur = 1.4;
  shot.noise = 3;
  const Photo photo = photographSheet(layoutGeometry(layout), contentFor(layout, 8), shot);
  EXPECT_EQ(12000000u, photo.grey.size());
  int orientation = -1;
  EXPECT_EQ("S1008,10", readQr(photo.grey, photo.width, photo.height, photo.truth, &orientation));
  // A tilt of 2 degrees leaves the code's top left in the same quadrant, so the orientation is
  // still 0.
  EXPECT_EQ(0, orientation);
}

TEST(SheetGen, SamePhotoSpecGivesTheSamePixels) {
  const SheetLayout& layout = *findLayout(0);
  PhotoSpec shot;
  shot.width = 300;
  shot.height = 400;
  shot.noise = 5;
  shot.seed = 9;
  const SheetGeometry g = layoutGeometry(layout);
  const Photo a = photographSheet(g, contentFor(layout, 1), shot);
  const Photo b = photographSheet(g, contentFor(layout, 1), shot);
  EXPECT_EQ(a.grey, b.grey);
  // The content keeps seed 1, so only the photo's own seed can make the pixels differ; the noise
  // set above gives it something to change.
  shot.seed = 10;
  EXPECT_NE(a.grey, photographSheet(g, contentFor(layout, 1), shot).grey);
}

// --- the committed example photos -------------------------------------------------------------

TEST(ExamplePhotos, MatchTheirGroundTruth) {
  int seen = 0;
  for (const auto& entry : fs::directory_iterator(QEL_SHEET_DATA_DIR)) {
    if (entry.path().extension() != ".png") continue;
    ++seen;
    const std::string name = entry.path().filename().string();
    EXPECT_LT(fs::file_size(entry.path()), 300u * 1024) << name << " is to stay small";
    std::ifstream in(fs::path(entry.path()).replace_extension(".json"));
    Json::Value j;
    in >> j;
    ASSERT_TRUE(j.isObject()) << name;
    EXPECT_EQ(name, j["photo"].asString());

    unsigned char* decoded = nullptr;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng_decode_file(&decoded, &w, &h, entry.path().string().c_str(), LCT_GREY, 8)) << name;
    Photo photo;
    photo.width = static_cast<int>(w);
    photo.height = static_cast<int>(h);
    photo.grey.assign(decoded, decoded + static_cast<size_t>(w) * h);
    std::free(decoded);
    EXPECT_EQ(j["width"].asInt(), photo.width);
    EXPECT_EQ(j["height"].asInt(), photo.height);

    GroundTruth t;
    for (int k = 0; k < 4; ++k) t.outlineCorners[k] = {j["outlineCorners"][k][0].asDouble(), j["outlineCorners"][k][1].asDouble()};
    int orientation = -1;
    EXPECT_EQ(j["qrText"].asString(), readQr(photo.grey, photo.width, photo.height, t, &orientation)) << name;
    EXPECT_EQ(j["StudentID"].asString() + "," + std::to_string(j["type"].asInt()), j["qrText"].asString());
    if (!j["mirrored"].asBool()) {
      EXPECT_EQ(j["orientation"].asInt(), orientation) << name;
    }

    const SheetLayout* layout = findLayout(j["type"].asInt());
    ASSERT_NE(nullptr, layout) << name;
    ASSERT_EQ(static_cast<unsigned>(layout->questions), j["questions"].size()) << name;
    int wrong = 0;
    for (const Json::Value& q : j["questions"]) {
      const std::string answer = q["answer"].asString();
      for (int c = 0; c < layout->choices; ++c) {
        const Point centre = {q["at"][c][0].asDouble(), q["at"][c][1].asDouble()};
        const int n = c + 1 < layout->choices ? c + 1 : c - 1;
        const Point beside = {(centre.x + q["at"][n][0].asDouble()) / 2, (centre.y + q["at"][n][1].asDouble()) / 2};
        const bool marked = answer.find(static_cast<char>('A' + c)) != std::string::npos;
        EXPECT_EQ(marked, q["marks"].isMember(std::string(1, static_cast<char>('A' + c))));
        const double inside = meanAround(photo, centre, 1), paper = meanAround(photo, beside, 1);
        // Scribbles leave paper between their strokes: a marked centre is darker, not black.
        if (marked ? !(inside < 0.85 * paper) : !(inside > 0.85 * paper)) ++wrong;
      }
    }
    EXPECT_EQ(0, wrong) << name;
  }
  EXPECT_GE(seen, 4);
}

// --- answers and files ---------------------------------------------------------------------------

TEST(SheetGen, AnswersGiveTheExpectedAnswerTexts) {
  const SheetLayout& layout = *findLayout(4);  // four choices
  // Spaces after a comma are dropped, while an empty entry keeps its place, so later answers stay
  // with their questions.
  const std::vector<std::string> answers = parseAnswers("A, CA,,D,-,BD");
  EXPECT_EQ((std::vector<std::string>{"A", "CA", "", "D", "-", "BD"}), answers);
  const SheetContent content = contentFromAnswers(layout, "x", answers, MarkStyle{}, 1);
  const Photo sheet = straightenedSheet(layoutGeometry(layout), content);
  // Letters come out in order, "CA" as "AC", and both an empty entry and "-" become "-". The
  // ordinals count choices from 1, so the same answer reads "1, 3", and a blank one is empty.
  const std::vector<std::string> expected = {"A", "AC", "-", "D", "-", "BD"};
  const std::vector<std::string> ordinals = {"1", "1, 3", "", "4", "", "2, 4"};
  for (size_t q = 0; q < expected.size(); ++q) {
    EXPECT_EQ(expected[q], sheet.truth.answers[q]) << q;
    EXPECT_EQ(ordinals[q], sheet.truth.answerOrdinals[q]) << q;
  }
  EXPECT_EQ("-", sheet.truth.answers.back());  // unanswered questions are blank
  EXPECT_EQ(static_cast<size_t>(layout.questions), sheet.truth.answers.size());

  EXPECT_THROW(contentFromAnswers(layout, "x", {"E"}, MarkStyle{}, 1), std::invalid_argument);  // no E on type 4
  // 41 answers are more than this sheet has questions, and the surplus is refused instead of being
  // cut off.
  EXPECT_THROW(contentFromAnswers(layout, "x", std::vector<std::string>(41, "A"), MarkStyle{}, 1), std::invalid_argument);
  EXPECT_EQ(nullptr, findLayout(3));
}

TEST(SheetGen, RandomAnswersMixBlankSingleAndMultiple) {
  const SheetLayout& layout = *findLayout(10);
  const auto answers = randomAnswers(layout, 2, 0.2, 0.2);
  ASSERT_EQ(100u, answers.size());
  int blank = 0, multiple = 0;
  for (const std::string& a : answers) {
    // Blank questions are empty strings at this stage; the "-" only appears in the truth.
    blank += a.empty();
    multiple += a.size() > 1;
    for (char c : a) EXPECT_TRUE(c >= 'A' && c < 'A' + layout.choices);
  }
  EXPECT_GT(blank, 5);
  EXPECT_GT(multiple, 5);
}

TEST(SheetGen, WrittenPngAndTruthDecode) {
  const SheetLayout& layout = *findLayout(13);
  PhotoSpec shot;
  shot.width = 400;
  shot.height = 380;
  const Photo photo = photographSheet(layoutGeometry(layout), contentFor(layout, 2), shot);
  const fs::path file = fs::temp_directory_path() / ("qel-sheetgen-" + std::to_string(::getpid()) + ".png");
  ASSERT_TRUE(writeGreyPng(file.string(), photo.grey, photo.width, photo.height));
  unsigned char* decoded = nullptr;
  unsigned w = 0, h = 0;
  ASSERT_EQ(0u, lodepng_decode_file(&decoded, &w, &h, file.string().c_str(), LCT_GREY, 8));
  EXPECT_EQ(400u, w);
  EXPECT_EQ(380u, h);
  EXPECT_TRUE(std::equal(photo.grey.begin(), photo.grey.end(), decoded));
  std::free(decoded);
  fs::remove(file);
  EXPECT_FALSE(writeGreyPng("/nonexistent-folder/x.png", photo.grey, photo.width, photo.height));

  const Json::Value j = truthToJson(photo.truth, "x.png", w, h);
  EXPECT_EQ("S1002,13", j["qrText"].asString());
  EXPECT_EQ(20u, j["questions"].size());
  EXPECT_EQ(3u, j["questions"][0]["at"].size());
  EXPECT_EQ(4u, j["outlineCorners"].size());
}

}  // namespace

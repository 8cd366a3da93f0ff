// Finding the sheet and reading its code in generated phone photos.
#include "scanner/processor.h"
#include "scanner/processor_facade.h"
#include "scanner/qr_code.h"
#include "tools/sheetgen/sheetgen.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <lodepng.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <memory>
#include <string>

using namespace sheetgen;

namespace {

// Table rows that leave out the last member get the short default identifier, and with it a small
// code.
struct PhotoCase {
  const char* what;
  int type;
  PhotoSpec shot;
  std::string student = "S1024";
};

PhotoSpec photoSize(int w, int h) {
  PhotoSpec s;
  s.width = w;
  s.height = h;
  return s;
}

// Takes a plain function pointer, so only lambdas without captures fit. The settings are passed by
// value, and the caller gets back a changed copy.
PhotoSpec with(PhotoSpec s, void (*change)(PhotoSpec&)) {
  change(s);
  return s;
}

// The fixed seeds give a case the same answers and marks on every run. The type must be one that
// findLayout knows, as its result is dereferenced directly.
Photo photoOf(const PhotoCase& c) {
  const SheetLayout* layout = findLayout(c.type);
  const SheetContent content = contentFromAnswers(*layout, c.student, randomAnswers(*layout, 7), MarkStyle{}, 7);
  return photographSheet(layoutGeometry(*layout), content, c.shot);
}

// Gives the processor its own copy, so photo.grey stays as generated and can still be compared
// after the processor has changed its image.
void giveTo(Processor& p, const Photo& photo) {
  auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
  std::memcpy(grey, photo.grey.data(), photo.grey.size());
  p.setImage(grey, photo.width, photo.height, nullptr);
}

// Returns the largest distance of the four, so one bad corner is enough to fail: an error of 3
// across and 4 down counts as 5. Both lists must name the corners in the same order.
double worstCorner(const float* corners, const Point* truth) {
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    worst = std::max(worst, std::hypot(corners[2 * k] - truth[k].x, corners[2 * k + 1] - truth[k].y));
  }
  return worst;
}

// Long enough to need a larger QR code than the default identifier does. It must stay above
// kCases, whose rows copy it while the file's globals are initialised in order of definition.
const std::string kLongId = "Student-with-a-long-identifier-0123456789-abcdefghijklmnopqrstuvwxyz";

// Rows vary the sheet type along with the camera, so a failing row does not tell by itself which
// of the two is the cause. The last four repeat the four quarter turns with the larger code.
const PhotoCase kCases[] = {
    {"upright", 0, photoSize(900, 1200)},
    {"quarter turn", 1, with(photoSize(1200, 900), [](PhotoSpec& s) { s.quarterTurns = 1; })},
    {"upside down", 15, with(photoSize(900, 1200), [](PhotoSpec& s) { s.quarterTurns = 2; })},
    {"three quarter turns", 10, with(photoSize(1200, 900), [](PhotoSpec& s) { s.quarterTurns = 3; })},
    {"mirrored", 10, with(photoSize(900, 1200), [](PhotoSpec& s) { s.mirror = true; })},
    {"mirrored, quarter turn", 4, with(photoSize(1200, 900), [](PhotoSpec& s) { s.mirror = true, s.quarterTurns = 1; })},
    {"turned 30 clockwise", 2,
     with(photoSize(1200, 1200), [](PhotoSpec& s) { s.angle = 30, s.fill = 0.85, s.shiftX = -0.02, s.shiftY = -0.03; })},
    {"turned 30 anticlockwise", 4, with(photoSize(1200, 1200), [](PhotoSpec& s) { s.angle = -30, s.fill = 0.85; })},
    {"perspective", 5, with(photoSize(1200, 1400), [](PhotoSpec& s) { s.tiltX = 0.2, s.tiltY = -0.15, s.angle = 6; })},
    {"small photo", 11, with(photoSize(480, 640), [](PhotoSpec& s) { s.quarterTurns = 1, s.blur = 0.6; })},
    {"12 megapixels, turned", 13, with(photoSize(3000, 4000), [](PhotoSpec& s) { s.angle = 17, s.tiltY = 0.08; })},
    {"uneven light", 14,
     with(photoSize(900, 1200), [](PhotoSpec& s) { s.lightGradient = 0.45, s.vignette = 0.3, s.shadow = 0.4, s.exposure = 0.8; })},
    {"dark desk all round", 0,
     with(photoSize(1200, 1600), [](PhotoSpec& s) { s.background = 35, s.fill = 0.72, s.noise = 1, s.angle = -8; })},
    {"paper running off an edge", 1,
     with(photoSize(900, 1200), [](PhotoSpec& s) { s.shiftX = 0.07, s.background = 60; })},
    {"larger code, quarter turn", 0, with(photoSize(1200, 900), [](PhotoSpec& s) { s.quarterTurns = 1; }), kLongId},
    {"larger code, upside down", 1, with(photoSize(900, 1200), [](PhotoSpec& s) { s.quarterTurns = 2; }), kLongId},
    {"larger code, three quarter turns", 15, with(photoSize(1200, 900), [](PhotoSpec& s) { s.quarterTurns = 3; }), kLongId},
    {"larger code, upright", 14, photoSize(900, 1200), kLongId},
};

TEST(SheetPhotos, FoundWithinTwoPixelsAndTheirCodesRead) {
  for (const PhotoCase& c : kCases) {
    SCOPED_TRACE(c.what);
    const Photo photo = photoOf(c);
    Processor p;
    p.setKeepFrame(true);
    giveTo(p, photo);
    ASSERT_TRUE(p.findSheet());
    EXPECT_LT(worstCorner(p.m_corners, photo.truth.outlineCorners), 2.0);
    // Saved now, because readSheetLayout mirrors the photo and moves m_corners when the code was
    // read as mirrored.
    float found[8];
    std::memcpy(found, p.m_corners, sizeof found);

    // Needs the corners from findSheet, whose bounding box is where the code is searched. For a
    // mirrored photo this first reading is not the last: readSheetLayout turns the photo over and
    // the code is read again.
    p.m_orientation = p.readQRCode();
    ASSERT_EQ(kScanGraded, p.readSheetLayout());
    EXPECT_EQ(c.type, p.m_sheetType);
    // A missing key is inserted as an empty string by operator[], so the comparison fails instead
    // of throwing.
    EXPECT_EQ(c.student, (*p.m_qrFields)["StudentID"]);
    EXPECT_EQ(photo.truth.orientation, p.m_orientation);
    EXPECT_FALSE(p.m_qrMirrored);  // the last reading was the right way round
    if (c.shot.mirror) {
      // The photo and its corners mirrored, the top left still first.
      const float last = static_cast<float>(photo.width - 1);
      // In a photo 900 wide, last is 899, and an old top right at x = 700 becomes the new top left
      // at x = 199. Left and right swap within the top pair and within the bottom pair, and y is
      // carried over.
      const float expect[8] = {last - found[2], found[3], last - found[0], found[1],
                               last - found[6], found[7], last - found[4], found[5]};
      for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(expect[i], p.m_corners[i]) << i;
      // The last pixel of the first row must now be its first, which shows that the image was
      // turned over and not just the corners.
      EXPECT_EQ(photo.grey[photo.width - 1], p.m_input->m_image->row(0)[0]);
    } else {
      // Compared exactly: a photo that is not mirrored must keep the very corners that findSheet
      // gave.
      for (int i = 0; i < 8; ++i) EXPECT_EQ(found[i], p.m_corners[i]);
    }
  }
}

// Photos of the accuracy run whose small code (no alignment pattern) sits
// under strong perspective: the sheet is found exactly, yet the code in the
// corners' box was read or missed by the pixel phase alone.
TEST(SheetPhotos, SmallCodesUnderStrongPerspectiveAreRead) {
  struct Shot {
    int type, width, height, turns;
    double angle, tiltX, tiltY, fill;
    bool mirror;
    double blur, noise, exposure, gradient, lightAngle, vignette, background, margin;
    uint64_t seed, answerSeed;
    Ink ink;
    double coverage;  // below 1 the marks are scribbled
  };
  // The numbers keep their full precision so that the generator makes the same photos again;
  // rounding them would test slightly different ones.
  const Shot shots[] = {
      {11, 1440, 1200, 1, -2.3822851102943154, 0.030043955004162348, 0.11977028439480575, 0.81056119876924715, false,
       0.67451109353591598, 3.1199719623164279, 1.0662314665027424, 0.022983707136334585, 208.59027579606007,
       0.2758398438523057, 75.432998616033586, 15.736948276646784, 1056, 556, Ink::BlueInk, 1},
      {10, 1140, 1200, 0, -0.26654922776877044, -0.11581132153233073, 0.10788303200437832, 0.68594021107974479, false,
       1.2507809312240146, 1.4381164027959272, 0.85922339805986658, 0.12422652387391259, 280.67206936619192,
       0.28988770270288178, 74.070517968461388, 11.768003739505623, 1095, 595, Ink::Pencil, 1},
      {0, 1020, 1320, 2, -5.7375903121210996, -0.099036768919886303, -0.045412295643980721, 0.62490045301790809, true,
       0.67972364871085522, 3.9544731865162168, 1.0661596699462839, 0.3342688089749718, 41.373351655223559,
       0.29813736587016199, 139.19617436297113, 11.195923907956903, 1200, 700, Ink::Pencil, 1},
      {5, 1020, 1440, 3, -0.49663494886830328, 0.11561992713480074, -0.0051420139476767851, 0.81785043772262922, false,
       0.84653649964483035, 2.1315662837850811, 0.92077338174966372, 0.1817164814048019, 236.28128762422796,
       0.12839060589983256, 133.66581144292155, 14.003425242969236, 1224, 724, Ink::Pencil, 0.55},
      {5, 1200, 1200, 1, 5.7510134354802727, -0.10816325026507939, -0.099790224820902718, 0.76386109124983537, false,
       0.58589833409020997, 2.6842487091522838, 1.0452866651700758, 0.23224922339190021, 157.37790736402835,
       0.092309118708603796, 60.746980258162949, 7.3548797572466302, 1264, 764, Ink::Pencil, 1},
  };
  for (const Shot& s : shots) {
    SCOPED_TRACE(s.seed);
    PhotoCase c{"perspective", s.type, photoSize(s.width, s.height)};
    // A reference, so the settings below land in c.shot. Those not assigned, such as the shifts,
    // keep the defaults of PhotoSpec.
    PhotoSpec& camera = c.shot;
    camera.quarterTurns = s.turns, camera.angle = s.angle, camera.tiltX = s.tiltX, camera.tiltY = s.tiltY, camera.fill = s.fill;
    camera.mirror = s.mirror, camera.blur = s.blur, camera.noise = s.noise, camera.exposure = s.exposure;
    camera.lightGradient = s.gradient, camera.lightAngle = s.lightAngle, camera.vignette = s.vignette, camera.shadow = 0;
    camera.background = s.background, camera.paperMargin = s.margin, camera.seed = s.seed;
    MarkStyle style;
    style.ink = s.ink;
    // The comma makes both assignments depend on the condition. The row with 0.55 gets marks
    // covering from 0.55 to 0.9, while the others keep the default range.
    if (s.coverage < 1) style.coverageMin = s.coverage, style.coverageMax = 0.9;
    const SheetLayout* layout = findLayout(s.type);
    // Built here and not through photoOf, which fixes both seeds at 7 and uses the default mark
    // style.
    const SheetContent content =
        contentFromAnswers(*layout, c.student, randomAnswers(*layout, s.answerSeed), style, s.seed);
    const Photo photo = photographSheet(layoutGeometry(*layout), content, camera);
    Processor p;
    giveTo(p, photo);
    ASSERT_TRUE(p.findSheet());
    // Half the tolerance of the general cases, so that a failed reading cannot be put down to
    // badly placed corners.
    EXPECT_LT(worstCorner(p.m_corners, photo.truth.outlineCorners), 1.0);
    p.m_orientation = p.readQRCode();
    const int status = p.readSheetLayout();
    EXPECT_EQ(kScanGraded, status);
    // Skips the field checks for this shot but goes on with the next one, where an ASSERT would
    // end the test.
    if (status != kScanGraded) continue;
    EXPECT_EQ(s.type, p.m_sheetType);
    EXPECT_EQ(c.student, (*p.m_qrFields)["StudentID"]);
    EXPECT_EQ(photo.truth.orientation, p.m_orientation);
    EXPECT_FALSE(p.m_qrMirrored);
  }
}

// The readings tried when the corners' box reads nothing: each reads a sharp
// code of large modules in a 12-megapixel photo on its own, with the code's
// turn in the photo.
TEST(SheetPhotos, EveryFallbackReadingReadsALargeSharpCode) {
  PhotoSpec shot = photoSize(3000, 4000);
  shot.quarterTurns = 1;
  shot.blur = 0.5;
  shot.seed = 12;
  const SheetLayout* layout = findLayout(10);
  const Photo photo = photographSheet(
      layoutGeometry(*layout), contentFromAnswers(*layout, "S1024", randomAnswers(*layout, 3), MarkStyle{}, 3), shot);
  Processor p;
  giveTo(p, photo);
  // The true corners take the place of findSheet, so a failure here points at the readings and not
  // at the search for the sheet.
  for (int k = 0; k < 4; ++k) {
    p.m_corners[2 * k] = static_cast<float>(photo.truth.outlineCorners[k].x);
    p.m_corners[2 * k + 1] = static_cast<float>(photo.truth.outlineCorners[k].y);
  }
  int left = 0, right = 0, top = 0, bottom = 0;
  ASSERT_TRUE(qrSearchBox(p.m_corners, &left, &right, &top, &bottom));
  // These readings work on the photo's own pixels inside the box, unlike the rectified ones in the
  // next loop.
  for (QRReading reading : {QRReading::Plain, QRReading::GlobalHistogram, QRReading::Every}) {
    SCOPED_TRACE(static_cast<int>(reading));
    int orientation = -1;
    // Starts out wrong on purpose: a reading that never writes the flag fails the check below.
    bool mirrored = true;
    std::unique_ptr<std::map<std::string, std::string>> fields(
        decodeQRCode(p.m_input.get(), left, right, top, bottom, &orientation, &mirrored, reading));
    EXPECT_EQ("10", (*fields)["type"]);
    EXPECT_EQ(photo.truth.orientation, orientation);
    EXPECT_FALSE(mirrored);
  }
  // Width 0 reads the straightened sheet at its own size; the others read copies reduced to that
  // width.
  for (int width : {0, 1000, 500, 250}) {
    SCOPED_TRACE(width);
    int orientation = -1;
    bool mirrored = true;
    std::unique_ptr<std::map<std::string, std::string>> fields(p.decodeRectifiedSheet(width, &orientation, &mirrored));
    // Must come before the dereference, since decodeRectifiedSheet returns null when it makes no
    // reading, while decodeQRCode returns an empty map.
    ASSERT_NE(nullptr, fields);
    EXPECT_EQ("S1024", (*fields)["StudentID"]);
    EXPECT_EQ(photo.truth.orientation, orientation);
  }
  // A copy no smaller than the sheet itself is the first straightened reading again: not made.
  int orientation = 0;
  bool mirrored = false;
  EXPECT_EQ(nullptr, p.decodeRectifiedSheet(5000, &orientation, &mirrored));
}

// The example photos kept with the sources, through the whole pipeline up to grading.
TEST(SheetPhotos, ExamplePhotosFoundAndRead) {
  for (const char* name : {"type0-upright", "type1-quarter-turn", "type10-mirrored", "type15-upside-down"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(QEL_SHEET_DATA_DIR) + "/" + name;
    std::ifstream truthFile(base + ".json");
    Json::Value truth;
    // A truth file that is missing or malformed fails the parse and ends the test here, before
    // empty values could be compared.
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), truthFile, &truth, nullptr));
    unsigned char* grey = nullptr;
    unsigned w = 0, h = 0;
    // LodePNG returns 0 for success. Asking for 8-bit grey gives one byte per pixel whatever
    // format the file has, which is the layout setImage is given in the other tests too.
    ASSERT_EQ(0u, lodepng_decode_file(&grey, &w, &h, (base + ".png").c_str(), LCT_GREY, 8));
    Processor p;
    p.setImage(grey, static_cast<int>(w), static_cast<int>(h), nullptr);  // malloc'd by LodePNG
    ASSERT_TRUE(p.findSheet());
    // Checked before readSheetLayout, because the truth describes the photo as taken and that call
    // moves the corners of the mirrored example. The tolerance applies to x and y separately here,
    // not to the distance.
    for (int k = 0; k < 4; ++k) {
      EXPECT_NEAR(truth["outlineCorners"][k][0].asDouble(), p.m_corners[2 * k], 2.0) << k;
      EXPECT_NEAR(truth["outlineCorners"][k][1].asDouble(), p.m_corners[2 * k + 1], 2.0) << k;
    }
    p.m_orientation = p.readQRCode();
    EXPECT_EQ(kScanGraded, p.readSheetLayout());
    EXPECT_EQ(truth["type"].asInt(), p.m_sheetType);
    EXPECT_EQ(truth["StudentID"].asString(), (*p.m_qrFields)["StudentID"]);
    EXPECT_EQ(truth["orientation"].asInt(), p.m_orientation);
  }
}

TEST(SheetPhotos, AMirroredCodeIsReadAsMirroredOnlyWhileThePhotoIs) {
  const Photo photo = photoOf({"mirrored", 0, with(photoSize(900, 1200), [](PhotoSpec& s) { s.mirror = true; })});
  Processor p;
  giveTo(p, photo);
  ASSERT_TRUE(p.findSheet());
  p.readQRCode();
  EXPECT_TRUE(p.m_qrMirrored);
  EXPECT_EQ("0", (*p.m_qrFields)["type"]);
  // Does by hand the step that readSheetLayout takes for a mirrored code. The corners have to move
  // with the pixels, or the next reading would search the wrong part of the photo.
  p.mirrorInputAndCorners();
  p.readQRCode();
  EXPECT_FALSE(p.m_qrMirrored);
}

TEST(SheetPhotos, TheCodeIsSearchedInTheCornersBoundingBox) {
  struct Case {
    const char* what;
    float corners[8];
    bool ok;
    int left, right, top, bottom;
  };
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // The box runs from the smallest to the largest x and y of all four corners, with fractions cut
  // off. In the upright case the left comes from the bottom left corner, 99.5 to 99, and the right
  // from the bottom right, 501.2 to 501. Converting a NaN or 3e9 to int is undefined in C++, so
  // such corners have to be refused before the conversion.
  const Case cases[] = {
      {"upright", {100.7f, 50.2f, 500.9f, 51.8f, 99.5f, 650.4f, 501.2f, 649.9f}, true, 99, 501, 50, 650},
      // Turned 20 degrees counter-clockwise about (500, 500), 400 x 600: the
      // top right corner is the highest, the bottom left the lowest.
      {"20 degrees counter-clockwise", {209.4f, 286.4f, 585.4f, 149.6f, 414.6f, 850.4f, 790.6f, 713.6f}, true, 209, 790,
       149, 850},
      // Clockwise: the top left is the highest, the bottom right the lowest.
      {"20 degrees clockwise", {414.6f, 149.6f, 790.6f, 286.4f, 209.4f, 713.6f, 585.4f, 850.4f}, true, 209, 790, 149,
       850},
      {"a corner not a number", {nan, 0, 10, 0, 0, 10, 10, 10}, false, 0, 0, 0, 0},
      {"a corner beyond any int", {0, 0, 3e9f, 0, 0, 10, 10, 10}, false, 0, 0, 0, 0},
  };
  for (const Case& c : cases) {
    int l = 0, r = 0, t = 0, b = 0;
    EXPECT_EQ(c.ok, qrSearchBox(c.corners, &l, &r, &t, &b)) << c.what;
    // For refused corners only the return value counts; what the four outputs then hold is not
    // checked.
    if (!c.ok) continue;
    EXPECT_EQ(c.left, l) << c.what;
    EXPECT_EQ(c.right, r) << c.what;
    EXPECT_EQ(c.top, t) << c.what;
    EXPECT_EQ(c.bottom, b) << c.what;
  }
}

TEST(SheetPhotos, TheQrBoxMustFitTheImage) {
  const Photo photo = photoOf({"upright", 0, photoSize(900, 1200)});
  ImagePtr img(allocImage(photo.width, photo.height));
  std::memcpy(img->m_image->pixels(), photo.grey.data(), photo.grey.size());
  int orientation = -1;
  const struct {
    // Right and bottom are exclusive, so 900 and 1200 just fit the image while 901 and 1201 do
    // not. The last two boxes have left past right and a height of zero.
    int left, right, top, bottom;
    bool read;
  } boxes[] = {{0, 900, 0, 1200, true},   {-1, 900, 0, 1200, false}, {0, 901, 0, 1200, false},
               {0, 900, -5, 1200, false}, {0, 900, 0, 1201, false},  {500, 400, 0, 1200, false},
               {0, 900, 600, 600, false}};
  for (const auto& b : boxes) {
    std::unique_ptr<std::map<std::string, std::string>> fields(
        decodeQRCode(img.get(), b.left, b.right, b.top, b.bottom, &orientation));
    EXPECT_EQ(b.read, !fields->empty()) << b.left << " " << b.right << " " << b.top << " " << b.bottom;
  }
  // A missing image is answered like a box that does not fit: with an empty map, not a null
  // pointer, and with orientation 0.
  std::unique_ptr<std::map<std::string, std::string>> none(decodeQRCode(nullptr, 0, 10, 0, 10, &orientation));
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(0, orientation);
}

// Corners that make no sheet give no fields from the rectified retry either.
TEST(SheetPhotos, CornersOfNoSheetReadNothing) {
  const Photo photo = photoOf({"upright", 0, photoSize(900, 1200)});
  const float nan = std::nanf("");
  // In order: all corners in one point, a corner that is not a number, coordinates far outside the
  // range of int, and a sheet 5 pixels across.
  const float cases[][8] = {
      {0, 0, 0, 0, 0, 0, 0, 0},
      {nan, 10, 800, 10, 10, 1100, 800, 1100},
      {10, 10, 1e30f, 10, 10, 1100, -1e30f, 1100},
      {100, 100, 105, 100, 100, 105, 105, 105},  // smaller than any code
  };
  for (const auto& corners : cases) {
    Processor p;
    giveTo(p, photo);
    // The loop variable is a reference to an array, so sizeof gives all eight floats and not the
    // size of a pointer.
    std::memcpy(p.m_corners, corners, sizeof corners);
    p.m_orientation = p.readQRCode();
    // The map must exist even when nothing was read, since it is dereferenced without a check
    // here.
    EXPECT_TRUE(p.m_qrFields->empty());
    EXPECT_EQ(0, p.m_orientation);
  }
}

TEST(SheetPhotos, NoCodeEndsWithTheOneErrorEntryAndThePhotoUnmirrored) {
  // The outline alone: a sheet without its code.
  PhotoCase c{"no code", 0, photoSize(900, 1200)};
  Photo photo = photoOf(c);
  // White out everything inside the outline's bounding box but a band along it.
  double x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0;
  // Grows a box around the four corners. The start values lie beyond any coordinate of a 900 x
  // 1200 photo, so the first corner replaces them.
  for (const Point& q : photo.truth.outlineCorners) {
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
  }
  // The 25 pixels left on each side keep the outline, so the sheet can still be found while its
  // code is gone. That relies on the photo being upright, where the outline runs close to its
  // bounding box.
  for (int y = static_cast<int>(y0) + 25; y < static_cast<int>(y1) - 25; ++y) {
    for (int x = static_cast<int>(x0) + 25; x < static_cast<int>(x1) - 25; ++x) photo.grey[y * photo.width + x] = 215;
  }
  ProcessorFacade facade;
  // Copied by hand because giveTo takes a Processor and the facade has its own setImage.
  auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
  std::memcpy(grey, photo.grey.data(), photo.grey.size());
  facade.setImage(grey, photo.width, photo.height, nullptr);
  EXPECT_EQ(kScanNoSheetType, facade.process());
  // Calling front() on an empty list is undefined, so the size is asserted first.
  ASSERT_EQ(1u, facade.getResults()->size());
  EXPECT_EQ((std::map<std::string, std::string>{{"Error", "QR Code Not Detected.  Processing Halted."}}),
            facade.getResults()->front());
  Processor& p = *facade.processor();
  // Unmirrored again: the outline's erased pixels aside, the photo is as given.
  EXPECT_EQ(photo.grey[100 * photo.width + 3], p.m_input->m_image->row(100)[3]);
  EXPECT_EQ(photo.grey[100 * photo.width + photo.width - 4], p.m_input->m_image->row(100)[photo.width - 4]);
  EXPECT_EQ(-1, p.m_sheetType);
}

TEST(QrText, SplitAtCommas) {
  const struct {
    const char* text;
    // An empty piece counts when a comma follows it, but not at the very end: "S1," gives one
    // piece and "S1,," gives two. Blanks are kept as they are.
    std::vector<std::string> pieces;
  } cases[] = {
      {"S1,10", {"S1", "10"}},        {"S1,10,extra", {"S1", "10", "extra"}},
      {"S1", {"S1"}},                 {"S1,", {"S1"}},
      {"S1,,", {"S1", ""}},           {",4", {"", "4"}},
      {"  S1, 4", {"  S1", " 4"}},    {"", {}},
      {"a,,b", {"a", "", "b"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.pieces, splitQRText(c.text)) << c.text;
}

// The code's text decides the fields; the layout step the status.
TEST(QrText, FieldsAndStatusFromTheCodesText) {
  const struct {
    std::string text;
    ScanStatus status;
    // Null means that no fields at all are expected. That happens with fewer than two pieces, so
    // "Ann," has no type, while "Ann,," has an empty one that reads as 0. "Nobody" is refused
    // because it is the last student a new Processor starts with.
    const char* student;
    int type;
  } cases[] = {
      {"Ann,10", kScanGraded, "Ann", 10},
      {"Ann,1,ignored", kScanGraded, "Ann", 1},
      {"Ann", kScanNoSheetType, nullptr, -1},
      {"Ann,", kScanNoSheetType, nullptr, -1},
      {"Ann,word", kScanGraded, "Ann", 0},
      {"Ann,,", kScanGraded, "Ann", 0},
      {"  Ann, 4", kScanGraded, "  Ann", 4},
      {",5", kScanGraded, "", 5},
      {"Nobody,0", kScanRepeatedStudent, "Nobody", 0},
      {"Ann,-1", kScanNoSheetType, "Ann", -1},
      {"Ann,7", kScanUnknownSheetType, "Ann", 7},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // The code alone, drawn from the generator's modules.
    int side = 0;
    const std::vector<bool> modules = qrModules(c.text, &side);
    ASSERT_GT(side, 0);
    // Four light modules are left on each side, the quiet zone that the QR standard asks for. A
    // code of 21 modules gives an image 21 * 6 + 2 * 24 = 174 pixels wide.
    const int scale = 6, quiet = 4 * scale, w = side * scale + 2 * quiet;
    ImagePtr img(allocImage(w, w));
    for (int y = 0; y < w; ++y) {
      for (int x = 0; x < w; ++x) {
        // Division rounds towards zero, so x = 20 gives (20 - 24) / 6 = 0 and looks like the first
        // module. That is why the next line tests x and y against the quiet zone as well, and does
        // so before it indexes modules.
        const int mx = (x - quiet) / scale, my = (y - quiet) / scale;
        const bool dark = x >= quiet && y >= quiet && mx < side && my < side && modules[my * side + mx];
        img->m_image->row(y)[x] = dark ? 20 : 230;
      }
    }
    int orientation = -1;
    // It never gets a photo, so readSheetLayout has to reach each of these statuses from the
    // fields alone.
    Processor p;
    p.setQRFields(decodeQRCode(img.get(), 0, w, 0, w, &orientation));
    EXPECT_EQ(0, orientation);
    const ScanStatus status = p.readSheetLayout();
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.type, p.m_sheetType);
    // Comparing a null const char* with a std::string is undefined, so the cases without fields
    // take the other branch.
    if (c.student) {
      EXPECT_EQ(c.student, (*p.m_qrFields)["StudentID"]);
    } else {
      EXPECT_TRUE(p.m_qrFields->empty());
    }
  }
}

}  // namespace

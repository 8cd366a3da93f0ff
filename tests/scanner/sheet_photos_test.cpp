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
#include <string>

using namespace sheetgen;

namespace {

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

PhotoSpec with(PhotoSpec s, void (*change)(PhotoSpec&)) {
  change(s);
  return s;
}

Photo photoOf(const PhotoCase& c) {
  const SheetLayout* layout = findLayout(c.type);
  const SheetContent content = contentFromAnswers(*layout, c.student, randomAnswers(*layout, 7), MarkStyle{}, 7);
  return photographSheet(layoutGeometry(*layout), content, c.shot);
}

void giveTo(Processor& p, const Photo& photo) {
  auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
  std::memcpy(grey, photo.grey.data(), photo.grey.size());
  p.setImage(grey, photo.width, photo.height, nullptr);
}

double worstCorner(const float* corners, const Point* truth) {
  double worst = 0;
  for (int k = 0; k < 4; ++k) {
    worst = std::max(worst, std::hypot(corners[2 * k] - truth[k].x, corners[2 * k + 1] - truth[k].y));
  }
  return worst;
}

const std::string kLongId = "Student-with-a-long-identifier-0123456789-abcdefghijklmnopqrstuvwxyz";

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
    float found[8];
    std::memcpy(found, p.m_corners, sizeof found);

    p.m_orientation = p.readQRCode();
    ASSERT_EQ(kScanGraded, p.readSheetLayout());
    EXPECT_EQ(c.type, p.m_sheetType);
    EXPECT_EQ(c.student, (*p.m_qrFields)["StudentID"]);
    EXPECT_EQ(photo.truth.orientation, p.m_orientation);
    EXPECT_FALSE(p.m_qrMirrored);  // the last reading was the right way round
    if (c.shot.mirror) {
      // The photo and its corners mirrored, the top left still first.
      const float last = static_cast<float>(photo.width - 1);
      const float expect[8] = {last - found[2], found[3], last - found[0], found[1],
                               last - found[6], found[7], last - found[4], found[5]};
      for (int i = 0; i < 8; ++i) EXPECT_FLOAT_EQ(expect[i], p.m_corners[i]) << i;
      EXPECT_EQ(photo.grey[photo.width - 1], p.m_input->m_image->row(0)[0]);
    } else {
      for (int i = 0; i < 8; ++i) EXPECT_EQ(found[i], p.m_corners[i]);
    }
  }
}

// The example photos kept with the sources, through the whole pipeline up to grading.
TEST(SheetPhotos, ExamplePhotosFoundAndRead) {
  for (const char* name : {"type0-upright", "type1-quarter-turn", "type10-mirrored", "type15-upside-down"}) {
    SCOPED_TRACE(name);
    const std::string base = std::string(QEL_SHEET_DATA_DIR) + "/" + name;
    std::ifstream truthFile(base + ".json");
    Json::Value truth;
    ASSERT_TRUE(Json::parseFromStream(Json::CharReaderBuilder(), truthFile, &truth, nullptr));
    unsigned char* grey = nullptr;
    unsigned w = 0, h = 0;
    ASSERT_EQ(0u, lodepng_decode_file(&grey, &w, &h, (base + ".png").c_str(), LCT_GREY, 8));
    Processor p;
    p.setImage(grey, static_cast<int>(w), static_cast<int>(h), nullptr);  // malloc'd by LodePNG
    ASSERT_TRUE(p.findSheet());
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
  p.mirrorInputAndCorners();
  p.readQRCode();
  EXPECT_FALSE(p.m_qrMirrored);
}

TEST(SheetPhotos, TheQrBoxMustFitTheImage) {
  const Photo photo = photoOf({"upright", 0, photoSize(900, 1200)});
  ImagePtr img(allocImage(photo.width, photo.height));
  std::memcpy(img->m_image->pixels(), photo.grey.data(), photo.grey.size());
  int orientation = -1;
  const struct {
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
  std::unique_ptr<std::map<std::string, std::string>> none(decodeQRCode(nullptr, 0, 10, 0, 10, &orientation));
  EXPECT_TRUE(none->empty());
  EXPECT_EQ(0, orientation);
}

TEST(SheetPhotos, NoCodeEndsWithTheOneErrorEntryAndThePhotoUnmirrored) {
  // The outline alone: a sheet without its code.
  PhotoCase c{"no code", 0, photoSize(900, 1200)};
  Photo photo = photoOf(c);
  // White out everything inside the outline's bounding box but a band along it.
  double x0 = 1e9, y0 = 1e9, x1 = 0, y1 = 0;
  for (const Point& q : photo.truth.outlineCorners) {
    x0 = std::min(x0, q.x), y0 = std::min(y0, q.y), x1 = std::max(x1, q.x), y1 = std::max(y1, q.y);
  }
  for (int y = static_cast<int>(y0) + 25; y < static_cast<int>(y1) - 25; ++y) {
    for (int x = static_cast<int>(x0) + 25; x < static_cast<int>(x1) - 25; ++x) photo.grey[y * photo.width + x] = 215;
  }
  ProcessorFacade facade;
  auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
  std::memcpy(grey, photo.grey.data(), photo.grey.size());
  facade.setImage(grey, photo.width, photo.height, nullptr);
  EXPECT_EQ(kScanNoSheetType, facade.process());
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
    const int scale = 6, quiet = 4 * scale, w = side * scale + 2 * quiet;
    ImagePtr img(allocImage(w, w));
    for (int y = 0; y < w; ++y) {
      for (int x = 0; x < w; ++x) {
        const int mx = (x - quiet) / scale, my = (y - quiet) / scale;
        const bool dark = x >= quiet && y >= quiet && mx < side && my < side && modules[my * side + mx];
        img->m_image->row(y)[x] = dark ? 20 : 230;
      }
    }
    int orientation = -1;
    Processor p;
    p.setQRFields(decodeQRCode(img.get(), 0, w, 0, w, &orientation));
    EXPECT_EQ(0, orientation);
    const ScanStatus status = p.readSheetLayout();
    EXPECT_EQ(c.status, status);
    EXPECT_EQ(c.type, p.m_sheetType);
    if (c.student) {
      EXPECT_EQ(c.student, (*p.m_qrFields)["StudentID"]);
    } else {
      EXPECT_TRUE(p.m_qrFields->empty());
    }
  }
}

}  // namespace

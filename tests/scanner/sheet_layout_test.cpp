/*
 * Checks how a processor turns the fields of a sheet's code into a layout, a status and, for a
 * sheet without a type, an error entry. Apart from the mirroring test, which calls
 * mirrorInputAndCorners directly, the tests put a field map into a fresh Processor, call
 * readSheetLayout and compare its members, so no code has to be decoded. Fields must be set before
 * that call, and so must m_fftSize and m_lastStudentId where a test changes them, since both
 * affect the outcome.
 */
#include "scanner/processor.h"
#include "scanner/sheet_layouts.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

using Fields = std::map<std::string, std::string>;

// Passes on a heap copy that is not deleted here, so the caller's map may be a table entry or a
// temporary.
void giveFields(Processor& p, const Fields& fields) { p.setQRFields(new Fields(fields)); }

// A photo with a left-right asymmetry, so that a mirror shows.
void giveGradientPhoto(Processor& p, int w, int h) {
  auto* grey = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
  // Column 0 becomes 0 and column w - 1 becomes 255; for w = 40, column 20 gets 20 * 255 / 39 =
  // 130. The width must be at least 2, since w - 1 divides.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) grey[y * w + x] = static_cast<uint8_t>(x * 255 / (w - 1));
  p.setImage(grey, w, h, nullptr);
}

struct Row {
  int type;
  float w, h, bw, bh;
  // c3 is 0 for the types with two columns.
  int questions, columns, c1, c2, c3, choices, sheetWidth;
  float bubbleRadius;  // pixels of the rectified sheet
};

TEST(SheetLayout, EveryTypeWithALayoutSetsItsRow) {
  const Row rows[] = {
      {0, 154, 98, 6.0f, 4.0f, 40, 2, 23, 17, 0, 5, 325, 10.77806f},
      {1, 153, 143, 6.0f, 3.5f, 60, 3, 23, 23, 14, 5, 470, 9.86014f},
      {2, 154, 98, 6.0f, 4.0f, 40, 2, 23, 17, 0, 5, 325, 10.77806f},
      {4, 154, 98, 6.0f, 4.0f, 40, 2, 23, 17, 0, 4, 325, 10.77806f},
      {5, 153, 143, 6.0f, 3.5f, 60, 3, 23, 23, 14, 4, 470, 9.86014f},
      {10, 240, 146, 6.0f, 3.5f, 100, 3, 36, 36, 28, 5, 311, 6.39041f},
      {11, 240, 146, 6.0f, 3.5f, 100, 3, 36, 36, 28, 4, 311, 6.39041f},
      {13, 128, 120, 10.0f, 6.8f, 20, 2, 12, 8, 0, 3, 480, 18.6f},
      {14, 128, 120, 10.0f, 6.8f, 20, 2, 12, 8, 0, 4, 480, 18.6f},
      {15, 128, 120, 9.1f, 6.1f, 20, 2, 12, 8, 0, 5, 480, 17.2f},
  };
  int count = 0;
  // A layout added to or dropped from the scanner's own table fails here until the rows above
  // follow.
  sheetLayoutRows(&count);
  EXPECT_EQ(static_cast<int>(sizeof rows / sizeof rows[0]), count);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.type);
    Processor p;
    giveFields(p, {{"StudentID", "s1"}, {"type", std::to_string(r.type)}});
    // A failed ASSERT leaves the whole test, so the rows after a failing type are not tried.
    ASSERT_EQ(kScanGraded, p.readSheetLayout());
    EXPECT_EQ(r.type, p.m_sheetType);
    EXPECT_EQ(r.w, p.m_layoutWidth);
    EXPECT_EQ(r.h, p.m_layoutHeight);
    EXPECT_EQ(r.bw, p.m_bubbleWidth);
    EXPECT_EQ(r.bh, p.m_bubbleHeight);
    EXPECT_EQ(r.questions, p.m_numQuestions);
    EXPECT_EQ(r.columns, p.m_numColumns);
    EXPECT_EQ(r.c1, p.m_columnQuestions[0]);
    EXPECT_EQ(r.c2, p.m_columnQuestions[1]);
    EXPECT_EQ(r.c3, p.m_columnQuestions[2]);
    EXPECT_EQ(r.choices, p.m_numChoices);
    EXPECT_EQ(r.sheetWidth, p.m_sheetWidth);
    EXPECT_EQ(r.questions, r.c1 + r.c2 + r.c3);
    EXPECT_NEAR(r.bubbleRadius, p.m_bubbleRadius, 1e-4);
    EXPECT_TRUE(p.m_results->empty());
  }
}

TEST(SheetLayout, BubbleRadiusOfTypeZero) {
  Processor p;
  giveFields(p, {{"StudentID", "s"}, {"type", "0"}});
  ASSERT_EQ(kScanGraded, p.readSheetLayout());
  // 325 is type 0's sheet width and 98 its layout height, so the scale sets the sheet's width
  // against the layout's height, not against its width of 154.
  EXPECT_FLOAT_EQ(static_cast<float>(6.5 * 0.5 * 325 / 98), p.m_bubbleRadius);
  EXPECT_NEAR(10.78, p.m_bubbleRadius, 0.01);
}

TEST(SheetLayout, WidthFollowsTheFftSize) {
  Processor p;
  p.m_fftSize = 256;
  giveFields(p, {{"StudentID", "s"}, {"type", "0"}});
  ASSERT_EQ(kScanGraded, p.readSheetLayout());
  EXPECT_EQ(162, p.m_sheetWidth);  // 256 * 325 / 512, truncated
}

TEST(SheetLayout, TypeTextReadsAsALeadingNumber) {
  const struct {
    const char* text;
    // Leading blanks and a sign are accepted and reading stops at the first other character. Text
    // without a number gives 0, which is a real type, so such a sheet is graded rather than
    // refused.
    int type;
  } cases[] = {{"10", 10}, {" 4", 4}, {"word", 0}, {"", 0}, {"13abc", 13}, {"+5", 5}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Processor p;
    giveFields(p, {{"StudentID", "s"}, {"type", c.text}});
    EXPECT_EQ(kScanGraded, p.readSheetLayout());
    EXPECT_EQ(c.type, p.m_sheetType);
  }
}

TEST(SheetLayout, TypesWithoutALayoutAreRefusedWithTheirOwnStatus) {
  // Covers the gaps between the known types, numbers past the last one, and negatives other than
  // -1, the value that stands for no type at all.
  for (int type : {3, 6, 7, 8, 9, 12, 16, 99, -2, -700}) {
    SCOPED_TRACE(type);
    Processor p;
    giveFields(p, {{"StudentID", "s"}, {"type", std::to_string(type)}});
    EXPECT_EQ(kScanUnknownSheetType, p.readSheetLayout());
    EXPECT_EQ(type, p.m_sheetType);
    EXPECT_TRUE(p.m_results->empty());
    EXPECT_EQ(0, p.m_sheetWidth);
  }
}

TEST(SheetLayout, NoTypeGivesTheOneErrorEntry) {
  // No fields, an explicit -1 and a missing type entry must all end the same way.
  const Fields cases[] = {{}, {{"StudentID", "s"}, {"type", "-1"}}, {{"StudentID", "s"}}};
  for (const Fields& f : cases) {
    Processor p;
    giveFields(p, f);
    EXPECT_EQ(kScanNoSheetType, p.readSheetLayout());
    EXPECT_EQ(-1, p.m_sheetType);
    ASSERT_EQ(1u, p.m_results->size());
    // The outer parentheses keep the commas inside the braces from splitting the macro's
    // arguments.
    EXPECT_EQ((std::map<std::string, std::string>{{"Error", "QR Code Not Detected.  Processing Halted."}}),
              p.m_results->front());
  }
}

TEST(SheetLayout, FailedRetryLeavesPhotoAndCornersAsTheyWere) {
  Processor p;
  giveGradientPhoto(p, 40, 30);
  const float corners[8] = {1, 2, 30, 3, 2, 25, 31, 27};
  std::memcpy(p.m_corners, corners, sizeof corners);
  // Cloned before the call, because mirroring changes the pixels in place and would leave nothing
  // to compare with.
  std::unique_ptr<GrayImage> before(p.m_input->m_image->clone());
  giveFields(p, {});
  EXPECT_EQ(kScanNoSheetType, p.readSheetLayout());
  EXPECT_EQ(0, std::memcmp(before->pixels(), p.m_input->m_image->pixels(), 40 * 30));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(corners[i], p.m_corners[i]);
}

TEST(SheetLayout, MirroringTakesTheCornersAlong) {
  Processor p;
  giveGradientPhoto(p, 40, 30);
  const float corners[8] = {1, 2, 30, 3, 2, 25, 31, 27};
  std::memcpy(p.m_corners, corners, sizeof corners);
  // The old top right (30, 3) lands at x = 39 - 30 = 9 and becomes the top left; the old top left
  // (1, 2) becomes the top right at x = 38.
  p.mirrorInputAndCorners();
  // x -> 39 - x, and left and right trade places.
  const float mirrored[8] = {9, 3, 38, 2, 8, 27, 37, 25};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(mirrored[i], p.m_corners[i]) << i;
  EXPECT_EQ(255, p.m_input->m_image->row(0)[0]);
  EXPECT_EQ(0, p.m_input->m_image->row(0)[39]);
}

TEST(SheetLayout, RepeatedStudentIsRefused) {
  const struct {
    const char* last;
    const char* sid;
    int status;
  } cases[] = {
      {"Nobody", "Nobody", kScanRepeatedStudent},
      {"Ann", "Ann", kScanRepeatedStudent},
      {"Ann", "Ann ", kScanGraded},
      {"Ann", " Ann", kScanGraded},
      {"Ann", "ann", kScanGraded},
      {"", "", kScanGraded},  // an empty last student never refuses
      {"Nobody", "", kScanGraded},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.last) + "|" + c.sid);
    Processor p;
    p.m_lastStudentId = c.last;
    giveFields(p, {{"StudentID", c.sid}, {"type", "1"}});
    EXPECT_EQ(c.status, p.readSheetLayout());
    // The layout is set either way; the radius only for a graded sheet.
    EXPECT_EQ(470, p.m_sheetWidth);
    if (c.status == kScanRepeatedStudent) {
      EXPECT_EQ(0.0f, p.m_bubbleRadius);
    }
  }
}

TEST(SheetLayout, StudentIdWithEmbeddedNulCountsWholly) {
  Processor p;
  p.m_lastStudentId = "Ann";
  // The explicit length keeps the NUL and the x; built from the bare literal, the string would end
  // at "Ann", equal the last student and be refused.
  giveFields(p, {{"StudentID", std::string("Ann\0x", 5)}, {"type", "1"}});
  EXPECT_EQ(kScanGraded, p.readSheetLayout());
}

}  // namespace

/*
 * Checks the scan from photo to status by driving Processor directly, through ProcessorFacade, and
 * with scripted steps in place of the real ones. An image and its settings go in through setImage,
 * process runs the steps and returns a status, and results, QR fields and a kept frame are then
 * read off the processor. The pipeline test replaces the four steps to pin their order and how
 * failures map to statuses. The remaining tests cover the callback caller, the string map readers
 * and the angle helper.
 */
#include "scanner/map_values.h"
#include "scanner/pipeline.h"
#include "scanner/processor.h"
#include "scanner/processor_facade.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

// Comes from malloc and is handed to setImage, which wraps the buffer instead of copying it. The
// tests therefore don't free it or use a stack array in its place.
uint8_t* mallocGrey(int w, int h, uint8_t v = 200) {
  auto* p = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(w) * h));
  std::memset(p, v, static_cast<size_t>(w) * h);
  return p;
}

// Later code leans on these starting values: m_results and m_qrFields exist before any run, so
// they can be dereferenced straight away. m_fftLog2 has to stay the base-2 logarithm of m_fftSize
// (2^9 = 512), so change the two together.
TEST(Processor, MembersStartAsGiven) {
  Processor p;
  EXPECT_FALSE(p.m_keepFrame);
  ASSERT_NE(nullptr, p.m_results);
  EXPECT_TRUE(p.m_results->empty());
  EXPECT_TRUE(p.m_rowBubbleCentres.empty());
  for (float c : p.m_corners) EXPECT_EQ(0.0f, c);
  for (const auto& v : p.m_choicePoints) EXPECT_TRUE(v.empty());
  EXPECT_EQ(512, p.m_fftSize);
  EXPECT_EQ(9, p.m_fftLog2);
  EXPECT_EQ(nullptr, p.m_input);
  EXPECT_EQ(nullptr, p.m_frame);
  EXPECT_EQ(nullptr, p.m_threshold);
  EXPECT_EQ(4, p.m_orientation);
  EXPECT_EQ(5, p.m_numChoices);
  EXPECT_EQ("Nobody", p.m_lastStudentId);
  ASSERT_NE(nullptr, p.m_qrFields);
  EXPECT_TRUE(p.m_qrFields->empty());
  EXPECT_EQ(-1, p.m_sheetType);
  for (float r : p.m_ringRadii) EXPECT_EQ(0.0f, r);
  EXPECT_EQ(nullptr, p.m_callbacks);
}

// Each limit is a percentage of the shorter side, 30 unless set, with the fraction dropped: 999 *
// 30 / 100 = 299.7 gives 299, and 7 gives 2.
TEST(Processor, SettingsGiveTheRectangleLimitsFromTheShorterSide) {
  struct Case {
    int width, height;
    ProcessorSettings settings;
    int minWidth, minHeight;
  };
  // A setting is read as a leading integer, so " 40x" means 40 percent, 320 of 800. Text without a
  // number and "0" both fall back to 30 percent, and setting one limit leaves the other at its
  // default.
  const Case cases[] = {
      {1000, 800, {}, 240, 240},
      {999, 1200, {}, 299, 299},
      {4000, 999, {}, 299, 299},
      {3000, 4000, {}, 900, 900},  // portrait: the width is the shorter side
      {1000, 800, {{"MinRectangleWidth", "50"}}, 400, 240},
      {1000, 800, {{"MinRectangleHeight", "word"}}, 240, 240},
      {1000, 800, {{"MinRectangleHeight", "0"}}, 240, 240},
      {1000, 800, {{"MinRectangleWidth", " 40x"}}, 320, 240},
      {1000, 800, {{"MinRectangleWidth", "25"}, {"MinRectangleHeight", "+60"}}, 200, 480},
      {1000, 800, {{"minrectanglewidth", "50"}}, 240, 240},  // keys are case-sensitive
      {800, 7, {}, 2, 2},
  };
  for (const Case& c : cases) {
    Processor p;
    // setImage takes a pointer to non-const settings, so it gets a copy that can be compared with
    // the case afterwards.
    ProcessorSettings settings = c.settings;
    p.setImage(mallocGrey(c.width, c.height), c.width, c.height, &settings);
    EXPECT_EQ(c.minWidth, p.m_minRectWidth) << c.height;
    EXPECT_EQ(c.minHeight, p.m_minRectHeight) << c.height;
    EXPECT_EQ(60, p.m_numQuestions);
    EXPECT_EQ(3, p.m_numColumns);
    EXPECT_EQ(settings, c.settings);  // read, not changed
  }
}

// The marked pixel is the last of the first row, so it would be lost or moved if a wide photo were
// scaled down or its rows were misread.
TEST(Processor, TakesThePhotoAtItsOwnSize) {
  ProcessorFacade f;
  ProcessorSettings settings;
  uint8_t* grey = mallocGrey(4000, 30);
  grey[3999] = 7;
  f.setImage(grey, 4000, 30, &settings);
  const GrayImage* in = f.processor()->m_input->m_image;
  EXPECT_EQ(4000, in->width());
  EXPECT_EQ(30, in->height());
  EXPECT_EQ(grey, in->pixels());  // wrapped, not copied
  EXPECT_EQ(7, in->row(0)[3999]);
}

TEST(Processor, NoSheetEndsTheRunBeforeAnyQrReading) {
  ProcessorFacade f;
  ProcessorSettings settings;
  f.setKeepFrame(true);
  f.setImage(mallocGrey(640, 480), 640, 480, &settings);
  // Identity is compared, not content: a fresh empty map put in by the QR step would look just
  // like the old one.
  auto* before = f.processor()->m_qrFields.get();
  EXPECT_EQ(-700, f.process());  // the status the browser is told
  EXPECT_TRUE(f.getResults()->empty());
  EXPECT_EQ(before, f.processor()->m_qrFields.get());  // the QR step never ran
  EXPECT_EQ(4, f.processor()->m_orientation);
  // Asking to keep the frame is not enough; without a sheet there is none to keep.
  EXPECT_FALSE(f.hasFrame());
}

TEST(Processor, RunWithoutAnImageFindsNoSheet) {
  Processor p;
  EXPECT_EQ(kScanNoSheet, p.process());
  ProcessorSettings settings;
  p.setImage(nullptr, -1, 10, &settings);  // an image that cannot be taken
  EXPECT_EQ(kScanNoSheet, p.process());
}

// A scripted stand-in for the four steps: what each returns or throws.
struct ScriptedSteps {
  // kThrowInt throws something not derived from std::exception, so a handler for that type alone
  // would let it escape.
  enum Act { kReturn, kThrowStd, kThrowInt, kThrowBadAlloc };
  Act sheetAct = kReturn, qrAct = kReturn, layoutAct = kReturn, gradeAct = kReturn;
  bool sheet = true;
  int orientation = 2, layout = 1, grade = 1;
  // Each step records its name before it acts, so a step that throws still shows up here.
  std::vector<std::string> calls;

  static void act(Act a) {
    if (a == kThrowStd) throw std::runtime_error("step");
    if (a == kThrowInt) throw 42;
    if (a == kThrowBadAlloc) throw std::bad_alloc();
  }
  bool findSheet() {
    calls.push_back("sheet");
    act(sheetAct);
    return sheet;
  }
  int readQRCode() {
    calls.push_back("qr");
    act(qrAct);
    return orientation;
  }
  int readSheetLayout() {
    calls.push_back("layout");
    act(layoutAct);
    return layout;
  }
  int gradeSheet() {
    calls.push_back("grade");
    act(gradeAct);
    return grade;
  }
};

// A throw in the finder or the QR step doesn't stop the run, while one in layout or grading
// becomes that step's own status. A negative layout result ends the run before grading, and
// grading's result is returned as it is.
TEST(Pipeline, StepsRunInOrderAndEachExceptionIsCaughtWhereItArises) {
  using S = ScriptedSteps;
  struct Case {
    const char* what;
    S steps;
    int status, orientation;
    std::vector<std::string> calls;
  };
  // Starts from steps that all succeed, so each case states only what differs.
  auto make = [](auto edit) {
    S s;
    edit(s);
    return s;
  };
  const std::vector<std::string> all = {"sheet", "qr", "layout", "grade"};
  const Case cases[] = {
      {"graded", make([](S&) {}), 1, 2, all},
      {"no sheet", make([](S& s) { s.sheet = false; }), -700, 4, {"sheet"}},
      {"finder throws: go on", make([](S& s) { s.sheetAct = S::kThrowInt; }), 1, 2, all},
      {"QR throws: orientation kept", make([](S& s) { s.qrAct = S::kThrowStd; }), 1, 4, all},
      {"layout throws", make([](S& s) { s.layoutAct = S::kThrowBadAlloc; }), -705, 2, {"sheet", "qr", "layout"}},
      {"no type", make([](S& s) { s.layout = -702; }), -702, 2, {"sheet", "qr", "layout"}},
      {"repeat", make([](S& s) { s.layout = -703; }), -703, 2, {"sheet", "qr", "layout"}},
      // Not graded: the host must not answer with what grading had stored.
      {"grading throws", make([](S& s) { s.gradeAct = S::kThrowStd; }), -712, 2, all},
      {"grading out of memory", make([](S& s) { s.gradeAct = S::kThrowBadAlloc; }), -712, 2, all},
      {"column failed", make([](S& s) { s.grade = -708; }), -708, 2, all},
      {"no answers", make([](S& s) { s.grade = -711; }), -711, 2, all},
  };
  for (const Case& c : cases) {
    S steps = c.steps;
    // Differs from the 2 that the scripted QR step returns, so a 4 afterwards proves the
    // orientation was never written.
    int orientation = 4;
    EXPECT_EQ(c.status, runScanPipeline(steps, orientation)) << c.what;
    EXPECT_EQ(c.orientation, orientation) << c.what;
    EXPECT_EQ(c.calls, steps.calls) << c.what;
  }
}

// Without a frame the size is -1 and getSheetFrame leaves the buffer and both dimensions alone, so
// callers must check its return value before using them.
TEST(Processor, KeptFrameSizeAndCopy) {
  ProcessorFacade f;
  EXPECT_FALSE(f.hasFrame());
  EXPECT_EQ(-1, f.getFrameSize());
  uint8_t untouched[4] = {1, 2, 3, 4};
  int w = -5, h = -6;
  EXPECT_FALSE(f.getSheetFrame(untouched, &w, &h));
  EXPECT_EQ(-5, w);
  EXPECT_EQ(-6, h);
  EXPECT_EQ(1, untouched[0]);

  ImagePtr frame(allocImage(5, 3));
  for (int i = 0; i < 15; ++i) frame->m_image->pixels()[i] = static_cast<uint8_t>(i * 10);
  f.processor()->m_frame = std::move(frame);
  EXPECT_TRUE(f.hasFrame());
  ASSERT_EQ(15, f.getFrameSize());
  // The filler 0xEE (238) is above the largest frame value, 14 * 10 = 140, so a byte that was not
  // copied can't pass for a pixel.
  std::vector<uint8_t> buffer(15, 0xEE);
  EXPECT_TRUE(f.getSheetFrame(buffer.data(), &w, &h));
  EXPECT_EQ(5, w);
  EXPECT_EQ(3, h);
  for (int i = 0; i < 15; ++i) EXPECT_EQ(i * 10, buffer[i]);
}

TEST(Processor, FacadeSettersReachTheProcessor) {
  ProcessorFacade f;
  ProcessorCallbacks cb;
  f.setKeepFrame(true);
  // The record is kept by address, so it has to outlive any call made through it.
  f.setCallback(&cb);
  EXPECT_TRUE(f.setLastStudentID("S-17"));
  EXPECT_TRUE(f.processor()->m_keepFrame);
  EXPECT_EQ(&cb, f.processor()->m_callbacks);
  EXPECT_EQ("S-17", f.processor()->m_lastStudentId);
  EXPECT_EQ(f.processor()->m_results.get(), f.getResults());
}

// The processor takes ownership of the map it is given. The second call lets go of the first map,
// so fields must not be read after it.
TEST(Processor, SetQrFieldsReplacesTheMap) {
  Processor p;
  auto* fields = new std::map<std::string, std::string>{{"StudentID", "A"}, {"type", "0"}};
  p.setQRFields(fields);
  EXPECT_EQ(fields, p.m_qrFields.get());
  p.setQRFields(new std::map<std::string, std::string>());
  EXPECT_TRUE(p.m_qrFields->empty());
}

struct Received {
  int messages = 0, images = 0, code = 0;
  std::string text, name;
  void* user = nullptr;
};

TEST(Callbacks, CalledOnlyWhenTheRecordAndTheFunctionAreSet) {
  // Being static, it can be used by the lambdas without a capture, which keeps them convertible to
  // plain function pointers. It also keeps its values between runs of the test, hence the reset
  // below.
  static Received got;
  got = Received{};
  auto onMessage = [](void* user, int code, const char* text) {
    ++got.messages;
    got.code = code;
    got.text = text;
    got.user = user;
  };
  auto onImage = [](void*, const uint8_t* pixels, int w, int h, const char* name) {
    ++got.images;
    // Reading the last pixel (index 2 * 2 - 1 = 3, value 9) shows that the pointer and both
    // dimensions arrived intact.
    got.code = pixels[w * h - 1];
    got.name = name;
  };
  CQELCallbackCaller caller;
  const uint8_t px[4] = {0, 0, 0, 9};
  caller.sendMessage(1, "x");  // no record
  ProcessorCallbacks cb;
  caller.m_callbacks = &cb;
  caller.sendMessage(1, "x");  // no function
  caller.sendImage(px, 2, 2, "IdealBubbleImage.png");
  EXPECT_EQ(0, got.messages + got.images);

  int userWord = 0;
  cb.messageCallback = onMessage;
  cb.messageUserData = &userWord;
  cb.imageCallback = onImage;
  caller.sendMessage(3, "orientation val is 270");
  EXPECT_EQ(1, got.messages);
  EXPECT_EQ(3, got.code);
  EXPECT_EQ("orientation val is 270", got.text);
  EXPECT_EQ(&userWord, got.user);
  caller.sendImage(px, 2, 2, "IdealRowImage.png");
  EXPECT_EQ(1, got.images);
  EXPECT_EQ(9, got.code);
  EXPECT_EQ("IdealRowImage.png", got.name);
}

// Found only says that the key exists: "word" is found and gives 0. Leading blanks and a sign are
// accepted, reading stops at the first non-digit, and a number too large is held at 2147483647. A
// missing key leaves the output at 123.
TEST(MapValues, GetMapStringAndInt) {
  const std::map<std::string, std::string> m = {{"a", "12"}, {"b", " -7z"}, {"c", "word"}, {"d", ""},
                                                {"e", "99999999999"}, {"f", "+0"}, {"g", "\t\n5"}};
  struct Case {
    const char* key;
    bool found;
    int value;
  };
  const Case cases[] = {{"a", true, 12},  {"b", true, -7}, {"c", true, 0}, {"d", true, 0},
                        {"e", true, 2147483647}, {"f", true, 0}, {"g", true, 5}, {"A", false, 123}, {"zz", false, 123}};
  for (const Case& c : cases) {
    int v = 123;
    EXPECT_EQ(c.found, getMapInt(&m, c.key, &v)) << c.key;
    EXPECT_EQ(c.value, v) << c.key;
  }
  std::string s = "unchanged";
  EXPECT_FALSE(getMapString(nullptr, "a", &s));
  EXPECT_FALSE(getMapString(&m, nullptr, &s));
  EXPECT_FALSE(getMapString(&m, "missing", &s));
  EXPECT_EQ("unchanged", s);
  EXPECT_TRUE(getMapString(&m, "b", &s));
  EXPECT_EQ(" -7z", s);
}

// The result is the distance to the nearest multiple of 90 degrees, so it lies between 0 and 45
// whatever the sign: -170 is 10 from -180, and 269 is 1 from 270.
TEST(MapValues, AngleOffAxis) {
  const std::pair<float, float> cases[] = {{90, 0},   {95, 5},    {45, 45},  {-170, 10}, {200, 20},
                                           {-180, 0}, {0, 0},     {34.9f, 34.9f}, {-35, 35}, {269, 1}, {-91, 1}};
  for (const auto& [in, out] : cases) EXPECT_NEAR(out, angleOffAxis(in), 1e-4) << in;
}

}  // namespace

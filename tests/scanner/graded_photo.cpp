/*
 * Runs photos of generated sheets through a Processor and gathers what comes out in a GradedPhoto,
 * for tests to compare with the photo's ground truth. gradeWithTruth() supplies the corners,
 * orientation, layout and student itself and so exercises grading alone, while gradeWholeRun()
 * supplies the pixels and leaves the rest to process(). Both end in collect(), whose answers
 * wrongAnswers() then compares question by question. The makePhoto functions produce the input,
 * from given or from random answers.
 */
#include "tests/scanner/graded_photo.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace {

// The user pointer must be the GradedPhoto given as messageUserData; the cast is not checked.
void onMessage(void* user, int code, const char* text) {
  static_cast<GradedPhoto*>(user)->messages.push_back(std::to_string(code) + " " + text);
}

void onImage(void* user, const uint8_t*, int width, int height, const char* name) {
  static_cast<GradedPhoto*>(user)->images.push_back(std::string(name) + " " + std::to_string(width) + "x" +
                                                    std::to_string(height));
}

// The processor gets a malloc'd copy, so the const photo keeps its pixels and can be graded again.
uint8_t* copyPixels(const sheetgen::Photo& photo) {
  auto* grey = static_cast<uint8_t*>(std::malloc(photo.grey.size()));
  if (!grey) throw std::bad_alloc();
  std::memcpy(grey, photo.grey.data(), photo.grey.size());
  return grey;
}

// Runs after failed grading too, so partial results stay visible. A question without an answer is
// recorded as "?", which keeps the later answers lined up with their questions.
void collect(GradedPhoto& g, const Processor& p) {
  if (p.m_results) g.results = *p.m_results;
  std::copy(std::begin(p.m_corners), std::end(p.m_corners), g.corners);
  g.orientation = p.m_orientation;
  for (const auto& m : g.results) {
    if (m.count("StudentID")) continue;
    auto it = m.find("answer");
    g.answers.push_back(it == m.end() ? "?" : it->second);
  }
}

}  // namespace

// The layout is chosen by the QR field "type", so the fields must be set before readSheetLayout().
// The student "S" is a filler that gradeWithTruth() replaces afterwards.
void setLayout(Processor& p, int type) {
  p.m_lastStudentId.clear();
  p.setQRFields(new std::map<std::string, std::string>{{"StudentID", "S"}, {"type", std::to_string(type)}});
  if (p.readSheetLayout() != kScanGraded) throw std::invalid_argument("no layout");
}

GradedPhoto gradeWithTruth(const sheetgen::Photo& photo, bool withCallbacks) {
  GradedPhoto g;
  ProcessorCallbacks callbacks;
  callbacks.messageCallback = onMessage;
  callbacks.imageCallback = onImage;
  callbacks.messageUserData = &g;
  callbacks.imageUserData = &g;
  Processor p;
  if (withCallbacks) p.m_callbacks = &callbacks;
  ProcessorSettings settings;
  p.setImage(copyPixels(photo), photo.width, photo.height, &settings);
  const sheetgen::GroundTruth& t = photo.truth;
  // Corners are stored as x, y pairs: corner k lies at 2k and 2k + 1, so corner 3 fills places 6
  // and 7.
  for (int k = 0; k < 4; ++k) {
    p.m_corners[2 * k] = static_cast<float>(t.outlineCorners[k].x);
    p.m_corners[2 * k + 1] = static_cast<float>(t.outlineCorners[k].y);
  }
  // Needs both the image and the corners in place, as it mirrors them together.
  if (t.mirrored) p.mirrorInputAndCorners();
  p.m_orientation = t.orientation;
  setLayout(p, t.type);
  p.setQRFields(new std::map<std::string, std::string>{{"StudentID", t.studentId}, {"type", std::to_string(t.type)}});
  // An exception from grading becomes a status the test can check. One from setLayout() above is
  // not caught, since an unknown type is a mistake in the test itself.
  try {
    g.status = p.gradeSheet();
  } catch (...) {
    g.status = kScanGradingFailed;
  }
  collect(g, p);
  return g;
}

GradedPhoto gradeWholeRun(const sheetgen::Photo& photo, const std::string& lastStudent) {
  GradedPhoto g;
  ProcessorCallbacks callbacks;
  callbacks.messageCallback = onMessage;
  callbacks.messageUserData = &g;
  Processor p;
  // No image callback is set, so images stays empty after a whole run.
  p.m_callbacks = &callbacks;
  p.setKeepFrame(true);
  p.m_lastStudentId = lastStudent;
  ProcessorSettings settings;
  p.setImage(copyPixels(photo), photo.width, photo.height, &settings);
  g.status = p.process();
  collect(g, p);
  return g;
}

// An empty list means all is right. Differing counts add one line, and the questions both sides
// have are still compared, numbered from 1.
std::vector<std::string> wrongAnswers(const GradedPhoto& graded, const sheetgen::GroundTruth& truth) {
  std::vector<std::string> wrong;
  if (graded.answers.size() != truth.answers.size()) {
    wrong.push_back(std::to_string(graded.answers.size()) + " answers graded, " +
                    std::to_string(truth.answers.size()) + " questions");
  }
  for (size_t q = 0; q < graded.answers.size() && q < truth.answers.size(); ++q) {
    if (graded.answers[q] != truth.answers[q]) {
      wrong.push_back("q" + std::to_string(q + 1) + ": " + graded.answers[q] + " != " + truth.answers[q]);
    }
  }
  return wrong;
}

sheetgen::Photo makePhotoWithAnswers(int type, const sheetgen::PhotoSpec& shot,
                                     const std::vector<std::string>& answers, const sheetgen::MarkStyle& style,
                                     const std::string& student) {
  const sheetgen::SheetLayout* layout = sheetgen::findLayout(type);
  if (!layout) throw std::invalid_argument("no layout");
  const sheetgen::SheetGeometry geometry = sheetgen::layoutGeometry(*layout);
  // shot.seed drives the drawn content as well as the shot, so equal arguments repeat the same
  // photo.
  const sheetgen::SheetContent content = sheetgen::contentFromAnswers(*layout, student, answers, style, shot.seed);
  return sheetgen::photographSheet(geometry, content, shot);
}

// answerSeed is separate from shot.seed, so the same answers can be photographed under different
// conditions.
sheetgen::Photo makePhoto(int type, const sheetgen::PhotoSpec& shot, uint64_t answerSeed,
                          const sheetgen::MarkStyle& style, const std::string& student) {
  const sheetgen::SheetLayout* layout = sheetgen::findLayout(type);
  if (!layout) throw std::invalid_argument("no layout");
  return makePhotoWithAnswers(type, shot, sheetgen::randomAnswers(*layout, answerSeed), style, student);
}

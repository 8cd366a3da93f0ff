// Sheets without a single mark, photographed under uneven light, are graded
// "-" everywhere, though clustering splits their bubbles in two.
#include "scanner/answer_decision.h"
#include "tests/scanner/graded_photo.h"

#include <gtest/gtest.h>

namespace {

TEST(BlankSheet, UnevenLightGivesNoMarks) {
  struct Case {
    int type;
    double gradient, shadow, exposure;
  };
  const Case cases[] = {{0, 0.45, 0.3, 0.7}, {1, 0.3, 0.0, 1.0}, {10, 0.5, 0.35, 0.8}, {14, 0.4, 0.2, 0.65}};
  int splitByNoise = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.type);
    sheetgen::PhotoSpec shot;
    shot.lightGradient = c.gradient;
    // Light angle and seed both depend on the type, so the four photos differ in more than their
    // layout yet come out alike on each run.
    shot.lightAngle = 40 + 70 * c.type;
    shot.shadow = c.shadow;
    shot.exposure = c.exposure;
    shot.vignette = 0.3;
    shot.noise = 3;
    shot.angle = 3;
    shot.seed = 77 + c.type;
    const sheetgen::Photo photo = makePhotoWithAnswers(c.type, shot, {});
    const GradedPhoto g = gradeWithTruth(photo, false);
    ASSERT_EQ(kScanGraded, g.status);
    EXPECT_EQ(std::vector<std::string>(photo.truth.answers.size(), "-"), g.answers);
    std::vector<int32_t> features, labels;
    // Bubbles divided by questions gives the choices per question, which holds only if all
    // questions have the same number.
    ASSERT_TRUE(clusterBubbles(g.results, photo.truth.bubbles.size() / photo.truth.answers.size(), features, labels));
    // Clusters the same measurements once more to see whether the split alone would have marked
    // something. Without enough such sheets the "-" answers above would prove little, so at least
    // 3 of the 4 are required.
    splitByNoise += describeClusters(features, labels).marked > 0;
  }
  // Most of these would otherwise have come back with marks.
  EXPECT_GE(splitByNoise, 3);
}

TEST(BlankSheet, OneMarkStaysMarked) {
  sheetgen::PhotoSpec shot;
  shot.lightGradient = 0.45;
  shot.shadow = 0.3;
  shot.seed = 5;
  // An empty text leaves the question unmarked. Only index 17, the 18th question, gets a mark.
  std::vector<std::string> answers(40, "");
  answers[17] = "C";
  const sheetgen::Photo photo = makePhotoWithAnswers(0, shot, answers);
  const GradedPhoto g = gradeWithTruth(photo, false);
  ASSERT_EQ(kScanGraded, g.status);
  EXPECT_EQ(photo.truth.answers, g.answers);
  EXPECT_EQ("C", g.answers[17]);
}

}  // namespace

// Sheets without a single mark, photographed under uneven light, are graded
// "-" everywhere, though clustering splits their bubbles in two.
#include "scanner/answer_decision.h"
#include "tests/scanner/graded_photo.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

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

// An empty bubble's Score must not depend on where it sits: the last ring of
// a row and the last row of a column have paper beside them, and used to
// read 15-20 higher than the rest.
TEST(BlankSheet, EmptyBubblesScoreAlikeInEveryPlace) {
  for (int type : {0, 4, 10, 14}) {
    SCOPED_TRACE(type);
    sheetgen::PhotoSpec shot;
    shot.angle = 2;
    shot.noise = 2;
    shot.seed = 31 + type;
    const sheetgen::Photo photo = makePhoto(type, shot, 900 + type);
    const GradedPhoto g = gradeWithTruth(photo, false);
    ASSERT_EQ(kScanGraded, g.status);
    // The last question of each column, counted from 1.
    const sheetgen::SheetLayout* layout = sheetgen::findLayout(type);
    std::vector<int> lastOfColumn;
    for (int k = 0, end = 0; k < layout->columns; ++k) lastOfColumn.push_back(end += layout->perColumn[k]);
    double place[5] = {}, placeCount[5] = {}, lastRow = 0, lastRowCount = 0, others = 0, othersCount = 0;
    for (const auto& b : photo.truth.bubbles) {
      if (b.marked || b.choice > 4) continue;
      const double score = std::atof(g.results.at(b.question).at(std::string(1, char('A' + b.choice)) + "Score").c_str());
      place[b.choice] += score, placeCount[b.choice] += 1;
      const bool last = std::count(lastOfColumn.begin(), lastOfColumn.end(), b.question) != 0;
      (last ? lastRow : others) += score;
      (last ? lastRowCount : othersCount) += 1;
    }
    double lo = 1e9, hi = -1e9;
    for (int c = 0; c < 5; ++c) {
      if (placeCount[c] == 0) continue;
      lo = std::min(lo, place[c] / placeCount[c]);
      hi = std::max(hi, place[c] / placeCount[c]);
    }
    EXPECT_LT(hi - lo, 8.0);
    ASSERT_GT(lastRowCount, 0);
    EXPECT_LT(std::fabs(lastRow / lastRowCount - others / othersCount), 10.0);
  }
}

}  // namespace

// grading-accuracy: grades a few hundred generated photos of varied sheets
// and shots and reports how many sheets and questions came out right.
// Usage: scanner_grading_accuracy [COUNT] [--truth-corners] [--verbose] [--only N]
#include "tests/scanner/graded_photo.h"
#include "tools/sheetgen/random.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>

namespace {

// Running totals for one row of the report. A photo goes through add() once for each group it
// belongs to, and print() turns the totals into percentages.
struct Tally {
  int sheets = 0, sheetsRight = 0, questions = 0, questionsRight = 0, notGraded = 0;
  // A status other than 1 still adds the sheet and its questions to the totals but nothing to the
  // right ones, so a photo that fails to grade lowers both percentages: with 40 questions in the
  // truth it costs 40.
  void add(const GradedPhoto& g, const sheetgen::GroundTruth& t) {
    ++sheets;
    questions += static_cast<int>(t.answers.size());
    if (g.status != 1) {
      ++notGraded;
      return;
    }
    int right = 0;
    // Compares as far as the shorter list goes, as the two may differ in length. An answer missing
    // from the graded list counts as wrong.
    for (size_t q = 0; q < t.answers.size() && q < g.answers.size(); ++q) right += g.answers[q] == t.answers[q];
    questionsRight += right;
    // The lengths must agree too: 41 answers returned against a truth of 40 can give 40 right
    // questions, but not a right sheet.
    if (right == static_cast<int>(t.answers.size()) && g.answers.size() == t.answers.size()) ++sheetsRight;
  }
  void print(const char* what) const {
    // The divisors are at least 1, so a tally without photos, as with COUNT 0, prints 0.0 %
    // instead of dividing by zero.
    std::printf("%-22s sheets %4d/%4d right (%5.1f %%), %3d not graded; questions %6d/%6d right (%6.2f %%)\n", what,
                sheetsRight, sheets, 100.0 * sheetsRight / std::max(1, sheets), notGraded, questionsRight, questions,
                100.0 * questionsRight / std::max(1, questions));
  }
};

}  // namespace

int main(int argc, char** argv) {
  int count = 300;
  bool truthCorners = false, verbose = false;
  int only = -1;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--truth-corners")) truthCorners = true;
    else if (!std::strcmp(argv[i], "--only") && i + 1 < argc) only = std::atoi(argv[++i]);
    else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    else count = std::atoi(argv[i]);
  }
  const int types[] = {0, 1, 2, 4, 5, 10, 11, 13, 14, 15};
  std::map<std::string, Tally> byKind;
  Tally all;
  // All photos draw their settings from this one stream, so a draw added, removed or moved in the
  // loop changes the later photos too and makes two runs incomparable.
  sheetgen::Random rng(2026);
  std::string byKindInk;
  for (int i = 0; i < count; ++i) {
    sheetgen::PhotoSpec shot;
    const int type = types[i % 10];
    // Photos 7, 32, 57 and so on are large, 12 in a run of 300. As i % 10 is then 7 or 2, they are
    // of types 13 and 2 only.
    const bool big = i % 25 == 7;
    shot.width = big ? 3000 : 900 + 60 * rng.below(8);
    shot.height = big ? 4000 : 1200 + 60 * rng.below(8);
    if (rng.uniform() < 0.3) std::swap(shot.width, shot.height);
    shot.quarterTurns = rng.below(4);
    shot.angle = rng.uniform(-8, 8);
    shot.tiltX = rng.uniform(-0.12, 0.12);
    shot.tiltY = rng.uniform(-0.12, 0.12);
    shot.fill = rng.uniform(0.6, 0.88);
    shot.mirror = rng.uniform() < 0.15;
    shot.blur = rng.uniform(0.5, 1.4);
    shot.noise = rng.uniform(0.5, 4);
    shot.exposure = rng.uniform(0.75, 1.15);
    shot.lightGradient = rng.uniform(0, 0.35);
    shot.lightAngle = rng.uniform(0, 360);
    shot.vignette = rng.uniform(0, 0.3);
    shot.shadow = rng.uniform() < 0.3 ? rng.uniform(0.1, 0.3) : 0;
    shot.background = rng.uniform(40, 140);
    shot.paperMargin = rng.uniform(6, 16);
    shot.seed = 1000 + i;
    sheetgen::MarkStyle style;
    std::string kind = "firm marks";
    // One draw picks the marks: below 0.2 light, from 0.2 up to 0.35 scribbled, otherwise firm
    // with the style's defaults.
    const double r = rng.uniform();
    if (r < 0.2) {
      style.darknessMin = 0.45, style.darknessMax = 0.7, kind = "light marks";
    } else if (r < 0.35) {
      style.coverageMin = 0.55, style.coverageMax = 0.9, kind = "scribbled marks";
    }
    const double inkDraw = rng.uniform();
    if (inkDraw < 0.15) {
      style.ink = sheetgen::Ink::BlueInk;
      byKindInk = "blue ink";
    } else if (inkDraw < 0.3) {
      style.ink = sheetgen::Ink::RedInk;
      byKindInk = "red ink";
    } else {
      byKindInk = "pencil";
    }
    // Skipped only after the draws, so photo N gets the same settings as in a full run. N must be
    // below COUNT: --only 350 with the default 300 grades nothing.
    if (only >= 0 && i != only) continue;
    sheetgen::Photo photo;
    // Photos 11, 31, 51 and so on are left unmarked, 15 in a run of 300, and as i % 10 is 1 there,
    // they are all of type 1. Their kind replaces the drawn one, which keeps them out of the
    // figures for light, scribbled and firm marks.
    const bool blank = i % 20 == 11;
    if (blank) {
      kind = "blank sheets";
      photo = makePhotoWithAnswers(type, shot, {}, style);
    } else {
      photo = makePhoto(type, shot, 500 + i, style);
    }
    // The settings are printed with 17 significant digits, enough for a double to read back as
    // exactly the same value.
    if (only >= 0) {
      sheetgen::writeGreyPng("accuracy-photo.png", photo.grey, photo.width, photo.height);
      for (const auto& c : photo.truth.outlineCorners) std::printf("truth corner %.1f %.1f\n", c.x, c.y);
      // Every photo setting, to make the photo again elsewhere.
      std::printf("shot {%d, %d, %d, %.17g, %.17g, %.17g, %.17g, 0, 0, %d, %.17g, %.17g, %.17g, %.17g, %.17g, %.17g, "
                  "%.17g, %.17g, %.17g, %llu} answers %d\n",
                  shot.width, shot.height, shot.quarterTurns, shot.angle, shot.tiltX, shot.tiltY, shot.fill,
                  shot.mirror ? 1 : 0, shot.blur, shot.noise, shot.exposure, shot.lightGradient, shot.lightAngle,
                  shot.vignette, shot.shadow, shot.background, shot.paperMargin,
                  static_cast<unsigned long long>(shot.seed), 500 + i);
    }
    const GradedPhoto g = truthCorners ? gradeWithTruth(photo, false) : gradeWholeRun(photo);
    if (only >= 0) {
      // The features of every question graded wrong, and the marks made there.
      for (size_t q = 0; q < g.answers.size() && q < photo.truth.answers.size(); ++q) {
        // Entry 0 of the results is the sheet header, so question q, counted from 0, has its
        // features at q + 1.
        if (g.answers[q] == photo.truth.answers[q] || q + 1 >= g.results.size()) continue;
        std::printf("q%zu:", q + 1);
        for (const auto& [k, v] : g.results[q + 1]) std::printf(" %s=%s", k.c_str(), v.c_str());
        for (const auto& b : photo.truth.bubbles) {
          if (b.question == static_cast<int>(q) + 1 && b.marked) {
            std::printf(" [mark %c darkness %.2f coverage %.2f]", 'A' + b.choice, b.darkness, b.coverage);
          }
        }
        std::printf("\n");
      }
      std::printf("orientation %d (truth %d), corners", g.orientation, photo.truth.orientation);
      for (float c : g.corners) std::printf(" %.1f", c);
      std::printf("\n");
    }
    // The groups overlap: one photo counts under its kind, type, ink and turns, and perhaps as
    // mirrored or 12 MP, so the group rows add up to more than "all".
    all.add(g, photo.truth);
    byKind[kind].add(g, photo.truth);
    byKind["type " + std::to_string(type)].add(g, photo.truth);
    byKind[byKindInk].add(g, photo.truth);
    if (shot.mirror) byKind["mirrored"].add(g, photo.truth);
    byKind["turns " + std::to_string(shot.quarterTurns)].add(g, photo.truth);
    if (big) byKind["12 MP"].add(g, photo.truth);
    if (verbose) {
      const auto wrong = wrongAnswers(g, photo.truth);
      if (g.status != 1 || !wrong.empty()) {
        std::printf("#%d type %d %dx%d turns %d angle %.1f mirror %d tilt %.2f/%.2f %s, %s: status %d", i, type,
                    shot.width, shot.height, shot.quarterTurns, shot.angle, shot.mirror, shot.tiltX, shot.tiltY,
                    kind.c_str(), byKindInk.c_str(), g.status);
        for (size_t k = 0; k < wrong.size() && k < 6; ++k) std::printf(" [%s]", wrong[k].c_str());
        std::printf("\n");
      }
    }
  }
  all.print("all");
  // The map sorts by text, so "type 10" comes before "type 2".
  for (const auto& [k, t] : byKind) t.print(k.c_str());
  return 0;
}

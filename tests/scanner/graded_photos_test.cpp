// Whole runs over generated photos, from the photo to the answers, against
// the ground truth bubble for bubble: every sheet type, every orientation,
// mirrored, tilted, small and large photos, blank and marked sheets, light
// and partly filled marks, pencil and inks.
#include "tests/scanner/graded_photo.h"

#include <gtest/gtest.h>

namespace {

using sheetgen::Ink;
using sheetgen::MarkStyle;
using sheetgen::PhotoSpec;

struct Shot {
  const char* name;
  int type;
  PhotoSpec camera;
  MarkStyle style;
  const char* answers;  // null: random answers
};

PhotoSpec shot(int turns = 0, double angle = 1.5, uint64_t seed = 1) {
  PhotoSpec s;
  s.width = 900;
  s.height = 1200;
  s.quarterTurns = turns;
  s.angle = angle;
  s.seed = seed;
  return s;
}

template <class F>
PhotoSpec with(PhotoSpec s, F edit) {
  edit(s);
  return s;
}

MarkStyle ink(Ink i) {
  MarkStyle m;
  m.ink = i;
  return m;
}

const Shot kShots[] = {
    // Every sheet type, upright.
    {"type0", 0, shot(0, 1.5, 11), {}, nullptr},
    {"type1", 1, shot(0, -2, 12), {}, nullptr},
    {"type2", 2, shot(0, 0.5, 13), {}, nullptr},
    {"type4", 4, shot(0, -1, 14), {}, nullptr},
    {"type5", 5, shot(0, 2.5, 15), {}, nullptr},
    {"type10", 10, shot(0, -1.5, 16), {}, nullptr},
    {"type11", 11, shot(0, 1, 17), {}, nullptr},
    {"type13", 13, shot(0, 3, 18), {}, nullptr},
    {"type14", 14, shot(0, -3, 19), {}, nullptr},
    {"type15", 15, shot(0, 2, 20), {}, nullptr},
    // Turned every way, and taken as a front camera does.
    {"type0QuarterTurn", 0, shot(1, 2, 21), {}, nullptr},
    {"type10UpsideDown", 10, shot(2, -2, 22), {}, nullptr},
    {"type15ThreeQuarterTurns", 15, shot(3, 1, 23), {}, nullptr},
    {"type1UpsideDown", 1, shot(2, 4, 24), {}, nullptr},
    {"type4Mirrored", 4, with(shot(0, -2, 25), [](PhotoSpec& s) { s.mirror = true; }), {}, nullptr},
    {"type11MirroredQuarterTurn", 11, with(shot(1, 1, 26), [](PhotoSpec& s) { s.mirror = true; }), {}, nullptr},
    // Tilt and perspective.
    {"type5Tilted", 5, shot(0, 7, 27), {}, nullptr},
    {"type0Perspective", 0,
     with(shot(0, 2, 28), [](PhotoSpec& s) { s.tiltX = 0.12, s.tiltY = -0.1; }), {}, nullptr},
    {"type13PerspectiveUpsideDown", 13,
     with(shot(2, -3, 29), [](PhotoSpec& s) { s.tiltX = -0.1, s.tiltY = 0.12; }), {}, nullptr},
    // A small photo, and a 12-megapixel one.
    {"type14Small", 14, with(shot(0, 1, 30), [](PhotoSpec& s) { s.width = 600, s.height = 800; }), {}, nullptr},
    {"type10TwelveMegapixels", 10,
     with(shot(1, -2, 31), [](PhotoSpec& s) { s.width = 3000, s.height = 4000, s.noise = 3; }), {}, nullptr},
    // The sheet on a desk that shows all round, in uneven light.
    {"type2OnADesk", 2, with(shot(0, -4, 32), [](PhotoSpec& s) {
       s.fill = 0.62, s.background = 60, s.shadow = 0.25, s.lightGradient = 0.3, s.vignette = 0.25;
     }), {}, nullptr},
    // What is marked, and how.
    {"type1Blank", 1, shot(0, 1, 33), {}, ""},
    {"type15Blank", 15, shot(2, 1, 34), {}, ""},
    {"type0SingleMarks", 0, shot(0, -1, 35), {}, "A,B,C,D,E,E,D,C,B,A,A,C,E,B,D,A,B,C,D,E"},
    {"type10MultipleMarks", 10, shot(0, 1, 36), {}, "ABCDE,AE,BD,ABC,CDE,-,AC,BE,ABDE,E"},
    {"type4LightMarks", 4, shot(0, 2, 37),
     [] {
       MarkStyle m;
       m.darknessMin = 0.45, m.darknessMax = 0.65;
       return m;
     }(),
     nullptr},
    {"type5PartlyFilled", 5, shot(0, -2, 38),
     [] {
       MarkStyle m;
       m.coverageMin = 0.65, m.coverageMax = 0.9;
       return m;
     }(),
     nullptr},
    {"type13Pencil", 13, shot(0, 2, 39), ink(Ink::Pencil), nullptr},
    {"type1BlueInk", 1, shot(1, 2, 40), ink(Ink::BlueInk), nullptr},
    {"type11RedInk", 11, shot(0, -2, 41), ink(Ink::RedInk), nullptr},
};

void PrintTo(const Shot& s, std::ostream* os) { *os << s.name; }

class GradedPhotos : public ::testing::TestWithParam<Shot> {};

TEST_P(GradedPhotos, AnswersAreTheTruthBubbleForBubble) {
  const Shot& s = GetParam();
  const sheetgen::Photo photo = s.answers ? makePhotoWithAnswers(s.type, s.camera, sheetgen::parseAnswers(s.answers),
                                                                 s.style, std::string("S-") + s.name)
                                          : makePhoto(s.type, s.camera, 100 + s.camera.seed, s.style,
                                                      std::string("S-") + s.name);
  const GradedPhoto g = gradeWholeRun(photo);
  ASSERT_EQ(1, g.status);
  ASSERT_FALSE(g.results.empty());
  EXPECT_EQ(std::string("S-") + s.name, g.results[0].at("StudentID"));
  EXPECT_EQ(std::to_string(s.type), g.results[0].at("type"));
  EXPECT_EQ(std::vector<std::string>{}, wrongAnswers(g, photo.truth));
}

INSTANTIATE_TEST_SUITE_P(Shots, GradedPhotos, ::testing::ValuesIn(kShots),
                         [](const ::testing::TestParamInfo<Shot>& i) { return std::string(i.param.name); });

}  // namespace

// grading-accuracy: grades generated photos of the sheets teachers take, kind
// by kind, and reports per kind the sheets and questions graded exactly,
// the marks missed and, apart, the false marks (a bubble read as marked
// that nobody marked).
//
// Usage: scanner_grading_accuracy [--per-kind N] [--kind NAME] [--check]
//                                 [--truth-corners] [--verbose] [--only KIND:I]
//   --per-kind N  photos of every kind (default 40)
//   --kind NAME   only the kinds whose name starts with NAME
//   --scores      also prints the empty bubbles' mean Score by place in the row
//   --corners     also prints the corners' mean offsets from the truth on upright photos
//   --dump FILE   writes every bubble's truth and features as CSV
//   --check       exit 1 unless every photo is graded exactly and no false
//                 mark appears (the CI-sized run)
//   --only KIND:I writes photo I of the kind to accuracy-photo.png and prints
//                 its settings and the features of every question graded wrong
#include "tests/scanner/graded_photo.h"
#include "tools/sheetgen/random.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace {

using sheetgen::MarkStyle;
using sheetgen::PhotoSpec;
using sheetgen::Random;

// makeCase picks from this list by index modulo 10, so it has to keep ten entries. Another order
// gives a different sheet to the same photo number.
const int kTypes[] = {0, 1, 2, 4, 5, 10, 11, 13, 14, 15};

// One photo to make: the sheet, the shot and the marks.
struct Case {
  int type = 0;
  PhotoSpec shot;
  MarkStyle style;
  std::vector<std::string> answers;
  // While true, photoOf ignores answers and has random ones drawn. False with an empty answers
  // list makes a sheet nobody marked.
  bool randomAnswers = true;
};

// What real printing and cameras vary, on every kind.
void varyPrintAndLight(PhotoSpec& s, Random& rng) {
  // All draws come from one generator in a fixed sequence, so adding, dropping or moving one
  // changes every value drawn after it, including those the kind draws later.
  s.printScaleX = rng.uniform(0.97, 1.03);
  s.printScaleY = rng.uniform(0.97, 1.03);
  s.ringPitch = rng.uniform(0.97, 1.03);
  s.ringSize = rng.uniform(0.96, 1.04);
  s.ringStroke = rng.uniform(0.85, 1.2);
  s.angle = rng.uniform(-8, 8);
  s.tiltX = rng.uniform(-0.12, 0.12);
  s.tiltY = rng.uniform(-0.12, 0.12);
  s.blur = rng.uniform(0.5, 1.4);
  s.noise = rng.uniform(0.5, 4);
  s.exposure = rng.uniform(0.75, 1.15);
  s.lightGradient = rng.uniform(0, 0.35);
  s.lightAngle = rng.uniform(0, 360);
  s.vignette = rng.uniform(0, 0.3);
  // The second draw is taken only when the first falls below 0.3, so the later values also depend
  // on whether this photo has a shadow.
  s.shadow = rng.uniform() < 0.3 ? rng.uniform(0.1, 0.3) : 0;
  s.background = rng.uniform(40, 140);
  s.paperMargin = rng.uniform(6, 16);
  s.fill = rng.uniform(0.6, 0.88);
  s.mirror = rng.uniform() < 0.15;
  s.quarterTurns = rng.below(4);
}

// A phone photo of 1-2 MP, portrait or landscape.
void phoneSize(PhotoSpec& s, Random& rng) {
  // Both sides move in steps of 60: the width from 900 to 1320 and the height from 1200 to 1620,
  // or about 1.1 to 2.1 megapixels.
  s.width = 900 + 60 * rng.below(8);
  s.height = 1200 + 60 * rng.below(8);
  if (rng.uniform() < 0.3) std::swap(s.width, s.height);
}

// One draw decides the ink: below 0.15 is blue, from there to 0.3 red, and the remaining 70 %
// pencil. A draw of 0.2 gives red.
void anyInk(MarkStyle& m, Random& rng) {
  const double r = rng.uniform();
  m.ink = r < 0.15 ? sheetgen::Ink::BlueInk : r < 0.3 ? sheetgen::Ink::RedInk : sheetgen::Ink::Pencil;
}

// Builds one string per question with every letter the layout offers, "ABCDE" for five choices.
// The type must have a layout, since the pointer is used unchecked.
std::vector<std::string> everyBubble(int type) {
  const sheetgen::SheetLayout* l = sheetgen::findLayout(type);
  std::string all;
  for (int c = 0; c < l->choices; ++c) all.push_back(static_cast<char>('A' + c));
  return std::vector<std::string>(static_cast<size_t>(l->questions), all);
}

// make receives a case whose type, print, light and seed are already set, and overwrites just what
// defines the kind.
struct Kind {
  const char* name;
  std::function<void(Case&, Random&, int)> make;  // photo i of the kind
};

// A kind's position in this list enters its seeds and its choice of sheet types, so a new kind
// belongs at the end; put in the middle, it changes the photos of all kinds after it.
const std::vector<Kind>& kinds() {
  static const std::vector<Kind> list = {
      {"ordinary",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         // A single draw splits the photos: 20 % get lighter marks, 15 % partly covered bubbles,
         // and the others keep the default style.
         const double r = rng.uniform();
         if (r < 0.2) c.style.darknessMin = 0.45, c.style.darknessMax = 0.7;
         else if (r < 0.35) c.style.coverageMin = 0.55, c.style.coverageMax = 0.9;
         anyInk(c.style, rng);
       }},
      {"portrait, sideways",
       [](Case& c, Random& rng, int i) {
         // Photos 3, 7, 11 and so on are 3000 x 4000; the others are 900 to 1200 wide.
         const bool big = i % 4 == 3;
         c.shot.width = big ? 3000 : 900 + 60 * rng.below(6);
         // The widths are multiples of 60, so the 3:4 division leaves no remainder: 960 gives
         // 1280.
         c.shot.height = c.shot.width * 4 / 3;
         // Yields 1 or 3, never an even count, so the sheet lies sideways in a portrait photo
         // whatever turn was drawn before.
         c.shot.quarterTurns = 1 + 2 * rng.below(2);
         c.shot.fill = rng.uniform(0.55, 0.85);
         c.shot.angle = rng.uniform(-4, 4);
       }},
      {"narrow margins, dark desk",
       [](Case& c, Random& rng, int) {
         // Widths run from 480 to 1200, which takes in photos much smaller than phoneSize makes.
         c.shot.width = 480 + 60 * rng.below(13);
         c.shot.height = c.shot.width * 4 / 3;
         if (rng.uniform() < 0.4) std::swap(c.shot.width, c.shot.height);
         // Replaces the margin of 6 to 16 drawn for every kind, which leaves far less paper
         // between the print and the desk.
         c.shot.paperMargin = rng.uniform(2, 4);
         c.shot.background = rng.uniform(40, 160);
         c.shot.fill = rng.uniform(0.7, 0.88);
         c.shot.blur = rng.uniform(0.5, 1.0);
       }},
      {"light pencil",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         // Lies wholly below the 0.45 to 0.7 that other kinds use for their lighter marks. The ink
         // stays at the style's default because anyInk is not called.
         c.style.darknessMin = 0.15, c.style.darknessMax = 0.35;
       }},
      {"half fills",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         c.style.coverageMin = 0.5, c.style.coverageMax = 0.65;
         anyInk(c.style, rng);
       }},
      {"blank sheets",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         // The answers stay empty, so any letter the run reads on these sheets counts as a false
         // mark.
         c.randomAnswers = false;
       }},
      {"every bubble filled",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         c.randomAnswers = false;
         // Reads the type, which makeCase must therefore have set before it calls make.
         c.answers = everyBubble(c.type);
         anyInk(c.style, rng);
       }},
      {"lone mark",
       [](Case& c, Random& rng, int) {
         phoneSize(c.shot, rng);
         c.randomAnswers = false;
         const sheetgen::SheetLayout* l = sheetgen::findLayout(c.type);
         // The list ends at the marked question, with empty strings before it. A draw of 6 gives
         // seven entries, and question 7 carries the only mark.
         c.answers.assign(static_cast<size_t>(rng.below(l->questions)) + 1, "");
         c.answers.back() = std::string(1, static_cast<char>('A' + rng.below(l->choices)));
         if (rng.uniform() < 0.5) c.style.darknessMin = 0.45, c.style.darknessMax = 0.7;
       }},
      {"12 MP QR",
       [](Case& c, Random& rng, int) {
         c.shot.width = 3000;
         c.shot.height = 4000;
         if (rng.uniform() < 0.4) std::swap(c.shot.width, c.shot.height);
         // This and the draws below narrow the general ranges: less blur and noise, and a camera
         // held almost straight above the sheet.
         c.shot.blur = rng.uniform(0.4, 0.8);
         c.shot.noise = rng.uniform(0.5, 2);
         c.shot.angle = rng.uniform(-2, 2);
         c.shot.tiltX = rng.uniform(-0.03, 0.03);
         c.shot.tiltY = rng.uniform(-0.03, 0.03);
       }},
  };
  return list;
}

// The same kind and index give the same case on every run, which is how --only can rebuild one
// photo of a longer run. The kind's own changes come last because they must win over the general
// variation.
Case makeCase(const Kind& kind, int kindIndex, int i) {
  Case c;
  // The two factors are different primes, so no two photos of these kinds share a seed. Kind 1,
  // photo 2 gives 2026 + 7919 + 209458 = 219403.
  Random rng(static_cast<uint64_t>(2026 + 7919 * kindIndex + 104729ull * static_cast<uint64_t>(i)));
  // Ten consecutive photos of a kind cover all ten types, and each kind starts one type further
  // on: kind 2, photo 3 takes entry 5, which is type 10.
  c.type = kTypes[(i + kindIndex) % 10];
  varyPrintAndLight(c.shot, rng);
  // The ranges of neighbouring kinds stay apart as long as a kind has at most 1000 photos.
  c.shot.seed = static_cast<uint64_t>(1000 + 1000 * kindIndex + i);
  kind.make(c, rng, i);
  return c;
}

sheetgen::Photo photoOf(const Case& c, int i) {
  if (c.randomAnswers) return makePhoto(c.type, c.shot, static_cast<uint64_t>(500 + i), c.style);
  return makePhotoWithAnswers(c.type, c.shot, c.answers, c.style);
}

// Counts for one kind, or for the whole run once the kinds' tallies are merged. Sums are kept raw
// and divided only when printed.
struct Tally {
  int sheets = 0, sheetsExact = 0, notGraded = 0;
  int questions = 0, questionsExact = 0;
  int marks = 0, missed = 0, falseMarks = 0;
  // Scores of the empty bubbles by their place in the row, A to E.
  double emptyScore[5] = {}, emptyCount[5] = {};

  // Compares one graded photo with its truth, question by question, then collects the scores of
  // bubbles that should be empty.
  void add(const GradedPhoto& g, const sheetgen::GroundTruth& t) {
    ++sheets;
    questions += static_cast<int>(t.answers.size());
    for (const auto& b : t.bubbles) marks += b.marked;
    // The sheet's questions and marks are already in the totals here, so an ungraded sheet lowers
    // the share of exact questions, but its marks are not added to the missed ones.
    if (g.status != 1) {
      ++notGraded;
      return;
    }
    int exact = 0;
    for (size_t q = 0; q < t.answers.size(); ++q) {
      // "?" stands for a question the run gave no answer to. It never equals the truth and is no
      // false mark, while every letter wanted there counts as missed.
      const std::string got = q < g.answers.size() ? g.answers[q] : "?";
      const std::string& want = t.answers[q];
      exact += got == want;
      // Letters are checked in both directions. Read "ABD" against a true "BC" adds two false
      // marks, A and D, and one missed mark, C.
      for (char ch : got) {
        if (ch != '-' && ch != '?' && want.find(ch) == std::string::npos) ++falseMarks;
      }
      for (char ch : want) {
        if (ch != '-' && got.find(ch) == std::string::npos) ++missed;
      }
    }
    for (const auto& b : t.bubbles) {
      // Questions count from 1 and results[0] is the sheet header, so the question number is the
      // row index.
      const size_t row = static_cast<size_t>(b.question);
      // The score arrays have five places, so a choice beyond E must not reach them.
      if (b.marked || row >= g.results.size() || b.choice > 4) continue;
      // Builds the feature's key from the letter, such as "CScore" for choice 2.
      auto it = g.results[row].find(std::string(1, static_cast<char>('A' + b.choice)) + "Score");
      if (it == g.results[row].end()) continue;
      emptyScore[b.choice] += std::atof(it->second.c_str());
      emptyCount[b.choice] += 1;
    }
    questionsExact += exact;
    // The loop looks only at the truth's questions, so the sizes are compared as well: a run that
    // returns extra answers is not exact.
    if (exact == static_cast<int>(t.answers.size()) && g.answers.size() == t.answers.size()) ++sheetsExact;
  }
  // Leaves out the corner sums, which main prints per kind and not for the total.
  void add(const Tally& o) {
    sheets += o.sheets, sheetsExact += o.sheetsExact, notGraded += o.notGraded;
    questions += o.questions, questionsExact += o.questionsExact;
    marks += o.marks, missed += o.missed, falseMarks += o.falseMarks;
    for (int c = 0; c < 5; ++c) emptyScore[c] += o.emptyScore[c], emptyCount[c] += o.emptyCount[c];
  }
  // Corners as the run left them against the truth's, on upright photos
  // that were not mirrored: the finder's error, and the grading step's
  // adjustment of the bottom right one.
  int upright = 0;
  // Signed sums, x and y in turn for the four corners. Offsets of +2 and -2 cancel, so the mean
  // shows a steady bias and not the spread.
  double cornerOff[8] = {};
  void addCorners(const GradedPhoto& g, const sheetgen::GroundTruth& t) {
    if (g.status != 1 || t.orientation != 0 || t.mirrored) return;
    ++upright;
    for (int k = 0; k < 4; ++k) {
      cornerOff[2 * k] += g.corners[2 * k] - t.outlineCorners[k].x;
      cornerOff[2 * k + 1] += g.corners[2 * k + 1] - t.outlineCorners[k].y;
    }
  }
  void printCorners(const char* what) const {
    std::printf("  %s: %d upright photos, mean corner offsets from the truth (x, y):", what, upright);
    for (int k = 0; k < 4; ++k) {
      std::printf(" (%.2f, %.2f)", upright ? cornerOff[2 * k] / upright : 0.0, upright ? cornerOff[2 * k + 1] / upright : 0.0);
    }
    std::printf("\n");
  }
  void printEmptyScores(const char* what) const {
    std::printf("  %s: mean Score of the empty bubbles, A to E:", what);
    for (int c = 0; c < 5; ++c) std::printf(" %.1f", emptyCount[c] ? emptyScore[c] / emptyCount[c] : 0.0);
    std::printf("\n");
  }
  void print(const char* what) const {
    // The divisor is at least 1, so a tally without questions prints 0.00 % instead of dividing by
    // zero.
    std::printf("| %-26s | %4d/%4d | %3d | %6d/%6d (%6.2f %%) | %5d/%5d | %4d |\n", what, sheetsExact, sheets, notGraded,
                questionsExact, questions, 100.0 * questionsExact / std::max(1, questions), missed, marks,
                falseMarks);
  }
};

// The file name is fixed and the working directory is used, so each call overwrites the picture of
// the one before.
void printDetails(const Case& c, const sheetgen::Photo& photo, const GradedPhoto& g) {
  sheetgen::writeGreyPng("accuracy-photo.png", photo.grey, photo.width, photo.height);
  const PhotoSpec& s = c.shot;
  std::printf("type %d %dx%d turns %d angle %.2f tilt %.3f/%.3f fill %.3f mirror %d blur %.2f noise %.2f exposure %.2f "
              "light %.2f@%.0f vignette %.2f shadow %.2f desk %.0f margin %.1f print %.3fx%.3f pitch %.3f size %.3f "
              "stroke %.3f seed %llu\n",
              c.type, s.width, s.height, s.quarterTurns, s.angle, s.tiltX, s.tiltY, s.fill, s.mirror ? 1 : 0, s.blur,
              s.noise, s.exposure, s.lightGradient, s.lightAngle, s.vignette, s.shadow, s.background, s.paperMargin,
              s.printScaleX, s.printScaleY, s.ringPitch, s.ringSize, s.ringStroke,
              static_cast<unsigned long long>(s.seed));
  for (const auto& p : photo.truth.outlineCorners) std::printf("truth corner %.1f %.1f\n", p.x, p.y);
  std::printf("status %d orientation %d (truth %d), corners", g.status, g.orientation, photo.truth.orientation);
  for (float v : g.corners) std::printf(" %.1f", v);
  std::printf("\n");
  for (size_t q = 0; q < g.answers.size() && q < photo.truth.answers.size(); ++q) {
    // The answers start at question 1 but the results start with the header, hence the row q + 1.
    if (g.answers[q] == photo.truth.answers[q] || q + 1 >= g.results.size()) continue;
    std::printf("q%zu: %s != %s:", q + 1, g.answers[q].c_str(), photo.truth.answers[q].c_str());
    for (const auto& [k, v] : g.results[q + 1]) std::printf(" %s=%s", k.c_str(), v.c_str());
    for (const auto& b : photo.truth.bubbles) {
      if (b.question == static_cast<int>(q) + 1 && b.marked) {
        std::printf(" [mark %c darkness %.2f coverage %.2f]", 'A' + b.choice, b.darkness, b.coverage);
      }
    }
    std::printf("\n");
  }
}

// One line per bubble of a graded photo: where it is, the truth and the
// features the decision reads.
void dumpBubbles(std::FILE* out, const char* kind, int i, int type, const sheetgen::GroundTruth& t,
                 const GradedPhoto& g) {
  if (g.status != 1) return;
  for (const auto& b : t.bubbles) {
    const size_t row = static_cast<size_t>(b.question);
    if (row >= g.results.size()) continue;
    const auto& m = g.results[row];
    const std::string l(1, static_cast<char>('A' + b.choice));
    // A feature absent from the row is written as 0 and not left empty.
    auto get = [&](const char* what) {
      auto it = m.find(l + what);
      return it == m.end() ? std::string("0") : it->second;
    };
    auto answer = m.find("answer");
    const bool read = answer != m.end() && answer->second.find(l) != std::string::npos;
    std::fprintf(out, "%s,%d,%d,%d,%d,%d,%.2f,%.2f,%s,%s,%s,%d\n", kind, i, type, b.question, b.choice, b.marked ? 1 : 0,
                 b.darkness, b.coverage, get("Score").c_str(), get("Dim3").c_str(), get("Max").c_str(), read ? 1 : 0);
  }
}

}  // namespace

// Returns 2 for a bad argument, 1 when --check is given and a kind failed, and otherwise 0.
int main(int argc, char** argv) {
  int perKind = 40;
  bool truthCorners = false, verbose = false, check = false, scores = false, corners = false;
  std::FILE* dump = nullptr;
  std::string only, onlyKind;
  int onlyIndex = -1;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    // Options that take a value also test that one follows, so a trailing "--kind" falls through
    // to the unknown argument branch.
    if (a == "--truth-corners") truthCorners = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--check") check = true;
    else if (a == "--scores") scores = true;
    else if (a == "--corners") corners = true;
    else if (a == "--dump" && i + 1 < argc) dump = std::fopen(argv[++i], "w");
    else if (a == "--per-kind" && i + 1 < argc) perKind = std::atoi(argv[++i]);
    else if (a == "--kind" && i + 1 < argc) only = argv[++i];
    else if (a == "--only" && i + 1 < argc) {
      const std::string v = argv[++i];
      // Splits at the last colon: "ordinary:12" gives the kind "ordinary" and index 12.
      const size_t colon = v.rfind(':');
      if (colon == std::string::npos) return std::fprintf(stderr, "--only wants KIND:INDEX\n"), 2;
      onlyKind = v.substr(0, colon);
      onlyIndex = std::atoi(v.c_str() + colon + 1);
    } else {
      std::fprintf(stderr, "unknown argument %s\n", a.c_str());
      return 2;
    }
  }
  std::printf("| kind | sheets exact | not graded | questions exact | marks missed | false marks |\n");
  std::printf("|---|---|---|---|---|---|\n");
  Tally all;
  bool failed = false;
  for (size_t k = 0; k < kinds().size(); ++k) {
    const Kind& kind = kinds()[k];
    const std::string name = kind.name;
    // --kind matches a prefix, while --only below needs the kind's full name.
    if (!only.empty() && name.compare(0, only.size(), only) != 0) continue;
    if (onlyIndex >= 0 && name != onlyKind) continue;
    Tally t;
    for (int i = 0; i < perKind; ++i) {
      // The index for --only has to be below the --per-kind count, 0 to 39 by default, for its
      // photo to be reached.
      if (onlyIndex >= 0 && i != onlyIndex) continue;
      // k is the position in the full list even when kinds are filtered, so --kind and --only
      // produce the same photos as a full run.
      const Case c = makeCase(kind, static_cast<int>(k), i);
      const sheetgen::Photo photo = photoOf(c, i);
      const GradedPhoto g = truthCorners ? gradeWithTruth(photo, false) : gradeWholeRun(photo);
      t.add(g, photo.truth);
      t.addCorners(g, photo.truth);
      if (dump) dumpBubbles(dump, kind.name, i, c.type, photo.truth, g);
      if (onlyIndex >= 0) printDetails(c, photo, g);
      const auto wrong = wrongAnswers(g, photo.truth);
      // Prints at most six wrong answers per photo, and also lists photos that were not graded at
      // all.
      if (verbose && (g.status != 1 || !wrong.empty())) {
        std::printf("  %s:%d type %d %dx%d turns %d status %d", kind.name, i, c.type, c.shot.width, c.shot.height,
                    c.shot.quarterTurns, g.status);
        for (size_t w = 0; w < wrong.size() && w < 6; ++w) std::printf(" [%s]", wrong[w].c_str());
        std::printf("\n");
      }
    }
    t.print(kind.name);
    if (corners) t.printCorners(kind.name);
    if (scores) t.printEmptyScores(kind.name);
    // Ungraded sheets and missed marks fail the kind too, since both keep a sheet from being
    // exact. A kind without photos compares 0 with 0 and passes.
    failed = failed || t.sheetsExact != t.sheets || t.falseMarks != 0;
    all.add(t);
  }
  all.print("all");
  std::fflush(stdout);
  if (dump) std::fclose(dump);
  return check && failed ? 1 : 0;
}

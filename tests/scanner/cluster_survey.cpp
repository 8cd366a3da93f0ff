// cluster-survey: how far apart the marked and unmarked clusters of bubbles
// lie on generated sheets, blank and marked, under uneven light. The figure
// behind the answer decision's test for a sheet without marks.
// Usage: scanner_cluster_survey [PHOTOS_PER_KIND] [--whole-run]
#include "scanner/answer_decision.h"
#include "tests/scanner/graded_photo.h"
#include "tools/sheetgen/random.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// singleMark is looked at before blank; with neither set the sheet gets random answers.
struct Kind {
  const char* name;
  bool blank;
  bool singleMark;
  sheetgen::MarkStyle style;
  bool harsh = false;  // dim, noisy and deeply shadowed
};

// The outcome of one photo. The cluster figures keep their zeros when the photo was not graded or
// its bubbles did not split into two clusters.
struct Row {
  double gap = 0, ratio = 0, marked = 0;
  int markedCount = 0;
  bool right = false;
  int status = 0;
  std::string wrong;
};

// Nearest rank, with p from 0 to 1. For 40 values p 0.1 gives 0.1 * 39 + 0.5 = 4.4, so index 4,
// and p 1 gives index 39. The vector comes by value because it is sorted here.
double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[static_cast<size_t>(p * (v.size() - 1) + 0.5)];
}

}  // namespace

int main(int argc, char** argv) {
  int perKind = 40;
  bool wholeRun = false, verbose = false;
  for (int i = 1; i < argc; ++i) {
    if (!std::strcmp(argv[i], "--whole-run")) wholeRun = true;
    else if (!std::strcmp(argv[i], "--verbose")) verbose = true;
    else perKind = std::atoi(argv[i]);
  }
  // firm keeps the defaults of MarkStyle; the others change one range each, and faint ends where
  // light begins.
  sheetgen::MarkStyle firm, light, faint, scribbled;
  light.darknessMin = 0.45, light.darknessMax = 0.7;
  faint.darknessMin = 0.3, faint.darknessMax = 0.45;
  scribbled.coverageMin = 0.5, scribbled.coverageMax = 0.8;
  // A kind's position enters the job number and so the seeds: a kind inserted in the middle gives
  // all later ones different photos.
  const Kind kinds[] = {
      {"blank", true, false, firm},          {"blank, harsh", true, false, firm, true},
      {"one firm mark", false, true, firm},  {"firm marks, harsh", false, false, firm, true},
      {"one faint mark", false, true, faint}, {"firm marks", false, false, firm},
      {"light marks", false, false, light},  {"faint marks", false, false, faint},
      {"scribbled marks", false, false, scribbled},
  };
  // The length, ten, is repeated as % 10 in the worker and in the report. With 40 photos per kind
  // each type comes up four times.
  const int types[] = {0, 1, 2, 4, 5, 10, 11, 13, 14, 15};
  const int nKinds = static_cast<int>(std::size(kinds));
  // Sized in full before the threads start. Each job writes its own element and nothing is
  // resized, so the workers need no lock.
  std::vector<std::vector<Row>> rows(nKinds, std::vector<Row>(perKind));
  std::atomic<int> next{0};
  auto work = [&] {
    // The atomic counter hands out each job once; a worker stops at the first number past the end.
    for (int job; (job = next++) < nKinds * perKind;) {
      // With 40 photos per kind, job 85 is photo 5 of kind 2.
      const int k = job / perKind, i = job % perKind;
      // Seeded by the job and not by the thread, so a photo is the same whichever worker makes it.
      sheetgen::Random rng(7000 + job);
      sheetgen::PhotoSpec shot;
      const int type = types[i % 10];
      shot.width = 900 + 60 * rng.below(8);
      shot.height = 1200 + 60 * rng.below(8);
      shot.quarterTurns = rng.below(4);
      shot.angle = rng.uniform(-6, 6);
      shot.tiltX = rng.uniform(-0.1, 0.1);
      shot.tiltY = rng.uniform(-0.1, 0.1);
      shot.fill = rng.uniform(0.65, 0.88);
      shot.noise = rng.uniform(1, 5);
      shot.exposure = rng.uniform(0.6, 1.15);
      shot.lightGradient = rng.uniform(0.15, 0.5);
      shot.lightAngle = rng.uniform(0, 360);
      shot.vignette = rng.uniform(0.1, 0.35);
      // The second draw happens only for some photos. Any draw added or removed shifts all that
      // follow it in the same photo.
      shot.shadow = rng.uniform() < 0.5 ? rng.uniform(0.15, 0.4) : 0;
      shot.seed = 9000 + job;
      // Drawn again after the ordinary values, so a harsh photo differs from an ordinary one of
      // the same job only in these four.
      if (kinds[k].harsh) {
        shot.exposure = rng.uniform(0.4, 0.6);
        shot.noise = rng.uniform(4, 8);
        shot.shadow = rng.uniform(0.3, 0.5);
        shot.lightGradient = rng.uniform(0.4, 0.6);
      }
      const sheetgen::SheetLayout* layout = sheetgen::findLayout(type);
      std::vector<std::string> answers;
      if (kinds[k].singleMark) {
        // One letter in one question; the other questions hold empty strings.
        answers.assign(layout->questions, "");
        answers[rng.below(layout->questions)] = std::string(1, static_cast<char>('A' + rng.below(layout->choices)));
      } else if (!kinds[k].blank) {
        answers = sheetgen::randomAnswers(*layout, 300 + job);
      }
      const sheetgen::Photo photo = makePhotoWithAnswers(type, shot, answers, kinds[k].style);
      // Grading with the truth keeps errors of the sheet finder out of the figures; the whole run
      // lets them in.
      const GradedPhoto g = wholeRun ? gradeWholeRun(photo) : gradeWithTruth(photo, false);
      Row& r = rows[k][i];
      r.status = g.status;
      const auto wrong = wrongAnswers(g, photo.truth);
      // The status counts too, and a wrong number of answers is itself an entry in wrong.
      r.right = g.status == 1 && wrong.empty();
      for (size_t w = 0; w < wrong.size() && w < 4; ++w) r.wrong += " [" + wrong[w] + "]";
      if (verbose && !wrong.empty() && g.status == 1) {
        // The features of the questions graded wrong, letter by letter.
        for (size_t q = 0, w = 0; q < photo.truth.answers.size() && w < 3; ++q) {
          if (g.answers[q] == photo.truth.answers[q]) continue;
          ++w;
          // Entry 0 is the student's record, so question q is at q + 1.
          const auto& m = g.results[q + 1];
          r.wrong += "\n    q" + std::to_string(q + 1) + ":";
          for (int c = 0; c < layout->choices; ++c) {
            const std::string l(1, static_cast<char>('A' + c));
            r.wrong += " " + l + " " + m.at(l + "Score") + "/" + m.at(l + "Dim3") + "/" + m.at(l + "Max");
          }
        }
      }
      std::vector<int32_t> features, labels;
      // Failed photos are not clustered, and where no clusters come out the row stays at zero.
      if (g.status == 1 && clusterBubbles(g.results, layout->choices, features, labels)) {
        const ClusterSplit s = describeClusters(features, labels);
        r.gap = s.markedScore - s.unmarkedScore;
        r.ratio = s.unmarkedSpread > 0 ? r.gap / s.unmarkedSpread : -1;  // -1: no spread to compare with
        r.marked = s.markedScore;
        r.markedCount = s.marked;
      }
    }
  };
  std::vector<std::thread> pool;
  for (int t = 0; t < 4; ++t) pool.emplace_back(work);
  // The workers refer to locals of main, and rows may be read only once all have ended.
  for (auto& t : pool) t.join();

  for (int k = 0; verbose && k < nKinds; ++k) {
    for (int i = 0; i < perKind; ++i) {
      const Row& r = rows[k][i];
      if (!r.right) {
        std::printf("%s #%d type %d: status %d, gap %.1f, %d marked%s\n", kinds[k].name, i, types[i % 10], r.status,
                    r.gap, r.markedCount, r.wrong.c_str());
      }
    }
  }
  std::printf("%-18s %5s %7s %5s | Score gap of the clusters: min  p10  median  max | gap / unmarked sd: min  median  max\n",
              "kind", "right", "graded", "split");
  for (int k = 0; k < nKinds; ++k) {
    std::vector<double> gap, ratio;
    int right = 0, graded = 0, split = 0;
    for (const Row& r : rows[k]) {
      right += r.right;
      // Failed photos stay out of the gap figures. A graded one without a split goes in with gap
      // and ratio 0 and so pulls the minimum down.
      if (r.status != 1) continue;
      ++graded;
      split += r.markedCount > 0;
      gap.push_back(r.gap);
      if (r.ratio >= 0) ratio.push_back(r.ratio);
    }
    std::printf("%-18s %2d/%2d %3d/%3d %5d | %6.1f %6.1f %6.1f %6.1f | %6.1f %6.1f %6.1f\n", kinds[k].name, right, perKind,
                graded, perKind, split, percentile(gap, 0), percentile(gap, 0.1), percentile(gap, 0.5), percentile(gap, 1),
                percentile(ratio, 0), percentile(ratio, 0.5), percentile(ratio, 1));
  }
  return 0;
}

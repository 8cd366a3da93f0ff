// The sheet finder's stages on generated phone photos of 1, 3, 8 and 12
// megapixels: threshold against the local mean, blob search, Hough
// transform with the refined sides; and a plain copy of the photo as the
// reference to read the others against.
#include "scanner/imaging/blobs.h"
#include "scanner/imaging/hough.h"
#include "scanner/processor.h"
#include "tools/sheetgen/sheetgen.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

namespace {

// The products of each stage, kept apart so that a benchmark can time one step without running
// those before it: the copy and the threshold start from input, the blob search from threshold,
// the Hough transform from outline. All benchmarks of one size share the same object as const, so
// whatever a step changes has to be a copy.
struct Stages {
  sheetgen::Photo photo;
  ImagePtr input;
  ImagePtr threshold;  // before the blob search
  // Stays empty when the finder finds no sheet or no blob gives the same corners; BM_Hough tests
  // for that.
  Blob outline;        // the largest blob
};

// One photo per size, made once: a type 10 sheet turned 12 degrees, in perspective, on a desk.
const Stages& stagesFor(int megapixels) {
  static std::map<int, std::unique_ptr<Stages>> cache;
  // A reference into the map: the first call for a size finds a null pointer here, and filling
  // slot below fills the cache itself.
  auto& slot = cache[megapixels];
  if (slot) return *slot;
  // Any size that is not a key here makes at() throw, so the arguments in sizes() have to match
  // these keys.
  static const std::map<int, std::pair<int, int>> sizes = {{1, {864, 1152}}, {3, {1500, 2000}}, {8, {2448, 3264}},
                                                           {12, {3000, 4000}}};
  slot = std::make_unique<Stages>();
  const sheetgen::SheetLayout& layout = *sheetgen::findLayout(10);
  sheetgen::PhotoSpec shot;
  shot.width = sizes.at(megapixels).first;
  shot.height = sizes.at(megapixels).second;
  shot.angle = 12;
  shot.tiltY = 0.08;
  shot.quarterTurns = 1;
  const auto content =
      sheetgen::contentFromAnswers(layout, "S7", sheetgen::randomAnswers(layout, 3), sheetgen::MarkStyle{}, 3);
  slot->photo = sheetgen::photographSheet(sheetgen::layoutGeometry(layout), content, shot);
  slot->input.reset(allocImage(shot.width, shot.height));
  std::memcpy(slot->input->m_image->pixels(), slot->photo.grey.data(), slot->photo.grey.size());
  ImagePtr mean(slot->input->m_image->localMeanImage());
  slot->threshold.reset(slot->input->m_image->thresholdAgainstMean(mean.get(), 95));
  // The search runs on a copy because slot->threshold must stay as it was for BM_BlobSearch.
  ImagePtr work(cloneImage(slot->threshold->m_image));
  std::vector<Blob> slots(3);
  // Multiplying before dividing keeps the precision: a height of 1152 gives 3456 / 10 = 345 pixels
  // as the smallest side.
  findBlobs(*work->m_image, &slots, shot.height * 3 / 10, shot.height * 3 / 10);
  // The outline: the blob whose fitted corners are the ones the finder takes.
  Processor finder;
  auto* grey = static_cast<uint8_t*>(std::malloc(slot->photo.grey.size()));
  std::memcpy(grey, slot->photo.grey.data(), slot->photo.grey.size());
  finder.setImage(grey, shot.width, shot.height, nullptr);
  if (finder.findSheet()) {
    for (const Blob& b : slots) {
      HoughTransform h;
      if (b.size() <= 2000) continue;
      h.findCorners(b);
      // An exact comparison of four x, y pairs. It can match only while the threshold and the blob
      // limits above lead to the same blob that findSheet() used.
      if (std::equal(h.m_fitted, h.m_fitted + 8, finder.m_corners)) slot->outline = b;
    }
  }
  return *slot;
}

void sizes(benchmark::internal::Benchmark* b) { b->Arg(1)->Arg(3)->Arg(8)->Arg(12)->Unit(benchmark::kMillisecond); }

// The photo is made before the loop, where the timer does not run yet, so its cost stays out of
// the figures.
void BM_CopyPhoto(benchmark::State& state) {
  const Stages& s = stagesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    // The copy is freed at the end of each iteration, so allocation and release are part of the
    // time.
    ImagePtr copy(cloneImage(s.input->m_image));
    benchmark::DoNotOptimize(copy->m_image->pixels());
  }
}
BENCHMARK(BM_CopyPhoto)->Apply(sizes);

void BM_Threshold(benchmark::State& state) {
  const Stages& s = stagesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    ImagePtr mean(s.input->m_image->localMeanImage());
    ImagePtr t(s.input->m_image->thresholdAgainstMean(mean.get(), 95));
    benchmark::DoNotOptimize(t->m_image->pixels());
  }
}
BENCHMARK(BM_Threshold)->Apply(sizes);

void BM_BlobSearch(benchmark::State& state) {
  const Stages& s = stagesFor(static_cast<int>(state.range(0)));
  const int minSide = s.photo.height * 3 / 10;
  ImagePtr work(cloneImage(s.threshold->m_image));
  const size_t bytes = static_cast<size_t>(s.photo.width) * s.photo.height;
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration needs the unsearched threshold image again; it is restored while the timer is
    // paused.
    std::memcpy(work->m_image->pixels(), s.threshold->m_image->pixels(), bytes);
    state.ResumeTiming();
    std::vector<Blob> slots(3);
    findBlobs(*work->m_image, &slots, minSide, minSide);
    benchmark::DoNotOptimize(slots.data());
  }
}
BENCHMARK(BM_BlobSearch)->Apply(sizes);

void BM_Hough(benchmark::State& state) {
  const Stages& s = stagesFor(static_cast<int>(state.range(0)));
  // After this call the loop below runs no iterations, so findCorners() never sees an empty blob
  // here.
  if (s.outline.empty()) state.SkipWithError("no outline in the photo");
  for (auto _ : state) {
    HoughTransform h;
    benchmark::DoNotOptimize(h.findCorners(s.outline));
    benchmark::DoNotOptimize(h.m_fitted);
  }
  state.counters["points"] = static_cast<double>(s.outline.size());
}
BENCHMARK(BM_Hough)->Apply(sizes);

// The whole finder in one figure. Making the Processor and its pixels is paused out, but p is
// destroyed after the timer resumes, so its release counts.
void BM_FindSheet(benchmark::State& state) {
  const Stages& s = stagesFor(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    state.PauseTiming();
    Processor p;
    auto* grey = static_cast<uint8_t*>(std::malloc(s.photo.grey.size()));
    std::memcpy(grey, s.photo.grey.data(), s.photo.grey.size());
    p.setImage(grey, s.photo.width, s.photo.height, nullptr);
    state.ResumeTiming();
    if (!p.findSheet()) state.SkipWithError("no sheet");
  }
}
BENCHMARK(BM_FindSheet)->Apply(sizes);

}  // namespace

BENCHMARK_MAIN();

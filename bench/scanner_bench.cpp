// The heavy image work of one answer sheet, on phone-size photos.
#include "host/png_store.h"
#include "scanner/imaging/fft.h"
#include "scanner/imaging/gray_image.h"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

namespace {

// A photo-like image: smooth light with texture, the same on every run.
ImagePtr photo(int w, int h) {
  ImagePtr img(allocImage(w, h));
  std::mt19937 rng(1);
  for (int y = 0; y < h; ++y) {
    uint8_t* r = img->m_image->row(y);
    for (int x = 0; x < w; ++x) r[x] = static_cast<uint8_t>(120 + (x * 60) / w + (y * 40) / h + (rng() & 15));
  }
  return img;
}

// Phone photos: 12 megapixels (4000 x 3000) and 50 megapixels (8160 x 6120).
void sizes(benchmark::internal::Benchmark* b) {
  b->Args({4000, 3000})->Args({8160, 6120})->Unit(benchmark::kMillisecond);
}

void BM_LocalMean(benchmark::State& state) {
  ImagePtr img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  for (auto _ : state) {
    ImagePtr mean(img->m_image->localMeanImage());
    benchmark::DoNotOptimize(mean->m_image->pixels());
  }
  state.SetItemsProcessed(state.iterations() * state.range(0) * state.range(1));
}
BENCHMARK(BM_LocalMean)->Apply(sizes);

void BM_ThresholdAgainstMean(benchmark::State& state) {
  ImagePtr img = photo(static_cast<int>(state.range(0)), static_cast<int>(state.range(1)));
  ImagePtr mean(img->m_image->localMeanImage());
  for (auto _ : state) {
    ImagePtr t(img->m_image->thresholdAgainstMean(mean.get(), 95));
    benchmark::DoNotOptimize(t->m_image->pixels());
  }
}
BENCHMARK(BM_ThresholdAgainstMean)->Apply(sizes);

// Rectifying a sheet that fills most of the photo into the 325 x 510 sheet of type 0.
void BM_WarpSheet(benchmark::State& state) {
  const int w = static_cast<int>(state.range(0)), h = static_cast<int>(state.range(1));
  ImagePtr img = photo(w, h);
  const float x0 = w * 0.2f, x1 = w * 0.8f, y0 = h * 0.05f, y1 = h * 0.95f;
  for (auto _ : state) {
    ImagePtr r(img->m_image->warpPerspective(325, 510, x0, y0 + 20, x1, y0, x0 - 30, y1, x1 + 10, y1 - 15));
    benchmark::DoNotOptimize(r->m_image->pixels());
  }
}
BENCHMARK(BM_WarpSheet)->Apply(sizes);

void BM_Fft512(benchmark::State& state) {
  std::vector<float> re(512 * 512), im(512 * 512, 0.0f);
  std::mt19937 rng(2);
  for (float& v : re) v = static_cast<float>(rng() % 256);
  ComplexPlane plane{512 * 512, re.data(), im.data()};
  for (auto _ : state) {
    fft2D(&plane, 9, 9, state.range(0) ? kFftForward : kFftInverse);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_Fft512)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Keeping a graded photo: the bitmap and its PNG, as the bridge writes them.
void BM_GradedPhotoPng(benchmark::State& state) {
  const int w = 4000, h = 3000;
  ImagePtr img = photo(w, h);
  for (auto _ : state) {
    auto bitmap = createBitmapFromGrayscale(img->m_image->pixels(), w, h);
    std::vector<uint8_t> png = encodeBitmapPng(*bitmap);
    benchmark::DoNotOptimize(png.data());
  }
}
BENCHMARK(BM_GradedPhotoPng)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();

#include "scanner/imaging/fft.h"

#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

int log2Int(int n) {
  if (n <= 1) return 0;
  if (n > (1 << 30)) return 31;
  int m = 0;
  while ((1 << m) < n) ++m;
  return m;
}

void fft1D(int direction, int n, float* re, float* im) {
  if (n < 1 || (n & (n - 1)) != 0) return;  // only powers of two fit the arrays
  const int m = log2Int(n);
  int N = 1;
  for (int i = 0; i < m; ++i) N *= 2;

  // Bit-reversal permutation.
  int j = 0;
  for (int i = 0; i < N - 1; ++i) {
    if (i < j) {
      float t = re[i];
      re[i] = re[j];
      re[j] = t;
      t = im[i];
      im[i] = im[j];
      im[j] = t;
    }
    int k = N / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
  if (m < 1) return;

  // Butterflies; the twiddle factor follows the half-angle recurrence in double.
  double c1 = -1.0, c2 = 0.0;
  int l2 = 1;
  for (int stage = 0; stage < m; ++stage) {
    const int l1 = l2;
    l2 *= 2;
    double u1 = 1.0, u2 = 0.0;
    for (int jj = 0; jj < l1; ++jj) {
      for (int i = jj; i < N; i += l2) {
        const int i1 = i + l1;
        const double t1 = u1 * re[i1] - u2 * im[i1];
        const double t2 = u1 * im[i1] + u2 * re[i1];
        re[i1] = static_cast<float>(re[i] - t1);
        im[i1] = static_cast<float>(im[i] - t2);
        re[i] = static_cast<float>(re[i] + t1);
        im[i] = static_cast<float>(im[i] + t2);
      }
      const double z = u1 * c1 - u2 * c2;
      u2 = u1 * c2 + u2 * c1;
      u1 = z;
    }
    c2 = std::sqrt((1.0 - c1) / 2.0);
    if (direction == kFftForward) c2 = -c2;
    c1 = std::sqrt((1.0 + c1) / 2.0);
  }
}

void fft2DColumn(int width, ComplexPlane* plane, int column, int height, int direction) {
  std::vector<float> re(static_cast<size_t>(height)), im(static_cast<size_t>(height));
  for (int y = 0; y < height; ++y) {
    const size_t at = static_cast<size_t>(y) * width + column;
    re[y] = plane->re[at];
    im[y] = plane->im[at];
  }
  fft1D(direction, height, re.data(), im.data());
  for (int y = 0; y < height; ++y) {
    const size_t at = static_cast<size_t>(y) * width + column;
    plane->re[at] = re[y];
    plane->im[at] = im[y];
  }
}

namespace {

constexpr int kColumnsPerBlock = 16;  // gathered together: each row's cache line serves them all

void transformRows(ComplexPlane* plane, int W, int firstRow, int rows, int direction) {
  for (int y = firstRow; y < firstRow + rows; ++y) {
    fft1D(direction, W, plane->re + static_cast<size_t>(y) * W, plane->im + static_cast<size_t>(y) * W);
  }
}

// Columns firstColumn ... + count: gathered, transformed, scattered back.
void transformColumns(ComplexPlane* plane, int W, int H, int firstColumn, int count, int direction) {
  std::vector<float> re(static_cast<size_t>(count) * H), im(static_cast<size_t>(count) * H);
  for (int y = 0; y < H; ++y) {
    const float* rowRe = plane->re + static_cast<size_t>(y) * W + firstColumn;
    const float* rowIm = plane->im + static_cast<size_t>(y) * W + firstColumn;
    for (int c = 0; c < count; ++c) {
      re[static_cast<size_t>(c) * H + y] = rowRe[c];
      im[static_cast<size_t>(c) * H + y] = rowIm[c];
    }
  }
  for (int c = 0; c < count; ++c) fft1D(direction, H, re.data() + static_cast<size_t>(c) * H, im.data() + static_cast<size_t>(c) * H);
  for (int y = 0; y < H; ++y) {
    float* rowRe = plane->re + static_cast<size_t>(y) * W + firstColumn;
    float* rowIm = plane->im + static_cast<size_t>(y) * W + firstColumn;
    for (int c = 0; c < count; ++c) {
      rowRe[c] = re[static_cast<size_t>(c) * H + y];
      rowIm[c] = im[static_cast<size_t>(c) * H + y];
    }
  }
}

}  // namespace

void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction, ThreadPool* pool) {
  if (!plane || log2Width < 0 || log2Width > 30 || log2Height < 0 || log2Height > 30) return;
  const int W = 1 << log2Width;
  const int H = 1 << log2Height;
  // Every row and every column is its own transform, whichever thread runs
  // it: the result is the same to the bit as one thread's.
  auto forEach = [pool](int n, const std::function<void(size_t)>& body) {
    if (pool && n > 1) {
      pool->parallelFor(static_cast<size_t>(n), body);
    } else {
      for (int i = 0; i < n; ++i) body(static_cast<size_t>(i));
    }
  };
  if (W >= 2 && H >= 1) {
    const int rowsPerTask = std::max(1, H / 32);
    const int tasks = (H + rowsPerTask - 1) / rowsPerTask;
    forEach(tasks, [&](size_t t) {
      const int first = static_cast<int>(t) * rowsPerTask;
      transformRows(plane, W, first, std::min(rowsPerTask, H - first), direction);
    });
  }
  if (H >= 2 && W >= 1) {
    const int blocks = (W + kColumnsPerBlock - 1) / kColumnsPerBlock;
    forEach(blocks, [&](size_t b) {
      const int first = static_cast<int>(b) * kColumnsPerBlock;
      transformColumns(plane, W, H, first, std::min(kColumnsPerBlock, W - first), direction);
    });
  }
}

void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction) {
  fft2D(plane, log2Width, log2Height, direction, &scanThreads());
}

#include "scanner/imaging/fft.h"

#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <vector>

int log2Int(int n) {
  if (n <= 1) return 0;
  // Returns before the loop, where 1 << 31 would overflow an int. For n = 5 the loop passes 1, 2
  // and 4 and stops at 8, giving 3.
  if (n > (1 << 30)) return 31;
  int m = 0;
  while ((1 << m) < n) ++m;
  return m;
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

// `lanes` transforms of 2^m samples side by side: sample k of lane c at
// k * stride + c. Each butterfly runs across all lanes with one twiddle,
// over contiguous floats; every lane sees exactly fft1D's operations, so
// the result is fft1D's to the bit.
void fftLanes(int direction, int m, int lanes, size_t stride, float* re, float* im) {
  const int N = 1 << m;
  int j = 0;
  for (int i = 0; i < N - 1; ++i) {
    if (i < j) {
      float* a = re + static_cast<size_t>(i) * stride;
      float* b = re + static_cast<size_t>(j) * stride;
      float* c = im + static_cast<size_t>(i) * stride;
      float* d = im + static_cast<size_t>(j) * stride;
      for (int k = 0; k < lanes; ++k) {
        std::swap(a[k], b[k]);
        std::swap(c[k], d[k]);
      }
    }
    int k = N / 2;
    while (k <= j) {
      j -= k;
      k /= 2;
    }
    j += k;
  }
  if (m < 1) return;
  double c1 = -1.0, c2 = 0.0;
  int l2 = 1;
  for (int stage = 0; stage < m; ++stage) {
    const int l1 = l2;
    l2 *= 2;
    double u1 = 1.0, u2 = 0.0;
    for (int jj = 0; jj < l1; ++jj) {
      for (int i = jj; i < N; i += l2) {
        float* __restrict ar = re + static_cast<size_t>(i) * stride;
        float* __restrict ai = im + static_cast<size_t>(i) * stride;
        float* __restrict br = re + static_cast<size_t>(i + l1) * stride;
        float* __restrict bi = im + static_cast<size_t>(i + l1) * stride;
        for (int k = 0; k < lanes; ++k) {
          const double t1 = u1 * br[k] - u2 * bi[k];
          const double t2 = u1 * bi[k] + u2 * br[k];
          br[k] = static_cast<float>(ar[k] - t1);
          bi[k] = static_cast<float>(ai[k] - t2);
          ar[k] = static_cast<float>(ar[k] + t1);
          ai[k] = static_cast<float>(ai[k] + t2);
        }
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

constexpr int kLanes = 16;  // rows transformed together, and the fewest columns a task takes

// Rows firstRow ... + rows of a plane W wide: turned into lanes, transformed, turned back.
void transformRows(ComplexPlane* plane, int log2W, int firstRow, int rows, int direction) {
  const int W = 1 << log2W;
  std::vector<float> re(static_cast<size_t>(W) * kLanes), im(static_cast<size_t>(W) * kLanes);
  for (int y0 = firstRow; y0 < firstRow + rows; y0 += kLanes) {
    const int lanes = std::min(kLanes, firstRow + rows - y0);
    for (int c = 0; c < lanes; ++c) {
      const float* r = plane->re + static_cast<size_t>(y0 + c) * W;
      const float* q = plane->im + static_cast<size_t>(y0 + c) * W;
      for (int x = 0; x < W; ++x) {
        re[static_cast<size_t>(x) * kLanes + c] = r[x];
        im[static_cast<size_t>(x) * kLanes + c] = q[x];
      }
    }
    fftLanes(direction, log2W, lanes, kLanes, re.data(), im.data());
    for (int c = 0; c < lanes; ++c) {
      float* r = plane->re + static_cast<size_t>(y0 + c) * W;
      float* q = plane->im + static_cast<size_t>(y0 + c) * W;
      for (int x = 0; x < W; ++x) {
        r[x] = re[static_cast<size_t>(x) * kLanes + c];
        q[x] = im[static_cast<size_t>(x) * kLanes + c];
      }
    }
  }
}

}  // namespace

void fft1D(int direction, int n, float* re, float* im) {
  if (n < 1 || (n & (n - 1)) != 0) return;  // only powers of two fit the arrays
  fftLanes(direction, log2Int(n), 1, 1, re, im);
}

void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction, ThreadPool* pool,
           const FftRegion& region) {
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
  // Rows of zeros transform to zeros: only the others are transformed.
  const int rows = std::clamp(region.rows, 0, H);
  if (W >= 2 && rows >= 1) {
    const int rowsPerTask = std::max(kLanes, (rows + 31) / 32);
    const int tasks = (rows + rowsPerTask - 1) / rowsPerTask;
    forEach(tasks, [&](size_t t) {
      const int first = static_cast<int>(t) * rowsPerTask;
      transformRows(plane, log2Width, first, std::min(rowsPerTask, rows - first), direction);
    });
  }
  // The columns in slices of neighbouring ones, copied out into lanes: in
  // place, rows a power of two apart would share cache sets. Only the
  // columns asked for are done.
  if (H >= 2 && W >= 1) {
    const int count = std::clamp(region.columns, 0, W);
    const int first = ((region.firstColumn % W) + W) % W;
    struct Slice {
      int x, n;
    };
    std::vector<Slice> slices;
    for (int done = 0; done < count;) {
      const int x = (first + done) % W;
      const int n = std::min({kLanes, count - done, W - x});
      slices.push_back({x, n});
      done += n;
    }
    forEach(static_cast<int>(slices.size()), [&](size_t t) {
      const Slice s = slices[t];
      std::vector<float> re(static_cast<size_t>(H) * kLanes), im(static_cast<size_t>(H) * kLanes);
      for (int y = 0; y < H; ++y) {
        std::copy_n(plane->re + static_cast<size_t>(y) * W + s.x, s.n, re.data() + static_cast<size_t>(y) * kLanes);
        std::copy_n(plane->im + static_cast<size_t>(y) * W + s.x, s.n, im.data() + static_cast<size_t>(y) * kLanes);
      }
      fftLanes(direction, log2Height, s.n, kLanes, re.data(), im.data());
      for (int y = 0; y < H; ++y) {
        std::copy_n(re.data() + static_cast<size_t>(y) * kLanes, s.n, plane->re + static_cast<size_t>(y) * W + s.x);
        std::copy_n(im.data() + static_cast<size_t>(y) * kLanes, s.n, plane->im + static_cast<size_t>(y) * W + s.x);
      }
    });
  }
}

void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction, ThreadPool* pool) {
  fft2D(plane, log2Width, log2Height, direction, pool, FftRegion{});
}

void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction) {
  fft2D(plane, log2Width, log2Height, direction, &scanThreads());
}

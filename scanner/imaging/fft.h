// In-place, unscaled radix-2 complex FFT over planes of float samples.
#pragma once

#include <cstdint>

// A plane of complex samples in split layout; sample (x, y) of a plane W wide
// is element y * W + x of both arrays. The caller owns the arrays.
struct ComplexPlane {
  int count = 0;  // samples described; the transform does not read it
  float* re = nullptr;
  float* im = nullptr;
};

// Direction 1 is forward (kernel e^(-2 pi i kn/N)); any other value inverse.
// Neither direction scales: forward then inverse multiplies by width * height.
inline constexpr int kFftForward = 1;
inline constexpr int kFftInverse = -1;

class ThreadPool;

// Rows first, then columns, of a 2^log2Width x 2^log2Height plane. A null
// plane, or a logarithm outside 0 ... 30, is ignored. The rows, and then
// the columns, are spread over the scanner's threads.
void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction);
// The same on the pool's threads; with a null pool all on this thread.
void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction, ThreadPool* pool);

// The part of a 2D transform that is wanted: the rows from row `rows` on
// are all zeros on input (and are not transformed: they stay zeros), and
// only `columns` columns from `firstColumn` (going round past the last) are
// needed on output; the other columns hold only their rows' transforms.
// The default is the whole plane.
struct FftRegion {
  int rows = 1 << 30;
  int firstColumn = 0;
  int columns = 1 << 30;
};
void fft2D(ComplexPlane* plane, int log2Width, int log2Height, int direction, ThreadPool* pool,
           const FftRegion& region);

// Column `column` of a plane whose rows are `width` samples long and which has `height` rows.
void fft2DColumn(int width, ComplexPlane* plane, int column, int height, int direction);

// n complex samples; n must be a power of two (any other n is left untouched).
void fft1D(int direction, int n, float* re, float* im);

// Smallest m >= 0 with 2^m >= n; 0 for n <= 1, 31 for n > 2^30.
int log2Int(int n);

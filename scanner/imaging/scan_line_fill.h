// The 8-connected scan-line fill shared by the blob finder and the Hough
// peak clustering. Depth first, one work record per horizontal run, kept on
// a heap stack: a region of millions of pixels needs no deep call recursion.
//
// From a seed: seed(x, y); then the run to its left, nearest first, and to
// its right, nearest first, each pixel given to run(x, y) while inside(x, y)
// holds; then for each column s from one left of the run to one right of
// it: above (s, y - 1), then below (s, y + 1), each inside pixel becoming the
// seed of a nested fill before the scan goes on. seed and run must make the
// pixel no longer inside.
//
// A region of single-pixel runs (a checkerboard) nests as deep as it has
// runs: the stack grows in blocks, never copied, and for an area of at most
// 32767 a side a record takes 8 bytes.
#pragma once

#include <cstdint>
#include <deque>

namespace scan_line_fill_detail {

// Row, run bounds and the column being scanned, with whether the check
// below that column is still to come.
struct WideRecord {
  int32_t y, left, right, s;
  bool belowNext;
  static WideRecord make(int32_t y, int32_t left, int32_t right, int32_t s) { return {y, left, right, s, false}; }
  int32_t row() const { return y; }
  int32_t runRight() const { return right; }
  int32_t column() const { return s; }
  bool below() const { return belowNext; }
  void setBelow(bool b) { belowNext = b; }
  void nextColumn() { ++s; }
};

struct CompactRecord {
  int16_t y, left, right;
  uint16_t sAndBelow;  // column in the low 15 bits
  static CompactRecord make(int32_t y, int32_t left, int32_t right, int32_t s) {
    return {static_cast<int16_t>(y), static_cast<int16_t>(left), static_cast<int16_t>(right),
            static_cast<uint16_t>(s)};
  }
  int32_t row() const { return y; }
  int32_t runRight() const { return right; }
  int32_t column() const { return sAndBelow & 0x7FFF; }
  bool below() const { return (sAndBelow & 0x8000) != 0; }
  void setBelow(bool b) { sAndBelow = static_cast<uint16_t>(b ? (sAndBelow | 0x8000) : (sAndBelow & 0x7FFF)); }
  void nextColumn() { sAndBelow = static_cast<uint16_t>((sAndBelow & 0x8000) | (column() + 1)); }
};
static_assert(sizeof(CompactRecord) == 8);

template <class Record, class Inside, class Seed, class Run>
void fill(int32_t x, int32_t y, int32_t width, int32_t height, Inside& inside, Seed& seed, Run& run) {
  std::deque<Record> stack;
  auto start = [&](int32_t sx, int32_t sy) {
    seed(sx, sy);
    int32_t l = sx - 1;
    while (l >= 0 && inside(l, sy)) run(l--, sy);
    int32_t r = sx + 1;
    while (r < width && inside(r, sy)) run(r++, sy);
    stack.push_back(Record::make(sy, l, r, l < 0 ? 0 : l));
  };
  start(x, y);
  while (!stack.empty()) {
    Record& top = stack.back();
    const int32_t last = top.runRight() < width ? top.runRight() : width - 1;
    if (top.column() > last) {
      stack.pop_back();
      continue;
    }
    const int32_t s = top.column(), ry = top.row();
    if (!top.below()) {
      top.setBelow(true);
      if (ry > 0 && inside(s, ry - 1)) {
        start(s, ry - 1);
        continue;
      }
    }
    Record& again = stack.back();
    again.setBelow(false);
    again.nextColumn();
    if (ry < height - 1 && inside(s, ry + 1)) start(s, ry + 1);
  }
}

}  // namespace scan_line_fill_detail

template <class Inside, class Seed, class Run>
void scanLineFill(int32_t x, int32_t y, int32_t width, int32_t height, Inside inside, Seed seed, Run run) {
  using namespace scan_line_fill_detail;
  if (width <= 32767 && height <= 32767) {
    fill<CompactRecord>(x, y, width, height, inside, seed, run);
  } else {
    fill<WideRecord>(x, y, width, height, inside, seed, run);
  }
}

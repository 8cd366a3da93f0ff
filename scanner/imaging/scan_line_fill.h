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
#pragma once

#include <cstdint>
#include <vector>

template <class Inside, class Seed, class Run>
void scanLineFill(int32_t x, int32_t y, int32_t width, int32_t height, Inside inside, Seed seed, Run run) {
  struct Record {
    int32_t y, left, right, s;
    bool belowNext;  // the check below column s is still to come
  };
  std::vector<Record> stack;
  auto start = [&](int32_t sx, int32_t sy) {
    seed(sx, sy);
    int32_t l = sx - 1;
    while (l >= 0 && inside(l, sy)) run(l--, sy);
    int32_t r = sx + 1;
    while (r < width && inside(r, sy)) run(r++, sy);
    stack.push_back({sy, l, r, l < 0 ? 0 : l, false});
  };
  start(x, y);
  while (!stack.empty()) {
    Record& top = stack.back();
    const int32_t last = top.right < width ? top.right : width - 1;
    if (top.s > last) {
      stack.pop_back();
      continue;
    }
    const int32_t s = top.s, ry = top.y;
    if (!top.belowNext) {
      top.belowNext = true;
      if (ry > 0 && inside(s, ry - 1)) {
        start(s, ry - 1);  // invalidates top
        continue;
      }
    }
    Record& again = stack.back();
    again.belowNext = false;
    ++again.s;
    if (ry < height - 1 && inside(s, ry + 1)) start(s, ry + 1);
  }
}

// One bubble of a graded sheet after clustering: its features, where it sits
// and the ratios the answer decision reads.
#pragma once

#include <cstdint>

struct BubbleRecord {
  int32_t score = 0;
  int32_t dim3 = 0;
  int32_t maxValue = 0;
  int32_t question = 0;      // from 1, as if every row had the sheet's choices
  int32_t choice = 0;        // from 0
  int32_t firstFeature = 0;  // index of score in the flat feature list
  int32_t pointIndex = 0;
  bool marked = false;
  float norm = 0;  // length of (score, dim3, maxValue)
  // 0 when dim3 is 0; otherwise whatever the division gives, inf and NaN included.
  float dim3OverScore = 0;
  float dim3OverMax = 0;
  float scoreOverMax = 0;
};

// The printed sheet types and what the grading needs to know of each.
#pragma once

#include <cstdint>

struct SheetLayoutRow {
  int type;
  float layoutWidth;   // the sheet, in layout units
  float layoutHeight;
  float bubbleWidth;   // one bubble, in the same units
  float bubbleHeight;
  int32_t numQuestions;
  int32_t numColumns;
  int32_t columnQuestions[3];
  int32_t numChoices;
  int32_t widthFactor;  // the rectified sheet is this many pixels wide at an FFT size of 512
};

// Null for a type that has no layout (3, 6 to 9, 12, above 15, negative).
const SheetLayoutRow* findSheetLayout(int type);

// Every row, in ascending order of type; count gets their number.
const SheetLayoutRow* sheetLayoutRows(int* count);

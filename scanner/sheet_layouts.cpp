/*
 * Holds the sheet layouts in one constant table and hands out pointers into it, which stay valid
 * for the whole run and are not to be freed.
 */
#include "scanner/sheet_layouts.h"

namespace {

// Types 0 and 2 share a layout.
constexpr SheetLayoutRow kRows[] = {
    {0, 154.0f, 98.0f, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 5, 325},
    {1, 153.0f, 143.0f, 6.0f, 3.5f, 60, 3, {23, 23, 14}, 5, 470},
    {2, 154.0f, 98.0f, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 5, 325},
    {4, 154.0f, 98.0f, 6.0f, 4.0f, 40, 2, {23, 17, 0}, 4, 325},
    {5, 153.0f, 143.0f, 6.0f, 3.5f, 60, 3, {23, 23, 14}, 4, 470},
    {10, 240.0f, 146.0f, 6.0f, 3.5f, 100, 3, {36, 36, 28}, 5, 311},
    {11, 240.0f, 146.0f, 6.0f, 3.5f, 100, 3, {36, 36, 28}, 4, 311},
    {13, 128.0f, 120.0f, 10.0f, 6.8f, 20, 2, {12, 8, 0}, 3, 480},
    {14, 128.0f, 120.0f, 10.0f, 6.8f, 20, 2, {12, 8, 0}, 4, 480},
    {15, 128.0f, 120.0f, 9.1f, 6.1f, 20, 2, {12, 8, 0}, 5, 480},
};

}  // namespace

// Returns null for an unlisted type, including the -1 that stands for no type read.
const SheetLayoutRow* findSheetLayout(int type) {
  for (const SheetLayoutRow& row : kRows) {
    if (row.type == type) return &row;
  }
  return nullptr;
}

// A null count is allowed; the number follows the table's size when rows are added.
const SheetLayoutRow* sheetLayoutRows(int* count) {
  if (count) *count = static_cast<int>(sizeof kRows / sizeof kRows[0]);
  return kRows;
}

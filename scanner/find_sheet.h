// What the sheet finder accepts as a photographed sheet.
#pragma once

#include <cstdint>

// corners: top left, top right, bottom left, bottom right (x, y each). True
// when the sheet's shorter side is at least minShortSide, its longer side at
// least minLongSide, and no side is turned 35 degrees or more off the axes.
bool acceptableSheet(const float* corners, int32_t minShortSide, int32_t minLongSide);

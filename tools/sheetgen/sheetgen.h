// Test photos of answer sheets: what to fill in, the photo, and its ground truth.
#pragma once

#include "tools/sheetgen/layouts.h"
#include "tools/sheetgen/photo.h"
#include "tools/sheetgen/sheet.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

namespace sheetgen {

// How firmly the marks are made: each mark's darkness and coverage are drawn
// from these ranges.
struct MarkStyle {
  double darknessMin = 0.7, darknessMax = 1.0;
  double coverageMin = 1.0, coverageMax = 1.0;  // below 0.95 a mark is scribbled
  Ink ink = Ink::Pencil;
};

// answers[q] holds the letters marked in question q + 1 ("" or "-" for none).
// Letters beyond the layout's choices, and questions beyond its count, are
// refused with std::invalid_argument.
SheetContent contentFromAnswers(const SheetLayout& layout, const std::string& studentId,
                                const std::vector<std::string>& answers, const MarkStyle& style, uint64_t seed);

// A random answer per question: mostly one letter, some blank, some two.
std::vector<std::string> randomAnswers(const SheetLayout& layout, uint64_t seed, double blankShare = 0.1,
                                       double multipleShare = 0.1);

// "A,B,,AC" -> {"A", "B", "", "AC"}.
std::vector<std::string> parseAnswers(const std::string& text);

Json::Value truthToJson(const GroundTruth& truth, const std::string& photoFile, int width, int height);

// 8-bit grey PNG; false when it cannot be written.
bool writeGreyPng(const std::string& path, const std::vector<uint8_t>& grey, int width, int height);
// The photo as the camera took it: 8-bit colour when it has colour, else grey.
bool writePhotoPng(const std::string& path, const Photo& photo);

}  // namespace sheetgen

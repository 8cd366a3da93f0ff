// Helpers of the answer decision: the marked records and the texts of the
// answers.
#pragma once

#include "scanner/bubble_record.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Copies of the marked records, in their order; null without records.
std::unique_ptr<std::vector<BubbleRecord>> selectBubbleRecords(const std::vector<BubbleRecord>* records);

std::string intToString(int32_t value);
// "1, 2, 5"; empty for no values.
std::string joinInts(const std::vector<int32_t>& values);

// Whether the clusters of a sheet's bubbles (points of Score, Dim3, Max;
// label above 0 is the marked cluster) lie far enough apart to mean marked
// and unmarked. Clustering always splits the bubbles in two, so on a sheet
// with no marks the split is noise.
bool clustersApart(const std::vector<double>& points, const std::vector<int32_t>& labels);

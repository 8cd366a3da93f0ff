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

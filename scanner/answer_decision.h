// Helpers of the answer decision: the marked records and the texts of the
// answers.
#pragma once

#include "scanner/bubble_record.h"
#include "scanner/cluster_separation.h"
#include "scanner/scan_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// The order of the sort by strength: a's norm smaller than b's.
bool compareBubbleRecords(const BubbleRecord& a, const BubbleRecord& b);

// Copies of the marked records, in their order; null without records.
std::unique_ptr<std::vector<BubbleRecord>> selectBubbleRecords(const std::vector<BubbleRecord>* records);

std::string intToString(int32_t value);
// "1, 2, 5"; empty for no values.
std::string joinInts(const std::vector<int32_t>& values);

// The features of every bubble of the question maps (Score, Dim3, Max each,
// choices A to C and then D and E as the sheet has them) split in two by
// k-means, seeded with the weakest and the strongest Score; label 1 is the
// marked cluster. The features are levelled across the row's places first
// (levelPlaces). False when the clustering could not run (no memory).
bool clusterBubbles(const ScanResults& results, int numChoices, std::vector<int32_t>& features,
                    std::vector<int32_t>& labels);

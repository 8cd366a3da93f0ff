// Helpers of the answer decision: the marked records and the texts of the
// answers.
#pragma once

#include "scanner/bubble_record.h"
#include "scanner/scan_types.h"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// Copies of the marked records, in their order; null without records.
std::unique_ptr<std::vector<BubbleRecord>> selectBubbleRecords(const std::vector<BubbleRecord>* records);

std::string intToString(int32_t value);
// "1, 2, 5"; empty for no values.
std::string joinInts(const std::vector<int32_t>& values);

// The features of every bubble of the question maps (Score, Dim3, Max each,
// choices A to C and then D and E as the sheet has them) split in two by
// k-means, seeded with the weakest and the strongest Score; label 1 is the
// marked cluster. False when the clustering could not run (no memory).
bool clusterBubbles(const ScanResults& results, int numChoices, std::vector<int32_t>& features,
                    std::vector<int32_t>& labels);

// The two clusters in Score.
struct ClusterSplit {
  int marked = 0, unmarked = 0;
  double markedScore = 0, unmarkedScore = 0;  // means
  double unmarkedSpread = 0;                  // standard deviation
};
ClusterSplit describeClusters(const std::vector<int32_t>& features, const std::vector<int32_t>& labels);

// Whether the clusters lie far enough apart to mean marked and unmarked.
// Clustering always splits the bubbles in two, so on a sheet with no marks
// the split is noise.
bool clustersApart(const ClusterSplit& split);

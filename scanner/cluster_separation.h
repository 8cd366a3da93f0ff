// Reading the two clusters of a sheet's bubbles as marked and unmarked:
// the bubbles' features made comparable across a row, whether the clusters
// lie apart at all, and the marks the split leaves behind.
#pragma once

#include <cstdint>
#include <vector>

// Features come three a bubble (Score, Dim3, Max), the choices of a row one
// after another. A bubble's features depend on its place in the row as well
// as on its ink (the last ring has paper beside it, the first the row's
// printed mark; the last row of a column has paper below it), so every
// feature is taken relative to the other bubbles of its place across the
// sheet and of its row. A place's level is the lower quartile of its
// bubbles, a row's its weakest bubble, both empty unless the place or the
// row is marked nearly throughout. Each place is moved by its level's
// distance from the median place's when that is at most kMaxPlaceOffset,
// then each row likewise within kMaxRowOffset; a larger distance is marks,
// not a bias, and that place or row stays as it is.
void levelPlaces(std::vector<int32_t>& features, int choices);

// The two clusters in Score.
struct ClusterSplit {
  int marked = 0, unmarked = 0;
  double markedScore = 0, unmarkedScore = 0;  // means
  double unmarkedSpread = 0;                  // standard deviation
  double unmarkedMedian = 0;
  double unmarkedDeviation = 0;  // median distance from the median
};
ClusterSplit describeClusters(const std::vector<int32_t>& features, const std::vector<int32_t>& labels);

// Whether the clusters lie far enough apart to mean marked and unmarked.
// Clustering always splits the bubbles in two, so on a sheet with no marks
// (or with every bubble marked) the split is noise.
bool clustersApart(const ClusterSplit& split);

// Of a sheet whose clusters are not apart: whether its bubbles are filled
// rather than empty. A filled bubble responds most at its centre, an empty
// ring least, so the core's mean (Dim3) lies above the disc's (Score) on
// most bubbles of a sheet that is filled all over.
bool mostlyFilled(const std::vector<int32_t>& features);

// The features of the bubbles labelled 0 or below, in their order.
std::vector<int32_t> unmarkedFeatures(const std::vector<int32_t>& features, const std::vector<int32_t>& labels);

// Marks fainter than the marked cluster that lie clearly above the unmarked
// one: light pencil sits between the empty bubbles and the firm marks, and
// the two-way split puts it with the empty ones. Marked: a bubble whose Score
// lies above the unmarked median by kMinLightMarkGap, kLightMarkDeviations
// median deviations and kLightMarkSpreads standard deviations, whose core is
// not much fainter than its disc, and which lies kMinLightMarkGap above the middle
// bubble of its own row (a row whose bubbles all respond more, as the last
// of a column does, has no light mark). Returns the number of bubbles marked.
int markLightBubbles(const std::vector<int32_t>& features, int choices, const ClusterSplit& split,
                     std::vector<int32_t>& labels);

#include "scanner/cluster_separation.h"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace {

// The grid is scaled to its strongest response, the printed marks beside
// the rows, so Scores compare across light. On generated blank sheets under
// uneven light (gradient to 0.6, shadows, vignetting, dim and noisy
// exposures) the clusters' mean Scores lay at most 34 apart; on marked
// sheets, faint pencil included, at least 51.
constexpr double kMinScoreGap = 40;
// A smaller gap still means marks when the unmarked cluster is tight: a
// split of noise lies under three of its standard deviations apart.
constexpr double kMinTightGap = 20;
constexpr double kTightGapSpreads = 5;
constexpr int32_t kMaxPlaceOffset = 50;
constexpr int32_t kMaxRowOffset = 50;
// A sheet filled all over: the middle bubble's core at least this much
// above its disc, and its Score at least kFilledScore. On generated sheets
// the filled ones' middle lay at least at 1.066 and 122, the fainter half of
// their bubbles at 1.057 and 110; the empty bubbles of blank and marked
// sheets at most at 1.08 where their Score was 88, at 89 where they reached
// 1.02, and at 0.99 where their Score was 95 or more.
constexpr double kFilledCoreRatio = 1.03;
constexpr double kFilledScore = 100;
// Levelling draws the empty bubbles together, so that their median
// deviation can shrink to a level or two; the standard deviation keeps the
// odd empty ring that still responds more.
constexpr double kLightMarkDeviations = 8;
constexpr double kLightMarkSpreads = 4;
constexpr double kMinLightMarkGap = 20;
// Against the paper a light fill responds almost evenly over the disc, its
// core at most a few per cent under it (0.94 or more for 99 in 100 light
// marks on generated sheets); an empty ring's core falls well below it
// where its Score is high.
constexpr double kLightMarkCore = 0.9;

double quantile(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  const size_t k = static_cast<size_t>(q * static_cast<double>(v.size() - 1));
  std::nth_element(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(k), v.end());
  return v[k];
}

}  // namespace

void levelPlaces(std::vector<int32_t>& features, int choices) {
  if (choices <= 1) return;
  const size_t n = static_cast<size_t>(choices), rowLength = 3 * n;
  const size_t rows = features.size() / rowLength;
  if (rows < 2) return;
  auto at = [&](size_t r, size_t c, size_t f) -> int32_t& { return features[r * rowLength + 3 * c + f]; };
  // Moves each group by its level's distance from the median group's level;
  // a distance beyond the limit is no bias but marks, and stays.
  auto level = [](const std::vector<double>& levels, int32_t limit, auto&& move) {
    const double middle = quantile(levels, 0.5);
    for (size_t g = 0; g < levels.size(); ++g) {
      const double offset = levels[g] - middle;
      if (std::fabs(offset) <= limit) move(g, static_cast<int32_t>(std::lround(offset)));
    }
  };
  for (size_t f = 0; f < 3; ++f) {
    std::vector<double> places(n);
    for (size_t c = 0; c < n; ++c) {
      std::vector<double> place;
      for (size_t r = 0; r < rows; ++r) place.push_back(at(r, c, f));
      places[c] = quantile(place, 0.25);
    }
    level(places, kMaxPlaceOffset, [&](size_t c, int32_t offset) {
      for (size_t r = 0; r < rows; ++r) at(r, c, f) -= offset;
    });
    std::vector<double> weakest(rows);
    for (size_t r = 0; r < rows; ++r) {
      int32_t least = at(r, 0, f);
      for (size_t c = 1; c < n; ++c) least = std::min(least, at(r, c, f));
      weakest[r] = least;
    }
    level(weakest, kMaxRowOffset, [&](size_t r, int32_t offset) {
      for (size_t c = 0; c < n; ++c) at(r, c, f) -= offset;
    });
  }
}

ClusterSplit describeClusters(const std::vector<int32_t>& features, const std::vector<int32_t>& labels) {
  ClusterSplit split;
  double sum[2] = {0, 0}, squares = 0;
  std::vector<double> unmarked;
  for (size_t i = 0; i < labels.size() && 3 * i < features.size(); ++i) {
    const double score = features[3 * i];
    if (labels[i] > 0) {
      ++split.marked;
      sum[1] += score;
    } else {
      ++split.unmarked;
      sum[0] += score;
      squares += score * score;
      unmarked.push_back(score);
    }
  }
  if (split.marked) split.markedScore = sum[1] / split.marked;
  if (split.unmarked) {
    split.unmarkedScore = sum[0] / split.unmarked;
    split.unmarkedSpread = std::sqrt(std::max(0.0, squares / split.unmarked - split.unmarkedScore * split.unmarkedScore));
    split.unmarkedMedian = quantile(unmarked, 0.5);
    for (double& v : unmarked) v = std::fabs(v - split.unmarkedMedian);
    split.unmarkedDeviation = quantile(unmarked, 0.5);
  }
  return split;
}

bool clustersApart(const ClusterSplit& split) {
  if (split.marked == 0 || split.unmarked == 0) return true;
  const double gap = split.markedScore - split.unmarkedScore;
  if (gap >= kMinScoreGap) return true;
  return gap >= kMinTightGap && gap >= kTightGapSpreads * std::max(1.0, split.unmarkedSpread);
}

bool mostlyFilled(const std::vector<int32_t>& features) {
  std::vector<double> ratios, scores;
  for (size_t i = 0; i + 2 < features.size(); i += 3) {
    scores.push_back(features[i]);
    ratios.push_back(features[i] > 0 ? static_cast<double>(features[i + 1]) / features[i] : 0.0);
  }
  return !ratios.empty() && quantile(ratios, 0.5) >= kFilledCoreRatio && quantile(scores, 0.5) >= kFilledScore;
}

std::vector<int32_t> unmarkedFeatures(const std::vector<int32_t>& features, const std::vector<int32_t>& labels) {
  std::vector<int32_t> out;
  for (size_t i = 0; i < labels.size() && 3 * i + 2 < features.size(); ++i) {
    if (labels[i] <= 0) out.insert(out.end(), features.begin() + static_cast<std::ptrdiff_t>(3 * i),
                                   features.begin() + static_cast<std::ptrdiff_t>(3 * i + 3));
  }
  return out;
}

int markLightBubbles(const std::vector<int32_t>& features, int choices, const ClusterSplit& split,
                     std::vector<int32_t>& labels) {
  if (split.unmarked == 0 || choices < 1) return 0;
  const double limit = split.unmarkedMedian + std::max({kMinLightMarkGap, kLightMarkDeviations * split.unmarkedDeviation,
                                                        kLightMarkSpreads * split.unmarkedSpread});
  const size_t n = static_cast<size_t>(choices);
  int marked = 0;
  for (size_t first = 0; first + n <= labels.size() && 3 * (first + n) <= features.size(); first += n) {
    std::vector<double> row;
    for (size_t i = first; i < first + n; ++i) row.push_back(features[3 * i]);
    const double rowMedian = quantile(row, 0.5);
    for (size_t i = first; i < first + n; ++i) {
      const int32_t score = features[3 * i], dim3 = features[3 * i + 1];
      if (labels[i] > 0 || score < limit || dim3 < kLightMarkCore * score || score - rowMedian < kMinLightMarkGap) continue;
      labels[i] = 1;
      ++marked;
    }
  }
  return marked;
}

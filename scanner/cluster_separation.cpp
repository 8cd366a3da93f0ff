#include "scanner/answer_decision.h"

#include <algorithm>
#include <cmath>

namespace {

// The grid is scaled to its strongest response, the printed marks beside
// the rows, so Scores compare across light. On generated blank sheets under
// uneven light (gradient to 0.6, shadows, vignetting, dim and noisy
// exposures) the clusters' mean Scores lay at most 34 apart; on marked
// sheets, faint pencil included, at least 51.
constexpr double kMinScoreGap = 40;

}  // namespace

ClusterSplit describeClusters(const std::vector<int32_t>& features, const std::vector<int32_t>& labels) {
  ClusterSplit split;
  double sum[2] = {0, 0}, squares = 0;
  for (size_t i = 0; i < labels.size() && 3 * i < features.size(); ++i) {
    const double score = features[3 * i];
    if (labels[i] > 0) {
      ++split.marked;
      sum[1] += score;
    } else {
      ++split.unmarked;
      sum[0] += score;
      squares += score * score;
    }
  }
  if (split.marked) split.markedScore = sum[1] / split.marked;
  if (split.unmarked) {
    split.unmarkedScore = sum[0] / split.unmarked;
    split.unmarkedSpread = std::sqrt(std::max(0.0, squares / split.unmarked - split.unmarkedScore * split.unmarkedScore));
  }
  return split;
}

bool clustersApart(const ClusterSplit& split) {
  if (split.marked == 0 || split.unmarked == 0) return true;
  return split.markedScore - split.unmarkedScore >= kMinScoreGap;
}

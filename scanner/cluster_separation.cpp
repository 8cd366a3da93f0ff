#include "scanner/answer_decision.h"

#include <cmath>

namespace {

// Provisional until measured.
constexpr double kMinScoreGap = 40;

}  // namespace

bool clustersApart(const std::vector<double>& points, const std::vector<int32_t>& labels) {
  double sum[2] = {0, 0};
  int count[2] = {0, 0};
  for (size_t i = 0; i < labels.size() && 3 * i < points.size(); ++i) {
    const int c = labels[i] > 0 ? 1 : 0;
    sum[c] += points[3 * i];
    ++count[c];
  }
  if (count[1] == 0 || count[0] == 0) return true;
  return sum[1] / count[1] - sum[0] / count[0] >= kMinScoreGap;
}

/*
 * Decides which bubbles of a sheet are filled and writes the answers into the question maps.
 * clusterBubbles flattens the maps into three numbers per bubble and splits the bubbles into two
 * clusters; decideAnswers corrects the labels where two clusters do not fit the sheet, clears
 * doubtful marks and turns the rest into letters. Label i belongs to features 3i to 3i + 2, in
 * question order and then choice order. Both functions must therefore skip header maps and count
 * choices alike, or labels would shift to other questions.
 */
#include "scanner/answer_decision.h"

#include "scanner/imaging/kmeans.h"
#include "scanner/map_values.h"
#include "scanner/processor.h"

#include <algorithm>
#include <cmath>
#include <new>
#include <sstream>

// Ascending, so the weakest marks come first, where decideAnswers looks for doubtful ones.
bool compareBubbleRecords(const BubbleRecord& a, const BubbleRecord& b) { return a.norm < b.norm; }

std::string intToString(int32_t value) {
  std::ostringstream out;
  out << value;
  return out.str();
}

std::string joinInts(const std::vector<int32_t>& values) {
  std::string text;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) text += ", ";
    text += intToString(values[i]);
  }
  return text;
}

// Null gives null, while a list with nothing marked gives an empty list.
std::unique_ptr<std::vector<BubbleRecord>> selectBubbleRecords(const std::vector<BubbleRecord>* records) {
  if (!records) return nullptr;
  auto marked = std::make_unique<std::vector<BubbleRecord>>();
  for (const BubbleRecord& r : *records) {
    if (r.marked) marked->push_back(r);
  }
  return marked;
}

std::unique_ptr<std::vector<BubbleRecord>> Processor::buildBubbleRecords(const std::vector<int32_t>* features,
                                                                         int32_t dim,
                                                                         const std::vector<int32_t>* labels) const {
  if (!features || !labels) return nullptr;
  auto records = std::make_unique<std::vector<BubbleRecord>>();
  if (dim != 3) return records;
  const int32_t choices = m_numChoices > 0 ? m_numChoices : 1;
  // The shorter input sets the count, so neither list is read past its end.
  const size_t points = std::min(features->size() / 3, labels->size());
  for (size_t i = 0; i < points; ++i) {
    BubbleRecord r;
    r.pointIndex = static_cast<int32_t>(i);
    r.firstFeature = static_cast<int32_t>(3 * i);
    r.score = (*features)[3 * i];
    r.dim3 = (*features)[3 * i + 1];
    r.maxValue = (*features)[3 * i + 2];
    // Questions count from 1 and choices from 0: with five choices, point 7 is question 2, choice
    // 2, the third bubble.
    r.question = r.pointIndex / choices + 1;
    r.choice = r.pointIndex % choices;
    r.marked = (*labels)[i] > 0;
    const float s = static_cast<float>(r.score), d = static_cast<float>(r.dim3), m = static_cast<float>(r.maxValue);
    r.norm = std::sqrt(s * s + d * d + m * m);
    if (r.dim3 != 0) {
      r.dim3OverScore = d / s;
      r.dim3OverMax = d / m;
      r.scoreOverMax = s / m;
    }
    records->push_back(r);
  }
  return records;
}

namespace {

bool isHeader(const std::map<std::string, std::string>& m) { return m.count("StudentID") != 0; }

// Choices of a question as the decision reads them: A to C, then D and E as
// the sheet has them.
int choicesRead(int numChoices) { return 3 + (numChoices > 3) + (numChoices > 4); }

}  // namespace

bool clusterBubbles(const ScanResults& results, int numChoices, std::vector<int32_t>& features,
                    std::vector<int32_t>& labels) {
  const int choices = choicesRead(numChoices);
  features.clear();
  // Only the score, the first number, is compared. The start values lie outside the expected
  // scores, so the first bubble replaces both, and ties keep the earlier bubble.
  int32_t low[3] = {100000, 0, 0}, high[3] = {-1, 0, 0};
  for (const auto& question : results) {
    if (isHeader(question)) continue;
    for (int c = 0; c < choices; ++c) {
      int32_t f[3] = {0, 0, 0};
      const std::string l(1, kChoiceLetters[c]);
      getMapInt(&question, (l + "Score").c_str(), &f[0]);
      getMapInt(&question, (l + "Dim3").c_str(), &f[1]);
      getMapInt(&question, (l + "Max").c_str(), &f[2]);
      features.insert(features.end(), f, f + 3);
    }
  }
  // Levelled before the seeds are picked, because the seeds must come from the same values that
  // are clustered.
  levelPlaces(features, choices);
  for (size_t i = 0; i + 2 < features.size(); i += 3) {
    const int32_t* f = &features[i];
    if (f[0] < low[0]) std::copy(f, f + 3, low);
    if (f[0] > high[0]) std::copy(f, f + 3, high);
  }
  const int32_t n = static_cast<int32_t>(features.size() / 3);
  const std::vector<double> points(features.begin(), features.end());
  // The order gives the labels their meaning: cluster 0 starts at the lowest score and cluster 1
  // at the highest, so a label above 0 reads as marked.
  double centroids[6] = {double(low[0]), double(low[1]), double(low[2]),
                         double(high[0]), double(high[1]), double(high[2])};
  labels.assign(n, 0);
  return kmeans(3, points.data(), n, 2, centroids, labels.data());
}

int Processor::decideAnswers() {
  try {
    const int choices = choicesRead(m_numChoices);
    std::vector<int32_t> features, labels;
    // A failure here leaves the question maps as they were.
    if (!clusterBubbles(*m_results, m_numChoices, features, labels)) return kScanGradingFailed;
    const ClusterSplit split = describeClusters(features, labels);
    if (!clustersApart(split)) {
      // One population: a blank sheet, or one filled all over.
      std::fill(labels.begin(), labels.end(), mostlyFilled(features) ? 1 : 0);
    } else if (mostlyFilled(unmarkedFeatures(features, labels))) {
      // Firm and fainter marks, and nothing empty.
      std::fill(labels.begin(), labels.end(), 1);
    } else {
      markLightBubbles(features, choices, split, labels);
    }

    // Both lists are non-null because the inputs are. Each record keeps its pointIndex, the way
    // back to its label once sorting has changed the order.
    auto records = buildBubbleRecords(&features, 3, &labels);
    auto marked = selectBubbleRecords(records.get());
    std::sort(marked->begin(), marked->end(), compareBubbleRecords);
    const size_t examined = marked->size() / 10;
    // A faint core is doubtful only in a bubble nearer the empty cluster
    // than the marked one: the large bubbles of some layouts respond less
    // at the centre even when filled.
    const double doubtful = (split.unmarkedScore + split.markedScore) / 2;
    // The bound is inclusive, so at least one mark is examined if there is one: 5 marks give
    // examined = 0 and one look, 25 give 2 and three looks.
    for (size_t i = 0; i <= examined && i < marked->size(); ++i) {
      const BubbleRecord& r = (*marked)[i];
      // A NaN ratio compares false and leaves the bubble marked.
      if (static_cast<double>(r.dim3OverScore) <= 0.9 && r.score < doubtful) labels[r.pointIndex] = 0;
    }

    int answered = 0;
    // Runs on across questions and is not reset, as the labels form one flat list.
    size_t next = 0;
    for (auto& question : *m_results) {
      if (isHeader(question)) continue;
      std::string answer;
      std::vector<int32_t> ordinals;
      for (int c = 0; c < choices && next < labels.size(); ++c, ++next) {
        if (labels[next] > 0) {
          answer += kChoiceLetters[c];
          ordinals.push_back(c + 1);
        }
      }
      // A question with no mark gets "-" and empty ordinals, yet still counts as answered; marks
      // on A and C give "AC" and "1, 3". A blank sheet thus returns kScanGraded, and
      // kScanNoAnswers means that there was no question map.
      if (answer.empty()) answer = "-";
      question.emplace("answerOrdinals", joinInts(ordinals));
      question.emplace("answer", answer);
      ++answered;
    }

    if (m_qrFields) m_results->insert(m_results->begin(), *m_qrFields);
    return answered > 0 ? kScanGraded : kScanNoAnswers;
  } catch (const std::bad_alloc&) {
    // Memory can run out midway, so some questions may already hold an answer when this is
    // returned.
    return kScanGradingFailed;
  }
}

/*
 * Checks how a Processor turns measured bubbles into answer letters and ordinals, and how the
 * bubble records behind that decision are built, selected and ordered. The decision tests put
 * string maps straight into m_results through fill(), run decideAnswers(), and read the outcome
 * back with answers() and ordinals(), so no image is involved. decideAnswers() changes m_results
 * in place and puts the student's header map in front, which is why both readers pass over maps
 * holding "StudentID". The record tests call buildBubbleRecords() and its helpers directly on
 * small feature and label vectors.
 */
#include "scanner/answer_decision.h"
#include "scanner/imaging/kmeans.h"
#include "scanner/processor.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

struct Bubble {
  int score, dim3, max;
};

constexpr Bubble kBlank{8, 8, 20};
// Dim3 / Score is 210 / 200 = 1.05 here, above the 0.9 limit for faint cores, so a default mark
// stays marked even when it is among the weakest that are examined.
constexpr Bubble kFilled{200, 210, 255};

// A processor whose results hold one measured map per row, as the row
// measurement writes them, and the QR fields of a student.
void fill(Processor& p, int choices, const std::vector<std::vector<Bubble>>& rows) {
  // Set apart from the row widths on purpose: a row may hold more bubbles than the sheet has
  // choices, which the test of choices beyond the sheet relies on. There are five letters, so a
  // row must not be longer than five.
  p.m_numChoices = choices;
  p.m_results->clear();
  const char letters[] = "ABCDE";
  for (const auto& row : rows) {
    std::map<std::string, std::string> m;
    for (size_t c = 0; c < row.size(); ++c) {
      const std::string l(1, letters[c]);
      m[l + "Score"] = intToString(row[c].score);
      m[l + "Dim3"] = intToString(row[c].dim3);
      m[l + "Max"] = intToString(row[c].max);
    }
    p.m_results->push_back(m);
  }
  p.setQRFields(new std::map<std::string, std::string>{{"StudentID", "S17"}, {"type", "0"}});
}

// One answer per question map, in row order. at() throws when a question was left without an
// answer, so a skipped question fails the test instead of shortening the list.
std::vector<std::string> answers(const Processor& p) {
  std::vector<std::string> out;
  for (const auto& m : *p.m_results) {
    if (m.count("StudentID")) continue;
    out.push_back(m.at("answer"));
  }
  return out;
}

// Ordinals are the marked choices counted from 1 and joined with ", ", so "BD" goes with "2, 4"
// and a blank question with an empty string.
std::vector<std::string> ordinals(const Processor& p) {
  std::vector<std::string> out;
  for (const auto& m : *p.m_results) {
    if (m.count("StudentID")) continue;
    out.push_back(m.at("answerOrdinals"));
  }
  return out;
}

// A sheet of rows x choices blank bubbles, with the bubbles given by
// (row, choice) filled.
std::vector<std::vector<Bubble>> sheet(int rows, int choices, const std::vector<std::pair<int, int>>& filled,
                                       Bubble mark = kFilled) {
  std::vector<std::vector<Bubble>> s(rows, std::vector<Bubble>(choices, kBlank));
  for (auto [r, c] : filled) s[r][c] = mark;
  return s;
}

TEST(AnswerDecision, AnswersPerQuestion) {
  struct Case {
    const char* name;
    int choices;
    std::vector<std::vector<Bubble>> rows;
    std::vector<std::string> answer;
    std::vector<std::string> ordinal;
  };
  // The first case has no contrast at all: twenty equal bubbles must give "-" everywhere, not one
  // arbitrary cluster of marks.
  const Case cases[] = {
      {"every bubble alike", 5, std::vector<std::vector<Bubble>>(4, std::vector<Bubble>(5, {40, 40, 90})),
       {"-", "-", "-", "-"}, {"", "", "", ""}},
      {"one far bubble per question", 5, sheet(4, 5, {{0, 0}, {1, 4}, {2, 2}, {3, 1}}), {"A", "E", "C", "B"},
       {"1", "5", "3", "2"}},
      {"B and D", 5, sheet(3, 5, {{0, 1}, {0, 3}, {1, 0}, {2, 4}}), {"BD", "A", "E"}, {"2, 4", "1", "5"}},
      {"blank question among marked ones", 4, sheet(3, 4, {{0, 3}, {2, 0}, {2, 2}}), {"D", "-", "AC"},
       {"4", "", "1, 3"}},
      {"three choices", 3, sheet(3, 3, {{0, 2}, {1, 0}, {2, 1}}), {"C", "A", "B"}, {"3", "1", "2"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    fill(p, c.choices, c.rows);
    EXPECT_EQ(kScanGraded, p.decideAnswers());
    EXPECT_EQ(c.answer, answers(p));
    EXPECT_EQ(c.ordinal, ordinals(p));
  }
}

TEST(AnswerDecision, ChoicesBeyondTheSheetAreNeitherClusteredNorReported) {
  // A far D and E in the maps of a 3-choice sheet, and a far E on a
  // 4-choice sheet, would otherwise take the marked cluster for themselves.
  struct Case {
    int choices;
    std::vector<std::string> answer;
  };
  for (const Case& c : {Case{3, {"A", "C"}}, Case{4, {"AD", "C"}}}) {
    SCOPED_TRACE(c.choices);
    Processor p;
    // The maps hold five bubbles whatever the choice count. With 3 choices, row 0 has a D of 250
    // that must be ignored, leaving "A"; with 4 choices the same D is an ordinary mark of 120 and
    // gives "AD". The E of 250 lies outside both sheets.
    auto rows = sheet(2, 5, {{0, 0}, {1, 2}}, {120, 120, 200});
    rows[0][3] = c.choices == 4 ? Bubble{120, 120, 200} : Bubble{250, 250, 255};
    rows[0][4] = rows[1][4] = Bubble{250, 250, 255};
    fill(p, c.choices, rows);
    EXPECT_EQ(kScanGraded, p.decideAnswers());
    EXPECT_EQ(c.answer, answers(p));
  }
}

TEST(AnswerDecision, WeakestTenthOfTheMarkedIsExamined) {
  // Marked bubbles whose core is faint against their disc (Dim3 / Score at
  // most 0.9) are unmarked, but only among the weakest floor(N / 10) + 1,
  // and only when nearer the empty bubbles (8) than the marked ones (200).
  const Bubble weak{90, 76, 200};  // ratio 0.84
  struct Case {
    const char* name;
    int marked;               // strong marks, one per row from row 0
    std::vector<Bubble> low;  // the weakest marks, in rows after them
    std::vector<std::string> lowAnswers;
  };
  // In the first case 17 + 2 = 19 bubbles are marked, so floor(19 / 10) + 1 = 2 are examined and
  // both weak ones go. In the second 7 + 2 = 9 gives 1: only the weaker by norm is examined, and
  // {121, 103, 200} keeps its mark although its ratio of 0.85 is under the limit too.
  const Case cases[] = {
      {"19 marked: two examined", 17, {weak, weak}, {"-", "-"}},
      {"9 marked: one examined", 7, {weak, {121, 103, 200}}, {"-", "A"}},
      {"ratio exactly 0.9 in single precision", 9, {{90, 81, 200}}, {"-"}},
      {"ratio 0.91 stays", 9, {{90, 82, 200}}, {"A"}},
      {"faint core but nearer the marks stays", 9, {{150, 120, 200}}, {"A"}},
      {"dim3 0", 9, {{90, 0, 200}}, {"-"}},
      {"score 0 with dim3: infinite ratio stays", 9, {{0, 120, 240}}, {"A"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int rows = c.marked + static_cast<int>(c.low.size());
    std::vector<std::pair<int, int>> filled;
    // Strong marks sit on B and the weak ones on A, so an answer shows which kind of bubble it
    // came from.
    for (int r = 0; r < c.marked; ++r) filled.push_back({r, 1});
    auto s = sheet(rows, 5, filled);
    for (size_t i = 0; i < c.low.size(); ++i) s[c.marked + i][0] = c.low[i];
    Processor p;
    fill(p, 5, s);
    EXPECT_EQ(kScanGraded, p.decideAnswers());
    const auto got = answers(p);
    for (int r = 0; r < c.marked; ++r) EXPECT_EQ("B", got[r]);
    EXPECT_EQ(c.lowAnswers, std::vector<std::string>(got.begin() + c.marked, got.end()));
  }
}

// The "Z" set beforehand survives, yet its ordinals still come from the bubbles: B is filled in
// row 0, hence "2".
TEST(AnswerDecision, ExistingAnswerIsKeptAndOrdinalsAdded) {
  Processor p;
  fill(p, 5, sheet(2, 5, {{0, 1}, {1, 3}}));
  (*p.m_results)[0]["answer"] = "Z";
  EXPECT_EQ(kScanGraded, p.decideAnswers());
  EXPECT_EQ((std::vector<std::string>{"Z", "D"}), answers(p));
  EXPECT_EQ((std::vector<std::string>{"2", "4"}), ordinals(p));
}

TEST(AnswerDecision, HeaderGoesFirst) {
  struct Case {
    const char* name;
    std::vector<std::vector<Bubble>> rows;
    int status;
  };
  const Case cases[] = {
      {"graded", sheet(2, 5, {{0, 0}}), kScanGraded},
      {"no question map", {}, kScanNoAnswers},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Processor p;
    fill(p, 5, c.rows);
    EXPECT_EQ(c.status, p.decideAnswers());
    // The sheet without questions also gains the header, so the result is never empty. This must
    // be an ASSERT because front() on an empty list is undefined.
    ASSERT_EQ(c.rows.size() + 1, p.m_results->size());
    EXPECT_EQ((std::map<std::string, std::string>{{"StudentID", "S17"}, {"type", "0"}}), p.m_results->front());
  }
}

TEST(AnswerDecision, HeaderMapsAreSkipped) {
  // A map that holds "StudentID" is no question: it adds no bubbles and gets no answer.
  Processor p;
  fill(p, 5, sheet(2, 5, {{0, 2}, {1, 4}}));
  // The list is question, old header, question before the decision. The new header in front moves
  // the old one to index 2, where the last check looks for it.
  p.m_results->insert(p.m_results->begin() + 1,
                      std::map<std::string, std::string>{{"StudentID", "old"}, {"AScore", "255"}});
  EXPECT_EQ(kScanGraded, p.decideAnswers());
  EXPECT_EQ((std::vector<std::string>{"C", "E"}), answers(p));
  EXPECT_EQ(0u, (*p.m_results)[2].count("answer"));
}

TEST(AnswerDecision, MissingFeatureKeysReadAsZero) {
  Processor p;
  fill(p, 5, sheet(2, 5, {{0, 0}, {1, 1}}));
  (*p.m_results)[1].erase("CScore");
  (*p.m_results)[1].erase("CDim3");
  EXPECT_EQ(kScanGraded, p.decideAnswers());
  EXPECT_EQ((std::vector<std::string>{"A", "B"}), answers(p));
}

// Features come in threes (Score, Dim3, Max), one label per bubble. The first bubble, 3, 4, 12,
// has the norm sqrt(9 + 16 + 144) = 13. Questions count from 1 but choices from 0, so with 4
// choices the bubble at index 3 is question 1, choice 3.
TEST(BubbleRecords, FieldsAndRatios) {
  Processor p;
  p.m_numChoices = 4;
  const std::vector<int32_t> features{3, 4, 12, 0, 0, 7, 10, 9, 0, 0, 5, 5};
  const std::vector<int32_t> labels{1, 0, 1, 0};
  auto records = p.buildBubbleRecords(&features, 3, &labels);
  ASSERT_NE(nullptr, records);
  ASSERT_EQ(4u, records->size());
  const BubbleRecord& a = (*records)[0];
  EXPECT_EQ(1, a.question);
  EXPECT_EQ(0, a.choice);
  EXPECT_TRUE(a.marked);
  EXPECT_FLOAT_EQ(13.0f, a.norm);
  EXPECT_FLOAT_EQ(4.0f / 3.0f, a.dim3OverScore);
  EXPECT_FLOAT_EQ(4.0f / 12.0f, a.dim3OverMax);
  EXPECT_FLOAT_EQ(3.0f / 12.0f, a.scoreOverMax);
  EXPECT_EQ(0.0f, (*records)[1].dim3OverScore);  // dim3 0: no ratios
  // Dim3 is 9 and Max is 0 here: a zero divisor gives infinity and not 0, which keeps such a
  // bubble above any upper limit on the ratio.
  EXPECT_TRUE(std::isinf((*records)[2].dim3OverMax));
  EXPECT_EQ(6, (*records)[2].firstFeature);
  EXPECT_EQ(2, (*records)[2].pointIndex);
  EXPECT_TRUE(std::isinf((*records)[3].dim3OverScore));
  EXPECT_EQ(1, (*records)[3].question);
  EXPECT_EQ(3, (*records)[3].choice);

  // Selection keeps the marked records in their order, and pointIndex still gives each one's place
  // in the full list: 0 and 2.
  auto marked = selectBubbleRecords(records.get());
  ASSERT_NE(nullptr, marked);
  ASSERT_EQ(2u, marked->size());
  EXPECT_EQ(0, (*marked)[0].pointIndex);
  EXPECT_EQ(2, (*marked)[1].pointIndex);

  // Null input gives a null result, while a stride that doesn't fit, 2 instead of 3, gives an
  // empty list.
  EXPECT_EQ(nullptr, p.buildBubbleRecords(nullptr, 3, &labels));
  EXPECT_EQ(nullptr, p.buildBubbleRecords(&features, 3, nullptr));
  EXPECT_EQ(nullptr, selectBubbleRecords(nullptr));
  EXPECT_TRUE(p.buildBubbleRecords(&features, 2, &labels)->empty());
}

TEST(BubbleRecords, OrderByNorm) {
  BubbleRecord a, b;
  a.norm = 1;
  b.norm = 2;
  EXPECT_TRUE(compareBubbleRecords(a, b));
  EXPECT_FALSE(compareBubbleRecords(b, a));
  b.norm = 1;
  // Equal norms must compare false both ways, since std::sort needs a strict weak ordering.
  EXPECT_FALSE(compareBubbleRecords(a, b));
  EXPECT_FALSE(compareBubbleRecords(b, a));
}

TEST(AnswerTexts, IntToStringAndJoinInts) {
  EXPECT_EQ("0", intToString(0));
  EXPECT_EQ("-42", intToString(-42));
  EXPECT_EQ("2147483647", intToString(2147483647));
  EXPECT_EQ("", joinInts({}));
  EXPECT_EQ("1", joinInts({1}));
  EXPECT_EQ("1, 2, 5", joinInts({1, 2, 5}));
}

}  // namespace

namespace {

TEST(AnswerDecision, ClustersTooCloseMeanNoMarks) {
  // Clustering splits even a sheet without marks in two. Scores spread by
  // noise alone answer "-" everywhere; a faint but distinct mark does not.
  struct Case {
    const char* name;
    int markScore;  // 0: no mark
    std::vector<std::string> firstAnswers;
  };
  // The noise runs from 8 to 32. A mark of 35 is above every noise bubble and still too close to
  // count, while 55 is far enough to be answered as B.
  const Case cases[] = {
      {"noise only", 0, {"-", "-", "-", "-"}},
      {"a bubble 15 above the noise's mean", 35, {"-", "-", "-", "-"}},
      {"a faint mark 35 above it, clear of the noise", 55, {"B", "-", "-", "-"}},
      {"a mark 60 above it", 80, {"B", "-", "-", "-"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<Bubble>> rows;
    for (int r = 0; r < 20; ++r) {
      std::vector<Bubble> row;
      for (int k = 0; k < 5; ++k) {
        // 8 to 32, mixed so that no place or row explains it
        const int s = 8 + (r * r * 7 + k * k * 13 + r * k * 5) % 25;
        row.push_back({s, s + 2, s + 10});
      }
      rows.push_back(row);
    }
    if (c.markScore) rows[0][1] = {c.markScore, c.markScore + 10, c.markScore + 40};
    Processor p;
    fill(p, 5, rows);
    EXPECT_EQ(kScanGraded, p.decideAnswers());
    const auto got = answers(p);
    EXPECT_EQ(c.firstAnswers, std::vector<std::string>(got.begin(), got.begin() + 4));
    // Without a mark all 20 rows are checked; the other cases compare only the first four, with
    // the mark in row 0.
    if (!c.markScore) {
      EXPECT_EQ(std::vector<std::string>(20, "-"), got);
    }
  }
}

}  // namespace

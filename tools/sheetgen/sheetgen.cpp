/*
 * Prepares what a sheet is filled in with and writes out the results, the truth as JSON and the
 * picture as PNG. Answers travel as one string per question: parseAnswers and randomAnswers both
 * make such a list, and contentFromAnswers turns it into marks with a darkness and coverage of
 * their own. Lists count questions from 0 while marks and bubbles count from 1, so one is added
 * wherever the two meet.
 */
#include "tools/sheetgen/sheetgen.h"

#include "tools/sheetgen/random.h"

#include <lodepng.h>

#include <algorithm>
#include <stdexcept>

namespace sheetgen {

SheetContent contentFromAnswers(const SheetLayout& layout, const std::string& studentId,
                                const std::vector<std::string>& answers, const MarkStyle& style, uint64_t seed) {
  // A shorter list is accepted; the questions after its end simply get no marks.
  if (static_cast<int>(answers.size()) > layout.questions) {
    throw std::invalid_argument("more answers than the sheet has questions");
  }
  SheetContent content;
  content.studentId = studentId;
  Random rng(seed);
  for (size_t q = 0; q < answers.size(); ++q) {
    for (char letter : answers[q]) {
      // A dash is skipped wherever it stands, so "-" and an empty string both leave the question
      // blank.
      if (letter == '-') continue;
      const int choice = letter - 'A';
      if (choice < 0 || choice >= layout.choices) {
        throw std::invalid_argument(std::string("no choice ") + letter + " on sheet type " + std::to_string(layout.type));
      }
      Mark m;
      m.question = static_cast<int>(q) + 1;
      m.choice = choice;
      // Both draws happen even when a range is a single value, so narrowing one range does not
      // shift the random sequence for later marks.
      m.darkness = rng.uniform(style.darknessMin, style.darknessMax);
      m.coverage = rng.uniform(style.coverageMin, style.coverageMax);
      m.ink = style.ink;
      content.marks.push_back(m);
    }
  }
  return content;
}

std::vector<std::string> randomAnswers(const SheetLayout& layout, uint64_t seed, double blankShare,
                                       double multipleShare) {
  Random rng(seed);
  std::vector<std::string> answers;
  for (int q = 0; q < layout.questions; ++q) {
    // One draw picks the kind of answer. With both shares at 0.1, below 0.1 is blank, from there
    // to 0.2 is two letters and the rest is one.
    const double r = rng.uniform();
    if (r < blankShare) {
      answers.emplace_back();
      continue;
    }
    const int first = rng.below(layout.choices);
    std::string a(1, static_cast<char>('A' + first));
    if (r < blankShare + multipleShare) {
      // Draws from one choice fewer and steps over the first, so the letters differ without a
      // retry. With 5 choices and first = 2, the draws 0, 1, 2, 3 become 0, 1, 3, 4.
      int second = rng.below(layout.choices - 1);
      if (second >= first) ++second;
      // The letters go in alphabetical order, whichever was drawn first.
      a = std::string{static_cast<char>('A' + std::min(first, second)), static_cast<char>('A' + std::max(first, second))};
    }
    answers.push_back(a);
  }
  return answers;
}

std::vector<std::string> parseAnswers(const std::string& text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ',') {
      out.push_back(cur);
      cur.clear();
    } else if (c != ' ') {
      cur.push_back(c);
    }
  }
  // The last piece has no comma after it. An empty text therefore gives one blank answer, and a
  // trailing comma adds a blank one.
  out.push_back(cur);
  return out;
}

Json::Value truthToJson(const GroundTruth& t, const std::string& photoFile, int width, int height) {
  // Coordinates are rounded to hundredths of a pixel: 12.3456 becomes 12.35.
  auto point = [](const Point& p) {
    Json::Value v(Json::arrayValue);
    v.append(std::round(p.x * 100) / 100);
    v.append(std::round(p.y * 100) / 100);
    return v;
  };
  Json::Value j(Json::objectValue);
  j["photo"] = photoFile;
  j["width"] = width;
  j["height"] = height;
  j["type"] = t.type;
  j["StudentID"] = t.studentId;
  j["qrText"] = t.qrText;
  j["quarterTurns"] = t.quarterTurns;
  j["angle"] = t.angle;
  j["mirrored"] = t.mirrored;
  j["orientation"] = t.orientation;
  for (const Point& p : t.outlineCorners) j["outlineCorners"].append(point(p));
  for (const Point& p : t.sheetCorners) j["sheetCorners"].append(point(p));
  Json::Value questions(Json::arrayValue);
  for (size_t q = 0; q < t.answers.size(); ++q) {
    Json::Value item(Json::objectValue);
    item["question"] = static_cast<int>(q) + 1;
    item["answer"] = t.answers[q];
    // Read by the same index as answers, so answerOrdinals must be at least as long.
    item["answerOrdinals"] = t.answerOrdinals[q];
    // Bubble centres in choice order, and the marks made.
    Json::Value at(Json::arrayValue);
    Json::Value marks(Json::objectValue);
    // Nothing is sorted here: the centres keep the order they have in t.bubbles.
    for (const TruthBubble& b : t.bubbles) {
      if (b.question != static_cast<int>(q) + 1) continue;
      at.append(point(b.photo));
      if (b.marked) {
        Json::Value m(Json::objectValue);
        m["darkness"] = std::round(b.darkness * 100) / 100;
        m["coverage"] = std::round(b.coverage * 100) / 100;
        marks[std::string(1, static_cast<char>('A' + b.choice))] = m;
      }
    }
    item["at"] = at;
    // A question without marks has no "marks" key at all, so readers must allow for its absence.
    if (!marks.empty()) item["marks"] = marks;
    questions.append(item);
  }
  j["questions"] = questions;
  return j;
}

bool writeGreyPng(const std::string& path, const std::vector<uint8_t>& grey, int width, int height) {
  // The encoder gets a bare pointer and trusts the sizes, so a buffer of another length must be
  // refused first.
  if (width <= 0 || height <= 0 || grey.size() != static_cast<size_t>(width) * height) return false;
  return lodepng_encode_file(path.c_str(), grey.data(), static_cast<unsigned>(width), static_cast<unsigned>(height),
                             LCT_GREY, 8) == 0;
}

}  // namespace sheetgen

namespace sheetgen {

bool writePhotoPng(const std::string& path, const Photo& photo) {
  // An empty rgb is what tells a grey photo from a colour one; the size check for grey is left to
  // writeGreyPng.
  if (photo.rgb.empty()) return writeGreyPng(path, photo.grey, photo.width, photo.height);
  if (photo.rgb.size() != static_cast<size_t>(photo.width) * photo.height * 3) return false;
  return lodepng_encode_file(path.c_str(), photo.rgb.data(), static_cast<unsigned>(photo.width),
                             static_cast<unsigned>(photo.height), LCT_RGB, 8) == 0;
}

}  // namespace sheetgen

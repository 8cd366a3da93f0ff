#include "scanner/row_measure.h"

#include "scanner/answer_decision.h"
#include "scanner/processor.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>

// Bands are appended to what the vector already holds. A run must be strictly longer than minRun:
// with minRun 3, entries 4 to 6 are zeroed, while 4 to 7 become the band (4, 7).
void findBands(std::vector<Band>& bands, std::vector<int>& projection, int minValue, int minRun) {
  for (int& v : projection) {
    if (v < minValue) v = 0;
  }
  const int size = static_cast<int>(projection.size());
  int start = -1;
  auto close = [&](int last) {
    if (last - start + 1 > minRun) {
      bands.emplace_back(start, last);
    } else {
      std::fill(projection.begin() + start, projection.begin() + last + 1, 0);
    }
    start = -1;
  };
  for (int i = 0; i < size; ++i) {
    if (projection[i] != 0) {
      if (start < 0) start = i;
    } else if (start >= 0) {
      close(i - 1);
    }
  }
  // A run that reaches the last entry meets no zero to close it, so it is closed here.
  if (start >= 0) close(size - 1);
}

// Slides the template over nearby placements and keeps the largest sum of pixel products. With a
// height of 20 and y = 50, s is 7 and h is 10, so ty runs from 33 to 46 and the centre from 43 to
// 56. Half the height serves as the offset in x too, which suits a square template.
void matchTemplate(int& x, int& y, const GrayImage& image, const GrayImage& tmpl) {
  const int tw = tmpl.width();
  const int th = tmpl.height();
  const int s = th / 3 + 1;
  const int h = th / 2;
  float best = 0;
  int bestX = x, bestY = y;
  for (int ty = y - h - s; ty < y - h + s; ++ty) {
    for (int tx = x - h - s; tx < x - h + s; ++tx) {
      if (tx < 0 || ty < 0 || ty + th >= image.height() || tx + tw >= image.width()) continue;
      float score = 0;
      for (int j = 0; j < th; ++j) {
        const uint8_t* src = image.row(ty + j) + tx;
        const uint8_t* t = tmpl.row(j);
        for (int i = 0; i < tw; ++i) score += static_cast<float>(src[i] * t[i]);
      }
      // The strict comparison keeps the first of equal placements, the topmost and then the
      // leftmost.
      if (score > best) {
        best = score;
        bestX = tx + h;
        bestY = ty + h;
      }
    }
  }
  x = bestX;
  y = bestY;
}

namespace {

struct BubbleSpot {
  int xc = 0, yc = 0;
  // measurement window, columns x0 <= x < x1 (x1 compared as a float)
  int x0 = 0;
  float x1 = 0;
};

// Ink of the band y0 <= y < y1 per column of T: how many pixels, and how
// far apart its highest and lowest.
void columnProfile(const GrayImage& T, int y0, int y1, std::vector<int>& count, std::vector<int>& extent) {
  const int width = T.width();
  count.assign(width, 0);
  extent.assign(width, 0);
  std::vector<int> top(width, -1), bottom(width, -1);
  for (int y = y0; y < y1; ++y) {
    const uint8_t* row = T.row(y);
    for (int x = 0; x < width; ++x) {
      if (row[x] != 255) continue;
      ++count[x];
      if (top[x] < 0) top[x] = y;
      bottom[x] = y;
    }
  }
  for (int x = 0; x < width; ++x) extent[x] = top[x] < 0 ? 0 : bottom[x] - top[x];
}

// Per column of the template, how far apart its highest and lowest ink.
std::vector<int> templateExtent(const GrayImage& P) {
  std::vector<int> extent(P.width(), 0);
  for (int x = 0; x < P.width(); ++x) {
    int first = -1, last = -1;
    for (int y = 0; y < P.height(); ++y) {
      if (P.row(y)[x] == 0) continue;
      if (first < 0) first = y;
      last = y;
    }
    extent[x] = first < 0 ? 0 : last - first;
  }
  return extent;
}

// Bubble columns straight from the ink, right to left; true when there are
// enough of them, evenly spaced as bubbles are.
bool consistentColumns(const Processor& p, std::vector<int> counts, int bandHeight, std::vector<Band>& cols) {
  const float scale = static_cast<float>(p.m_sheetWidth) / p.m_layoutHeight;
  const float bwPx = p.m_bubbleWidth * scale;
  const float bhPx = p.m_bubbleHeight * scale;
  cols.clear();
  findBands(cols, counts, static_cast<int>(0.1 * bandHeight), static_cast<int>(0.8 * bhPx));
  std::reverse(cols.begin(), cols.end());
  bool consistent = static_cast<int>(cols.size()) >= p.m_numChoices;
  for (size_t i = 0; consistent && i + 1 < cols.size(); ++i) {
    const float d = static_cast<float>(std::abs(cols[i].first - cols[i + 1].first));
    consistent = d <= 1.5f * bwPx && d >= 0.8f * bhPx && d <= 1.2f * bhPx && d >= 0.5f * bwPx;
  }
  return consistent;
}

// Scores scaled to 0 ... 1 from their lowest to their highest; false when all are equal.
bool scaleScores(std::vector<float>& score) {
  float lo = 1.0e9f, hi = 0.0f;
  for (float v : score) {
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  if (hi - lo == 0.0f) return false;
  for (float& v : score) v = (v - lo) / (hi - lo);
  return true;
}

// Costs scaled to 1 for the smallest above 0 down to 0 for the largest (and
// for none); false when they are all equal.
bool scaleCosts(std::vector<float>& cost) {
  float cHi = 0.0f, cLo = 1.0e6f;
  for (float v : cost) {
    cHi = std::max(cHi, v);
    if (v > 0.0f) cLo = std::min(cLo, v);
  }
  if (cHi - cLo == 0.0f) return false;
  for (float& v : cost) v = v <= 0.0f ? 0.0f : 1.0f - (v - cLo) / (cHi - cLo);
  return true;
}

// Where the row template P fits the band best: its overlap with the ink
// and the likeness of its column profile, each scaled, added. False when
// either cannot tell the placements apart.
bool rowOffset(const Processor& p, const GrayImage& T, const GrayImage& P, int y0, int y1,
               const std::vector<int>& colExtent, int* bestX) {
  const int width = T.width();
  const int tw = P.width();
  const int th = P.height();
  // Right edge of the ink as tall as a bubble: the row template must not
  // stop short of it.
  int edge = 0;
  for (int x = 0; x < width; ++x) {
    if (static_cast<float>(colExtent[x]) >= 0.8f * p.m_bubbleRadius) edge = x;
  }

  const int nPos = width - tw;
  if (nPos <= 0) return false;
  std::vector<float> score(nPos, 0.0f);
  const int ys = (y1 - y0) / 2 - th / 2 + y0;
  for (int pos = 0; pos < nPos; ++pos) {
    if (tw + pos < edge) continue;
    float sum = 0;
    for (int j = 0; j < th; ++j) {
      const int y = ys + j;
      if (y < 0 || y >= T.height()) continue;
      const uint8_t* src = T.row(y) + pos;
      const uint8_t* t = P.row(j);
      for (int i = 0; i < tw; ++i) sum += static_cast<float>(src[i] * t[i]);
    }
    score[pos] = sum;
  }
  if (!scaleScores(score)) return false;

  const std::vector<int> tplExtent = templateExtent(P);
  std::vector<float> cost(nPos, -1.0f);
  for (int pos = 0; pos < nPos; ++pos) {
    if (tw + pos < edge) continue;
    int sum = 0;
    for (int i = 0; i < tw; ++i) sum += std::abs(colExtent[pos + i] - tplExtent[i]);
    cost[pos] = static_cast<float>(sum);
  }
  if (!scaleCosts(cost)) return false;

  *bestX = 0;
  float best = 0.0f;
  for (int pos = 0; pos < nPos; ++pos) {
    const float total = score[pos] + cost[pos];
    if (total > best) {
      best = total;
      *bestX = pos;
    }
  }
  return true;
}

// Where the bubbles of the row y0 <= y < y1 of the threshold strip lie,
// from the right (position 0 is the last letter). False when the row cannot
// be placed: all placement scores, or all shape costs, equal.
bool locateRow(const Processor& p, const GrayImage& T, const GrayImage& P, const GrayImage& bubble, int y0, int y1,
               bool refine, std::vector<BubbleSpot>& spots) {
  const int n = p.m_numChoices;
  std::vector<int> colCount, colExtent;
  columnProfile(T, y0, y1, colCount, colExtent);
  std::vector<Band> cols;
  const bool consistent = consistentColumns(p, colCount, y1 - y0, cols);
  int bestX = 0;
  if (!rowOffset(p, T, P, y0, y1, colExtent, &bestX)) return false;

  const float r = p.m_bubbleRadius;
  spots.clear();
  for (int j = 0; j < n && j < static_cast<int>(p.m_rowBubbleCentres.size()); ++j) {
    BubbleSpot spot;
    spot.yc = static_cast<int>(y0 + (y1 - y0) * 0.5);
    if (consistent) {
      const Band& b = cols[j];
      spot.xc = static_cast<int>(b.first + (b.second - b.first) * 0.5);
      spot.x0 = b.first;
      spot.x1 = static_cast<float>(b.second);
    } else {
      spot.xc = static_cast<int>(p.m_rowBubbleCentres[n - 1 - j]) + bestX;
      if (refine) matchTemplate(spot.xc, spot.yc, T, bubble);
      spot.x0 = static_cast<int>(spot.xc - r);
      spot.x1 = spot.xc + r;
    }
    spots.push_back(spot);
  }
  return true;
}

struct Features {
  int score = 0, dim3 = 0, max = 0;
};

// Mean of the grid over the disc of half the bubble radius and over its
// core of a quarter, and the disc's brightest pixel.
Features measureSpot(const GrayImage& G, const BubbleSpot& spot, int y0, int y1, float r) {
  long long n = 0, sum = 0, n4 = 0, sum4 = 0;
  int maxValue = 0;
  const int xStart = std::max(0, spot.x0);
  // A pixel counts only if it lies in the band, the spot's window and the disc, so a narrow window
  // trims the disc. With r = 10.8 the disc takes distances below 5.4 and the core those below 2.7.
  for (int y = std::max(0, y0); y < y1 && y < G.height(); ++y) {
    const uint8_t* row = G.row(y);
    for (int x = xStart; static_cast<float>(x) < spot.x1 && x < G.width(); ++x) {
      const int dx = x - spot.xc, dy = y - spot.yc;
      const float d = std::sqrt(static_cast<float>(dx * dx + dy * dy));
      if (d < r / 2) {
        ++n;
        sum += row[x];
        maxValue = std::max<int>(maxValue, row[x]);
      }
      if (d < r / 4) {
        ++n4;
        sum4 += row[x];
      }
    }
  }
  Features f;
  // Means are cut to whole numbers; a spot with no pixel inside the image yields 0.
  f.score = n ? static_cast<int>(sum / n) : 0;
  f.dim3 = n4 ? static_cast<int>(sum4 / n4) : 0;
  f.max = maxValue;
  return f;
}

// Question rows of a strip: bands of rows with enough ink, each taller than
// three quarters of a bubble.
std::vector<Band> findRows(const Processor& p, const GrayImage& T) {
  std::vector<int> projection(T.height(), 0);
  for (int y = 0; y < T.height(); ++y) {
    const uint8_t* row = T.row(y);
    projection[y] = static_cast<int>(std::count(row, row + T.width(), uint8_t{255}));
  }
  std::vector<Band> rows;
  // The strip's height runs along the layout's width. With bubbles 4 units high, a layout 154 wide
  // and a strip of 600 pixels, the limit is 11.7, cut to 11, so a row needs at least 12 pixel
  // lines.
  findBands(rows, projection, static_cast<int>(0.1 * T.width()),
            static_cast<int>(p.m_bubbleHeight / p.m_layoutWidth * T.height() * 0.75));
  return rows;
}

// Consecutive bubbles of one position must line up within 0.6 of a row pitch.
bool aligned(const Processor& p, const GrayImage& T) {
  const int pitch = static_cast<int>(p.m_bubbleHeight / p.m_layoutWidth * T.height());
  for (int j = 0; j < p.m_numChoices && j < 5; ++j) {
    const auto& points = p.m_choicePoints[j];
    // Each point is compared with the one before it, in x alone, so a slow drift down the column
    // passes. With a pitch of 15, a jump of 10 pixels fails.
    for (size_t i = 1; i < points.size(); ++i) {
      if (points[i - 1].x > 0 && std::abs(points[i].x - points[i - 1].x) > 0.6 * pitch) return false;
    }
  }
  return true;
}

}  // namespace

// The images must be present, as they are dereferenced unchecked. Too few rows returns before
// anything is changed, whereas a row that fails later leaves the earlier rows' maps in m_results.
int Processor::measureColumn(const ImageHandle* grid, const ImageHandle* threshold, const ImageHandle* rowImage,
                             const ImageHandle* bubbleImage, int expectedRows) {
  const GrayImage& T = *threshold->m_image;
  const std::vector<Band> rows = findRows(*this, T);
  if (static_cast<int>(rows.size()) < expectedRows) return kScanTooFewRows;
  for (auto& points : m_choicePoints) points.clear();
  for (const Band& band : rows) {
    // All entries already in m_results count towards the limit, not just this column's.
    if (static_cast<int>(m_results->size()) >= m_numQuestions) break;
    if (!measureRow(grid, threshold, rowImage, bubbleImage, band.first, band.second)) return kScanRowFailed;
  }
  return aligned(*this, T) ? kScanGraded : kScanRowsMisaligned;
}

bool Processor::measureRow(const ImageHandle* grid, const ImageHandle* threshold, const ImageHandle* rowImage,
                           const ImageHandle* bubbleImage, int y0, int y1) {
  std::vector<BubbleSpot> spots;
  if (!locateRow(*this, *threshold->m_image, *rowImage->m_image, *bubbleImage->m_image, y0, y1, m_sheetType == 15,
                 spots)) {
    return false;
  }
  const int n = std::min(m_numChoices, 5);
  std::vector<Features> features(n);
  for (size_t j = 0; j < spots.size() && static_cast<int>(j) < n; ++j) {
    m_choicePoints[j].push_back({static_cast<double>(spots[j].xc), static_cast<double>(spots[j].yc)});
    features[n - 1 - j] = measureSpot(*grid->m_image, spots[j], y0, y1, m_bubbleRadius);
  }
  std::map<std::string, std::string> question;
  for (int letter = 0; letter < n; ++letter) {
    const std::string l(1, kChoiceLetters[letter]);
    question[l + "Score"] = intToString(features[letter].score);
    question[l + "Dim3"] = intToString(features[letter].dim3);
    question[l + "Max"] = intToString(features[letter].max);
  }
  m_results->push_back(std::move(question));
  return true;
}

// Clears nothing: points already in m_choicePoints count towards the question limit and are
// compared by aligned too.
int Processor::measureColumnTrial(const ImageHandle* threshold, const ImageHandle* rowImage,
                                  const ImageHandle* bubbleImage, int expectedRows, int xOffset, int yOffset) {
  const GrayImage& T = *threshold->m_image;
  const std::vector<Band> rows = findRows(*this, T);
  if (static_cast<int>(rows.size()) < expectedRows) return kScanTooFewRows;
  for (const Band& band : rows) {
    if (static_cast<int>(m_choicePoints[0].size()) >= m_numQuestions) break;
    if (!measureRowTrial(threshold, rowImage, bubbleImage, band.first, band.second, xOffset, yOffset)) {
      return kScanRowFailed;
    }
  }
  return aligned(*this, T) ? kScanGraded : kScanRowsMisaligned;
}

bool Processor::measureRowTrial(const ImageHandle* threshold, const ImageHandle* rowImage,
                                const ImageHandle* bubbleImage, int y0, int y1, int xOffset, int yOffset) {
  std::vector<BubbleSpot> spots;
  if (!locateRow(*this, *threshold->m_image, *rowImage->m_image, *bubbleImage->m_image, y0, y1, true, spots)) {
    return false;
  }
  // The offsets are added only to the recorded points, after placement, so they do not affect
  // where the bubbles are found.
  for (size_t j = 0; j < spots.size() && j < m_choicePoints.size(); ++j) {
    m_choicePoints[j].push_back(
        {static_cast<double>(spots[j].xc + xOffset), static_cast<double>(spots[j].yc + yOffset)});
  }
  return true;
}

/*
 * Makes synthetic photos of filled-in sheets together with the ground truth a scanner should find
 * in them. photographSheet distorts the print, places the sheet's corners in the photo, solves the
 * perspective map from those corners, has renderSheet draw the paper and renderView look at it
 * through the map, then derives the truth from the same map, so pixels and truth agree.
 * straightenedSheet takes the same path with a plain scaling in place of the camera. Random
 * variation comes from the seeds alone.
 */
#include "tools/sheetgen/photo.h"

#include "tools/sheetgen/random.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <stdexcept>

namespace sheetgen {
namespace {

using Homography = std::array<double, 9>;  // row-major, h[8] = 1

// Dividing by d gives the perspective; with h[6] and h[7] zero the map is affine. It also cancels
// any common factor of the nine values, so an inverse whose last element is not 1 works here too.
Point apply(const Homography& h, double x, double y) {
  const double d = h[6] * x + h[7] * y + h[8];
  return {(h[0] * x + h[1] * y + h[2]) / d, (h[3] * x + h[4] * y + h[5]) / d};
}

// The map taking from[k] to to[k], k = 0 ... 3.
Homography solveHomography(const Point from[4], const Point to[4]) {
  // Eight unknowns need two equations per corner. Multiplying u = (h0 x + h1 y + h2) / (h6 x + h7
  // y + 1) by its denominator makes it linear, which gives r1; v gives r2 in the same way. Column
  // 8 holds the right-hand side.
  double a[8][9] = {};
  for (int k = 0; k < 4; ++k) {
    const double x = from[k].x, y = from[k].y, u = to[k].x, v = to[k].y;
    const double r1[9] = {x, y, 1, 0, 0, 0, -x * u, -y * u, u};
    const double r2[9] = {0, 0, 0, x, y, 1, -x * v, -y * v, v};
    std::copy(r1, r1 + 9, a[2 * k]);
    std::copy(r2, r2 + 9, a[2 * k + 1]);
  }
  for (int c = 0; c < 8; ++c) {
    int pivot = c;
    for (int r = c + 1; r < 8; ++r) {
      // The row exchange is needed even for ordinary sheets: the corner (0, 0) puts a zero in
      // a[0][0], which could not be divided by.
      if (std::fabs(a[r][c]) > std::fabs(a[pivot][c])) pivot = r;
    }
    // No usable pivot means that the corners do not fix a map, for instance when three of them lie
    // on one line.
    if (std::fabs(a[pivot][c]) < 1e-12) throw std::runtime_error("degenerate sheet corners");
    std::swap(a[c], a[pivot]);
    // Clears the column above the pivot as well as below it, so the matrix ends up diagonal and
    // each unknown is a single division, without back substitution.
    for (int r = 0; r < 8; ++r) {
      if (r == c) continue;
      const double f = a[r][c] / a[c][c];
      for (int k = c; k < 9; ++k) a[r][k] -= f * a[c][k];
    }
  }
  Homography h{};
  for (int i = 0; i < 8; ++i) h[i] = a[i][8] / a[i][i];
  h[8] = 1;
  return h;
}

// The adjugate divided by the determinant. A, B and C are the cofactors of the first row, used
// both for the determinant and as the first column of the result.
Homography invert(const Homography& m) {
  const double a = m[0], b = m[1], c = m[2], d = m[3], e = m[4], f = m[5], g = m[6], h = m[7], i = m[8];
  const double A = e * i - f * h, B = -(d * i - f * g), C = d * h - e * g;
  const double det = a * A + b * B + c * C;
  if (std::fabs(det) < 1e-18) throw std::runtime_error("singular view");
  Homography r = {A, -(b * i - c * h), b * f - c * e, B, a * i - c * g, -(a * f - c * d), C, -(a * h - b * g),
                  a * e - b * d};
  for (double& v : r) v /= det;
  return r;
}

struct Effects {
  double blur = 0, noise = 0, exposure = 1, gradient = 0, lightAngle = 0, vignette = 0, shadow = 0;
  double background = 80;
  uint64_t seed = 1;
};

// Blurs in place, first along the rows into tmp, then down the columns back into img. Pixels
// beyond an edge repeat the edge pixel, so borders do not darken. A sigma below 0.3 leaves the
// image as it is.
void gaussianBlur(std::vector<float>& img, int w, int h, double sigma) {
  if (sigma < 0.3) return;
  // Three sigmas each way: sigma 1.2 gives radius 4 and 9 weights.
  const int radius = static_cast<int>(std::ceil(3 * sigma));
  std::vector<float> kernel(2 * radius + 1);
  double sum = 0;
  for (int k = -radius; k <= radius; ++k) sum += kernel[k + radius] = static_cast<float>(std::exp(-k * k / (2 * sigma * sigma)));
  // Weights that add up to 1 keep the overall brightness.
  for (float& k : kernel) k = static_cast<float>(k / sum);
  std::vector<float> tmp(img.size());
  for (int y = 0; y < h; ++y) {
    const float* src = img.data() + static_cast<size_t>(y) * w;
    float* dst = tmp.data() + static_cast<size_t>(y) * w;
    for (int x = 0; x < w; ++x) {
      float acc = 0;
      for (int k = -radius; k <= radius; ++k) acc += kernel[k + radius] * src[std::clamp(x + k, 0, w - 1)];
      dst[x] = acc;
    }
  }
  // Sums whole rows at a time rather than walking down each column, which keeps memory access
  // sequential.
  std::vector<float> acc(static_cast<size_t>(w));
  for (int y = 0; y < h; ++y) {
    std::fill(acc.begin(), acc.end(), 0.0f);
    for (int k = -radius; k <= radius; ++k) {
      const float* src = tmp.data() + static_cast<size_t>(std::clamp(y + k, 0, h - 1)) * w;
      const float kv = kernel[k + radius];
      for (int x = 0; x < w; ++x) acc[x] += kv * src[x];
    }
    std::copy(acc.begin(), acc.end(), img.begin() + static_cast<ptrdiff_t>(y) * w);
  }
}

// Renders the view of the paper through toPhoto (sheet units -> photo pixels).
std::vector<uint8_t> renderView(const Raster& paper, const Homography& toPhoto, int w, int h, const Effects& fx) {
  // Works backwards from each photo pixel to the sheet, so every pixel gets a value however the
  // map stretches the paper.
  const Homography toSheet = invert(toPhoto);
  Random rng(fx.seed);
  // The desk: a grey with broad, soft variations.
  double phase[6];
  // The draws for desk and shadow are made even when the shadow is off, so turning it on does not
  // change the noise drawn afterwards from the same seed.
  for (double& p : phase) p = rng.uniform(0, 2 * M_PI);
  const double diag = std::hypot(w, h);
  const double cx = w / 2.0, cy = h / 2.0;
  const double la = fx.lightAngle * M_PI / 180;
  // A soft shadow beyond a line through a random point.
  const double sa = rng.uniform(0, 2 * M_PI);
  const double sx = rng.uniform(0.2, 0.8) * w, sy = rng.uniform(0.2, 0.8) * h;

  std::vector<float> img(static_cast<size_t>(w) * h);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      double refl = 0;
      for (int sub = 0; sub < 4; ++sub) {
        // Four samples per pixel, at 0.25 and 0.75 in each direction, soften edges. Pixel x covers
        // x to x + 1, so its centre is at x + 0.5.
        const double px = x + 0.25 + 0.5 * (sub & 1), py = y + 0.25 + 0.5 * (sub >> 1);
        const Point s = apply(toSheet, px, py);
        float v = paper.sample(s.x, s.y);
        // A negative sample counts as beyond the paper and shows the desk instead.
        if (v < 0) {
          v = static_cast<float>(fx.background / 255.0 *
                                 (1 + 0.04 * std::sin(px / diag * 9 + phase[0]) * std::sin(py / diag * 7 + phase[1]) +
                                  0.03 * std::sin((px + py) / diag * 23 + phase[2])));
        }
        refl += v / 4;
      }
      // proj runs from -1 to 1 at most, as a corner is half a diagonal from the centre; a gradient
      // of 0.2 thus scales the light between 0.8 and 1.2. r2 is 0 in the centre and 1 at the
      // corners.
      const double proj = ((x - cx) * std::cos(la) + (y - cy) * std::sin(la)) / (diag / 2);
      const double r2 = ((x - cx) * (x - cx) + (y - cy) * (y - cy)) / (diag * diag / 4);
      double light = (1 + fx.gradient * proj) * (1 - fx.vignette * r2);
      if (fx.shadow > 0) {
        // A logistic step across the line: half the shadow on the line itself, about 98 % of it 12
        // % of the diagonal beyond. With shadow 0.4 the light falls to 0.8 and then to about 0.61.
        const double side = ((x - sx) * std::cos(sa) + (y - sy) * std::sin(sa)) / (0.12 * diag);
        light *= 1 - fx.shadow / (1 + std::exp(-side * 4));
      }
      img[static_cast<size_t>(y) * w + x] = static_cast<float>(255.0 * fx.exposure * refl * light);
    }
  }
  // Blur comes before noise, since blurring afterwards would smooth the noise away. The values are
  // still unclipped floats here, so overexposed areas spread at their full brightness.
  gaussianBlur(img, w, h, fx.blur);
  std::vector<uint8_t> out(img.size());
  for (size_t i = 0; i < img.size(); ++i) {
    const double v = img[i] + (fx.noise > 0 ? fx.noise * rng.gaussian() : 0.0);
    // Clamping must precede the narrowing cast, or 260 would wrap round to 4.
    out[i] = static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L));
  }
  return out;
}

// Choices 0 and 2 give "AC"; a question without marks gives "-".
std::string lettersOf(const std::vector<int>& choices) {
  std::string s;
  for (int c : choices) s.push_back(static_cast<char>('A' + c));
  return s.empty() ? "-" : s;
}

// Choices 0 and 2 give "1, 3"; unlike lettersOf, no marks give an empty string.
std::string ordinalsOf(const std::vector<int>& choices) {
  std::string s;
  for (int c : choices) s += (s.empty() ? "" : ", ") + std::to_string(c + 1);
  return s;
}

// Appends one entry per question, marked or not, so index 0 is question 1. Marks outside the
// layout are skipped, repeated ones count once, and sorting makes the result independent of their
// order. A mark's darkness and coverage play no part.
void fillAnswers(const SheetGeometry& g, const SheetContent& content, GroundTruth* t) {
  std::vector<std::vector<int>> marked(static_cast<size_t>(g.layout.questions));
  for (const Mark& m : content.marks) {
    if (m.question < 1 || m.question > g.layout.questions || m.choice < 0 || m.choice >= g.layout.choices) continue;
    auto& q = marked[static_cast<size_t>(m.question - 1)];
    if (std::find(q.begin(), q.end(), m.choice) == q.end()) q.push_back(m.choice);
  }
  for (auto& q : marked) {
    std::sort(q.begin(), q.end());
    t->answers.push_back(lettersOf(q));
    t->answerOrdinals.push_back(ordinalsOf(q));
  }
}

// The first match wins when a bubble is marked twice. The pointer leads into content.marks and is
// valid only as long as that is unchanged.
const Mark* markAt(const SheetContent& content, int question, int choice) {
  for (const Mark& m : content.marks) {
    if (m.question == question && m.choice == choice) return &m;
  }
  return nullptr;
}

}  // namespace

uint8_t lumaOf(uint8_t r, uint8_t g, uint8_t b) {
  // The weights add up to 1000, so a grey keeps its value and white stays 255; 500 rounds to
  // nearest. Pure red gives 76745 / 1000 = 76.
  return static_cast<uint8_t>((299u * r + 587u * g + 114u * b + 500u) / 1000u);
}

Photo photographSheet(const SheetGeometry& layoutG, const SheetContent& content, const PhotoSpec& shot) {
  if (shot.width < 16 || shot.height < 16) throw std::invalid_argument("photo too small");
  // Phrased as a negated "greater than", so that NaN is refused too.
  if (!(shot.printScaleX > 0 && shot.printScaleY > 0 && shot.ringPitch > 0 && shot.ringSize > 0 && shot.ringStroke > 0)) {
    throw std::invalid_argument("print factors must be positive");
  }
  const SheetGeometry g = printedGeometry(layoutG, shot.ringPitch, shot.ringSize, shot.ringStroke);
  const double A = g.layout.across, L = g.layout.along;
  // The printed sheet's size on the paper, which the camera sees.
  const double printedA = A * shot.printScaleX, printedL = L * shot.printScaleY;
  const double phi = (shot.quarterTurns % 4 * 90 + shot.angle) * M_PI / 180;
  // With y pointing down a positive angle turns clockwise: at 90 degrees (1, 0) becomes (0, 1).
  auto rot = [&](double x, double y) { return Point{x * std::cos(phi) - y * std::sin(phi), x * std::sin(phi) + y * std::cos(phi)}; };

  const Point sheetCorners[4] = {{0, 0}, {A, 0}, {0, L}, {A, L}};
  double minX = 1e18, maxX = -1e18, minY = 1e18, maxY = -1e18;
  Point rotated[4];
  for (int k = 0; k < 4; ++k) {
    // Print scaling enters only through the corners. The map is solved from unscaled sheet units,
    // so it carries the scaling for drawing and truth alike.
    rotated[k] = rot((sheetCorners[k].x - A / 2) * printedA / A, (sheetCorners[k].y - L / 2) * printedL / L);
    minX = std::min(minX, rotated[k].x);
    maxX = std::max(maxX, rotated[k].x);
    minY = std::min(minY, rotated[k].y);
    maxY = std::max(maxY, rotated[k].y);
  }
  // Photo pixels per unit. At fill 1 the turned sheet's bounding box just fits: an upright 98 x
  // 154 sheet in 1000 x 1400 allows min(10.20, 9.09), and fill 0.9 makes that 8.18.
  const double ppu = shot.fill * std::min(shot.width / (maxX - minX), shot.height / (maxY - minY));
  const Point c = {shot.width / 2.0 + shot.shiftX * shot.width, shot.height / 2.0 + shot.shiftY * shot.height};
  const double halfW = (maxX - minX) * ppu / 2, halfH = (maxY - minY) * ppu / 2;
  Point photoCorners[4];
  for (int k = 0; k < 4; ++k) {
    // Offsets from the sheet's centre; with tiltY 0.1 the lower edge grows 10 % wider and the
    // upper edge 10 % narrower.
    const double dx = rotated[k].x * ppu, dy = rotated[k].y * ppu;
    // Keystone: the nearer side of the sheet looks larger.
    photoCorners[k] = {c.x + dx * (1 + shot.tiltY * dy / halfH), c.y + dy * (1 + shot.tiltX * dx / halfW)};
  }
  const Homography toPhoto = solveHomography(sheetCorners, photoCorners);

  // The paper is drawn finer than the photo, and finer still when tilt enlarges one side. 8.18
  // pixels per unit without tilt gives 13.1; the limits bound detail and memory.
  const double rasterPpu = std::clamp(1.6 * ppu * (1 + std::fabs(shot.tiltX) + std::fabs(shot.tiltY)), 6.0, 20.0);
  SheetGeometry paperGeometry = g;
  paperGeometry.paperMargin = shot.paperMargin;
  const bool colour = std::any_of(content.marks.begin(), content.marks.end(),
                                  [](const Mark& m) { return m.ink != Ink::Pencil; });

  Effects fx;
  fx.blur = shot.blur;
  fx.noise = shot.noise;
  fx.exposure = shot.exposure;
  fx.gradient = shot.lightGradient;
  fx.lightAngle = shot.lightAngle;
  fx.vignette = shot.vignette;
  fx.shadow = shot.shadow;
  fx.background = shot.background;
  fx.seed = shot.seed;

  Photo photo;
  photo.width = shot.width;
  photo.height = shot.height;
  if (!colour) {
    const Raster paper = renderSheet(paperGeometry, content, rasterPpu, shot.seed * 31 + 7);
    photo.grey = renderView(paper, toPhoto, shot.width, shot.height, fx);
  } else {
    // One view per channel, the same light on each, the marks' ink apart.
    const size_t n = static_cast<size_t>(shot.width) * shot.height;
    photo.rgb.resize(3 * n);
    for (int ch = 0; ch < 3; ++ch) {
      // Every channel gets the same paper seed, and renderView the same fx.seed, so desk, shadow
      // and noise match across channels.
      const Raster paper = renderSheet(paperGeometry, content, rasterPpu, shot.seed * 31 + 7, ch);
      const std::vector<uint8_t> v = renderView(paper, toPhoto, shot.width, shot.height, fx);
      for (size_t i = 0; i < n; ++i) photo.rgb[3 * i + static_cast<size_t>(ch)] = v[i];
    }
    photo.grey.resize(n);
    // Grey is computed before mirroring, so both images are flipped alike below.
    for (size_t i = 0; i < n; ++i) photo.grey[i] = lumaOf(photo.rgb[3 * i], photo.rgb[3 * i + 1], photo.rgb[3 * i + 2]);
  }
  if (shot.mirror) {
    for (int y = 0; y < shot.height; ++y) {
      auto row = photo.grey.begin() + static_cast<ptrdiff_t>(y) * shot.width;
      std::reverse(row, row + shot.width);
      if (!photo.rgb.empty()) {
        auto* px = photo.rgb.data() + static_cast<size_t>(y) * shot.width * 3;
        // Swaps whole pixels, as reversing the bytes would also exchange red and blue. The middle
        // column of an odd width stays put.
        for (int x = 0; x < shot.width / 2; ++x) {
          for (int k = 0; k < 3; ++k) std::swap(px[3 * x + k], px[3 * (shot.width - 1 - x) + k]);
        }
      }
    }
  }

  // Ground truth, in the scanner's pixel coordinates (pixel centres at whole numbers).
  auto toScanner = [&](double u, double v) {
    Point p = apply(toPhoto, u, v);
    // The map counts from pixel edges, the truth from pixel centres. The shift must come before
    // mirroring, where column 0 of 1000 becomes 999.
    p.x -= 0.5;
    p.y -= 0.5;
    if (shot.mirror) p.x = shot.width - 1 - p.x;
    return p;
  };
  GroundTruth& t = photo.truth;
  t.type = g.layout.type;
  t.studentId = content.studentId;
  t.qrText = qrText(content.studentId, g.layout.type);
  t.quarterTurns = shot.quarterTurns % 4;
  t.angle = shot.angle;
  t.mirrored = shot.mirror;
  static const int kOrientation[4] = {0, 3, 2, 1};  // clockwise quarter turns -> QR orientation code
  t.orientation = kOrientation[t.quarterTurns];
  Point found[4];
  // sheetCorners stays in the sheet's own order, so for an upside-down sheet its first entry lies
  // at the lower right of the photo.
  for (int k = 0; k < 4; ++k) found[k] = t.sheetCorners[k] = toScanner(sheetCorners[k].x, sheetCorners[k].y);
  // As a finder sees them: by position in the photo.
  auto pick = [&](auto better) {
    Point best = found[0];
    for (const Point& p : found) {
      if (better(p, best)) best = p;
    }
    return best;
  };
  // The smallest x + y is the upper left, the largest x - y the upper right, the smallest x - y
  // the lower left and the largest x + y the lower right.
  t.outlineCorners[0] = pick([](const Point& a, const Point& b) { return a.x + a.y < b.x + b.y; });
  t.outlineCorners[1] = pick([](const Point& a, const Point& b) { return a.x - a.y > b.x - b.y; });
  t.outlineCorners[2] = pick([](const Point& a, const Point& b) { return a.x - a.y < b.x - b.y; });
  t.outlineCorners[3] = pick([](const Point& a, const Point& b) { return a.x + a.y > b.x + b.y; });
  fillAnswers(g, content, &t);
  for (const BubblePlace& b : g.bubbles) {
    TruthBubble tb;
    tb.question = b.question;
    tb.choice = b.choice;
    // Uses the distorted print's centres, so the truth follows an altered ring pitch.
    tb.photo = toScanner(b.centre.x, b.centre.y);
    if (const Mark* m = markAt(content, b.question, b.choice)) {
      tb.marked = true;
      tb.darkness = m->darkness;
      tb.coverage = m->coverage;
    }
    t.bubbles.push_back(tb);
  }
  return photo;
}

// The sheet as perfect straightening would give it: no perspective, default light, no blur or
// noise, and the outline's centre line on the image's edge. It is rendered in grey alone, whatever
// the marks' ink.
Photo straightenedSheet(const SheetGeometry& g, const SheetContent& content) {
  const int K = g.layout.rectifiedWidth, Hr = g.rectifiedHeight;
  // Each axis has its own scale because rectifiedHeight was rounded down.
  const Homography toImage = {K / static_cast<double>(g.layout.across), 0, 0, 0, Hr / static_cast<double>(g.layout.along),
                              0, 0, 0, 1};
  const Raster paper = renderSheet(g, content, 4 * std::max(g.pixelsAcross, g.pixelsAlong), 7);
  Effects fx;
  Photo photo;
  photo.width = K;
  photo.height = Hr;
  photo.grey = renderView(paper, toImage, K, Hr, fx);
  photo.truth.type = g.layout.type;
  photo.truth.studentId = content.studentId;
  photo.truth.qrText = qrText(content.studentId, g.layout.type);
  fillAnswers(g, content, &photo.truth);
  for (const BubblePlace& b : g.bubbles) {
    TruthBubble tb;
    tb.question = b.question;
    tb.choice = b.choice;
    // The same half-pixel shift as in photographSheet: for type 0, x = 49 gives 162.5 - 0.5 = 162,
    // the middle of 325 columns.
    tb.photo = {b.centre.x * K / g.layout.across - 0.5, b.centre.y * Hr / g.layout.along - 0.5};
    tb.marked = markAt(content, b.question, b.choice) != nullptr;
    photo.truth.bubbles.push_back(tb);
  }
  return photo;
}

}  // namespace sheetgen

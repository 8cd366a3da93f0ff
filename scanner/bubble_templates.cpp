/*
 * Computes three radii in pixels from a bubble's height and draws from them the templates that the
 * grading step hands to measureColumn. One routine draws both, a row of rings with a mark on the
 * left and a single ring. The grid's filter kernels take their radii from the same function, so
 * templates and filter share one scale.
 */
#include "scanner/bubble_templates.h"

#include "scanner/processor.h"

#include <algorithm>
#include <cmath>

// Below 4.5 units the bands are fixed allowances, above that shares of the height. At 10 pixels a
// unit, height 4 gives radii of about 34.5, 20.5 and 15.5, height 6 about 45, 31.5 and 24.
RingRadii ringRadii(float bh, float s) {
  RingRadii r;
  if (bh < 4.5f) {
    r.outer = static_cast<float>(static_cast<float>(bh + 2.9) * 0.5 * s);
    r.middle = static_cast<float>((bh + 0.1) * 0.5 * s);
    r.inner = static_cast<float>(static_cast<float>(bh - 0.9) * 0.5 * s);
  } else {
    r.outer = static_cast<float>(static_cast<float>(1.5 * bh) * 0.5 * s);
    r.middle = static_cast<float>(static_cast<float>(1.05 * bh) * 0.5 * s);
    r.inner = static_cast<float>(static_cast<float>(0.8 * bh) * 0.5 * s);
  }
  r.outerSq = r.outer * r.outer + 0.5f;
  r.middleSq = r.middle * r.middle + 0.5f;
  r.innerSq = r.inner * r.inner + 0.5f;
  return r;
}

namespace {

// m empty rings of the middle radius and ring width down to the inner one,
// g pixels apart, after a short mark on the left; drawn with 16 samples a
// pixel. centres gets the x of every ring.
ImageHandle* drawIdealRow(const Processor& p, int m, float g, std::vector<float>* centres) {
  const float s = static_cast<float>(p.m_sheetWidth) / p.m_layoutHeight;
  const RingRadii radii = ringRadii(p.m_bubbleHeight, s);
  const float R = radii.middle;
  const float outerBound = radii.middleSq;
  const float innerBound = radii.innerSq;

  const float x0 = 0.75f * g + 1.0f;
  float pos = x0 + g;
  std::vector<float> cx;
  // With R = 20, g = 8 and two rings, x0 is 7, the centres are 35 and 83 and the width is 105: no
  // gap follows the last ring.
  for (int k = 0; k < m; ++k) {
    cx.push_back(R + pos);
    pos = pos + 2.0f * R;
    if (k + 1 < m) pos = pos + g;
  }
  const int width = static_cast<int>((pos + 1.0f) + 1.0f);
  const int height = static_cast<int>((2.0f * R + 2.0f) + 1.0f);

  ImagePtr image(allocImage(width, height));
  GrayImage& img = *image->m_image;
  std::fill(img.pixels(), img.pixels() + static_cast<size_t>(width) * height, uint8_t{0});

  const float markTop = (R + 1.0f) - 0.375f * g;
  const float markBottom = (R + 1.0f) + 0.375f * g;
  const float cy = static_cast<float>(height / 2);
  // A pixel wholly inside a ring collects 16 x 15 = 240, one inside the mark 16 x 7 = 112; the cap
  // stops sums from wrapping past 255.
  auto add = [](uint8_t& px, int v) { px = static_cast<uint8_t>(std::min(255, px + v)); };
  for (float y = 0; y < height; y += 0.25f) {
    uint8_t* row = img.row(static_cast<int>(y));
    for (float x = 0; x < width; x += 0.25f) {
      uint8_t& px = row[static_cast<int>(x)];
      if (x >= 1.0f && x <= x0 && y >= markTop && y <= markBottom) add(px, 7);
      for (float c : cx) {
        const float d2 = (c - x) * (c - x) + (cy - y) * (cy - y);
        if (d2 >= innerBound && d2 <= outerBound) add(px, 15);
      }
    }
  }
  if (centres) *centres = std::move(cx);
  return image.release();
}

}  // namespace

ImageHandle* Processor::makeIdealRowImage() {
  m_rowBubbleCentres.clear();
  const float gap = (m_bubbleWidth - m_bubbleHeight) * static_cast<float>(m_sheetWidth) / m_layoutHeight;
  ImageHandle* image = drawIdealRow(*this, m_numChoices, gap, &m_rowBubbleCentres);
  const GrayImage& img = *image->m_image;
  sendImage(img.pixels(), img.width(), img.height(), "IdealRowImage.png");
  return image;
}

ImageHandle* Processor::makeIdealBubbleImage() {
  // Without a gap the mark shrinks to at most one sample. The null leaves the row's centres in
  // m_rowBubbleCentres untouched.
  ImageHandle* image = drawIdealRow(*this, 1, 0.0f, nullptr);
  const GrayImage& img = *image->m_image;
  sendImage(img.pixels(), img.width(), img.height(), "IdealBubbleImage.png");
  return image;
}

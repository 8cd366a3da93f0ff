#include "host/photo_luma.h"

namespace {

// A grey over white paper, as far as the alpha lets it show.
inline uint8_t overWhite(uint32_t grey, uint32_t alpha) {
  return static_cast<uint8_t>((grey * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

}  // namespace

void lumaOfColour(const uint8_t* pixels, size_t count, int channels, uint8_t* grey) {
  if (channels == 2) {
    for (size_t i = 0; i < count; ++i, pixels += 2) grey[i] = overWhite(pixels[0], pixels[1]);
    return;
  }
  for (size_t i = 0; i < count; ++i, pixels += channels) {
    const uint32_t luma = (299u * pixels[0] + 587u * pixels[1] + 114u * pixels[2] + 500u) / 1000u;
    grey[i] = channels == 4 ? overWhite(luma, pixels[3]) : static_cast<uint8_t>(luma);
  }
}

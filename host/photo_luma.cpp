/*
 * Turns interleaved colour pixels into one grey byte each, in integer arithmetic.
 */
#include "host/photo_luma.h"

void lumaOfColour(const uint8_t* pixels, size_t count, int channels, uint8_t* grey) {
  for (size_t i = 0; i < count; ++i, pixels += channels) {
    const uint32_t luma = (299u * pixels[0] + 587u * pixels[1] + 114u * pixels[2] + 500u) / 1000u;
    if (channels == 4) {
      const uint32_t a = pixels[3];
      // Black at alpha 128 gives (0 + 255 * 127 + 127) / 255 = 127.
      grey[i] = static_cast<uint8_t>((luma * a + 255u * (255u - a) + 127u) / 255u);
    } else {
      grey[i] = static_cast<uint8_t>(luma);
    }
  }
}

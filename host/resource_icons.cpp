// The class icons: a filled answer bubble with a check mark at 48, 32 and 16
// pixels, each at 4, 8 and 32 bits per pixel. The pixels are drawn at build
// time (host/icon_art.cpp); here they are only copied, on first use.
#include "host/resources.h"

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace {

using platform::IconGroup;
using platform::IconImage;

struct IconPixels {
  int size;
  int bitsPerPixel;
  const uint32_t* palette;
  size_t paletteSize;
  const uint8_t* pixels;
  size_t pixelBytes;
};

#include "host/icon_pixels.inc"

IconGroup group() {
  IconGroup g;
  for (const IconPixels& p : kIconImages) {
    IconImage im;
    im.size = p.size;
    im.bitsPerPixel = p.bitsPerPixel;
    im.palette.assign(p.palette, p.palette + p.paletteSize);
    im.pixels.assign(p.pixels, p.pixels + p.pixelBytes);
    g.images.push_back(std::move(im));
  }
  return g;
}

}  // namespace

const platform::IconGroup* iconResource(int id) {
  if (id != IDI_QELHOST && id != IDI_SMALL) return nullptr;
  static const IconGroup icon = group();
  static const IconGroup small = group();
  return id == IDI_QELHOST ? &icon : &small;
}

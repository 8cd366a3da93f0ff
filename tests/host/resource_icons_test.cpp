#include "host/icon_art.h"
#include "host/resources.h"

#include <gtest/gtest.h>

namespace {

// The icons come from pixels drawn at build time: they must be the drawing,
// byte for byte, in both groups.
TEST(ResourceIcons, BothGroupsHoldTheDrawnImages) {
  const platform::IconGroup drawn = drawIconGroup();
  ASSERT_EQ(9u, drawn.images.size());
  for (int id : {IDI_QELHOST, IDI_SMALL}) {
    const platform::IconGroup* g = iconResource(id);
    ASSERT_NE(nullptr, g) << id;
    ASSERT_EQ(drawn.images.size(), g->images.size()) << id;
    for (size_t i = 0; i < drawn.images.size(); ++i) {
      const platform::IconImage& a = drawn.images[i];
      const platform::IconImage& b = g->images[i];
      EXPECT_EQ(a.size, b.size) << id << "/" << i;
      EXPECT_EQ(a.bitsPerPixel, b.bitsPerPixel) << id << "/" << i;
      EXPECT_EQ(a.palette, b.palette) << id << "/" << i;
      EXPECT_EQ(a.pixels, b.pixels) << id << "/" << i;
      EXPECT_EQ(static_cast<size_t>(a.size * a.size * (a.bitsPerPixel == 32 ? 4 : 1)), b.pixels.size());
    }
  }
  EXPECT_NE(iconResource(IDI_QELHOST), iconResource(IDI_SMALL));
  EXPECT_EQ(nullptr, iconResource(IDC_QELHOST));
}

}  // namespace

// Grey from a colour photo: the luma of each pixel, as ink of any colour
// looks dark to the eye, not only its red part.
#pragma once

#include <cstddef>
#include <cstdint>

// pixels: count pixels of 3 (RGB) or 4 (RGBA) bytes. grey gets the BT.601
// luma (0.299 R + 0.587 G + 0.114 B, rounded), RGBA over a white background.
void lumaOfColour(const uint8_t* pixels, size_t count, int channels, uint8_t* grey);

// Grey from a colour photo: the luma of each pixel, as ink of any colour
// looks dark to the eye, not only its red part.
#pragma once

#include <cstddef>
#include <cstdint>

// pixels: count pixels of 2 (grey, alpha), 3 (RGB) or 4 (RGBA) bytes. grey
// gets the BT.601 luma (0.299 R + 0.587 G + 0.114 B, rounded); with alpha,
// over a white background. grey may be pixels itself: each pixel is read
// before its grey is stored.
void lumaOfColour(const uint8_t* pixels, size_t count, int channels, uint8_t* grey);

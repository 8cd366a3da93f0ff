// The radii of a printed bubble in pixels of the straightened sheet, and the
// synthetic templates drawn from them.
#pragma once

struct RingRadii {
  float outer = 0, outerSq = 0;    // R1 and R1^2 + 0.5
  float middle = 0, middleSq = 0;  // R2 and R2^2 + 0.5
  float inner = 0, innerSq = 0;    // R3 and R3^2 + 0.5
};

// bubbleHeight in layout units; pixelsPerUnit is the sheet's width in pixels
// over the layout's height in units.
RingRadii ringRadii(float bubbleHeight, float pixelsPerUnit);

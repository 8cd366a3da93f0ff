// A photo's PNG decoded row by row straight to grey: the pixel data is
// inflated one row at a time and each row greyed as soon as it is
// unfiltered, so that nothing but the grey image is held, whatever the
// photo's colour type (a whole decoded RGBA photo is four times its grey).
#pragma once

#include <cstddef>
#include <cstdint>

struct PngHeader {
  unsigned width = 0, height = 0;
  unsigned colourType = 0;  // 0 grey, 2 RGB, 3 palette, 4 grey and alpha, 6 RGBA
  unsigned bitDepth = 0;
  bool interlaced = false;
};

// Whether decodeRowsToGrey takes photos of this header: 8 or 16 bits a
// sample, grey, grey and alpha, RGB or RGBA, not interlaced. Others go to
// the general decoder.
bool rowDecodable(const PngHeader& header);

// Into grey (width x height bytes, the caller's): 16-bit samples by their
// high byte, colour by its luma, alpha over white; a transparency chunk is
// not used. False when the file is not what a plain decode would accept
// (a checksum, the compressed stream, a filter type, more or less pixel
// data than the header's size, an unknown critical chunk): the general
// decoder then says what is wrong with it.
bool decodeRowsToGrey(const uint8_t* png, size_t size, const PngHeader& header, uint8_t* grey);

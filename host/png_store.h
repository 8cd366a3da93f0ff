// Graded photos kept on disk as PNG files.
#pragma once

#include "platform/system_time.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

// 32 bits a pixel, bytes blue, green, red, alpha; rows of `stride` bytes.
struct GrayBitmap {
  int width = 0;
  int height = 0;
  int stride = 0;
  std::vector<uint8_t> bits;
};

// blue = green = red = the grey value, alpha 255. Null when it cannot be made.
std::unique_ptr<GrayBitmap> createBitmapFromGrayscale(const uint8_t* grey, int width, int height);

// Writes the bitmap as a PNG into the scans folder under a name made from the
// local time and the tick count. False when it was not written.
bool saveImageToDisk(const GrayBitmap* bitmap);

// "Scan_YYYY-MM-DD_hh_mm_ss_TTTTTTTT.png" with the tick in upper-case hex.
std::string scanFileName(const platform::LocalTime& time, uint32_t tick);

// The folder the scans go to, ending in "/"; empty when there is none.
std::string scanFolder();

// The bitmap as PNG file bytes; empty when encoding fails.
std::vector<uint8_t> encodeBitmapPng(const GrayBitmap& bitmap);

// A PNG file as pieces, in the file's order.
using PngPieces = std::vector<std::vector<uint8_t>>;

// width x height grey bytes as an 8-bit grey PNG file, its rows deflated
// in bands on the scanner's threads; no pieces when encoding fails or once
// *cancelled is set.
PngPieces encodeGreyPngPieces(const uint8_t* grey, int width, int height,
                              const std::atomic<bool>* cancelled = nullptr);
// The same, joined.
std::vector<uint8_t> encodeGreyPng(const uint8_t* grey, int width, int height);

// saveImageToDisk for a PNG already encoded: the same folder, name and
// diagnostics. False when it was not written.
bool savePngToDisk(const PngPieces& png);

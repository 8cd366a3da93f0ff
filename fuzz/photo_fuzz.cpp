// A "processImage" photo: base64 decoding, the PNG decoder with its limits
// and the scanner's pipeline on the grey pixels, as the host runs them. The
// first byte chooses what the rest is: PNG bytes, their chunk checksums put
// right and sent base64-encoded as a browser sends them (even), or the base64
// text itself (odd). Photos above
// kFuzzPixels are left out so that a run stays fast: the limits themselves
// are checked from the header, before any decoding, whatever the size.
#include "host/answer_sheet.h"
#include "host/host_state.h"
#include "platform/debug_output.h"
#include "tests/host/pipe_support.h"

#include <lodepng.h>

#include <cstddef>
#include <cstdint>
#include <string>

namespace {

constexpr uint64_t kFuzzPixels = 512 * 512;

// Mutated chunks would nearly all fail their checksum and never reach the
// decoder's inner parts: the checksums of PNG bytes are put right first.
void fixChunkChecksums(std::string& png) {
  auto* bytes = reinterpret_cast<unsigned char*>(png.data());
  size_t at = 8;
  while (at + 12 <= png.size()) {
    const size_t length = static_cast<size_t>(bytes[at]) << 24 | static_cast<size_t>(bytes[at + 1]) << 16 |
                          static_cast<size_t>(bytes[at + 2]) << 8 | bytes[at + 3];
    if (length > png.size() - at - 12) break;
    lodepng_chunk_generate_crc(bytes + at);
    at += length + 12;
  }
}

bool small(const std::string& png) {
  unsigned w = 0, h = 0;
  LodePNGState state;
  lodepng_state_init(&state);
  unsigned error =
      lodepng_inspect(&w, &h, &state, reinterpret_cast<const unsigned char*>(png.data()), png.size());
  lodepng_state_cleanup(&state);
  return error != 0 || uint64_t{w} * h <= kFuzzPixels;  // a broken header is refused at once anyway
}

bool setUp() {
  platform::setDebugSink([](std::string_view) {});
  m_bStoreLocalImages = 0;
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data + 1), size - 1);
  if (!(data[0] & 1)) fixChunkChecksums(rest);
  std::string text = (data[0] & 1) ? rest : qeltest::base64(rest);
  if (!small(base64Decode(text))) return 0;
  std::string imgdata = "data:image/png;base64," + text;
  ScanResults results;
  processImage(imgdata, &results);
  return 0;
}

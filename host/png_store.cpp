#include "host/png_store.h"

#include "host/host_state.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/known_folders.h"

#include <lodepng.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <new>

namespace {

const std::string kAtSigns(28, '@');

bool saveFailed() {
  std::wstring line(28, L'@');  // appended: g++ 12 with FORTIFY_SOURCE warns wrongly about wstring + text
  line += L"  inside saveImageToDisk() -- FAILED.  Returning false.";
  platform::debugOutputW(line);
  return false;
}

}  // namespace

std::unique_ptr<GrayBitmap> createBitmapFromGrayscale(const uint8_t* grey, int width, int height) {
  if (!grey || width <= 0 || height <= 0) return nullptr;
  try {
    auto bitmap = std::make_unique<GrayBitmap>();
    bitmap->width = width;
    bitmap->height = height;
    bitmap->stride = 4 * width;
    bitmap->bits.resize(static_cast<size_t>(height) * static_cast<size_t>(bitmap->stride));
    for (int y = 0; y < height; ++y) {
      const uint8_t* src = grey + static_cast<size_t>(y) * width;
      uint8_t* dst = bitmap->bits.data() + static_cast<size_t>(y) * bitmap->stride;
      for (int x = 0; x < width; ++x) {
        dst[4 * x + 0] = src[x];  // blue
        dst[4 * x + 1] = src[x];  // green
        dst[4 * x + 2] = src[x];  // red
        dst[4 * x + 3] = 255;     // alpha
      }
    }
    return bitmap;
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

std::string scanFileName(const platform::LocalTime& t, uint32_t tick) {
  char name[96];
  std::snprintf(name, sizeof name, "Scan_%04d-%02d-%02d_%02d_%02d_%02d_%08X.png", t.year, t.month, t.day, t.hour,
                t.minute, t.second, static_cast<unsigned>(tick));
  return name;
}

std::string scanFolder() {
  std::string folder = platform::localAppDataFolder();
  if (folder.empty()) return folder;
  if (folder.back() != '/') folder += '/';
  return folder + "Quelmoor/BubbleSheet Scans/";
}

namespace {

// The teacher waits for the reply, which comes after the photo is kept:
// zlib at its fastest level, matching runs only, writes a photo several
// times faster than LodePNG's own deflate, and the Sub filter on every row
// keeps the file about as small.
unsigned fastZlib(unsigned char** out, size_t* outSize, const unsigned char* in, size_t inSize,
                  const LodePNGCompressSettings* /*settings*/) {
  constexpr unsigned kNoMemory = 83, kFailed = 111;  // LodePNG's codes for these
  if (inSize > 0xFFFFFFFFu) return kFailed;
  z_stream z{};
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, 15, 8, Z_RLE) != Z_OK) return kNoMemory;
  const uLong bound = deflateBound(&z, static_cast<uLong>(inSize));
  auto* buffer = static_cast<unsigned char*>(std::malloc(bound));
  if (!buffer) {
    deflateEnd(&z);
    return kNoMemory;
  }
  z.next_in = const_cast<Bytef*>(in);
  z.avail_in = static_cast<uInt>(inSize);
  z.next_out = buffer;
  z.avail_out = static_cast<uInt>(bound);
  const int result = deflate(&z, Z_FINISH);
  const size_t written = z.total_out;
  deflateEnd(&z);
  if (result != Z_STREAM_END) {
    std::free(buffer);
    return kFailed;
  }
  *out = buffer;
  *outSize = written;
  return 0;
}

}  // namespace

std::vector<uint8_t> encodeBitmapPng(const GrayBitmap& bitmap) {
  std::vector<uint8_t> png;
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.stride != 4 * bitmap.width) return png;
  // Blue = green = red: the blue bytes are the photo's grey. The file is
  // always 8-bit grey; the encoder's own choice would drop to fewer bits
  // for a photo of few grey levels.
  const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height);
  std::vector<uint8_t> grey(pixels);
  for (size_t i = 0; i < pixels; ++i) grey[i] = bitmap.bits[4 * i];
  std::vector<unsigned char> filters(static_cast<size_t>(bitmap.height), 1);  // Sub
  LodePNGState state;
  lodepng_state_init(&state);
  state.info_raw.colortype = LCT_GREY;
  state.info_raw.bitdepth = 8;
  state.info_png.color.colortype = LCT_GREY;
  state.info_png.color.bitdepth = 8;
  state.encoder.auto_convert = 0;
  state.encoder.filter_strategy = LFS_PREDEFINED;
  state.encoder.predefined_filters = filters.data();
  state.encoder.zlibsettings.custom_zlib = fastZlib;
  unsigned char* out = nullptr;
  size_t size = 0;
  unsigned error = lodepng_encode(&out, &size, grey.data(), static_cast<unsigned>(bitmap.width),
                                  static_cast<unsigned>(bitmap.height), &state);
  lodepng_state_cleanup(&state);
  if (!error && out) png.assign(out, out + size);
  std::free(out);
  return png;
}

bool saveImageToDisk(const GrayBitmap* bitmap) {
  if (m_bStoreLocalImages == 0) {
    platform::debugOutput(kAtSigns + " inside saveImageToDisk() -- returning bc m_bStoreLocalImages is false");
    return false;
  }
  try {
    if (!bitmap) return saveFailed();
    std::string folder = scanFolder();
    if (folder.empty()) return saveFailed();
    platform::createDirectories(folder);  // one that exists already is fine
    std::string path = folder + scanFileName(platform::localTimeNow(), platform::millisecondsSinceBoot());
    std::vector<uint8_t> png = encodeBitmapPng(*bitmap);
    if (png.empty()) return saveFailed();
    if (!platform::writeFile(path, png.data(), png.size())) return saveFailed();
    return true;
  } catch (...) {
    return saveFailed();
  }
}

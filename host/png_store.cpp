#include "host/png_store.h"

#include "host/host_state.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/known_folders.h"

#include "scanner/imaging/thread_pool.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>

namespace {

const std::string kAtSigns(28, '@');
// A temporary file this old is no other save's still being written.
constexpr int kStalePartSeconds = 60;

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

void putBigEndian32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}

// A chunk of the PNG file; crc is the checksum of its data, when known.
void putChunk(std::vector<uint8_t>& out, const char* type, const uint8_t* data, size_t size, uLong dataCrc) {
  putBigEndian32(out, static_cast<uint32_t>(size));
  const size_t typeAt = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  const uLong typeCrc = crc32(0L, out.data() + typeAt, 4);
  putBigEndian32(out, static_cast<uint32_t>(crc32_combine(typeCrc, dataCrc, static_cast<z_off_t>(size))));
}

// One band of rows, Sub-filtered and deflated on its own: a raw deflate
// stream that ends on a byte boundary (the last band's ends the stream), so
// that the bands joined make one zlib stream.
struct Band {
  std::vector<uint8_t> deflated;
  uLong adler = 1;  // of the filtered rows
  uLong crc = 0;    // of deflated
  size_t filteredSize = 0;
  bool ok = false;
};

void deflateBand(const uint8_t* grey, size_t width, size_t firstRow, size_t rows, bool last,
                 const std::atomic<bool>* cancelled, Band* band) {
  z_stream z{};
  // zlib at its fastest level with runs only, the Sub filter on every row:
  // several times faster than a general deflate, the file about as small.
  if (deflateInit2(&z, Z_BEST_SPEED, Z_DEFLATED, -15, 8, Z_RLE) != Z_OK) return;
  const size_t filteredSize = rows * (width + 1);
  // Room for the worst case, left untouched beyond what deflate writes.
  const size_t room = deflateBound(&z, static_cast<uLong>(filteredSize)) + 16;
  std::unique_ptr<uint8_t[]> out(new (std::nothrow) uint8_t[room]);
  if (!out) {
    deflateEnd(&z);
    return;
  }
  z.next_out = out.get();
  z.avail_out = static_cast<uInt>(room);
  std::vector<uint8_t> row(width + 1);
  bool ok = true;
  for (size_t y = firstRow; ok && y < firstRow + rows; ++y) {
    if (cancelled && cancelled->load(std::memory_order_relaxed)) {
      ok = false;
      break;
    }
    const uint8_t* src = grey + y * width;
    row[0] = 1;  // Sub
    if (width > 0) row[1] = src[0];
    for (size_t x = 1; x < width; ++x) row[x + 1] = static_cast<uint8_t>(src[x] - src[x - 1]);
    band->adler = adler32(band->adler, row.data(), static_cast<uInt>(row.size()));
    z.next_in = row.data();
    z.avail_in = static_cast<uInt>(row.size());
    const bool end = y + 1 == firstRow + rows;
    const int flush = end ? (last ? Z_FINISH : Z_SYNC_FLUSH) : Z_NO_FLUSH;
    const int r = deflate(&z, flush);
    ok = z.avail_in == 0 && (r == Z_OK || r == Z_STREAM_END || r == Z_BUF_ERROR) && (!end || !last || r == Z_STREAM_END);
  }
  band->deflated.assign(out.get(), out.get() + z.total_out);
  out.reset();
  deflateEnd(&z);
  band->crc = crc32(0L, band->deflated.data(), static_cast<uInt>(band->deflated.size()));
  band->filteredSize = filteredSize;
  band->ok = ok;
}

constexpr size_t kRowsPerBand = 256;
constexpr size_t kMaxBands = 16;

}  // namespace

PngPieces encodeGreyPngPieces(const uint8_t* grey, int width, int height, const std::atomic<bool>* cancelled) {
  PngPieces png;
  if (!grey || width <= 0 || height <= 0) return png;
  const auto w = static_cast<size_t>(width), h = static_cast<size_t>(height);
  // The file is always 8-bit grey, whatever few grey levels the photo has.
  const size_t bandCount = std::clamp<size_t>((h + kRowsPerBand - 1) / kRowsPerBand, 1, kMaxBands);
  std::vector<Band> bands(bandCount);
  const size_t rowsPerBand = (h + bandCount - 1) / bandCount;
  scanThreads().parallelFor(bandCount, [&](size_t b) {
    const size_t first = b * rowsPerBand;
    const size_t rows = first < h ? std::min(rowsPerBand, h - first) : 0;
    if (rows == 0) {
      bands[b].ok = b + 1 < bandCount;  // an empty band only before the last
      return;
    }
    deflateBand(grey, w, first, rows, b + 1 == bandCount, cancelled, &bands[b]);
  });
  size_t idatSize = 6;  // zlib header and checksum
  uLong adler = 1;
  for (const Band& band : bands) {
    if (!band.ok) return png;
    idatSize += band.deflated.size();
    adler = adler32_combine(adler, band.adler, static_cast<z_off_t>(band.filteredSize));
  }
  if (idatSize > 0x7FFFFFFFu) return png;

  // Signature, IHDR and the start of IDAT with the zlib header.
  std::vector<uint8_t> head = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  std::vector<uint8_t> ihdr;
  putBigEndian32(ihdr, static_cast<uint32_t>(width));
  putBigEndian32(ihdr, static_cast<uint32_t>(height));
  ihdr.insert(ihdr.end(), {8, 0, 0, 0, 0});  // 8 bits, grey, deflate, adaptive filters, not interlaced
  putChunk(head, "IHDR", ihdr.data(), ihdr.size(), crc32(0L, ihdr.data(), static_cast<uInt>(ihdr.size())));
  const uint8_t header[2] = {0x78, 0x01};
  putBigEndian32(head, static_cast<uint32_t>(idatSize));
  const size_t typeAt = head.size();
  head.insert(head.end(), {'I', 'D', 'A', 'T'});
  const uLong typeCrc = crc32(0L, head.data() + typeAt, 4);
  head.insert(head.end(), header, header + 2);

  // The end of IDAT: the checksum of all filtered rows and the chunk's; IEND.
  std::vector<uint8_t> tail;
  putBigEndian32(tail, static_cast<uint32_t>(adler));
  uLong crc = crc32(0L, header, 2);
  for (const Band& band : bands) crc = crc32_combine(crc, band.crc, static_cast<z_off_t>(band.deflated.size()));
  crc = crc32_combine(crc, crc32(0L, tail.data(), 4), 4);
  putBigEndian32(tail, static_cast<uint32_t>(crc32_combine(typeCrc, crc, static_cast<z_off_t>(idatSize))));
  putChunk(tail, "IEND", nullptr, 0, 0);

  // The bands go into the file as they are: no second copy of the photo's PNG.
  png.reserve(bands.size() + 2);
  png.push_back(std::move(head));
  for (Band& band : bands) png.push_back(std::move(band.deflated));
  png.push_back(std::move(tail));
  return png;
}

std::vector<uint8_t> joinPieces(const PngPieces& pieces) {
  std::vector<uint8_t> all;
  size_t size = 0;
  for (const auto& p : pieces) size += p.size();
  all.reserve(size);
  for (const auto& p : pieces) all.insert(all.end(), p.begin(), p.end());
  return all;
}

std::vector<uint8_t> encodeGreyPng(const uint8_t* grey, int width, int height) {
  return joinPieces(encodeGreyPngPieces(grey, width, height));
}

std::vector<uint8_t> encodeBitmapPng(const GrayBitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || bitmap.stride != 4 * bitmap.width) return {};
  // Blue = green = red: the blue bytes are the photo's grey.
  const size_t pixels = static_cast<size_t>(bitmap.width) * static_cast<size_t>(bitmap.height);
  std::vector<uint8_t> grey(pixels);
  for (size_t i = 0; i < pixels; ++i) grey[i] = bitmap.bits[4 * i];
  return encodeGreyPng(grey.data(), bitmap.width, bitmap.height);
}

bool saveImageToDisk(const GrayBitmap* bitmap) {
  if (m_bStoreLocalImages == 0) {
    platform::debugOutput(kAtSigns + " inside saveImageToDisk() -- returning bc m_bStoreLocalImages is false");
    return false;
  }
  try {
    if (!bitmap) return saveFailed();
    return savePngToDisk(PngPieces{encodeBitmapPng(*bitmap)});
  } catch (...) {
    return saveFailed();
  }
}

bool savePngToDisk(const PngPieces& png) {
  if (m_bStoreLocalImages == 0) {
    platform::debugOutput(kAtSigns + " inside saveImageToDisk() -- returning bc m_bStoreLocalImages is false");
    return false;
  }
  try {
    size_t size = 0;
    std::vector<platform::FilePart> parts;
    for (const auto& p : png) {
      size += p.size();
      parts.push_back({p.data(), p.size()});
    }
    if (size == 0) return saveFailed();
    std::string folder = scanFolder();
    if (folder.empty()) return saveFailed();
    platform::createDirectories(folder);  // one that exists already is fine
    // A stop in the middle of an earlier save leaves its temporary file.
    platform::removeOldFiles(folder, "Scan_", ".png.part", kStalePartSeconds);
    std::string path = folder + scanFileName(platform::localTimeNow(), platform::millisecondsSinceBoot());
    if (!platform::writeFile(path, parts)) return saveFailed();
    return true;
  } catch (...) {
    return saveFailed();
  }
}

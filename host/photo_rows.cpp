#include "host/photo_rows.h"

#include "host/photo_luma.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

uint32_t bigEndian32(const uint8_t* p) {
  return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
         (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

int channelsOf(unsigned colourType) {
  switch (colourType) {
    case 0: return 1;
    case 2: return 3;
    case 4: return 2;
    case 6: return 4;
    default: return 0;
  }
}

uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return static_cast<uint8_t>(a);
  return static_cast<uint8_t>(pb <= pc ? b : c);
}

// Undoes a row's filter in place; prev is the row above, unfiltered (zeros
// for the first). False for a filter type that does not exist.
bool unfilter(uint8_t type, uint8_t* row, const uint8_t* prev, size_t length, size_t bpp) {
  switch (type) {
    case 0:
      return true;
    case 1:
      for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + row[i - bpp]);
      return true;
    case 2:
      for (size_t i = 0; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      return true;
    case 3:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + (prev[i] >> 1));
      for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + ((row[i - bpp] + prev[i]) >> 1));
      return true;
    case 4:
      for (size_t i = 0; i < bpp; ++i) row[i] = static_cast<uint8_t>(row[i] + prev[i]);
      for (size_t i = bpp; i < length; ++i) row[i] = static_cast<uint8_t>(row[i] + paeth(row[i - bpp], prev[i], prev[i - bpp]));
      return true;
    default:
      return false;
  }
}

// One inflated stream of IDAT chunks, handed out as they come.
class IdatStream {
 public:
  IdatStream(const uint8_t* png, size_t size) : png_(png), size_(size) {}

  // The next IDAT chunk's data into the inflater; false at the end of the
  // chunks or at a chunk that a plain decode would refuse.
  bool next(z_stream& z) {
    while (offset_ + 12 <= size_) {
      const uint8_t* chunk = png_ + offset_;
      const uint32_t length = bigEndian32(chunk);
      if (length > 0x7FFFFFFFu || length > size_ - offset_ - 12) return bad();
      const uint8_t* type = chunk + 4;
      const uint8_t* data = chunk + 8;
      const uint32_t crc = bigEndian32(data + length);
      if (static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), type, length + 4)) != crc) return bad();
      offset_ += 12 + static_cast<size_t>(length);
      if (std::memcmp(type, "IEND", 4) == 0) {
        ended_ = true;
        return false;
      }
      if (std::memcmp(type, "IDAT", 4) == 0) {
        z.next_in = const_cast<Bytef*>(data);
        z.avail_in = length;
        return true;
      }
      // Of the critical chunks only these are known; an ancillary one is passed over.
      const bool critical = (type[0] & 0x20) == 0;
      if (critical && std::memcmp(type, "IHDR", 4) != 0 && std::memcmp(type, "PLTE", 4) != 0) return bad();
    }
    return bad();  // no IEND
  }
  bool failed() const { return failed_; }

 private:
  bool bad() {
    failed_ = true;
    return false;
  }
  const uint8_t* png_;
  size_t size_;
  size_t offset_ = 8;
  bool ended_ = false, failed_ = false;
};

// A row's samples at 8 bits: 16-bit ones by their high byte, as the
// general decoder reduces them.
const uint8_t* eightBits(const uint8_t* row, size_t samples, unsigned bitDepth, std::vector<uint8_t>& narrow) {
  if (bitDepth == 8) return row;
  for (size_t i = 0; i < samples; ++i) narrow[i] = row[2 * i];
  return narrow.data();
}

void greyRow(const uint8_t* samples, size_t width, int channels, uint8_t* grey) {
  if (channels == 1) {
    std::memcpy(grey, samples, width);
  } else {
    lumaOfColour(samples, width, channels, grey);
  }
}

}  // namespace

bool rowDecodable(const PngHeader& h) {
  return (h.bitDepth == 8 || h.bitDepth == 16) && channelsOf(h.colourType) > 0 && !h.interlaced && h.width > 0 &&
         h.height > 0;
}

bool decodeRowsToGrey(const uint8_t* png, size_t size, const PngHeader& header, uint8_t* grey) {
  if (!rowDecodable(header) || size < 8) return false;
  const int channels = channelsOf(header.colourType);
  const size_t bpp = static_cast<size_t>(channels) * header.bitDepth / 8;
  const size_t length = static_cast<size_t>(header.width) * bpp;
  const size_t samples = static_cast<size_t>(header.width) * static_cast<size_t>(channels);
  // Two rows with their filter byte, and the row at 8 bits for 16-bit photos.
  std::vector<uint8_t> rows(2 * (length + 1), 0);
  std::vector<uint8_t> narrow(header.bitDepth == 16 ? samples : 0);
  uint8_t* prev = rows.data();
  uint8_t* cur = rows.data() + length + 1;
  prev[0] = 0;

  z_stream z{};
  if (inflateInit(&z) != Z_OK) return false;
  IdatStream idat(png, size);
  bool ok = true, streamEnded = false;
  for (unsigned y = 0; ok && y < header.height; ++y) {
    z.next_out = cur;
    z.avail_out = static_cast<uInt>(length + 1);
    while (ok && z.avail_out > 0) {
      if (z.avail_in == 0 && !idat.next(z)) {
        ok = false;
        break;
      }
      const int r = inflate(&z, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        streamEnded = true;
        if (z.avail_out > 0) ok = false;  // less pixel data than the size
      } else if (r != Z_OK && r != Z_BUF_ERROR) {
        ok = false;
      }
      if (streamEnded) break;
    }
    if (!ok) break;
    if (!unfilter(cur[0], cur + 1, prev + 1, length, bpp)) {
      ok = false;
      break;
    }
    greyRow(eightBits(cur + 1, samples, header.bitDepth, narrow), header.width, channels,
            grey + static_cast<size_t>(y) * header.width);
    std::swap(prev, cur);
    if (streamEnded && y + 1 < header.height) ok = false;
  }
  if (ok && !streamEnded) {
    // All rows are in: the stream must end here, with no pixel data left over.
    uint8_t extra;
    for (;;) {
      z.next_out = &extra;
      z.avail_out = 1;
      if (z.avail_in == 0 && !idat.next(z)) {
        ok = false;
        break;
      }
      const int r = inflate(&z, Z_NO_FLUSH);
      if (z.avail_out == 0) {
        ok = false;  // more pixel data than the size
        break;
      }
      if (r == Z_STREAM_END) break;
      if (r != Z_OK && r != Z_BUF_ERROR) {
        ok = false;
        break;
      }
    }
  }
  inflateEnd(&z);
  if (ok) {
    // The rest of the chunks, up to IEND, must be sound as well.
    while (idat.next(z)) {
    }
    ok = !idat.failed();
  }
  return ok;
}

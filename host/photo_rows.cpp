#include "host/photo_rows.h"

#include "host/photo_luma.h"
#include "scanner/imaging/thread_pool.h"

#include <zlib.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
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

namespace {

// The filtered rows out of the IDAT chunks' one zlib stream.
class RowInflater {
 public:
  RowInflater(const uint8_t* png, size_t size) : idat_(png, size) { ok_ = inflateInit(&z_) == Z_OK; }
  ~RowInflater() {
    if (ok_) inflateEnd(&z_);
  }
  RowInflater(const RowInflater&) = delete;
  RowInflater& operator=(const RowInflater&) = delete;

  // Exactly size bytes of pixel data; false when there are fewer, or the data is damaged.
  bool read(uint8_t* out, size_t size) {
    if (!ok_ || ended_) return false;
    z_.next_out = out;
    z_.avail_out = static_cast<uInt>(size);
    while (z_.avail_out > 0) {
      if (z_.avail_in == 0 && !idat_.next(z_)) return false;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (r == Z_STREAM_END) {
        ended_ = true;
        return z_.avail_out == 0;
      }
      if (r != Z_OK && r != Z_BUF_ERROR) return false;
    }
    return true;
  }
  // After the last row: the stream ends there, and the chunks up to IEND are sound.
  bool finish() {
    if (!ok_) return false;
    while (!ended_) {
      uint8_t extra;
      z_.next_out = &extra;
      z_.avail_out = 1;
      if (z_.avail_in == 0 && !idat_.next(z_)) return false;
      const int r = inflate(&z_, Z_NO_FLUSH);
      if (z_.avail_out == 0) return false;  // more pixel data than the size
      if (r == Z_STREAM_END) ended_ = true;
      else if (r != Z_OK && r != Z_BUF_ERROR) return false;
    }
    while (idat_.next(z_)) {
    }
    return !idat_.failed();
  }

 private:
  z_stream z_{};
  IdatStream idat_;
  bool ok_ = false, ended_ = false;
};

// Unfilters filtered rows (each with its filter byte) in order and greys them.
class RowGreyer {
 public:
  RowGreyer(const PngHeader& header, uint8_t* grey)
      : header_(header),
        channels_(channelsOf(header.colourType)),
        bpp_(static_cast<size_t>(channels_) * header.bitDepth / 8),
        length_(static_cast<size_t>(header.width) * bpp_),
        samples_(static_cast<size_t>(header.width) * static_cast<size_t>(channels_)),
        prev_(length_, 0),
        narrow_(header.bitDepth == 16 ? samples_ : 0),
        grey_(grey) {}
  size_t rowBytes() const { return length_ + 1; }

  // rows filtered rows back to back, the next ones of the photo.
  bool take(uint8_t* rows, size_t count) {
    for (size_t i = 0; i < count; ++i, ++y_) {
      uint8_t* row = rows + i * (length_ + 1);
      if (!unfilter(row[0], row + 1, prev_.data(), length_, bpp_)) return false;
      greyRow(eightBits(row + 1, samples_, header_.bitDepth, narrow_), header_.width, channels_,
              grey_ + y_ * header_.width);
      std::memcpy(prev_.data(), row + 1, length_);
    }
    return true;
  }

 private:
  const PngHeader header_;
  const int channels_;
  const size_t bpp_, length_, samples_;
  std::vector<uint8_t> prev_, narrow_;
  uint8_t* grey_;
  size_t y_ = 0;
};

constexpr size_t kBatchRows = 32;
constexpr size_t kBatches = 4;  // in flight between the two threads
constexpr size_t kPipelinedBytes = 1u << 20;  // of pixel data; smaller photos stay on one thread

// Inflating here while another thread unfilters and greys the rows inflated
// before: a ring of a few batches of rows between the two.
bool decodePipelined(RowInflater& inflater, RowGreyer& greyer, unsigned height) {
  const size_t batchBytes = kBatchRows * greyer.rowBytes();
  const size_t batches = (height + kBatchRows - 1) / kBatchRows;
  std::vector<std::vector<uint8_t>> ring(kBatches, std::vector<uint8_t>(batchBytes));
  std::mutex lock;
  std::condition_variable changed;
  size_t produced = 0, consumed = 0;
  bool failed = false;
  auto rowsOf = [&](size_t b) { return std::min(kBatchRows, static_cast<size_t>(height) - b * kBatchRows); };

  auto greying = scanThreads().async([&] {
    for (size_t b = 0; b < batches; ++b) {
      {
        std::unique_lock<std::mutex> g(lock);
        changed.wait(g, [&] { return produced > b || failed; });
        if (failed) return false;
      }
      const bool ok = greyer.take(ring[b % kBatches].data(), rowsOf(b));
      std::lock_guard<std::mutex> g(lock);
      if (!ok) failed = true;
      consumed = b + 1;
      changed.notify_all();
      if (!ok) return false;
    }
    return true;
  });
  bool ok = true;
  for (size_t b = 0; b < batches && ok; ++b) {
    {
      std::unique_lock<std::mutex> g(lock);
      changed.wait(g, [&] { return b - consumed < kBatches || failed; });
      if (failed) break;
    }
    ok = inflater.read(ring[b % kBatches].data(), rowsOf(b) * greyer.rowBytes());
    std::lock_guard<std::mutex> g(lock);
    if (!ok) failed = true;
    else produced = b + 1;
    changed.notify_all();
  }
  const bool greyed = greying.get();
  return ok && greyed && inflater.finish();
}

}  // namespace

bool decodeRowsToGrey(const uint8_t* png, size_t size, const PngHeader& header, uint8_t* grey) {
  if (!rowDecodable(header) || size < 8) return false;
  RowInflater inflater(png, size);
  RowGreyer greyer(header, grey);
  if (static_cast<uint64_t>(greyer.rowBytes()) * header.height >= kPipelinedBytes && scanThreads().workers() > 0) {
    return decodePipelined(inflater, greyer, header.height);
  }
  std::vector<uint8_t> row(greyer.rowBytes());
  for (unsigned y = 0; y < header.height; ++y) {
    if (!inflater.read(row.data(), row.size()) || !greyer.take(row.data(), 1)) return false;
  }
  return inflater.finish();
}

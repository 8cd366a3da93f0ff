// Frames from the browser, assembled on the reader thread.
#pragma once

#include "platform/large_buffer.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// A frame above this many bytes is read and thrown away, never allocated:
// well above the largest photo a browser sends (a 50-megapixel PNG as base64
// stays under 200 MB).
inline constexpr uint32_t kMaxFrameBytes = 256u * 1024u * 1024u;

// Turns the byte stream into frames. Each frame's text is held once, in a
// buffer of its own size plus a NUL (and kScanPadding bytes more), and handed
// over NUL-terminated (text[n] == 0) and writable, so that it can be parsed
// in place.
//
// Two ways to feed it: readBuffer()/commitRead() let a read land straight in
// the frame being assembled; consume() copies bytes that are already in hand.
class FrameAssembler {
 public:
  using FrameHandler = std::function<void(char* text, uint32_t n)>;

  explicit FrameAssembler(FrameHandler onFrame, uint32_t maxFrameBytes = kMaxFrameBytes);

  static constexpr size_t kChunkSize = 4096;
  // Bytes after the NUL that a vector scan of the text may read.
  static constexpr size_t kScanPadding = 15;

  // 4096 while a header is incomplete, else what the frame still lacks (at most 4096).
  size_t nextReadSize() const;

  // Where the next read of up to nextReadSize() bytes goes; tell commitRead
  // how many arrived there before asking again.
  char* readBuffer();
  void commitRead(size_t n);

  void consume(const char* data, size_t n);

 private:
  void headerComplete();
  bool readsIntoFrame() const { return headerBytes_ == 4 && !discarding_ && received_ < length_; }
  void frameComplete();

  FrameHandler onFrame_;
  uint32_t maxFrameBytes_;
  unsigned char header_[4] = {};
  size_t headerBytes_ = 0;
  uint32_t length_ = 0;
  uint32_t received_ = 0;
  bool discarding_ = false;  // the frame in progress is too large, or could not be allocated
  platform::LargeBuffer frame_;
  char* text_ = nullptr;  // the frame in progress: in frame_, or in small_ when it fits
  char chunk_[kChunkSize];
  // Most frames are small: they reuse this, so they cost no allocation.
  static constexpr size_t kSmallFrameBytes = 4096;
  alignas(16) char small_[kSmallFrameBytes + 1 + kScanPadding];
};

// The reader thread: reads standard input until it ends, handles each
// request in turn, then posts the stop command to the main window.
unsigned messageProcessingThread(void* unused);

// Parses one frame's text of n bytes in place (the text is overwritten) and
// dispatches it, as the reader thread does. As in a FrameAssembler's buffer,
// text[n] is a NUL and kScanPadding readable bytes follow it. The frame is
// the whole of its n bytes: a NUL among them is not JSON, and makes the
// frame unparsable like anything else after the value but white space.
void processFrame(char* text, size_t n);

// Called by the reader thread as its last act, when standard input has ended.
// The process-entry part installs the stop command; until then nothing happens.
using InputEndedHook = void (*)();
void setInputEndedHook(InputEndedHook hook);

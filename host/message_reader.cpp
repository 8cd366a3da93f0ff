// The parser's vector scans of long strings (x86-64 has SSE2 always). They
// load aligned 16-byte blocks up to the one holding the final NUL, so every
// frame buffer has room for the whole of that block. Defined before anything
// includes the parser.
#if defined(__SSE2__) && !defined(RAPIDJSON_SSE2)
#define RAPIDJSON_SSE2
#endif

#include "host/message_reader.h"

#include "platform/debug_print.h"
#include "host/dispatch.h"
#include "host/host_state.h"
#include "host/json_nesting.h"
#include "host/utf8.h"
#include "platform/debug_output.h"
#include "platform/std_streams.h"

#include <rapidjson/document.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

FrameAssembler::FrameAssembler(FrameHandler onFrame, uint32_t maxFrameBytes)
    : onFrame_(std::move(onFrame)), maxFrameBytes_(maxFrameBytes) {}

size_t FrameAssembler::nextReadSize() const {
  if (headerBytes_ < 4) return kChunkSize;
  return std::min<size_t>(length_ - received_, kChunkSize);
}

void FrameAssembler::headerComplete() {
  length_ = static_cast<uint32_t>(header_[0]) | (static_cast<uint32_t>(header_[1]) << 8) |
            (static_cast<uint32_t>(header_[2]) << 16) | (static_cast<uint32_t>(header_[3]) << 24);
  received_ = 0;
  frame_.reset();
  text_ = nullptr;
  discarding_ = false;
  if (length_ > maxFrameBytes_) {
    debugPrint(L"Frame of %lu bytes is above the limit of %lu bytes: its text is skipped.",
               static_cast<unsigned long>(length_), static_cast<unsigned long>(maxFrameBytes_));
    discarding_ = true;
    return;
  }
  if (length_ <= kSmallFrameBytes) {
    text_ = small_;
    return;
  }
  frame_ = platform::allocateLargeBuffer(static_cast<size_t>(length_) + 1 + kScanPadding);
  text_ = frame_.get();
  if (!frame_) {
    debugPrint(L"No memory for a frame of %lu bytes: its text is skipped.",
               static_cast<unsigned long>(length_));
    discarding_ = true;
  }
}

char* FrameAssembler::readBuffer() { return readsIntoFrame() ? text_ + received_ : chunk_; }

void FrameAssembler::commitRead(size_t n) {
  if (!readsIntoFrame()) {
    consume(chunk_, n);
    return;
  }
  received_ += static_cast<uint32_t>(std::min<size_t>(n, length_ - received_));
  if (received_ == length_) frameComplete();
}

void FrameAssembler::frameComplete() {
  headerBytes_ = 0;
  received_ = 0;
  if (discarding_) {
    discarding_ = false;
    return;
  }
  text_[length_] = '\0';
  char* text = text_;
  text_ = nullptr;
  platform::LargeBuffer done = std::move(frame_);  // released as soon as the frame is handled
  onFrame_(text, length_);
}

void FrameAssembler::consume(const char* data, size_t n) {
  size_t pos = 0;
  for (;;) {
    while (headerBytes_ < 4) {
      if (pos == n) return;
      header_[headerBytes_++] = static_cast<unsigned char>(data[pos++]);
      if (headerBytes_ == 4) headerComplete();
    }

    size_t take = std::min<size_t>(length_ - received_, n - pos);
    if (!discarding_) std::memcpy(text_ + received_, data + pos, take);
    received_ += static_cast<uint32_t>(take);
    pos += take;
    if (received_ < length_) return;  // the read is used up

    // The frame is complete; what follows in this read begins the next one.
    frameComplete();
    if (pos == n) return;
  }
}

namespace {

std::atomic<InputEndedHook> g_inputEnded{nullptr};

// A "\u" escape of a lone surrogate is valid JSON, but what it decodes to is
// not UTF-8, and a reply that carried it back would not be either. Such
// bytes (ED A0 to ED BF) can come only from such escapes: the text itself
// has been checked.
bool holdsLoneSurrogate(std::string_view s) {
  for (size_t at = s.find('\xED'); at != std::string_view::npos; at = s.find('\xED', at + 1)) {
    if (at + 1 < s.size() && (static_cast<unsigned char>(s[at + 1]) & 0xE0) == 0xA0) return true;
  }
  return false;
}

// Every string of the document, keys included; without recursion.
bool anyStringHoldsLoneSurrogate(const rapidjson::Value& root) {
  std::vector<const rapidjson::Value*> pending{&root};
  while (!pending.empty()) {
    const rapidjson::Value* v = pending.back();
    pending.pop_back();
    if (v->IsString()) {
      if (holdsLoneSurrogate(std::string_view(v->GetString(), v->GetStringLength()))) return true;
    } else if (v->IsArray()) {
      for (const rapidjson::Value& e : v->GetArray()) pending.push_back(&e);
    } else if (v->IsObject()) {
      for (const auto& m : v->GetObject()) {
        if (holdsLoneSurrogate(std::string_view(m.name.GetString(), m.name.GetStringLength()))) return true;
        pending.push_back(&m.value);
      }
    }
  }
  return false;
}

}  // namespace

void setInputEndedHook(InputEndedHook hook) { g_inputEnded.store(hook); }

void processFrame(char* text, size_t n) {
  // In place: the strings stay in the frame's own buffer, so even a photo's
  // "imgdata" is never copied. Without recursion, so no nesting can exhaust
  // the thread's stack, and nesting is bounded before the parse, so none can
  // make its stacks grow with the frame either. Text that is not UTF-8 is not
  // JSON: checked here in one fast pass, as the parser's own check byte by
  // byte would triple the time a photo takes.
  constexpr unsigned kFlags = rapidjson::kParseIterativeFlag;
  // A small request's values fit in this pool, so most frames need no heap
  // for their document; larger ones take more from the heap as usual.
  char pool[8192];
  rapidjson::MemoryPoolAllocator<> allocator(pool, sizeof pool);
  ParseStackAllocator stackAllocator;  // else the document makes one on the heap
  Request document(&allocator, 1024, &stackAllocator);
  const std::string_view raw(text, n);
  bool unicodeEscapes = false;
  // The parser stops at a NUL, so one inside would hide what follows it.
  const bool wellFormed = raw.find('\0') == std::string_view::npos && isUtf8(raw) &&
                          nestingWithin(raw, kMaxJsonNesting, &unicodeEscapes) &&
                          !document.ParseInsitu<kFlags>(text).HasParseError() &&
                          !(unicodeEscapes && anyStringHoldsLoneSurrogate(document));
  const rapidjson::Value* message = nullptr;
  if (wellFormed && document.IsObject()) {
    const Request& parsed = document;
    auto it = parsed.FindMember("message");  // the first occurrence
    if (it != parsed.MemberEnd()) message = &it->value;
  }
  if (!message || !message->IsString()) {
    platform::debugOutput("Error. Either the JSON does not have a message key or else its value is not a string");
    return;
  }
  std::string name(message->GetString(), message->GetStringLength());
  static constexpr std::string_view kReceived = "********************************* RECEIVED MESSAGE (";
  static constexpr std::string_view kFromBrowser = ") FROM BROWSER ****************************";
  // Built in place: a request's name is short, and this line comes with every request.
  char small[256];
  const size_t lineSize = kReceived.size() + name.size() + kFromBrowser.size();
  if (lineSize <= sizeof small) {
    char* at = std::copy(kReceived.begin(), kReceived.end(), small);
    at = std::copy(name.begin(), name.end(), at);
    std::copy(kFromBrowser.begin(), kFromBrowser.end(), at);
    platform::debugOutput(std::string_view(small, lineSize));
  } else {
    std::string line;
    line.reserve(lineSize);
    line.append(kReceived).append(name).append(kFromBrowser);
    platform::debugOutput(line);
  }
  std::lock_guard<std::mutex> guard(requestLock());
  if (m_bRequestsClosed) {
    platform::debugOutput("The host is stopping: " + name + " is not handled.");
    return;
  }
  handleMessage(document, std::move(name));
}

unsigned messageProcessingThread(void* /*unused*/) {
  auto assembler = std::make_unique<FrameAssembler>([](char* text, uint32_t n) { processFrame(text, n); });
  int error = 0;
  for (;;) {
    platform::IoResult r = platform::readStream(hStdIn, assembler->readBuffer(), assembler->nextReadSize());
    // A read of zero bytes is the end of input too: it is how a closed pipe shows here.
    if (!r.ok || r.count == 0) {
      error = r.ok ? 0 : r.error;
      break;
    }
    assembler->commitRead(r.count);
  }
  debugPrint(L"ReadFile() failed, resulting in GetLastError() code: %d", error);
  platform::debugOutput("DETECTED broken pipe. Terminating main read thread and shutting down host app.");
  platform::debugOutput(
      "DETECTED broken pipe. Cleaning up, terminating main read thread, and shutting down host app.");
  if (InputEndedHook hook = g_inputEnded.load()) hook();
  return 0;
}

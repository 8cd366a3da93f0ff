/*
 * Sends JSON messages to standard output as frames: a four-byte length, then the text. Both
 * sendMessageToExtension overloads take the writer lock, let setUpStdout prepare the stream on
 * first use, build the text in a FrameText, fill in the length once it is known, and write
 * everything with one call. The lock is held from set-up to the end of the write, so frames from
 * different threads cannot mix. They return 1 when the write succeeded and 0 otherwise.
 */
#include "host/message_writer.h"

#include "platform/debug_print.h"
#include "host/host_state.h"
#include "host/json_text.h"
#include "platform/debug_output.h"

#include <cstdint>
#include <limits>
#include <string_view>
#include <utility>

namespace {

// kNotSetUp makes the next send try the set-up; kInvalid is kept, so later sends fail without
// looking for the stream again.
enum class WriterState { kNotSetUp, kReady, kInvalid };

WriterState g_state = WriterState::kNotSetUp;   // guarded by writerLock()
platform::StreamHandle g_hStdOut = platform::kInvalidStream;

// Under the writer lock. False: nothing may be written now.
bool setUpStdout(bool answerSheetForm) {
  if (g_state == WriterState::kNotSetUp) {
    platform::StreamHandle fd = platform::frameOutput();
    // A failure here leaves the state at kNotSetUp, so the next message tries again.
    if (!platform::setBinaryMode(fd)) {
      platform::debugOutput("Failed attempting to set stdout to binary mode\r\n");
      return false;
    }
    m_stdoutFd = fd;
    g_hStdOut = fd;
    g_state = fd == platform::kInvalidStream ? WriterState::kInvalid : WriterState::kReady;
    if (answerSheetForm) {
      debugPrint(L"************* _get_osfhandle() returned: hStdOut: %lu",
                 static_cast<unsigned long>(g_hStdOut));
    }
  }
  // Outside the set-up block, so it catches both a stream just found invalid and one found so by
  // an earlier send.
  if (g_state == WriterState::kInvalid) {
    platform::debugOutput(answerSheetForm
                              ? "Unable to get a HANDLE to stdout for writing a message\r\n"
                              : "%%%%%%%%%%%%%%%%%%%%Unable to get a HANDLE to stdout for writing a message\r\n");
    return false;
  }
  return true;
}

// A frame is built as one text: four bytes kept for the length, then the
// JSON text after them.
FrameText startFrame() {
  FrameText frame;
  frame.copied().reserve(256);
  // The explicit length matters: built from the literal alone, the view would end at its first NUL
  // and be empty.
  frame.append(std::string_view("\0\0\0\0", 4));
  return frame;
}

// Fills in the length of the text after the four bytes; false when it does
// not fit the 32-bit field.
bool finishFrame(FrameText& frame) {
  // size() includes the runs only referred to, so the length covers the whole text, but not the
  // four length bytes themselves.
  const size_t n = frame.size() - 4;
  if (n > std::numeric_limits<uint32_t>::max()) return false;
  auto len = static_cast<uint32_t>(n);
  std::string& bytes = frame.copied();
  // Lowest byte first: a text of 300 bytes gives 2C 01 00 00. The four bytes were appended before
  // anything else, so they are the first in the copied buffer even when the frame refers to long
  // runs.
  bytes[0] = static_cast<char>(len & 0xFF);
  bytes[1] = static_cast<char>((len >> 8) & 0xFF);
  bytes[2] = static_cast<char>((len >> 16) & 0xFF);
  bytes[3] = static_cast<char>((len >> 24) & 0xFF);
  return true;
}

// One write for the whole frame, however many pieces its text has.
platform::IoResult writeFrame(FrameText& frame) {
  // Without references the copied buffer is the whole frame, and no list of pieces is needed.
  if (!frame.refers()) return platform::writeStream(g_hStdOut, frame.copied().data(), frame.copied().size());
  const std::vector<platform::ConstBuffer> pieces = frame.pieces();
  return platform::writeStream(g_hStdOut, pieces.data(), pieces.size());
}

// The two-member object {name: value, "callback": callback}, its members in
// byte order; a name of "callback" leaves the callback member alone, as a
// second assignment to one member would.
template <typename AppendValue>
void appendEnvelope(FrameText& out, const std::string& name, const std::string& callback, AppendValue appendValue) {
  static const std::string kCallback = "callback";
  auto member = [&](bool isCallback) {
    appendJsonString(out, isCallback ? kCallback : name);
    out.push_back(':');
    if (isCallback) {
      appendJsonString(out, callback);
    } else {
      appendValue(out);
    }
  };
  out.push_back('{');
  if (name == kCallback) {
    member(true);
  } else {
    // "results" sorts after "callback", giving {"callback":...,"results":...}; a name such as
    // "answer" would come first.
    const bool nameFirst = name < kCallback;
    member(!nameFirst);
    out.push_back(',');
    member(nameFirst);
  }
  out.push_back('}');
}

// The view points into v and is valid only while v lives unchanged. Anything but a string gives an
// empty view.
std::string_view stringOf(const Json::Value& v) {
  const char* begin = nullptr;
  const char* end = nullptr;
  if (!v.isString() || !v.getString(&begin, &end)) return {};
  return std::string_view(begin, static_cast<size_t>(end - begin));
}

// Only null, [] and {} count as empty; 0, false and an empty string are values worth sending.
bool isEmptyValue(const Json::Value& v) {
  return v.isNull() || ((v.isArray() || v.isObject()) && v.empty());
}

}  // namespace

int sendMessageToExtension(std::string key, std::string callback, bool useMessageField,
                           const Json::Value& value) {
  std::lock_guard<std::mutex> guard(writerLock());
  if (!setUpStdout(false)) return 0;

  FrameText frame = startFrame();
  if (useMessageField) {
    // The lookup is made only on an object, as jsoncpp does not allow it on other types such as
    // arrays or strings. A missing or non-string "message" is sent as an empty string.
    const Json::Value& m = value.isObject() ? value["message"] : Json::Value::nullSingleton();
    appendEnvelope(frame, key, callback, [&](FrameText& out) { appendJsonString(out, stringOf(m)); });
  } else if (!callback.empty()) {
    // The callback is what asks for an envelope; an empty key falls back to "results".
    appendEnvelope(frame, key.empty() ? std::string("results") : key, callback,
                   [&](FrameText& out) { appendJsonText(out, value); });
  } else {
    // Without a callback the value is the whole text, and key is not used.
    appendJsonText(frame, value);
  }
  // Added before finishFrame, so the line feed is counted in the length.
  frame.push_back('\n');

  platform::IoResult r;
  if (finishFrame(frame)) r = writeFrame(frame);
  if (!r.ok) {
    debugPrint(L"WriteFile() FAILED (sendMessageToExtension()). Attempted to write %lu bytes. %lu bytes written.\r\n",
               static_cast<unsigned long>(frame.size()), static_cast<unsigned long>(r.count));
    debugPrint(L"When WriteFile() failed it generated an error revealed by GetLastError(): %d.\r\n",
               r.error);
    return 0;
  }
  return 1;
}

int sendMessageToExtension(std::string callback, Json::Value results) {
  // Nothing to report: returns before the lock and the set-up, so the caller gets 0 although no
  // write was tried.
  if (isEmptyValue(results)) return 0;
  std::lock_guard<std::mutex> guard(writerLock());
  if (!setUpStdout(true)) return 0;

  // The text without the writer's final line feed.
  FrameText frame = startFrame();
  // The callback member is written even when callback is empty, unlike in the other overload. Long
  // strings may be referred to inside results, which as a parameter outlives the write.
  appendEnvelope(frame, "results", callback, [&](FrameText& out) { appendJsonText(out, results); });

  debugPrint(L"About to call WriteFile(). Verify that pipe is NOT ALREADY broken. GetLastError(): %d",
             platform::lastErrorCode());
  platform::IoResult r;
  if (finishFrame(frame)) r = writeFrame(frame);
  if (!r.ok) {
    debugPrint(L"WriteFile() FAILED, resulting in GetLastError(): %d", r.error);
    debugPrint(L"hStdOut: %lu, dwNumBytesToWrite: %lu, dwNumBytesWritten: %lu\r\n",
               static_cast<unsigned long>(g_hStdOut), static_cast<unsigned long>(frame.size()),
               static_cast<unsigned long>(r.count));
    return 0;
  }
  return 1;
}

// A valid stream goes straight to kReady, so setUpStdout neither looks up the output nor changes
// its mode. kInvalidStream returns to kNotSetUp, and the next send does the normal set-up again.
void setFrameOutputForTesting(platform::StreamHandle stream) {
  std::lock_guard<std::mutex> guard(writerLock());
  g_hStdOut = stream;
  m_stdoutFd = stream;
  g_state = stream == platform::kInvalidStream ? WriterState::kNotSetUp : WriterState::kReady;
}

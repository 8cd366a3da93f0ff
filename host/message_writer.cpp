#include "host/message_writer.h"

#include "platform/debug_print.h"
#include "host/host_state.h"
#include "host/json_text.h"
#include "platform/debug_output.h"

#include <cstdint>
#include <cstring>
#include <limits>

namespace {

enum class WriterState { kNotSetUp, kReady, kInvalid };

WriterState g_state = WriterState::kNotSetUp;   // guarded by writerLock()
platform::StreamHandle g_hStdOut = platform::kInvalidStream;

// Under the writer lock. False: nothing may be written now.
bool setUpStdout(bool answerSheetForm) {
  if (g_state == WriterState::kNotSetUp) {
    platform::StreamHandle fd = platform::frameOutput();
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
  if (g_state == WriterState::kInvalid) {
    platform::debugOutput(answerSheetForm
                              ? "Unable to get a HANDLE to stdout for writing a message\r\n"
                              : "%%%%%%%%%%%%%%%%%%%%Unable to get a HANDLE to stdout for writing a message\r\n");
    return false;
  }
  return true;
}

// The frame for a text of which the first n bytes are sent; empty when the
// length does not fit the 32-bit field.
std::string buildFrame(const std::string& text, size_t n) {
  std::string frame;
  if (n > std::numeric_limits<uint32_t>::max()) return frame;
  auto len = static_cast<uint32_t>(n);
  frame.resize(4 + n);
  frame[0] = static_cast<char>(len & 0xFF);
  frame[1] = static_cast<char>((len >> 8) & 0xFF);
  frame[2] = static_cast<char>((len >> 16) & 0xFF);
  frame[3] = static_cast<char>((len >> 24) & 0xFF);
  std::memcpy(frame.data() + 4, text.data(), n);
  return frame;
}

bool isEmptyValue(const Json::Value& v) {
  return v.isNull() || ((v.isArray() || v.isObject()) && v.empty());
}

}  // namespace

int sendMessageToExtension(std::string key, std::string callback, bool useMessageField,
                           Json::Value value) {
  std::lock_guard<std::mutex> guard(writerLock());
  if (!setUpStdout(false)) return 0;

  std::string text;
  if (useMessageField) {
    Json::Value msg(Json::objectValue);
    const Json::Value& original = value;
    const Json::Value& m = value.isObject() ? original["message"] : Json::Value::nullSingleton();
    msg[key] = m.isString() ? m.asString() : std::string();
    msg["callback"] = callback;
    text = jsonFastText(msg);
  } else if (!callback.empty()) {
    Json::Value env(Json::objectValue);
    env[key.empty() ? std::string("results") : key] = std::move(value);
    env["callback"] = callback;
    text = jsonFastText(env);
  } else {
    text = jsonFastText(value);
  }

  std::string frame = buildFrame(text, text.size());
  platform::IoResult r;
  if (!frame.empty()) r = platform::writeStream(g_hStdOut, frame.data(), frame.size());
  if (!r.ok) {
    debugPrint(L"WriteFile() FAILED (sendMessageToExtension()). Attempted to write %lu bytes. %lu bytes written.\r\n",
               static_cast<unsigned long>(4 + text.size()), static_cast<unsigned long>(r.count));
    debugPrint(L"When WriteFile() failed it generated an error revealed by GetLastError(): %d.\r\n",
               r.error);
    return 0;
  }
  return 1;
}

int sendMessageToExtension(std::string callback, Json::Value results) {
  if (isEmptyValue(results)) return 0;
  std::lock_guard<std::mutex> guard(writerLock());
  if (!setUpStdout(true)) return 0;

  Json::Value env(Json::objectValue);
  env["callback"] = callback;
  env["results"] = std::move(results);
  std::string text = jsonFastText(env);
  std::string frame = buildFrame(text, text.size() - 1);  // without the final line feed

  debugPrint(L"About to call WriteFile(). Verify that pipe is NOT ALREADY broken. GetLastError(): %d",
             platform::lastErrorCode());
  platform::IoResult r;
  if (!frame.empty()) r = platform::writeStream(g_hStdOut, frame.data(), frame.size());
  if (!r.ok) {
    debugPrint(L"WriteFile() FAILED, resulting in GetLastError(): %d", r.error);
    debugPrint(L"hStdOut: %lu, dwNumBytesToWrite: %lu, dwNumBytesWritten: %lu\r\n",
               static_cast<unsigned long>(g_hStdOut), static_cast<unsigned long>(3 + text.size()),
               static_cast<unsigned long>(r.count));
    return 0;
  }
  return 1;
}

void setFrameOutputForTesting(platform::StreamHandle stream) {
  std::lock_guard<std::mutex> guard(writerLock());
  g_hStdOut = stream;
  m_stdoutFd = stream;
  g_state = stream == platform::kInvalidStream ? WriterState::kNotSetUp : WriterState::kReady;
}

// Whatever the browser sends, the host keeps reading and writes only whole frames.
#include "host/host_state.h"
#include "host/message_reader.h"
#include "host/message_writer.h"
#include "platform/std_streams.h"
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

// Feeds the host's read loop thousands of framed requests, many damaged, and checks that its
// output still splits into whole frames ending with the reply to a final intact request. The
// request builder picks names, keys and nested values from one generator, then may cut, alter or
// extend the text. The test runs the reader and a drainer on their own threads around two pipes,
// and must close the input, join the reader and close the output in that order.
std::string randomValue(std::mt19937& rng, int depth = 0) {
  // Arrays and objects are choices 6 and 7, so they occur only at depths 0 to 2; depth 3 yields a
  // scalar and the recursion ends.
  switch (rng() % (depth > 2 ? 6 : 8)) {
    case 0: return "null";
    // Widening to 64 bits before subtracting avoids overflow: the lowest draw, -2147483648,
    // becomes -2148483648, just outside the 32-bit range.
    case 1: return std::to_string(static_cast<int64_t>(static_cast<int32_t>(rng())) - 1000000);
    case 2: return "1.5e3";
    case 3: return "true";
    case 4: return "\"" + std::to_string(rng() % 500) + "\"";
    case 5: return "\"\\u00e9\\n\\\"x\"";
    case 6: return "[" + randomValue(rng, depth + 1) + "," + randomValue(rng, depth + 1) + "]";
    default: return "{\"k\":" + randomValue(rng, depth + 1) + "}";
  }
}

std::string randomRequest(std::mt19937& rng) {
  static const char* names[] = {"scan", "start", "stop", "startTrainingMode", "train", "getSerialNumberList",
                                "processImage", "resetScan", "isVersionVorlenSupported", "MakeWindowTopMost", "x"};
  static const char* keys[] = {"callback", "responsecallback", "data", "padid", "serialnumber",
                               "imgdata", "qrdata", "rotation", "guid", "message"};
  std::string text = "{\"message\":\"" + std::string(names[rng() % std::size(names)]) + "\"";
  // Adds zero to five members; keys may repeat, even "message", so duplicates and non-string names
  // occur.
  for (int i = 0, n = static_cast<int>(rng() % 6); i < n; ++i) {
    text += ",\"" + std::string(keys[rng() % std::size(keys)]) + "\":" + randomValue(rng);
  }
  text += "}";
  switch (rng() % 10) {
    case 0: text.resize(rng() % (text.size() + 1)); break;               // truncated JSON
    case 1: text[rng() % text.size()] = static_cast<char>(rng()); break;  // one wild byte
    // The NUL is built by count because a literal starting with one would append nothing.
    case 2: text += std::string(1, '\0') + "after the NUL"; break;
    default: break;
  }
  return text;
}

TEST(BadInput, RandomRequestsNeverStopTheReader) {
  platform::ignoreBrokenPipe();
  qeltest::DebugCapture quiet;  // keep the log of thousands of requests out of the test output
  qeltest::Pipe in, out;
  setFrameOutputForTesting(out.write);
  hStdIn = in.read;
  std::string output;
  // Must run before the input is written: a full output pipe would block the reader, and then the
  // writes too.
  std::thread drainer([&] { output = qeltest::drain(out.read, 2000); });
  std::thread reader([] { messageProcessingThread(nullptr); });

  std::mt19937 rng(12345);
  std::string stream;
  for (int i = 0; i < 3000; ++i) stream += qeltest::frameOf(randomRequest(rng));
  // The last request must still be answered after all that.
  stream += qeltest::frameOf(R"({"message":"isVersionVorlenSupported","callback":"last"})");
  for (size_t pos = 0; pos < stream.size();) {
    // Pieces of 1 to 5000 bytes ignore frame borders, so a length prefix can arrive split.
    size_t n = std::min<size_t>(1 + rng() % 5000, stream.size() - pos);
    ASSERT_TRUE(qeltest::writeAll(in.write, stream.substr(pos, n)));
    pos += n;
  }
  in.closeWrite();
  reader.join();
  setFrameOutputForTesting(platform::kInvalidStream);
  out.closeWrite();
  drainer.join();
  hStdIn = platform::kInvalidStream;

  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(output, &texts));
  ASSERT_FALSE(texts.empty());
  EXPECT_EQ("{\"callback\":\"last\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n", texts.back());
}

}  // namespace

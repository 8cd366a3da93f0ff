#include "host/message_reader.h"

#include "host/host_state.h"
#include "host/message_writer.h"
#include "platform/std_streams.h"
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::DebugCapture;
using qeltest::frameOf;
using qeltest::Pipe;

// Feeds the stream in pieces that end at the given offsets, then the rest. Offsets count from the
// start of the stream and must not decrease, or the unsigned piece length would wrap: cuts {4, 10}
// of 20 bytes give pieces of 4, 6 and 10. A repeated offset gives an empty piece, and no cuts at
// all give the whole stream in one call.
std::vector<std::string> assemble(const std::string& stream, const std::vector<size_t>& cuts,
                                  uint32_t maxFrame = kMaxFrameBytes) {
  std::vector<std::string> frames;
  FrameAssembler a([&](const char* text, uint32_t n) {
    EXPECT_EQ('\0', text[n]);
    // Copied inside the callback, because the next small frame may use the same buffer.
    frames.emplace_back(text, n);
  }, maxFrame);
  size_t pos = 0;
  for (size_t cut : cuts) {
    a.consume(stream.data() + pos, cut - pos);
    pos = cut;
  }
  a.consume(stream.data() + pos, stream.size() - pos);
  return frames;
}

TEST(FrameAssembler, EverySplitOfTwoFramesGivesTheSameFrames) {
  const std::string one = "{\"message\":\"scan\"}";
  const std::string two = "{\"message\":\"stop\",\"x\":\"\xc3\xa9\"}";
  // The frames take 22, 4 and 31 bytes, 57 in all. A cut at 22 falls between two frames, and one
  // at 24 splits the header of the empty frame.
  const std::string stream = frameOf(one) + frameOf("") + frameOf(two);
  const std::vector<std::string> expected = {one, "", two};
  for (size_t a = 0; a <= stream.size(); ++a) {
    EXPECT_EQ(expected, assemble(stream, {a})) << "cut at " << a;
    // Starting at b = a includes an empty middle piece. The step of 3 keeps the number of pairs
    // down, while a still visits every offset.
    for (size_t b = a; b <= stream.size(); b += 3) {
      EXPECT_EQ(expected, assemble(stream, {a, b})) << "cuts at " << a << ", " << b;
    }
  }
  std::vector<size_t> everyByte;
  for (size_t i = 1; i < stream.size(); ++i) everyByte.push_back(i);
  EXPECT_EQ(expected, assemble(stream, everyByte));
}

TEST(FrameAssembler, ReadSizeNeverCrossesTheEndOfAFrame) {
  FrameAssembler a([](const char*, uint32_t) {});
  EXPECT_EQ(4096u, a.nextReadSize());
  std::string f = frameOf(std::string(5000, 'a'));
  a.consume(f.data(), 2);
  EXPECT_EQ(4096u, a.nextReadSize());  // header still incomplete
  a.consume(f.data() + 2, 2);
  EXPECT_EQ(4096u, a.nextReadSize());
  a.consume(f.data() + 4, 4096);
  // Of the 5000 bytes of text a single read may take 4096, which leaves 904. Asking for more would
  // take in bytes of the frame after it.
  EXPECT_EQ(5000u - 4096u, a.nextReadSize());
  a.consume(f.data() + 4100, 904);
  EXPECT_EQ(4096u, a.nextReadSize());  // frame complete, next header
}

// Small frames share one buffer and larger ones get their own: a frame
// after a longer or a shorter one must come out whole, with nothing of the
// one before, whichever way the bytes arrive.
TEST(FrameAssembler, FramesOfMixedSizesComeOutWhole) {
  std::vector<std::string> texts;
  for (size_t n : {4096u, 10u, 4097u, 4095u, 0u, 9000u, 3u, 4096u, 1u}) {
    std::string t(n, 'a');
    // The pattern is shifted by the length, so frames of different sizes differ from the start:
    // 4096 begins with 'o' and 10 with 'k'. Bytes left over from the frame before would therefore
    // show.
    for (size_t i = 0; i < n; ++i) t[i] = static_cast<char>('a' + (i * 7 + n) % 26);
    texts.push_back(t);
  }
  std::string stream;
  for (const std::string& t : texts) stream += frameOf(t);
  EXPECT_EQ(texts, assemble(stream, {}));
  // The first three frames end at 4100, 4114 and 8215, so each cut falls one byte into the header
  // that follows.
  EXPECT_EQ(texts, assemble(stream, {4101, 4115, 8216}));

  // As the reader thread feeds it: reads land in the frame's buffer.
  std::vector<std::string> frames;
  FrameAssembler a([&](const char* text, uint32_t n) {
    EXPECT_EQ('\0', text[n]);
    frames.emplace_back(text, n);
  });
  size_t pos = 0;
  while (pos < stream.size()) {
    // The assembler may ask for more than is left, as a read at the end of the input returns less
    // than requested.
    size_t n = std::min(a.nextReadSize(), stream.size() - pos);
    std::memcpy(a.readBuffer(), stream.data() + pos, n);
    a.commitRead(n);
    pos += n;
  }
  EXPECT_EQ(texts, frames);
}

TEST(FrameAssembler, OversizedFrameIsSkippedAndTheNextOneRead) {
  DebugCapture log;
  const std::string big(300, 'z');
  const std::string next = "{\"message\":\"stop\"}";
  const std::string stream = frameOf(big) + frameOf(next);
  // The large frame ends at 304. The cuts fall before everything, inside its header, inside its
  // text, exactly at its end, and inside the text of the next frame, whose header ends at 308.
  for (size_t cut : {size_t(0), size_t(2), size_t(100), size_t(304), size_t(310)}) {
    EXPECT_EQ(std::vector<std::string>{next}, assemble(stream, {cut}, 100)) << cut;
  }
  EXPECT_TRUE(log.contains("Frame of 300 bytes is above the limit of 100 bytes: its text is skipped."));
}

TEST(FrameAssembler, LargestLengthIsNeverAllocated) {
  FrameAssembler a([](const char*, uint32_t) { FAIL() << "no frame expected"; });
  const char header[4] = {'\xff', '\xff', '\xff', '\xff'};
  a.consume(header, 4);
  std::string some(4096, 'q');
  a.consume(some.data(), a.nextReadSize());
  // Nearly all of the claimed 4294967295 bytes are still to be skipped, so reading goes on in full
  // chunks.
  EXPECT_EQ(4096u, a.nextReadSize());
}

// The reader thread over real pipes, as the browser drives it.
class ReaderThreadTest : public ::testing::Test {
 protected:
  // The streams and the hook are in place before the thread starts, because the reader uses them
  // from its first read on.
  void SetUp() override {
    platform::ignoreBrokenPipe();
    setFrameOutputForTesting(out_.write);
    hStdIn = in_.read;
    ended_ = 0;
    setInputEndedHook([] { ++ended_; });
    reader_ = std::thread([] { messageProcessingThread(nullptr); });
  }
  // Also cleans up after a test that stopped before finish(): closing the input lets the reader
  // end, and destroying a std::thread that is still joinable would terminate the process.
  void TearDown() override {
    in_.closeWrite();
    if (reader_.joinable()) reader_.join();
    setInputEndedHook(nullptr);
    setFrameOutputForTesting(platform::kInvalidStream);
    hStdIn = platform::kInvalidStream;
  }

  void send(const std::string& bytes, int pauseMs = 0) {
    ASSERT_TRUE(qeltest::writeAll(in_.write, bytes));
    if (pauseMs) std::this_thread::sleep_for(std::chrono::milliseconds(pauseMs));
  }

  // Closes standard input, waits for the reader to end, returns the reply texts.
  std::vector<std::string> finish() {
    in_.closeWrite();
    reader_.join();
    setFrameOutputForTesting(platform::kInvalidStream);
    out_.closeWrite();
    std::vector<std::string> texts;
    EXPECT_TRUE(qeltest::splitFrames(qeltest::drain(out_.read, 50), &texts)) << "half a frame on the output";
    return texts;
  }

  // Static so that the hook, a lambda without captures, can reach it; SetUp sets it back to 0 for
  // each test.
  static inline std::atomic<int> ended_{0};
  Pipe in_, out_;
  std::thread reader_;
};

// The newline at the end is part of the reply text and is counted in its frame length.
const std::string kVersionReply = "{\"callback\":\"v\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n";
const std::string kVersionRequest = "{\"message\":\"isVersionVorlenSupported\",\"callback\":\"v\"}";

TEST_F(ReaderThreadTest, HeaderSplitOverTwoReadsAndTextOverSeveral) {
  std::string f = frameOf(kVersionRequest);
  send(f.substr(0, 2), 20);
  send(f.substr(2, 2), 20);
  send(f.substr(4, 10), 20);
  send(f.substr(14, 10), 20);
  send(f.substr(24));
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
}

TEST_F(ReaderThreadTest, TwoFramesInOneReadAreBothHandledInOrder) {
  send(frameOf(kVersionRequest) + frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"w\"}"));
  std::vector<std::string> texts = finish();
  ASSERT_EQ(2u, texts.size());
  EXPECT_EQ(kVersionReply, texts[0]);
  EXPECT_EQ("{\"callback\":\"w\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n", texts[1]);
}

TEST_F(ReaderThreadTest, FrameLongerThanOneChunk) {
  // Dropping the opening brace of the request lets the padding go in as a first member, so the
  // result is still one valid object.
  std::string padded = "{\"pad\":\"" + std::string(10000, 'p') + "\"," + kVersionRequest.substr(1);
  send(frameOf(padded));
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
}

TEST_F(ReaderThreadTest, PhotoSizedFrameIsReadWhole) {
  std::string padded = "{\"pad\":\"" + std::string(3 << 20, 'p') + "\"," + kVersionRequest.substr(1);
  send(frameOf(padded));
  // A second request after the 3145728 bytes of padding shows that the reader stands exactly at
  // the next header.
  send(frameOf(kVersionRequest));
  EXPECT_EQ((std::vector<std::string>{kVersionReply, kVersionReply}), finish());
}

TEST_F(ReaderThreadTest, NonAsciiTextCountsUtf8Bytes) {
  // The callback is two characters in six bytes. A length counted in characters would be 4 too
  // small and cut off the end of the text.
  send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"\xe5\x9b\x9e\xe8\xaa\xbf\"}"));
  EXPECT_EQ(std::vector<std::string>{"{\"callback\":\"\xe5\x9b\x9e\xe8\xaa\xbf\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n"},
            finish());
}

TEST_F(ReaderThreadTest, TextIsParsedOnlyUpToANul) {
  // The explicit length of 18 keeps the leading NUL and what follows it; without a length the
  // string would be empty.
  send(frameOf(kVersionRequest + std::string("\0 trailing garbage", 18)));
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
}

TEST_F(ReaderThreadTest, DroppedFramesAreLoggedAndReadingGoesOn) {
  DebugCapture log;
  const char* dropped[] = {"", "not json", "[1,2,3]", "{\"callback\":\"v\"}", "{\"message\":7}",
                           "{\"message\":\"isVersionVorlenSupported\"", "\xff\xfe{\"message\":\"stop\"}"};
  for (const char* text : dropped) send(frameOf(text));
  send(frameOf(kVersionRequest));
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
  // Each of the seven texts yields the same single line, whether it fails to parse, is not an
  // object or has no string under "message".
  EXPECT_EQ(std::size(dropped),
            log.count("Error. Either the JSON does not have a message key or else its value is not a string"));
}

TEST_F(ReaderThreadTest, EndOfInputIsLoggedAndReportedOnce) {
  DebugCapture log;
  send(frameOf(kVersionRequest));
  EXPECT_EQ(1u, finish().size());
  // Read after finish() has joined the thread, so a second call of the hook would have been
  // counted too.
  EXPECT_EQ(1, ended_.load());
  EXPECT_TRUE(log.contains("ReadFile() failed, resulting in GetLastError() code: 0"));
  EXPECT_TRUE(log.contains("DETECTED broken pipe. Terminating main read thread and shutting down host app."));
  EXPECT_TRUE(log.contains(
      "DETECTED broken pipe. Cleaning up, terminating main read thread, and shutting down host app."));
}

TEST_F(ReaderThreadTest, TruncatedFramesAtEndOfInput) {
  // A header claiming the largest length, then the input ends: nothing is
  // allocated, nothing dispatched, and the reader ends normally.
  send(frameOf(kVersionRequest));
  send(std::string("\xff\xff\xff\xff", 4) + "{\"message\":");
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
  EXPECT_EQ(1, ended_.load());
}

TEST_F(ReaderThreadTest, HalfAHeaderAtEndOfInput) {
  // The length of 2 keeps the zero byte. Two of four header bytes never make a frame, yet the
  // request before them is still answered.
  send(frameOf(kVersionRequest) + std::string("\x10\x00", 2));
  EXPECT_EQ(std::vector<std::string>{kVersionReply}, finish());
}

// Text that is not UTF-8 is not JSON: such a frame is dropped like any
// unparsable one, so a reply can never carry the bad bytes back.
TEST_F(ReaderThreadTest, FramesThatAreNotUtf8AreDropped) {
  DebugCapture log;
  const char* bad[] = {
      "\xff",              // never in UTF-8
      "\x80",              // a continuation byte without a lead
      "\xc3",              // a lead without its continuation
      "\xe5\x9b",          // three-byte form cut short
      "\xc0\xaf",          // overlong '/'
      "\xe0\x80\xaf",      // overlong, three bytes
      "\xf0\x80\x80\xaf",  // overlong, four bytes
      "\xed\xa0\x80",      // a surrogate
      "\xf4\x90\x80\x80",  // above U+10FFFF
      "\xf8\x88\x80\x80\x80",
  };
  for (const char* bytes : bad) {
    send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"ok" + std::string(bytes) + "\"}"));
  }
  // Here the bad byte is in the name of a member that the reply does not use: the whole text is
  // checked, not just the callback.
  send(frameOf(std::string("{\"message\":\"isVersionVorlenSupported\",\"\xff\":1,\"callback\":\"v\"}")));
  // Escapes of lone surrogates decode to bytes that are not UTF-8 either.
  const char* escaped[] = {"\\udc00", "\\udfff", "ab\\udc01cd", "\\ud800"};
  for (const char* e : escaped) {
    send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"" + std::string(e) + "\"}"));
  }
  // The same for an escape, placed in a key inside an array.
  send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"v\",\"x\":[{\"\\udc00\":1}]}"));
  // The edges of what is valid come back byte for byte; bytes after a NUL are not looked at.
  send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"\\ud83d\\ude00\\u00e9\"}"));
  // The surrogate pair is joined into one character of four bytes, and the single escape becomes
  // two.
  std::vector<std::string> expected = {"{\"callback\":\"\xf0\x9f\x98\x80\xc3\xa9\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n"};
  // The shortest and longest values of each sequence length, and the two neighbours of the
  // surrogate range.
  const char* good[] = {"\x7f", "\xc2\x80", "\xdf\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf", "\xee\x80\x80",
                        "\xef\xbf\xbf", "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf"};
  for (const char* bytes : good) {
    send(frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"" + std::string(bytes) + "\"}"));
    expected.push_back("{\"callback\":\"" + std::string(bytes) + "\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n");
  }
  send(frameOf(kVersionRequest + std::string("\0\xff\xfe", 3)));
  expected.push_back(kVersionReply);
  EXPECT_EQ(expected, finish());
  // That is 10 + 1 + 4 + 1 = 16 dropped frames, each logged once, against 11 replies.
  EXPECT_EQ(std::size(bad) + 1 + std::size(escaped) + 1,
            log.count("Error. Either the JSON does not have a message key or else its value is not a string"));
}

}  // namespace

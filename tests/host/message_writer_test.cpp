#include "host/message_writer.h"

#include "platform/std_streams.h"
#include "tests/host/pipe_support.h"

#ifndef _WIN32
#include <fcntl.h>
#endif
#include <gtest/gtest.h>
#include <json/value.h>
#include <json/writer.h>

#include <chrono>

#include <string>
#include <thread>
#include <vector>

namespace {

using qeltest::DebugCapture;
using qeltest::Pipe;

class WriterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Writing to a pipe without a reader raises SIGPIPE, whose default action ends the process;
    // the gone-reader test needs a failed write instead.
    platform::ignoreBrokenPipe();
    setFrameOutputForTesting(out_.write);
  }
  // The setting outlives the pipes, and a closed descriptor's number can be reused, so a later
  // write could land in an unrelated file.
  void TearDown() override { setFrameOutputForTesting(platform::kInvalidStream); }

  // Good for one call per test, as it closes the write end. Nothing reads before that, so the
  // frames must fit in the pipe's buffer.
  std::string written() {
    out_.closeWrite();
    setFrameOutputForTesting(platform::kInvalidStream);
    return qeltest::drain(out_.read, 50);
  }

  Pipe out_;
};

Json::Value statusReply(const char* status, const char* message) {
  Json::Value v(Json::objectValue);
  v["status"] = status;
  v["message"] = message;
  return v;
}

// Members are set out of order on purpose: Json::Value keeps them sorted by key, so the expected
// texts start with keyid.
Json::Value vote() {
  Json::Value v(Json::objectValue);
  v["padid"] = "5";
  v["keyid"] = "A";
  v["serialnum"] = "0a0b0c";
  Json::Value a(Json::arrayValue);
  a.append(v);
  return a;
}

struct GeneralCase {
  const char* name;
  std::string key;
  // When empty, the value goes out bare, without an envelope.
  std::string callback;
  // When true, only the value's "message" member is sent under the key, not the whole object.
  bool useMessageField;
  Json::Value value;
  std::string text;  // what follows the length
};

TEST_F(WriterTest, GeneralFormBytes) {
  Json::Value escapes(Json::objectValue);
  escapes["s"] = "q\" b\\ \b \f \n \r \t \x01 \x1f \x7f \xc3\xa9 \xe2\x82\xac";
  Json::Value numbers(Json::objectValue);
  numbers["b"] = -7;
  numbers["a"] = 42;
  numbers["t"] = true;
  numbers["f"] = false;
  numbers["n"] = Json::Value();
  // The explicit length keeps all three bytes; built from the bare literal, the string would stop
  // at the NUL and hold just "a".
  Json::Value withNul(std::string("a\0b", 3));

  const GeneralCase cases[] = {
      {"envelope", "results", "cb", false, statusReply("1", "ok"),
       "{\"callback\":\"cb\",\"results\":{\"message\":\"ok\",\"status\":\"1\"}}\n"},
      {"empty key falls back to results", "", "cb", false, Json::Value(3),
       "{\"callback\":\"cb\",\"results\":3}\n"},
      {"bare null", "results", "", false, Json::Value(), "null\n"},
      {"bare vote array", "results", "", false, vote(),
       "[{\"keyid\":\"A\",\"padid\":\"5\",\"serialnum\":\"0a0b0c\"}]\n"},
      {"message field", "results", "cbV", true, statusReply("1", "QELExtension-WIN-1.3.1.0000"),
       "{\"callback\":\"cbV\",\"results\":\"QELExtension-WIN-1.3.1.0000\"}\n"},
      {"escapes and UTF-8", "results", "", false, escapes,
       "{\"s\":\"q\\\" b\\\\ \\b \\f \\n \\r \\t \\u0001 \\u001F \x7f \xc3\xa9 \xe2\x82\xac\"}\n"},
      {"numbers and literals in key order", "results", "", false, numbers,
       "{\"a\":42,\"b\":-7,\"f\":false,\"n\":null,\"t\":true}\n"},
      {"NUL inside a string", "results", "", false, withNul, "\"a\\u0000b\"\n"},
      {"non-ASCII callback name", "results", "\xc3\xa9t\xc3\xa9", false, Json::Value("x"),
       "{\"callback\":\"\xc3\xa9t\xc3\xa9\",\"results\":\"x\"}\n"},
  };
  for (const auto& c : cases) {
    // A fresh pipe for each case keeps one case's bytes out of the next comparison.
    Pipe out;
    setFrameOutputForTesting(out.write);
    EXPECT_EQ(1, sendMessageToExtension(c.key, c.callback, c.useMessageField, c.value)) << c.name;
    out.closeWrite();
    EXPECT_EQ(qeltest::frameOf(c.text), qeltest::drain(out.read, 50)) << c.name;
  }
}

TEST_F(WriterTest, BareNullIsFiveBytes) {
  ASSERT_EQ(1, sendMessageToExtension("results", "", false, Json::Value()));
  // The length 9 is needed because the literal holds NULs. The prefix 5 counts "null" and the line
  // feed, not the four prefix bytes themselves.
  EXPECT_EQ(std::string("\x05\x00\x00\x00null\n", 9), written());
}

// The two-argument overload differs from the general form: empty or null results write nothing and
// return 0, an empty callback still gets an envelope, and no line feed ends the text.
TEST_F(WriterTest, AnswerSheetFormBytes) {
  Json::Value header(Json::objectValue);
  header["type"] = "1";
  header["StudentID"] = "S\xc3\xb8ren";
  Json::Value results(Json::arrayValue);
  results.append(header);

  struct Case {
    const char* name;
    std::string callback;
    Json::Value results;
    // A failed write also returns 0, so the bytes are compared as well.
    int result;
    std::string bytes;
  } cases[] = {
      {"empty array writes nothing", "cb", Json::Value(Json::arrayValue), 0, ""},
      {"null writes nothing", "cb", Json::Value(), 0, ""},
      {"empty object writes nothing", "cb", Json::Value(Json::objectValue), 0, ""},
      {"envelope without the final line feed", "cb", results, 1,
       qeltest::frameOf("{\"callback\":\"cb\",\"results\":[{\"StudentID\":\"S\xc3\xb8ren\",\"type\":\"1\"}]}")},
      {"empty callback still an envelope", "", results, 1,
       qeltest::frameOf("{\"callback\":\"\",\"results\":[{\"StudentID\":\"S\xc3\xb8ren\",\"type\":\"1\"}]}")},
  };
  for (auto& c : cases) {
    Pipe out;
    setFrameOutputForTesting(out.write);
    EXPECT_EQ(c.result, sendMessageToExtension(c.callback, c.results)) << c.name;
    out.closeWrite();
    EXPECT_EQ(c.bytes, qeltest::drain(out.read, 50)) << c.name;
  }
}

// The characters take 2 + 3 + 1 = 6 bytes; two quotes and the line feed make 9. Counting
// characters instead would give 6.
TEST_F(WriterTest, LengthCountsUtf8Bytes) {
  // Three characters, seven bytes.
  ASSERT_EQ(1, sendMessageToExtension("results", "", false, Json::Value("\xc3\xa9\xe2\x82\xac\x41")));
  std::string bytes = written();
  // Stops the test before bytes[0] is read from an empty string.
  ASSERT_GE(bytes.size(), 4u);
  EXPECT_EQ(static_cast<char>(9), bytes[0]);  // quotes, 6 bytes of text, line feed
  EXPECT_EQ(bytes.size(), 4u + 9u);
}

TEST_F(WriterTest, WriteToAGoneReaderFailsWithoutKillingTheProcess) {
  DebugCapture log;
  out_.closeRead();
  EXPECT_EQ(0, sendMessageToExtension("results", "cb", false, Json::Value(1)));
  EXPECT_EQ(0, sendMessageToExtension("cb", vote()));
  const size_t frameBytes = 4 + std::string("{\"callback\":\"cb\",\"results\":1}\n").size();
  EXPECT_TRUE(log.contains("WriteFile() FAILED (sendMessageToExtension()). Attempted to write " +
                           std::to_string(frameBytes) + " bytes. 0 bytes written.\r\n"));
  // The system's own code for a reader that has gone: EPIPE (32) on Linux, ERROR_NO_DATA (232) on Windows.
  qeltest::Pipe probe;
  probe.closeRead();
  const std::string code = std::to_string(platform::writeStream(probe.write, "x", 1).error);
  EXPECT_NE("0", code);
  EXPECT_TRUE(log.contains("When WriteFile() failed it generated an error revealed by GetLastError(): " + code +
                           ".\r\n"));
  EXPECT_TRUE(log.contains("WriteFile() FAILED, resulting in GetLastError(): " + code));
}

TEST_F(WriterTest, LargeFrameIsWrittenWhole) {
  std::string big(200000, 'x');
  std::string bytes;
  std::thread reader([&] { bytes = qeltest::drain(out_.read, 500); });
  ASSERT_EQ(1, sendMessageToExtension("results", "cb", false, Json::Value(big)));
  out_.closeWrite();
  setFrameOutputForTesting(platform::kInvalidStream);
  reader.join();
  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(bytes, &texts));
  ASSERT_EQ(1u, texts.size());
  EXPECT_EQ("{\"callback\":\"cb\",\"results\":\"" + big + "\"}\n", texts[0]);
}

#ifndef _WIN32  // O_NONBLOCK is POSIX's; an anonymous Windows pipe is always blocking
// A browser's pipe may be non-blocking: a frame larger than the pipe holds
// still goes out whole, and the next one after it.
TEST_F(WriterTest, FullNonBlockingOutputIsWaitedForNotTorn) {
  ASSERT_EQ(0, ::fcntl(out_.write, F_SETFL, ::fcntl(out_.write, F_GETFL) | O_NONBLOCK));
  const std::string big(1 << 20, 'n');
  std::string bytes;
  std::thread reader([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    bytes = qeltest::drain(out_.read, 500);
  });
  EXPECT_EQ(1, sendMessageToExtension("results", "cb", false, Json::Value(big)));
  EXPECT_EQ(1, sendMessageToExtension("cb", vote()));
  out_.closeWrite();
  setFrameOutputForTesting(platform::kInvalidStream);
  reader.join();
  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(bytes, &texts)) << "a torn frame";
  ASSERT_EQ(2u, texts.size());
  EXPECT_TRUE(texts[0] == "{\"callback\":\"cb\",\"results\":\"" + big + "\"}\n");
  EXPECT_EQ("{\"callback\":\"cb\",\"results\":[{\"keyid\":\"A\",\"padid\":\"5\",\"serialnum\":\"0a0b0c\"}]}", texts[1]);
}
#endif

// Long runs of a string are sent from where they lie, between the escapes
// and short pieces around them: the text must come out whole and in order.
TEST_F(WriterTest, LongRunsAndEscapesComeOutInOrder) {
  // Each run is longer than 64 KiB; run3 reaches 80000 bytes from 40000 two-byte characters.
  const std::string run1(70000, 'a'), run2(200000, 'b');
  std::string run3;
  for (int i = 0; i < 40000; ++i) run3 += "\xc3\xa9";
  // The run of c is joined at run time because c is a hex digit: written directly after \x01 in
  // the literal, it would become part of the escape.
  const std::string callback = run1 + "\"" + run2 + "\n\x01" + std::string(10, 'c') + "\\" + run3;
  const std::string escaped = run1 + "\\\"" + run2 + "\\n\\u0001" + std::string(10, 'c') + "\\\\" + run3;
  Json::Value results(Json::arrayValue);
  results.append(run2 + "\t" + run1);
  results.append(Json::Value(7));
  std::string bytes;
  std::thread reader([&] { bytes = qeltest::drain(out_.read, 500); });
  ASSERT_EQ(1, sendMessageToExtension("results", callback, false, results));
  ASSERT_EQ(1, sendMessageToExtension(callback, results));
  out_.closeWrite();
  setFrameOutputForTesting(platform::kInvalidStream);
  reader.join();
  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(bytes, &texts));
  ASSERT_EQ(2u, texts.size());
  const std::string envelope = "{\"callback\":\"" + escaped + "\",\"results\":[\"" + run2 + "\\t" + run1 + "\",7]}";
  EXPECT_TRUE(texts[0] == envelope + "\n") << texts[0].size() << " bytes";
  EXPECT_TRUE(texts[1] == envelope) << texts[1].size() << " bytes";
}

// The envelope is written without building it as a value first: whatever
// the key, its members must come in the order JsonCpp's own writer gives.
TEST_F(WriterTest, EnvelopeMembersInByteOrderForAnyKey) {
  // The keys sort before, at and after "callback", including a prefix of it and an extension of
  // it, so both member orders and the collision are covered.
  const std::string keys[] = {"a", "", "cal", "callback", "callbackz", "results", "zz", "\x7f"};
  for (const std::string& key : keys) {
    for (bool useMessageField : {false, true}) {
      Json::Value expected(Json::objectValue);
      if (useMessageField) {
        expected[key] = "text";
      } else {
        // The fallback to "results" applies only without the message field; with it, an empty key
        // stays an empty member name.
        expected[key.empty() ? std::string("results") : key] = 5;
      }
      // Set last, so that for the key "callback" it replaces the value and one member, "cb",
      // remains.
      expected["callback"] = "cb";
      Pipe out;
      setFrameOutputForTesting(out.write);
      const Json::Value value = useMessageField ? statusReply("1", "text") : Json::Value(5);
      EXPECT_EQ(1, sendMessageToExtension(key, "cb", useMessageField, value));
      out.closeWrite();
      EXPECT_EQ(qeltest::frameOf(Json::FastWriter().write(expected)), qeltest::drain(out.read, 50))
          << "key \"" << key << "\"" << (useMessageField ? ", message field" : "");
    }
  }
}

}  // namespace

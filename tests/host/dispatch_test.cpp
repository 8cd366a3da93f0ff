/*
 * Runs single requests through handleMessage() in this process and compares the result code, the
 * reply frames and the diagnostics with tables of expected values. Most tests go through
 * dispatch(), which points the frame output at a fresh pipe, handles one request and reads back
 * what was written. The handlers keep their state in globals such as m_pMiddleware,
 * m_lastStudentId and m_strPadDataCallback, so the tests depend on there being no middleware and
 * set up the globals they check. The last two tests call the text-to-number conversions directly,
 * which differ in how they treat overflow.
 */
#include "host/dispatch.h"

#include "host/host_state.h"
#include "host/message_writer.h"
#include "platform/std_streams.h"
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace {

using qeltest::DebugCapture;
using qeltest::Pipe;

struct Outcome {
  int code;
  std::vector<std::string> replies;
};

// Handles one request on the calling thread and reads the replies only afterwards, so they must
// fit in the pipe's buffer. With writerBroken the read end is closed first, which makes the reply
// write fail; replies then stays empty and only the code is meaningful.
Outcome dispatch(const std::string& json, bool writerBroken = false) {
  platform::ignoreBrokenPipe();
  Pipe out;
  if (writerBroken) out.closeRead();
  setFrameOutputForTesting(out.write);
  Request doc;
  doc.Parse(json.c_str());
  EXPECT_TRUE(doc.IsObject()) << json;
  const Request& parsed = doc;
  auto it = parsed.FindMember("message");
  // A missing or non-string "message" becomes an empty name, and the request is still handed to
  // handleMessage().
  std::string name = it != parsed.MemberEnd() && it->value.IsString() ? it->value.GetString() : "";
  Outcome o;
  o.code = handleMessage(doc, name);
  // The output is detached before the pipe is closed, so that no later frame goes to a closed
  // descriptor. Closing the write end then lets the drain see the end of the data.
  setFrameOutputForTesting(platform::kInvalidStream);
  out.closeWrite();
  if (!writerBroken) {
    EXPECT_TRUE(qeltest::splitFrames(qeltest::drain(out.read, 20), &o.replies));
  }
  return o;
}

// The results text is inserted as it stands, so the caller passes finished JSON: a string needs
// its own quotes, as in the version constant below. Nothing is escaped, and the line feed is part
// of the expected frame.
std::string envelope(const std::string& callback, const std::string& results) {
  return "{\"callback\":\"" + callback + "\",\"results\":" + results + "}\n";
}

// Has no final line feed, because it serves in two places: inside envelope() when the request
// names a callback, and alone with "\n" added when it does not.
std::string status0(const std::string& message) {
  return "{\"message\":\"" + message + "\",\"status\":\"0\"}";
}

// One request with everything it should cause. An empty replies list means that no frame at all
// may be written, and a null log means that the diagnostics are not checked.
struct Row {
  const char* request;
  std::vector<std::string> replies;
  int code;
  const char* log = nullptr;  // a diagnostic the row must write
};

const char* kRefused =
    ">>>>>>  Error. Either the image data or qr code or the rotation was invalid. Not calling processImage()\r\n";
const char* kUnknown =
    ">>>>>>>>>  handleMessage() received a message from browser, but value of its message key was unrecognizable.";

// Without a middleware: every receiver request gets its no-middleware reply.
TEST(Dispatch, RequestTableWithoutMiddleware) {
  // The whole table rests on this: with a middleware present, the receiver requests would take
  // another path than the replies listed here.
  ASSERT_EQ(nullptr, m_pMiddleware);
  const std::string version = "\"QELExtension-WIN-1.3.1.0000\"";
  // Rows differ from their neighbours in one detail to pin down a rule. For getSerialNumberList,
  // "data" must be an integer that fits: "1", 1.5 and 4294967296 (2 to the power 32) all give code
  // 0 and no reply. When "callback" appears twice the first one counts, so "v" is answered and "w"
  // is not. Names match exactly, including case and trailing space. A code of 1 does not imply a
  // reply: "start" returns 1 and writes nothing.
  const Row rows[] = {
      {R"({"message":"getSerialNumberList","callback":"l","data":1})",
       {envelope("l", status0("No Middleware object available.  Cannot request serial numbers"))}, 1},
      {R"({"message":"getSerialNumberList","callback":"l","data":"1"})", {}, 0},
      {R"({"message":"getSerialNumberList","callback":"l","data":1.5})", {}, 0},
      {R"({"message":"getSerialNumberList","callback":"l","data":4294967296})", {}, 0},
      {R"({"message":"getSerialNumberList","data":1})", {}, 0,
       "----- handling getSerialNumberList() message. Error. Cannot extract strCallback bc no 'callback' in json.\r\n"},
      {R"({"message":"getSerialNumberList","callback":3,"data":1})", {}, 0,
       "----- handling getSerialNumberList() message. Error. Received 'callback' but cannot extract val 'callback' "
       "value is not expected type (string).\r\n"},
      {R"({"message":"getSerialNumberList","callback":"","data":1})", {}, 0,
       "----- handling getSerialNumberList() message, but unable to proceed bc strCallback is zero length.\r\n"},
      {R"({"message":"getSerialNumberList","callback":"l"})", {}, 0,
       "----- Error handling getSerialNumberList() message.  Aborting bc no 'receiver' in json.\r\n"},
      {R"({"message":"MakeWindowTopMost","guid":""})", {}, 0},
      {R"({"message":"MakeWindowTopMost","guid":7})", {}, 0},
      {R"({"message":"isVersionVorlenSupported","callback":"v"})", {envelope("v", version)}, 1, "REQ_FOR_VERSION\r\n"},
      {R"({"message":"isVersionVorlenSupported"})", {}, 0, "REQ_FOR_VERSION\r\n"},
      {R"({"message":"isVersionVorlenSupported","callback":""})", {}, 0},
      {R"({"message":"isVersionVorlenSupported","callback":"v","callback":"w"})", {envelope("v", version)}, 1},
      {R"({"message":"resetScan"})", {}, 0},
      {R"({"message":"stop"})", {}, -5},
      {R"({"message":"start","callback":"c"})", {}, 1},
      {R"({"message":"start","callback":""})", {}, 1},
      {R"({"message":"start"})", {}, 0},
      {R"({"message":"start","callback":null})", {}, 0},
      {R"({"message":"startTrainingMode","callback":"t","responsecallback":"r"})",
       {envelope("t", status0("No Middleware object available.  Cannot process message"))}, 1},
      {R"({"message":"startTrainingMode","responsecallback":"r"})",
       {status0("No Middleware object available.  Cannot process message") + "\n"}, 1,
       "inside handleMessage() -- START TRAINING -- No value in JSON for 'callback'.\r\n"},
      {R"({"message":"startTrainingMode","callback":"t"})",
       {envelope("t", status0("No Middleware object available.  Cannot process message"))}, 1,
       "inside handleMessage() -- START TRAINING -- Error. No value in JSON for 'responsecallback'.\r\n"},
      {R"({"message":"scan","callback":"s"})", {envelope("s", status0("Error. The middleware object does not exist."))}, 1,
       "\r\n  RETURNING IMMEDIATELY FROM handleDetectReceiversMessage() BECAUSE m_pMiddleware is NULL"},
      {R"({"message":"scan"})", {status0("Error. The middleware object does not exist.") + "\n"}, 1},
      {R"({"message":"scan","callback":["s"]})", {status0("Error. The middleware object does not exist.") + "\n"}, 1},
      {R"({"message":"train","padid":"7","serialnumber":"a1b2c3","callback":"t"})",
       {envelope("t", status0("No Middleware object available.  Cannot process train pad message"))}, 1},
      {R"({"message":"train","padid":7,"serialnumber":"a1b2c3","callback":"t"})", {}, 0},
      {R"({"message":"train","padid":"7","serialnumber":"a1b2c3"})", {}, 0},
      {R"({"message":"train","padid":"7","serialnumber":"","callback":"t"})", {}, 0},
      {R"({"message":"Scan","callback":"s"})", {}, 0, kUnknown},
      {R"({"message":"scan ","callback":"s"})", {}, 0, kUnknown},
      {R"({"message":"","callback":"s"})", {}, 0, kUnknown},
  };
  for (const Row& row : rows) {
    // A new capture for each row, created before the dispatch, keeps a message logged by an
    // earlier row from satisfying this one.
    DebugCapture log;
    Outcome o = dispatch(row.request);
    EXPECT_EQ(row.code, o.code) << row.request;
    EXPECT_EQ(row.replies, o.replies) << row.request;
    if (row.log) {
      EXPECT_TRUE(log.contains(row.log)) << row.request << " should log " << row.log;
    }
  }
}

TEST(Dispatch, ResultCodesWhenTheReplyCannotBeWritten) {
  // With a middleware absent and a working pipe these requests return 1; when the write fails,
  // each returns a negative code instead. The code depends on the message, though
  // startTrainingMode and train share -8.
  const std::pair<const char*, int> rows[] = {
      {R"({"message":"getSerialNumberList","callback":"l","data":1})", -1},
      {R"({"message":"isVersionVorlenSupported","callback":"v"})", -3},
      {R"({"message":"startTrainingMode","callback":"t"})", -8},
      {R"({"message":"scan","callback":"s"})", -7},
      {R"({"message":"train","padid":"1","serialnumber":"ab","callback":"t"})", -8},
  };
  for (const auto& [request, code] : rows) EXPECT_EQ(code, dispatch(request, true).code) << request;
}

TEST(Dispatch, ResetScanForgetsTheLastStudent) {
  // Any value other than "Nobody" will do here; it makes sure the check below sees a change made
  // by the request and not a leftover.
  m_lastStudentId = "S-1";
  dispatch(R"({"message":"resetScan"})");
  EXPECT_EQ("Nobody", m_lastStudentId);
}

TEST(Dispatch, StartStoresThePadDataCallbackOnlyWithAMiddleware) {
  m_strPadDataCallback = "before";
  dispatch(R"({"message":"start","callback":"c"})");
  EXPECT_EQ("before", m_strPadDataCallback);  // no middleware reached: nothing stored
  // The global outlives the test, so it is emptied for whichever test runs next.
  m_strPadDataCallback.clear();
}

TEST(Dispatch, ProcessImageAcceptance) {
  // An integer rotation must lie in 0 to 360, both ends included. A string is converted first and
  // then held to the same range: "abc" becomes 0 and " +12xyz" becomes 12, so both pass, while
  // "400" and "-5" do not. "99999999999" is clamped to INT_MAX and so is out of range. A double
  // such as 90.0 and a boolean are refused whatever their value, and empty or absent image or QR
  // data is refused too.
  const std::pair<const char*, bool> rows[] = {
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":0})", true},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":360})", true},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":"90"})", true},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":"abc"})", true},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":" +12xyz"})", true},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x"})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":361})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":-1})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":"400"})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":"-5"})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":90.0})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":true})", false},
      {R"({"message":"processImage","qrdata":"","imgdata":"x","rotation":0})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"","rotation":0})", false},
      {R"({"message":"processImage","qrdata":"q","rotation":0})", false},
      {R"({"message":"processImage","qrdata":"q","imgdata":"x","rotation":"99999999999"})", false},
  };
  for (const auto& [request, accepted] : rows) {
    DebugCapture log;
    Outcome o = dispatch(request);
    // Acceptance is read from the absence of the refusal line, because the result code of an
    // accepted image is not fixed here. A refused one must return 0.
    EXPECT_EQ(accepted, !log.contains(kRefused)) << request;
    if (!accepted) {
      EXPECT_EQ(0, o.code) << request;
    }
  }
}

TEST(Dispatch, ProcessImageLogsMissingKeys) {
  DebugCapture log;
  // Two values have the wrong type at once, and all three lines must appear: the handler reports
  // the callback and still goes on to check the image data before it refuses.
  dispatch(R"({"message":"processImage","qrdata":"q","imgdata":5,"callback":1,"rotation":0})");
  EXPECT_TRUE(log.contains(" either there is no callback key in the json message or its value is not a string"));
  EXPECT_TRUE(log.contains(" either there is no imgdata key in the json message or its value is not a string"));
  EXPECT_TRUE(log.contains(kRefused));
}

TEST(NumberConversions, PadIdReadsLikeStreamExtraction) {
  // Leading white space and a sign are accepted, and reading stops at the first character that is
  // not a digit, so "1 2" gives 1. A number that does not fit in an int gives 0 and not the
  // nearest limit: 2147483647 is kept, 2147483648 becomes 0.
  const std::pair<const char*, int> rows[] = {
      {"12", 12},          {" 7x", 7},       {"x7", 0},           {"+5", 5},
      {"-3", -3},          {"\t\n 9", 9},    {"", 0},             {"-", 0},
      {"2147483647", INT_MAX}, {"2147483648", 0}, {"-2147483648", INT_MIN}, {"-2147483649", 0},
      {"99999999999999999999", 0}, {"007", 7}, {"1 2", 1},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(value, padIdFromText(text)) << '"' << text << '"';
}

TEST(NumberConversions, RotationReadsLikeAtoi) {
  // Prefixes are read as for pad ids, but overflow is clamped: "99999999999" gives INT_MAX here
  // where a pad id would give 0. The range check on rotations relies on this, since a result of 0
  // would pass as a valid angle.
  const std::pair<const char*, int> rows[] = {
      {"90", 90}, {" -5", -5}, {"abc", 0}, {"400", 400}, {"12abc", 12}, {"", 0},
      {"+360", 360}, {"99999999999", INT_MAX}, {"-99999999999", INT_MIN}, {"\n7", 7},
  };
  for (const auto& [text, value] : rows) EXPECT_EQ(value, rotationFromText(text)) << '"' << text << '"';
}

}  // namespace

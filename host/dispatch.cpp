/*
 * Maps a request name to its handler and gives back an integer result code. Each branch of
 * handleMessage pulls its keys out of the parsed document through typed lookups, which yield
 * nothing when a key is absent or of the wrong type. It then calls a handler and, for requests
 * that are answered, sends the handler's JSON under the callback name. The receiver handlers share
 * m_pMiddleware. Pad data comes back later on other threads through OnPadDataCallback, which finds
 * its callback name in a string guarded by writerLock().
 */
#include "host/dispatch.h"

#include "host/answer_sheet.h"
#include "host/host_state.h"
#include "host/message_writer.h"
#include "host/topmost.h"
#include "host/version.h"
#include "platform/debug_output.h"
#include "receivers/middleware.h"
#include "receivers/status_reply.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string_view>
#include <utility>

namespace {

// The pointer leads into the document, so it is good only as long as doc lives unchanged. doc must
// be a JSON object, as FindMember requires.
const rapidjson::Value* member(const Request& doc, const char* key) {
  auto it = doc.FindMember(key);  // FindMember finds the first occurrence
  return it == doc.MemberEnd() ? nullptr : &it->value;
}

// The text where it lies in the request, for values too large to copy.
std::optional<std::string_view> stringViewKey(const Request& doc, const char* key) {
  const rapidjson::Value* v = member(doc, key);
  if (!v || !v->IsString()) return std::nullopt;
  // The length comes from the parser, so an escaped NUL inside the text does not cut it short.
  return std::string_view(v->GetString(), v->GetStringLength());
}

// Returns a copy that outlives the document. An absent key gives nullopt and "" gives an empty
// string; callers that treat both alike use value_or("").
std::optional<std::string> stringKey(const Request& doc, const char* key) {
  std::optional<std::string_view> v = stringViewKey(doc, key);
  if (!v) return std::nullopt;
  return std::string(*v);
}

// An integer without fraction or exponent, within the signed 32-bit range.
std::optional<int> intKey(const Request& doc, const char* key) {
  const rapidjson::Value* v = member(doc, key);
  // 5 passes; 5.0, "5" and 2147483648 give nothing.
  if (!v || !v->IsInt()) return std::nullopt;
  return v->GetInt();
}

// Only the string "1" counts, not the number 1. The isObject test comes first because operator[]
// with a key is not allowed on arrays or plain values; on a const object a missing key reads as
// null, which is not a string.
bool statusIsOne(const Json::Value& reply) {
  if (!reply.isObject()) return false;
  const Json::Value& s = reply["status"];
  return s.isString() && s.asString() == "1";
}

void setPadDataCallbackName(const std::string& name) {
  // The same lock as in OnPadDataCallback, which may read the name on a receiver thread at this
  // moment.
  std::lock_guard<std::mutex> guard(writerLock());
  m_strPadDataCallback = name;
}

// The blanks of the C locale, independent of the current locale and well defined for negative char
// values.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// Leading blanks, an optional sign and the longest run of decimal digits.
// The value saturates just past the int range, so it never overflows.
struct LeadingInt {
  // Tells "0" from text without a number; both leave value at 0.
  bool hasDigits = false;
  long long value = 0;
};

LeadingInt readLeadingInt(const std::string& text) {
  // This is 2147483649, one more than the magnitude of INT_MIN. So "-2147483648" is still read
  // exactly, while "-2147483649" stays recognisably out of range.
  constexpr long long kPastRange = static_cast<long long>(INT_MAX) + 2;
  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) ++i;
  bool negative = false;
  // Takes one sign at most: "+-5" stops at the second sign and has no digits.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  LeadingInt r;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    r.hasDigits = true;
    // "99999999999" reaches 9999999999 at its tenth digit, is cut to 2147483649 and stays there.
    // The largest intermediate value is about ten times that, well within long long.
    r.value = std::min(kPastRange, r.value * 10 + (text[i] - '0'));
  }
  if (negative) r.value = -r.value;
  return r;
}

int replyCode(int written, int notWritten) { return written ? 1 : notWritten; }

}  // namespace

// " 12abc" gives 12, while "abc" and "2147483648" give 0. The caller cannot tell these from a real
// "0".
int padIdFromText(const std::string& text) {
  LeadingInt r = readLeadingInt(text);
  // No digits, or a number that does not fit: the extraction fails and gives 0.
  if (!r.hasDigits || r.value > INT_MAX || r.value < INT_MIN) return 0;
  return static_cast<int>(r.value);
}

// "90deg" gives 90 and text without digits gives 0, which handleMessage accepts as a rotation.
// "99999999999" gives INT_MAX, which it refuses as above 360.
int rotationFromText(const std::string& text) {
  LeadingInt r = readLeadingInt(text);
  // Saturated like strtol, so an overlong number stays out of range.
  return static_cast<int>(std::clamp<long long>(r.value, INT_MIN, INT_MAX));
}

Json::Value handleDetectReceiversMessage() {
  if (!m_pMiddleware) {
    platform::debugOutput("\r\n  RETURNING IMMEDIATELY FROM handleDetectReceiversMessage() BECAUSE m_pMiddleware is NULL");
    return buildStatusJSONVal("0", "Error. The middleware object does not exist.");
  }
  // Must come before the test of m_pReceiver, which then sees the state this call leaves. scan()
  // is reached only while m_pReceiver is null.
  m_pMiddleware->releaseGoneReceiver();
  if (m_pMiddleware->m_pReceiver) {
    platform::debugOutput(
        "\r\n  RETURNING IMMEDIATELY FROM QEL_scan() BECAUSE RF RECEIVER OBJECT IS ALREADY INSTANTIATED AND OPEN");
    return buildStatusJSONVal("0",
                              "Receiver object already in place. Do not want to call open() on already opened Hid device.");
  }
  return m_pMiddleware->scan();
}

Json::Value handleConnectMessage(std::string receiver) {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot process connect message");
  return m_pMiddleware->connect(std::move(receiver));
}

Json::Value handleStartMessage(std::string callback) {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot process start message");
  // Name and callback are both in place before start(), so pad data arriving as soon as it runs
  // can be delivered. There is one name for all pad data: the latest request replaces the earlier
  // one.
  setPadDataCallbackName(callback);
  m_pMiddleware->m_pResponseCallback.store(OnPadDataCallback);
  return m_pMiddleware->start();
}

Json::Value handleStartTrainingModeMessage(std::string responseCallback) {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot process message");
  setPadDataCallbackName(responseCallback);
  m_pMiddleware->m_pResponseCallback.store(OnPadDataCallback);
  return m_pMiddleware->startTrainingMode();
}

Json::Value handleStopMessage() {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot process stop message");
  return m_pMiddleware->stop();
}

Json::Value handleTrainPadMessage(int padId, std::string serialNumber, std::string callback) {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot process train pad message");
  // Training takes over the pad data name too, replacing the one an earlier start had set.
  setPadDataCallbackName(callback);
  m_pMiddleware->m_pResponseCallback.store(OnPadDataCallback);
  return m_pMiddleware->train(padId, std::move(serialNumber));
}

Json::Value handleGetSerialNumberListMessage(std::string receiver) {
  if (!m_pMiddleware) return buildStatusJSONVal("0", "No Middleware object available.  Cannot request serial numbers");
  return m_pMiddleware->getSerialNumberList(receiver);
}

void OnPadDataCallback(Json::Value padData) {
  std::string name;
  {
    // Held just for the copy. The lock is a plain std::mutex, which a thread must not lock twice,
    // so it is released before the message is sent.
    std::lock_guard<std::mutex> guard(writerLock());
    name = m_strPadDataCallback;
  }
  // No request waits for this message, so a failure is logged and the pad data is dropped.
  if (!sendMessageToExtension("results", name, false, std::move(padData))) {
    platform::debugOutputW(L"OnPadDataCallback -- sendMessageToExtension() failed\r\n");
  }
}

// Names are compared exactly, including case. 1 means success, 0 mostly that a needed key was
// missing or unusable, and a negative code that the action or its reply failed. The receiver
// handlers read m_pMiddleware without locking, while deleteMiddleware deletes it under
// requestLock(); the caller must therefore hold that lock, as asRequest does for the test
// commands.
int handleMessage(const Request& doc, std::string name) {
  if (name == "getSerialNumberList") {
    const rapidjson::Value* cb = member(doc, "callback");
    std::string callback;
    if (!cb) {
      platform::debugOutput(
          "----- handling getSerialNumberList() message. Error. Cannot extract strCallback bc no 'callback' in json.\r\n");
    } else if (!cb->IsString()) {
      platform::debugOutput(
          "----- handling getSerialNumberList() message. Error. Received 'callback' but cannot extract val 'callback' "
          "value is not expected type (string).\r\n");
    } else {
      callback.assign(cb->GetString(), cb->GetStringLength());
    }
    if (!member(doc, "data")) {
      platform::debugOutput("----- Error handling getSerialNumberList() message.  Aborting bc no 'receiver' in json.\r\n");
      return 0;
    }
    std::optional<int> data = intKey(doc, "data");
    // "data" must be a JSON integer: 7 is handed on as the text "7", while the string "7" ends the
    // request here.
    if (!data) return 0;
    if (callback.empty()) {
      platform::debugOutput(
          "----- handling getSerialNumberList() message, but unable to proceed bc strCallback is zero length.\r\n");
      return 0;
    }
    Json::Value result = handleGetSerialNumberListMessage(std::to_string(*data));
    return replyCode(sendMessageToExtension("results", callback, false, result), -1);
  }

  if (name == "MakeWindowTopMost") {
    std::string guid = stringKey(doc, "guid").value_or("");
    if (guid.empty()) return 0;
    // The outcome shows in the result code alone; this branch sends no reply.
    return statusIsOne(makeWindowTopMost(guid)) ? 1 : -2;
  }

  if (name == "isVersionVorlenSupported") {
    platform::debugOutput("REQ_FOR_VERSION\r\n");
    std::string callback = stringKey(doc, "callback").value_or("");
    if (callback.empty()) return 0;
    return replyCode(sendMessageToExtension("results", std::move(callback), true, versionReply()), -3);
  }

  if (name == "resetScan") {
    m_lastStudentId = "Nobody";
    // Here 0 is the normal outcome: the reset is done and nothing is sent.
    return 0;
  }

  // Without a middleware the handler's status is "0", so that case gives -5 as well.
  if (name == "stop") return statusIsOne(handleStopMessage()) ? 1 : -5;

  if (name == "start") {
    std::optional<std::string> callback = stringKey(doc, "callback");
    if (!callback) return 0;
    handleStartMessage(*callback);
    return 1;
  }

  if (name == "startTrainingMode") {
    std::optional<std::string> callback = stringKey(doc, "callback");
    if (!callback) platform::debugOutput("inside handleMessage() -- START TRAINING -- No value in JSON for 'callback'.\r\n");
    std::optional<std::string> responseCallback = stringKey(doc, "responsecallback");
    if (!responseCallback) {
      platform::debugOutput(
          "inside handleMessage() -- START TRAINING -- Error. No value in JSON for 'responsecallback'.\r\n");
    }
    // Two names are in play: "responsecallback" receives the later pad data, "callback" the reply
    // to this request. A missing one is logged and becomes an empty name, but training is still
    // started.
    Json::Value result = handleStartTrainingModeMessage(responseCallback.value_or(""));
    return replyCode(sendMessageToExtension("results", callback.value_or(""), false, result), -8);
  }

  if (name == "scan") {
    std::string callback = stringKey(doc, "callback").value_or("");
    Json::Value result = handleDetectReceiversMessage();
    return replyCode(sendMessageToExtension("results", callback, false, result), -7);
  }

  if (name == "train") {
    std::string padid = stringKey(doc, "padid").value_or("");
    std::string serial = stringKey(doc, "serialnumber").value_or("");
    std::string callback = stringKey(doc, "callback").value_or("");
    // "padid" must be a JSON string: "5" works, the number 5 counts as missing.
    if (padid.empty() || serial.empty() || callback.empty()) return 0;
    Json::Value result = handleTrainPadMessage(padIdFromText(padid), serial, callback);
    return replyCode(sendMessageToExtension("results", callback, false, result), -8);
  }

  if (name == "processImage") {
    // "qrdata" and "rotation" only decide whether the photo is accepted; neither is passed on to
    // the grading.
    std::string qrdata = stringKey(doc, "qrdata").value_or("");
    std::optional<std::string> callback = stringKey(doc, "callback");
    if (!callback) platform::debugOutput(" either there is no callback key in the json message or its value is not a string");
    std::optional<std::string_view> imgdata = stringViewKey(doc, "imgdata");
    if (!imgdata) platform::debugOutput(" either there is no imgdata key in the json message or its value is not a string");
    // Stays -1, and so is refused below, when "rotation" is absent or neither an integer nor a
    // string, such as 90.5.
    int rotation = -1;
    if (const rapidjson::Value* r = member(doc, "rotation")) {
      if (r->IsInt()) {
        rotation = r->GetInt();
      } else if (r->IsString()) {
        rotation = rotationFromText(std::string(r->GetString(), r->GetStringLength()));
      }
    }
    // Both 0 and 360 are accepted. A missing callback is no reason to refuse: the request goes on
    // with an empty name.
    if (!imgdata || imgdata->empty() || qrdata.empty() || rotation < 0 || rotation > 360) {
      platform::debugOutput(
          ">>>>>>  Error. Either the image data or qr code or the rotation was invalid. Not calling processImage()\r\n");
      return 0;
    }
    // The photo's text lies in the request's own frame, read no more once decoded.
    return handleProcessImageRequest(*imgdata, callback.value_or(""), true);
  }

  platform::debugOutput(
      ">>>>>>>>>  handleMessage() received a message from browser, but value of its message key was unrecognizable.");
  return 0;
}

// The PELM RF receiver's answers beyond a bare success: keypress counts, the
// settings text, the keypad lists, training and the channel.
#include "platform/debug_output.h"
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/directives.h"
#include "receivers/status_reply.h"

#include <cctype>
#include <cstdio>
#include <string>

namespace {

using platform::debugOutput;

const char* const kEmptyKeypadList = "Error. Directive 10 was sent successfully but no bytes successfully returned.";

// The serial text of train: hexadecimal digits, upper or lower case, with an
// optional 0x in front; longer texts keep their low bits. False for anything
// else, which names no keypad.
bool parseHexSerial(const std::string& text, uint32_t* serial) {
  // An 0x prefix is skipped only when something follows it: "0x1F" starts at index 2 and gives 31,
  // while a bare "0x" starts at 0 and fails on the x. Empty text fails the size check.
  size_t at = 0;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) at = 2;
  if (at >= text.size()) return false;
  uint32_t value = 0;
  for (; at < text.size(); ++at) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (!std::isxdigit(c)) return false;
    const uint32_t digit = std::isdigit(c) ? c - '0' : static_cast<uint32_t>(std::tolower(c) - 'a' + 10);
    // Each digit moves the earlier ones up four bits, and bits pushed past 32 are lost:
    // "123456789" ends as 0x23456789.
    value = value << 4 | digit;
  }
  *serial = value;
  return true;
}

// The width is a minimum filled with zeros: 0xabc gives "000abc" at width 6 and "abc" at width 0.
// Eight digits and the terminator fit the buffer for the widths used here.
std::string hexText(uint32_t value, int width) {
  char text[16];
  std::snprintf(text, sizeof text, "%0*x", width, static_cast<unsigned>(value));
  return text;
}

}  // namespace

Json::Value QELReceiverRF::getKeypressCounts() {
  debugOutput("\r\n    Inside QELReceiverRF::getKeypressCounts().");
  Json::Value result(Json::arrayValue);
  for (const auto& [serial, count] : keypressMap()) {
    Json::Value entry(Json::objectValue);
    entry["serial"] = hexText(serial, 0);
    entry["numKeypresses"] = static_cast<int>(count);
    result.append(entry);
  }
  // With no entries the array is swapped for a status object, so callers must expect either shape.
  if (result.empty()) result = buildStatusJSONVal("1", "Success.  No keypads were pressed.");
  debugOutput("\r\n returning RetVal.toStyledString():  " + result.toStyledString());
  return result;
}

bool QELReceiverRF::resetKeyPressCounts() {
  std::lock_guard<std::mutex> guard(m_keypressLock);
  m_keypressMap.clear();
  return true;
}

std::string QELReceiverRF::settingsToJsonText() {
  const BaseProperties p = baseProperties();
  // The flag entries keep the value of their bit rather than 0 or 1: flags of 5 gives
  // EnablePolling 1, AcceptAllVotes 0 and AckAllVotes 4.
  const std::pair<const char*, int> pairs[] = {
      {"STX", p.STX},
      {"DIR", p.DIR},
      {"LOM", p.LOM},
      {"BaseID", p.BaseID},
      {"BaseFrequencyIndex", p.BaseFrequencyIndex},
      {"FirmwareMajor", p.FirmwareMajor},
      {"FirmwareMinor", p.FirmwareMinor},
      {"BaseSerialMSB", p.BaseSerialMSB},
      {"BaseSerialMidSB", p.BaseSerialMidSB},
      {"BaseSerialLSB", p.BaseSerialLSB},
      {"EnablePolling", p.flags & 1},
      {"AcceptAllVotes", p.flags & 2},
      {"AckAllVotes", p.flags & 4},
  };
  std::string text = "{\"receiver settings\":{";
  bool first = true;
  for (const auto& [key, value] : pairs) {
    if (!first) text += ", ";
    first = false;
    text += std::string("\"") + key + "\":" + std::to_string(value);
  }
  return text + "}}";
}

Json::Value QELReceiverRF::getSettings() {
  debugOutput("inside QELReceiverRF::getSettings()");
  // The properties are read only after this request has succeeded; a failure yields a status
  // object instead.
  if (!sendToBase(kBaseProperties, CDir2().GetBytes())) {
    return buildStatusJSONVal("0", "Failed to get settings for RF receiver.");
  }
  // The settings go out as one JSON string that holds JSON text, so a reader has to parse that
  // string again to reach the fields.
  return Json::Value(settingsToJsonText());
}

bool QELReceiverRF::setSettings(int channel) {
  CDir3 dir;
  dir.m_byParam = 3;
  // Only the low byte is sent: channel 257 goes out as 1.
  dir.m_byChannel = static_cast<unsigned char>(channel & 0xFF);
  return sendToBase(kAcknowledge, dir.GetBytes());
}

bool QELReceiverRF::train(std::string serialNumber, int padNumber) {
  uint32_t serial = 0;
  if (!parseHexSerial(serialNumber, &serial)) {
    debugOutput("\r\n    train(): the serial text is not hexadecimal, so no keypad is trained: " + serialNumber);
    return false;
  }
  // The pad number is cut to a byte too, so 300 is sent as 44.
  const bool sent = sendToBase(kAcknowledge, CDir13().GetBytes(serial, static_cast<unsigned char>(padNumber & 0xFF)));
  if (!sent) debugOutput("\r\n    Dir13 (train directive) -- sendToBase() failed");
  return sent;
}

namespace {

// The keypad list reply of both list operations.
Json::Value serialNumberList(QELReceiverRF& receiver, const char* padKey, const char* failure) {
  // Both list operations send the same CDir10 request; they differ in the key for the position and
  // in the failure text.
  if (!receiver.sendToBase(QELReceiverRF::kKeypadSerialList, CDir10().GetBytes())) {
    return buildStatusJSONVal("0", failure);
  }
  const std::vector<uint32_t> serials = receiver.keypadSerialList();
  if (serials.empty()) return buildStatusJSONVal("0", kEmptyKeypadList);
  Json::Value list(Json::arrayValue);
  int position = 0;
  for (uint32_t serial : serials) {
    Json::Value entry(Json::objectValue);
    entry["serial"] = hexText(serial, 6);
    entry[padKey] = ++position;
    list.append(entry);
  }
  return list;
}

}  // namespace

Json::Value QELReceiverRF::getSerialNumberList() {
  {
    // Emptying the list first keeps serials of an earlier request out of this reply; if nothing
    // new arrives, the empty list leads to the error status. The inner block releases the lock
    // before the request is sent.
    std::lock_guard<std::mutex> guard(m_replyLock);
    m_keypadSerialList.clear();
  }
  return serialNumberList(*this, "padid", "Error occurred attempting to process Directive 10.");
}

Json::Value QELReceiverRF::getFactorySerialNumberList() {
  {
    std::lock_guard<std::mutex> guard(m_replyLock);
    m_keypadSerialList.clear();
  }
  return serialNumberList(*this, "padID", "Error occurred attempting to process Directive 20.");
}

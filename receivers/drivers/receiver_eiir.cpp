/*
 * Finds and opens an eI IR base through QELComPort and turns each received chunk into a one-vote
 * JSON array for the listener. scan and connect both ask CheckForQELDevice before opening a port;
 * scan uses a port object of its own and closes it again, while connect opens m_comPort with
 * OnComPortData as its callback. From there a chunk goes through extractEIIRPacket to
 * makeVoteJson, which takes the pad and key from fixed positions. start and stop do not touch the
 * port, so votes do not depend on them.
 */
#include "receivers/drivers/receiver_eiir.h"

#include "platform/debug_output.h"
#include "receivers/driver_scan_reply.h"
#include "receivers/serial/port_enumeration.h"
#include "receivers/status_reply.h"

#include <sstream>
#include <utility>

namespace {

using platform::debugOutput;

// The leading "33" and four more characters, CR LF not counted. Both id extractors answer "0" for
// a packet of another length.
constexpr size_t kPacketSize = 6;

// 0 to 15 for '0'..'9' and 'A'..'F'; -1 otherwise (lower case included).
int upperHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

QELReceiverEIIR::~QELReceiverEIIR() {
  debugOutput(
      "\r\n       _____________________   inside DESTRUCTOR of QELReceiverEIIR and calling disconnect on m_comPort");
  m_comPort.Disconnect();
}

// ------------------------------------------------------------------ finding

Json::Value QELReceiverEIIR::scan() {
  debugOutput("\r\n ++ inside QELReceiverEIIR::scan()");
  std::vector<uint32_t> ports;
  std::vector<std::string> descriptions;
  EnumerateSerialPorts(&ports, &descriptions);
  Json::Value notConnected(Json::objectValue);
  notConnected["status"] = "notconnected";
  if (ports.empty()) {
    debugOutput("\r\n ++ QELReceiverEIIR::scan() failed because size of m_Ports is < 1. No ports detected at all.");
    return notConnected;
  }
  debugOutput("\r\n    Detected the following ports: ");
  for (uint32_t port : ports) debugOutput(" port:" + std::to_string(port));

  QELComPort comPort;
  bool found = false;
  uint32_t foundPort = 0;
  // Ports are tried in the order of enumeration, and the first that passes both the check and
  // Connect wins; a failure at either step just moves on to the next.
  for (uint32_t port : ports) {
    debugOutput("\r\n ++ at top of for loop \r\n");
    const int result = comPort.CheckForQELDevice(static_cast<int>(port), kScanTimeoutMs);
    if (result != 0) {
      debugOutput("\r\n ++ comPort.CheckForQELDevice() failed for port: " + std::to_string(port) +
                  ", nRetVal: " + std::to_string(result) + ", keep looping.");
      continue;
    }
    debugOutput("\r\n ++ for loop - comPort.CheckForQELDevice() succeeded. Now try comPort.Connect().");
    // No callback is given, since this only proves that the port opens.
    HRESULT hr = comPort.Connect(static_cast<int>(port), 9600, 8, NOPARITY, ONESTOPBIT, nullptr, nullptr);
    debugOutput("             ++ just returned from call to Connect()");
    if (hr < 0) {
      debugOutput("\r\n ++comPort.Connect() failed to connect to port: " + std::to_string(port) +
                  ", result hr: " + std::to_string(hr) + ", keep looping.");
      continue;
    }
    debugOutput("\r\n ++ comPort.Connect() succeeded.  Just a scan() so Disconnect() and BREAK from loop.");
    // Released so that a later connect can open the same port.
    comPort.Disconnect();
    found = true;
    foundPort = port;
    break;
  }
  debugOutput("\r\n ++ EXITED LOOP. Still inside QELReceiverEIIR::scan() -- construct json");
  Json::Value reply = notConnected;
  if (found) reply = buildFoundScanReply(std::to_string(foundPort), "eI IR");
  debugOutput("\r\n ++ RETURNING FROM QELReceiverEIIR::scan and JSON is (styled):" + reply.toStyledString());
  return reply;
}

// ------------------------------------------------------- setting up the port

bool QELReceiverEIIR::connect(std::string id, bool bBeginReadThread) {
  debugOutput("inside QELReceiverEIIR::connect(std::string, bool)");
  // A text without a leading decimal number names no port (COM0 is none).
  int port = 0;
  std::istringstream in(id);
  // A failed read may leave 0 or, on overflow, the largest int, so both become 0. "3" and "3x"
  // give port 3; "COM3" gives 0.
  if (!(in >> port)) port = 0;
  return connect(port, bBeginReadThread);
}

bool QELReceiverEIIR::connect(int port, bool bBeginReadThread) {
  debugOutput("\r\n Entered QELReceiverEIIR::connect(). portID is: " + std::to_string(port) +
              ", bBeginReadThread is: " + std::to_string(bBeginReadThread ? 1 : 0));
  // The same line settings as scan uses: 9600 baud, 8 data bits, no parity, one stop bit.
  m_nBaudRate = 9600;
  m_nStopBits = ONESTOPBIT;
  m_nParity = NOPARITY;
  m_nDataBits = 8;
  debugOutput("\r\n    -------------- CALLING m_comPort.CheckForQELDevice() from inside connect()\r\n");
  const int result = m_comPort.CheckForQELDevice(port, kConnectTimeoutMs);
  if (result != 0) {
    debugOutput("\r\n    -------------- comPort.CheckForQELDevice() failed for port: " + std::to_string(port) +
                ", ret val nRet: " + std::to_string(result));
    return false;
  }
  debugOutput("\r\n    -------------- comPort.CheckForQELDevice() succeeded for port: " + std::to_string(port) +
              ". Try to connect now. Calling m_comPort.Connect()");
  // The callback is registered whatever bBeginReadThread says; that flag is only logged. Any
  // result other than S_OK counts as failure.
  return m_comPort.Connect(port, static_cast<uint32_t>(m_nBaudRate), static_cast<uint8_t>(m_nDataBits),
                           static_cast<uint8_t>(m_nParity), static_cast<uint8_t>(m_nStopBits),
                           &QELReceiverEIIR::OnComPortData, this) == S_OK;
}

bool QELReceiverEIIR::disconnect() {
  debugOutput("inside QELReceiverEIIR::disconnect()");
  return true;
}

void QELReceiverEIIR::assignCallback(ListenerFunction listener, void* user) {
  // Both fields are read on the port's read thread without a lock, so set them before connect.
  m_listener = listener;
  m_pUser = user;
}

// ------------------------------------------------------------------- voting

Json::Value QELReceiverEIIR::start() { return buildStatusJSONVal("1", "EI IR Start succeeded"); }

void QELReceiverEIIR::stop() { debugOutput("\r\ninside QELReceiverEIIR::stop()"); }

// The chunk pointer must not be null. A chunk without a packet still reaches the listener, as a
// vote whose padid and keyid are both "0".
void QELReceiverEIIR::OnComPortData(std::vector<unsigned char>* received, void* user) {
  if (user == nullptr) {
    debugOutput("\r\n RETURNING. userParam is NULL");
    return;
  }
  auto* self = static_cast<QELReceiverEIIR*>(user);
  Json::Value vote = makeVoteJson(extractEIIRPacket(*received));
  if (self->m_listener != nullptr) self->m_listener(vote, self->m_pUser);
}

std::string extractEIIRPacket(const std::vector<unsigned char>& chunk) {
  std::string packet;
  // Eight bytes are the six of a packet plus CR LF. For "33ED01" CR LF the LF is found at index 7,
  // and the first six bytes are kept. Whatever follows the first line is dropped, and a line split
  // over two chunks is not joined.
  if (chunk.size() >= 8 && chunk[0] == '3' && chunk[1] == '3') {
    for (size_t i = 2; i < chunk.size(); ++i) {
      if (chunk[i] == 0x0A && chunk[i - 1] == 0x0D) {
        packet.assign(chunk.begin(), chunk.begin() + static_cast<long>(i - 1));
        break;
      }
    }
  }
  debugOutput("\r\n           extractEIIRPacket returning value of: " + packet);
  return packet;
}

Json::Value QELReceiverEIIR::makeVoteJson(std::string packet) {
  debugOutput("\r\n found single packet of response data " + packet);
  Json::Value vote(Json::objectValue);
  vote["padid"] = extractPadId(packet);
  vote["keyid"] = extractKeyId(packet);
  // The listener gets an array even though it holds just one vote.
  Json::Value data(Json::arrayValue);
  data.append(vote);
  return data;
}

std::string QELReceiverEIIR::extractPadId(const std::string& packet) {
  if (packet.size() != kPacketSize) return "0";
  const int v2 = upperHexValue(packet[2]);
  const int v3 = upperHexValue(packet[3]);
  // Both digits count down from 'F'. "33ED01" gives 16 * (15 - 14) = 16 and ((15 - 13) ^ 2) + 1 =
  // 1, so pad 17. Valid digits yield 1 to 256; an invalid digit adds 0 for its part.
  const int high = v2 < 0 ? 0 : 16 * (15 - v2);
  const int low = v3 < 0 ? 0 : ((15 - v3) ^ 2) + 1;
  return std::to_string(high + low);
}

std::string QELReceiverEIIR::extractKeyId(const std::string& packet) {
  if (packet.size() != kPacketSize) return "0";
  // Indexed by the last character, '0' to '7', with each group of four letters running backwards:
  // '0' is "D", '3' is "A", '4' is "H" and '7' is "E". Anything else gives "0".
  static const char* const kKeys[] = {"D", "C", "B", "A", "H", "G", "F", "E"};
  const char c = packet[5];
  if (c < '0' || c > '7') return "0";
  return kKeys[c - '0'];
}

// ------------------------------------------------------------- refusals

Json::Value QELReceiverEIIR::getKeypressCounts() {
  // This and the refusals below are fixed status objects, so they need no connected port.
  return buildStatusJSONVal("0", "Not available for this type of receiver (eI IR).");
}

Json::Value QELReceiverEIIR::getSerialNumberList() {
  return buildStatusJSONVal("0", "Serial number list not available for this type of receiver (eI IR).");
}

Json::Value QELReceiverEIIR::getFactorySerialNumberList() {
  return buildStatusJSONVal("0", "Not available for this type of receiver (eI IR).");
}

Json::Value QELReceiverEIIR::getSettings() {
  return buildStatusJSONVal("0", "Settings not available for this type of receiver (eI IR).");
}

// The EI IR receiver's chunks: any bytes the port's read thread could hand
// over go through the receiver's data callback (packet extraction, pad and
// key ids) and through the detection rule. Every chunk must give exactly one
// vote of two strings, the pad id "0" or a number from 1 to 256 and the key
// id "0" or a letter "A" to "H".
#include "platform/debug_output.h"
#include "receivers/drivers/receiver_eiir.h"
#include "receivers/serial/com_port.h"

#include <json/value.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

int votes = 0;

void checkVote(Json::Value vote, void*) {
  ++votes;
  if (!vote.isArray() || vote.size() != 1) std::abort();
  const Json::Value& v = vote[0u];
  if (!v.isObject() || v.size() != 2 || !v["padid"].isString() || !v["keyid"].isString()) std::abort();
  const std::string pad = v["padid"].asString();
  const std::string key = v["keyid"].asString();
  if (pad.empty() || pad.size() > 3 || pad.find_first_not_of("0123456789") != std::string::npos) std::abort();
  const int padId = std::stoi(pad);
  if (padId > 256 || (pad != "0" && (padId < 1 || pad[0] == '0'))) std::abort();
  if (key != "0" && (key.size() != 1 || key[0] < 'A' || key[0] > 'H')) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool quiet = [] {
    platform::setDebugSink([](std::string_view) {});
    return true;
  }();
  (void)quiet;
  std::vector<unsigned char> chunk(data, data + size);
  QELComPort::isDetectionAnswer(chunk);

  QELReceiverEIIR receiver;
  receiver.assignCallback(&checkVote, nullptr);
  votes = 0;
  QELReceiverEIIR::OnComPortData(&chunk, &receiver);
  if (votes != 1) std::abort();
  return 0;
}

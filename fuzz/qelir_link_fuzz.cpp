// The QEL IR receiver's side of the bridge: bytes from the base go through
// the read thread's loop (6-byte frames, seeds, unscrambling) and the frames
// it queues through the poll-timer routine into votes. The first byte
// chooses how the rest is read:
//   bit 0   raw bridge bytes (0), or (1) frames of three bytes each
//           [seed, pad id, key], scrambled as the base does, with any seed
// The bridge is the bench's virtual CP2110; the loop runs on this thread
// until it has taken everything the base sent. Every vote must be one
// object of two strings, the pad id a number from 0 to 255.
#include "platform/debug_output.h"
#include "platform/hid_uart.h"
#include "receivers/drivers/read_usb_qelir.h"
#include "receivers/drivers/receiver_qelir.h"
#include "tools/devbench/qelir_base.h"

#include <json/value.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

constexpr size_t kMaxBridgeBytes = 64 * 63;  // the bench's input queue

struct Bridge {
  devbench::QelIrRig rig;
  HidUartDevice device = nullptr;
};

Bridge* setUp() {
  platform::setDebugSink([](std::string_view) {});
  auto* b = new Bridge;
  b->rig = devbench::attachQelIrRig();
  if (HidUart_Open(&b->device, 0, 0x10C4, 0x8810) != HID_UART_SUCCESS ||
      HidUart_SetUartConfig(b->device, 38400, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY, HID_UART_LONG_STOP_BIT,
                            HID_UART_NO_FLOW_CONTROL) != HID_UART_SUCCESS ||
      HidUart_SetTimeouts(b->device, 1, 100) != HID_UART_SUCCESS) {
    std::abort();
  }
  return b;
}

Bytes framesFrom(const uint8_t* data, size_t size) {
  Bytes wire;
  for (size_t i = 0; i + 3 <= size; i += 3) {
    Bytes frame = devbench::QelIrBase::scramble(
        devbench::QelIrBase::plainFrame(data[i + 1], static_cast<char>(data[i + 2])), data[i]);
    wire.insert(wire.end(), frame.begin(), frame.end());
  }
  return wire;
}

void checkVote(Json::Value vote, void*) {
  if (!vote.isArray() || vote.size() != 1) std::abort();
  const Json::Value& v = vote[0u];
  if (!v.isObject() || v.size() != 2 || !v["padid"].isString() || !v["keyid"].isString()) std::abort();
  const std::string pad = v["padid"].asString();
  if (pad.empty() || pad.size() > 3 || std::stoi(pad) > 255) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge* bridge = setUp();
  if (size == 0) return 0;
  Bytes wire = (data[0] & 1) ? framesFrom(data + 1, size - 1) : Bytes(data + 1, data + size);
  if (wire.size() > kMaxBridgeBytes) wire.resize(kMaxBridgeBytes);

  QELReceiverQELIR receiver;
  receiver.assignCallback(&checkVote, nullptr);
  receiver.m_pReadThread = new QELReadUSB_QELIR();
  receiver.m_pReadThread->m_hDevice = bridge->device;
  receiver.m_pReadThread->m_linkReadTimeoutMs = 1;  // the loop sets the bridge's time-outs itself

  bridge->rig.chip->transmitToHost(wire);
  // Stops the loop once it waits for bytes that will not come.
  std::thread stopper([reader = receiver.m_pReadThread, chip = bridge->rig.chip] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!chip->readerWaitingForInput() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    reader->m_bStop = true;
  });
  QELReadUSB_QELIR::Run(receiver.m_pReadThread);
  stopper.join();
  QELReceiverQELIR::TimerRoutine(&receiver, true);

  HidUart_FlushBuffers(bridge->device, false, true);  // nothing left for the next input
  delete receiver.m_pReadThread;
  receiver.m_pReadThread = nullptr;
  return 0;
}

// The PELM RF receiver's side of the bridge: bytes from the base go through
// the read thread's loop (header, unscrambling, STX, directive, length, CRC)
// and the frames it queues through the poll-timer routine, with votes and
// training on or off. The first byte chooses:
//   bit 0   the rest is raw bridge bytes (0), or (1) frames of the form
//           [directive, length, payload...] sent scrambled with a good CRC,
//           so that the routine sees every directive with any payload
//   bit 1   votes accepted
//   bit 2   training mode
// The bridge is the bench's virtual CP2110; the loop runs on this thread
// until it has taken everything the base sent.
#include "platform/debug_output.h"
#include "platform/hid_uart.h"
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/pelm_scramble.h"
#include "receivers/protocol/read_usb.h"
#include "tools/devbench/pelm_base.h"
#include "tools/devbench/virtual_cp2110.h"

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Bytes = std::vector<unsigned char>;

// What the bench's input queue holds at most (64 reports of 63 bytes): more
// would be dropped before the reader sees it.
constexpr size_t kMaxBridgeBytes = 64 * 63;

struct Bridge {
  devbench::PelmRig rig;
  HidUartDevice device = nullptr;
};

Bridge* setUp() {
  platform::setDebugSink([](std::string_view) {});
  auto* b = new Bridge;
  b->rig = devbench::attachPelmRig();
  if (HidUart_Open(&b->device, 0, 0x10C4, 0x8810) != HID_UART_SUCCESS ||
      HidUart_SetUartConfig(b->device, 115200, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY, HID_UART_LONG_STOP_BIT,
                            HID_UART_RTS_CTS_FLOW_CONTROL) != HID_UART_SUCCESS ||
      HidUart_SetTimeouts(b->device, 1, 100) != HID_UART_SUCCESS) {
    std::abort();
  }
  return b;
}

Bytes framesFrom(const uint8_t* data, size_t size) {
  Bytes wire;
  CQELDirHelper helper;
  for (size_t i = 0; i + 2 <= size;) {
    const unsigned char directive = data[i];
    const size_t len = std::min<size_t>(data[i + 1], size - i - 2);
    Bytes payload(data + i + 2, data + i + 2 + len);
    i += 2 + len;
    Bytes packet = helper.BuildPacket(payload, directive);
    Bytes scrambled = scramblePacketWithOffset(packet, static_cast<unsigned char>(directive % 109));
    wire.insert(wire.end(), scrambled.begin(), scrambled.end());
  }
  return wire;
}

void onVote(Json::Value, void*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static Bridge* bridge = setUp();
  if (size == 0) return 0;
  const uint8_t mode = data[0];
  Bytes wire = (mode & 1) ? framesFrom(data + 1, size - 1) : Bytes(data + 1, data + size);
  if (wire.size() > kMaxBridgeBytes) wire.resize(kMaxBridgeBytes);

  QELReceiverRF receiver;
  receiver.assignCallback(&onVote, nullptr);
  receiver.m_bAcceptingVotes = (mode & 2) != 0;
  receiver.m_bTraining = (mode & 4) != 0;
  receiver.m_pReadThread = new QELReadUSB();
  receiver.m_pReadThread->m_hDevice = bridge->device;

  bridge->rig.chip->transmitToHost(wire);
  // Stops the loop once it waits for bytes that will not come.
  std::thread stopper([reader = receiver.m_pReadThread, chip = bridge->rig.chip] {
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!chip->readerWaitingForInput() && std::chrono::steady_clock::now() < limit) {
      std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
    reader->m_bStop = true;
  });
  QELReadUSB::Run(receiver.m_pReadThread);
  stopper.join();
  QELReceiverRF::TimerRoutine(&receiver, true);

  HidUart_FlushBuffers(bridge->device, false, true);  // nothing left for the next input
  delete receiver.m_pReadThread;
  receiver.m_pReadThread = nullptr;
  return 0;
}

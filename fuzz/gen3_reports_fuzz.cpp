// Any bytes as the RF Gen3 receiver's input reports: through the read
// thread's loop over a simulated receiver (length, kind and CRC checks), and
// straight into the poll-timer routine's queue (vote and reply decoding, the
// settings text), as in the host.
//
// Input: a flags byte (bit 0: votes accepted), then reports, each one length
// byte (its value mod 81) and that many bytes.
#include "receivers/drivers/receiver_gen3.h"
#include "receivers/protocol/gen3_reports.h"
#include "receivers/protocol/read_usb_gen3.h"
#include "platform/debug_output.h"
#include "tools/devbench/gen3_base.h"

#include <hidapi.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

using Report = std::vector<unsigned char>;

void listener(Json::Value data, void*) { (void)data.toStyledString(); }

struct Rig {
  std::shared_ptr<devbench::Gen3Base> base = devbench::attachGen3Base();
  hid_device* device = hid_open(0x078C, 0x0700, nullptr);
  // Its read-thread object runs no thread: the target fills its queue and
  // runs the poll timer's routine itself.
  QELReceiverRFGen3 receiver;
  Rig() {
    if (device == nullptr) std::abort();
    receiver.m_pReadThread = new QELReadUSBGen3();
    receiver.assignCallback(listener, nullptr);
  }
};

Rig& rig() {
  static Rig* r = [] {
    platform::setDebugSink([](std::string_view) {});
    return new Rig;  // lives until the process ends
  }();
  return *r;
}

// The read loop over these reports: they are put in the device's input queue
// and the loop runs until it has found the queue empty.
std::vector<Report> throughReadLoop(hid_device* device, devbench::Gen3Base& base, const std::vector<Report>& in) {
  QELReadUSBGen3 reader;
  reader.m_hDevice = device;
  reader.m_readTimeoutMs = 1;
  for (const Report& r : in) base.sendInputReport(std::vector<uint8_t>(r.begin(), r.end()));
  const size_t before = devbench::timedOutReads();
  if (!reader.startThread()) std::abort();
  while (devbench::timedOutReads() == before) std::this_thread::sleep_for(std::chrono::microseconds(100));
  if (!reader.stopThread(std::chrono::seconds(10))) std::abort();
  return reader.takeFrames();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Rig& r = rig();
  if (size == 0) return 0;
  r.receiver.m_bAcceptingVotes = (data[0] & 1) != 0;
  std::vector<Report> reports;
  for (size_t at = 1; at < size;) {
    const size_t n = std::min<size_t>(data[at] % 81, size - at - 1);
    reports.emplace_back(data + at + 1, data + at + 1 + n);
    (void)gen3::checkInputReport(reports.back().data(), static_cast<int>(n));
    at += 1 + n;
  }
  std::vector<Report> queued = throughReadLoop(r.device, *r.base, reports);
  for (const Report& q : queued) {
    if (gen3::checkInputReport(q.data(), static_cast<int>(q.size())) != gen3::InputVerdict::kGood) std::abort();
  }
  // The routine meets only checked reports in the host; any bytes at all
  // must not hurt it either.
  queued.insert(queued.end(), reports.begin(), reports.end());
  {
    std::lock_guard<std::mutex> guard(*r.receiver.m_pReadThread->m_pQueueLock);
    r.receiver.m_pReadThread->m_frameQueue = queued;
  }
  QELReceiverRFGen3::TimerRoutine(&r.receiver, true);
  (void)QELReceiverRFGen3::settingsToJsonText(r.receiver.configuration());
  return 0;
}

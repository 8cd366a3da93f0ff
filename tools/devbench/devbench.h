// The device bench: receivers that are not there, behind the interfaces the
// real ones use. Test executables only; the host binary never links it.
//
// HID devices
//   The bench implements hidapi's C functions (hid_init ... hid_error) in
//   process. A test executable links qel_devbench instead of the real hidapi
//   (through the qel_devbench_hidapi target, which links it whole), and every
//   hid_* call the code under test makes then reaches the virtual devices
//   attached here, as hidraw would reach real ones:
//     devbench::attach(device)    plug a device in; hid_enumerate lists it,
//                                 in attach order, with path "devbench:N"
//     devbench::attachAt(device, node)  plug it in under a file of the
//                                 real file system as its path: opening it
//                                 fails, as hidraw's open would, when this
//                                 process may not read and write that file
//     devbench::detach(device)    unplug it: it leaves the enumeration, and
//                                 every call on a handle already open fails
//                                 (-1) at once, blocked reads included
//     devbench::detachAll()       unplug everything (fixture tear-down)
//     devbench::openHandles()     handles not yet closed with hid_close
//     devbench::violations()      misuse that real hidapi would not survive
//                                 (see HidViolations); resetViolations()
//     devbench::failInit(fail)    hid_init fails (and hid_enumerate, which
//                                 initialises first, lists nothing) until
//                                 set back
//   Each open handle has its own input queue of up to 64 reports, the oldest
//   dropped first, as the kernel keeps them; droppedInputReports() counts
//   what a reader too slow to keep up has lost that way.
//
// A virtual CP2110 (virtual_cp2110.h)
//   Speaks the chip's reports: UART data in interrupt reports 0x01-0x3F
//   (the ID is the byte count), UART enable 0x41, status 0x42, purge 0x43,
//   version 0x46, UART configuration 0x50, strings 0x61-0x65. Bytes written
//   by the host go to the UartPeer connected behind it, and what the peer
//   transmits reaches the host as input reports, but only while the UART is
//   enabled; when the chip's baud rate, data bits or parity differ from the
//   peer's, bytes arrive garbled in both directions, as on a real line. It
//   powers up at 9600 baud, 8 data bits, no parity, UART off. state()
//   reports what the host did to it (configuration reports as sent, purges,
//   bytes each way, malformed reports); failFeatureReport(id) makes a get or
//   set of that report fail.
//
// A simulated PELM RF base (pelm_base.h)
//   Sits behind the CP2110 at 115200 baud, 8 data bits, no parity, two stop
//   bits, RTS/CTS. It unscrambles and checks what the host sends, records
//   every packet (received(), waitForReceived(), setPacketObserver()), and
//   answers in scrambled
//   frames: 0x80 acknowledgements (directives 0x03, 0x04, 0x06, 0x13), 0x81
//   base properties (0x02), 0x93 keypad serial lists (0x10), 0xFF base errors
//   (bad STX, bad CRC, unknown directive, bad parameters, invalid serial,
//   full list, incomplete packet). Keypad presses: press() sends a 0x90 frame
//   for a keypad in the base's list while polling is on, a 0x91 training
//   frame for any other keypad while "accept all votes" is on; a press may
//   also name its frame kind outright. sendFrame() and sendRaw() put any
//   frame or any bytes on the line. Faults: setSilent (answers nothing),
//   corruptFrames (bad STX, bad directive, bad CRC or short frames, for the
//   next n frames), setSplitOutput (frames trickle out a few bytes at a time
//   over several reports), PelmRig::unplug (the bridge vanishes) and
//   replugRig (the same base plugged in again behind a new chip).
//   Frames leave the base no faster than its 115200 baud line carries them.
//   attachPelmRig() builds and plugs in the CP2110 with the base behind it.
//
// A simulated RF Gen3 receiver (gen3_base.h)
//   A HID device 078C:0700 that checks the host's 65-byte output reports
//   (length, report number 0, CRC low byte first; PELM packets inside them
//   with their own CRC), records them (received(), waitForReceived(),
//   setReportObserver()), acknowledges directive 0x10 and the PELM packets
//   0x03, 0x06, 0x13 with 0x90 reports and answers 0x11 with the 0x90/0x11
//   configuration reply (setSettings()). press() sends a 0x80 vote report
//   for any serial, pad id, key text and charge; sendReport() any bytes.
//   Faults: setSilent, corruptReports (bad CRC, CRC high byte first, 63
//   bytes, wrong first byte), failStringRequests (its serial number cannot
//   be read), detach (unplugged). Reports leave it one per
//   millisecond. attachGen3Base() builds and plugs one in.
//
// A simulated QEL IR base (qelir_base.h)
//   Sits behind the CP2110 at 38400 baud, 8 data bits, no parity, two stop
//   bits, no flow control, and only talks: press() sends one 6-byte frame,
//   scrambled with the base's own copy of the link's 133-byte table from a
//   random seed. Faults: setSilent, corruptFrames (frames cut to 3 bytes, or
//   a seed outside the table), sendRaw, QelIrRig::unplug and replugRig.
//
// Serial ports (serial_tree.h, eiir_device.h)
//   SerialTree is a stand-in for /sys/class/tty and /dev that the port
//   listing reads once use() points it there: USB serial adapters, UART
//   slots with or without a UART, virtual terminals, each node a link to
//   whatever the test wants opened. EiIrDevice is a simulated EI IR receiver
//   on a pseudo-terminal: it answers each open of the port with a line (the
//   detection), sends key packets a chunk apart, can stay silent or hang up.
//
// The host's test build (bench_control.h)
//   qelhost-devbench is qelhost linked against the bench. When its
//   environment names a control socket, the bench code in it connects there
//   and takes commands (attach a PELM rig, press keys, faults) and reports
//   every packet the base receives; tests drive it with BenchControl.
#pragma once

#include <cstddef>
#include <cstdint>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

struct hid_device_;

namespace devbench {

struct HidIdentity {
  uint16_t vendorId = 0;
  uint16_t productId = 0;
  std::wstring manufacturer;
  std::wstring product;
  std::wstring serial;
  uint16_t releaseNumber = 0x0100;
  uint16_t usagePage = 0xFF00;
  uint16_t usage = 0x0001;
  int interfaceNumber = 0;
};

// A device behind the in-process hidapi. The hid_* calls of the code under
// test arrive on the caller's thread; a device answers from its own state.
class VirtualHidDevice {
 public:
  explicit VirtualHidDevice(HidIdentity identity);
  virtual ~VirtualHidDevice();
  VirtualHidDevice(const VirtualHidDevice&) = delete;
  VirtualHidDevice& operator=(const VirtualHidDevice&) = delete;

  const HidIdentity& identity() const { return identity_; }

  // hid_write: the bytes as written (report ID first). The count taken, or -1.
  virtual int outputReport(const uint8_t* data, size_t length) = 0;
  // hid_send_feature_report: the count taken, or -1.
  virtual int setFeatureReport(const uint8_t* data, size_t length) = 0;
  // hid_get_feature_report: data[0] holds the report ID; fills at most length
  // bytes and returns the report's length (ID included), or -1.
  virtual int getFeatureReport(uint8_t* data, size_t length) = 0;
  // hid_get_input_report; unsupported unless a device says otherwise.
  virtual int getInputReport(uint8_t* data, size_t length);
  // hid_get_*_string: false makes the call fail (-1), as a device that does
  // not answer the string request would.
  virtual bool answersStringRequests() const { return true; }

  // Device to host: one input report for every open handle.
  void sendInputReport(const std::vector<uint8_t>& report);

  // False once detached.
  bool attached() const;

  // True while a read waits on an open handle whose input queue is empty:
  // the reader has taken everything the device sent so far.
  bool readerWaitingForInput() const;

 private:
  friend struct Internals;
  const HidIdentity identity_;
  mutable std::mutex inputLock_;
  std::condition_variable inputChanged_;
  std::vector<hid_device_*> handles_;
  bool gone_ = false;
};

// Misuse of hidapi by the code under test, counted instead of crashing.
struct HidViolations {
  int unknownHandle = 0;        // a call on a handle that is not open
  int concurrentReads = 0;      // two reads on one handle at once
  int concurrentCalls = 0;      // two non-read calls on one handle at once
  int closedWhileInUse = 0;     // hid_close while another call on the handle runs
  int total() const { return unknownHandle + concurrentReads + concurrentCalls + closedWhileInUse; }
};

void attach(const std::shared_ptr<VirtualHidDevice>& device);
void attachAt(const std::shared_ptr<VirtualHidDevice>& device, const std::string& nodePath);
void detach(const std::shared_ptr<VirtualHidDevice>& device);
void detachAll();
size_t openHandles();
HidViolations violations();
void resetViolations();
void failInit(bool fail = true);
size_t droppedInputReports();
// Reads that found no report when their time was up (hid_read_timeout's 0),
// over all handles since the process began.
size_t timedOutReads();

}  // namespace devbench

// The control channel of the host's test build (qelhost-devbench): a test
// runs the host as a browser does and, through this channel, plugs a
// simulated PELM RF base into the bench inside that process, presses keys on
// it and watches what the base receives.
//
// The test listens on a Unix socket (BenchControl) and starts the host with
// the socket's path in the environment variable below; the bench code linked
// into the test build only (bench_control_host.cpp) connects at start-up.
// The host itself reads no environment, and qelhost has none of this.
//
// Lines, one command and one reply each, in order; "ok ..." or "error ...":
//   attach [product hex]          plug in a CP2110 (0x8810 unless named) with a base behind it
//   keypad <serial hex> <pad id>  put a keypad in the base's list
//   press <serial hex> <key> [kind hex] [sequence]
//                                 a keypad press; "ok 1" when the base sent it, "ok 0" when not
//   frame <directive hex> <payload hex or ->   any frame
//   raw <hex>                     any bytes on the line
//   error <code hex>              a base error frame
//   silent 0|1, split 0|1         faults of the base
//   corrupt stx|directive|crc|short|none <count>
//   unplug                        the bridge vanishes
//   mode, channel                 "ok <decimal>": the base's mode bits, its channel
//   keypads                       "ok <serial hex>:<pad id> ..."
//   sent                          "ok <count>": frames the base has put on the line
//   dropped                       "ok <count>": input reports lost to a full input queue
//                                 (the host's reader did not keep up)
// The infrared receivers (tools/devbench/ir_control.cpp), each command acting
// on the one attached last:
//   qelir attach [product hex]    plug in a CP2110 (0x8810 unless named) with a QEL IR base behind it
//   qelir press <pad id> <key>    a press: pad id 0 to 255, key the keypad code ('1' to '7' answer A to L);
//                                 "ok 1" when the base sent it, "ok 0" when silent
//   qelir raw <hex>               any bytes on the line
//   qelir silent 0|1              the base sends nothing
//   qelir corrupt short|seed|none <count>
//                                 the next frames go out as 3 bytes only, or with a seed byte outside
//                                 the scramble table
//   qelir unplug                  the bridge vanishes
//   qelir sent, qelir received    "ok <count>": frames sent, bytes the host wrote to the base
//   eiir attach                   an EI IR receiver on a pseudo-terminal, listed as a USB serial adapter
//                                 in the test build's serial ports: "ok <COM number>"
//   eiir press <pad id> <key>     a press: pad id 1 to 256, key "A" to "H"; "ok 0" for others
//   eiir raw <hex>                any bytes on the line, as one chunk
//   eiir silent 0|1               the receiver answers no detection
//   eiir hangup                   the receiver hangs up: the host's reads of the port fail
//   eiir opens, eiir sent         "ok <count>": opens of the port seen, sends put on the line
// The test build lists no serial port but those attached here; the
// machine's own are never opened.
// and, unasked, for every packet the PELM base takes off the line:
//   rx <directive hex> <payload hex or -> good|bad
//
// A simulated RF Gen3 receiver (gen3_base.h), 078C:0700, has commands of its
// own, each starting with "gen3"; the others act on the last one attached:
//   gen3 attach [serial]          plug one in (USB serial-number string G3R0001A2B unless named)
//   gen3 press <serial hex> <pad id> [key] [charge]
//                                 a 0x80 vote report: pad id 0 to 4095, key up to three
//                                 characters ("_" a blank; zero bytes pad it; "hex:412020"
//                                 gives the bytes), charge 0 to 3 (3 unless named); "ok 1"
//   gen3 report <hex>             any bytes as one input report
//   gen3 reply <byte 1 hex>       a 0x90 reply with this byte 1 (0x11: the configuration)
//   gen3 set <field> <decimal>    a field of the configuration reply: firmwaremajor,
//                                 firmwareminor, channel, polled, power, type, roster,
//                                 failure, status, statusdata, rf1 ... rf18 (0 to 15)
//   gen3 silent 0|1               answers nothing (votes still go out)
//   gen3 corrupt crc|crchigh|short|kind|none [count]
//                                 the next reports it sends: bad CRC, CRC high byte first,
//                                 63 bytes, first byte plus one
//   gen3 unplug                   the receiver vanishes
//   gen3 state                    "ok power=<0|1> accepting=<0|1> poll=<byte 14> mode=<flags> channel=<n>"
//   gen3 keypads                  "ok <serial hex>:<pad id> ...", trained with directive 0x13
//   gen3 received, gen3 sent      "ok <count>": output reports taken, input reports sent
// It answers 0x10 and the PELM packets 0x03, 0x06 and 0x13 with a 0x90
// acknowledgement, 0x11 with the 0x90/0x11 configuration reply; it ignores
// reports with a wrong length, report number or CRC. Every output report it
// takes is reported as an rx line too: a Gen3 directive with the packet's
// first byte and its bytes 1 to 61, a PELM packet with its directive and
// payload, "good" when length, report number and CRC are right.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace devbench {

inline constexpr const char* kBenchControlVariable = "QELHOST_DEVBENCH_CONTROL";

// The test's end of the channel. One host connects; one thread uses it.
class BenchControl {
 public:
  struct Packet {
    uint8_t directive = 0;
    std::vector<uint8_t> payload;
    bool good = false;  // STX and CRC as they should be
  };

  // Where the host connects: a fresh local socket's path, or TCP on
  // 127.0.0.1 at a free port (for a host under Wine, which has no local sockets).
  enum class Transport { kLocal, kTcp };
  explicit BenchControl(Transport transport = Transport::kLocal);
  ~BenchControl();  // closes both ends and removes the path
  BenchControl(const BenchControl&) = delete;
  BenchControl& operator=(const BenchControl&) = delete;

  bool listening() const { return listenFd_ >= 0; }
  // NAME=path or NAME=tcp:127.0.0.1:PORT, for the host's environment.
  std::string environmentEntry() const;

  // Waits for the host to connect; once a host has hung up, for the next one.
  bool acceptHost(std::chrono::milliseconds limit);

  // Sends one command and returns its reply; "" when none came in time or
  // the host hung up.
  std::string command(const std::string& line, std::chrono::milliseconds limit = std::chrono::seconds(30));
  // Pipelined use: send several commands, then take their replies in order.
  bool send(const std::string& line);
  std::string nextReply(std::chrono::milliseconds limit = std::chrono::seconds(30));

  // Packets the base has received so far, in order.
  std::vector<Packet> packets();
  // Waits until the base has received `count` packets with this directive.
  bool waitForPackets(uint8_t directive, size_t count, std::chrono::milliseconds limit);
  // Waits until the host's end has closed (the process has ended).
  bool waitForHangUp(std::chrono::milliseconds limit);

 private:
  // Reads what arrives within the limit (0: only what is there); false once
  // the host has hung up.
  bool pump(std::chrono::milliseconds limit);
  void takeLine(const std::string& line);

  std::string dir_;
  std::string path_;
  std::string address_;  // what the host is told to connect to
  int listenFd_ = -1;
  int fd_ = -1;
  bool hungUp_ = false;
  std::string partial_;
  std::deque<std::string> replies_;
  std::vector<Packet> packets_;
};

}  // namespace devbench

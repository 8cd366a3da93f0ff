// The bench's end of the control channel, linked into qelhost-devbench only
// (see bench_control.h). Its start-up runs before the host's: when the
// environment names a control socket it connects there and serves commands
// on a thread of its own for the life of the process. Everything it makes
// is left for the process's end, so that nothing it owns is torn down while
// the host may still use the bridge.
#include "tools/devbench/bench_control.h"
#include "tools/devbench/control_text.h"
#include "tools/devbench/gen3_control.h"
#include "tools/devbench/ir_control.h"
#include "tools/devbench/pelm_base.h"
#include "platform/stream_socket.h"
#include "platform/termination.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace devbench {

namespace {

using controltext::fromHex;
using controltext::hex;
using controltext::number;

class Session {
 public:
  explicit Session(platform::SocketHandle fd) : fd_(fd) {}

  void run() {
    std::string partial;
    char buf[4096];
    for (;;) {
      long n = platform::receiveSome(fd_, buf, sizeof buf);
      if (n <= 0) return;  // the test has gone; the rig stays as it is
      partial.append(buf, static_cast<size_t>(n));
      for (size_t end; (end = partial.find('\n')) != std::string::npos;) {
        std::string line = partial.substr(0, end);
        partial.erase(0, end + 1);
        sendLine(handle(line));
      }
    }
  }

 private:
  void sendLine(const std::string& line) {
    std::string text = line + "\n";
    std::lock_guard<std::mutex> guard(writeLock_);
    platform::sendAll(fd_, text.data(), text.size());
  }

  std::string handle(const std::string& line) {
    std::istringstream in(line);
    std::vector<std::string> words;
    for (std::string w; in >> w;) words.push_back(w);
    if (words.empty()) return "error empty command";
    // Infrared and gen3 commands are tried before the check of rigs_, so they work with no PELM
    // base attached. An empty result here passes the words on to the verbs below.
    if (auto reply = handleIrCommand(words)) return *reply;
    const std::string& verb = words[0];
    // A missing word reads as "", which number() refuses, so a missing number is answered like a
    // malformed one.
    auto arg = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };

    if (verb == "gen3") return gen3Command(words, [this](const std::string& l) { sendLine(l); });
    if (verb == "attach") {
      uint16_t product = 0x8810;
      if (words.size() > 1) {
        auto p = number(arg(1), 16);
        if (!p) return "error product";
        product = static_cast<uint16_t>(*p);
      }
      PelmRig rig = attachPelmRig(PelmBase::Properties{}, pelmBridgeIdentity(product));
      // The observer keeps this pointer, which stays valid because the Session is never deleted. A
      // good packet with directive 0x03 and no payload goes out as "rx 03 - good".
      rig.base->setPacketObserver([this](const PelmPacket& p) {
        sendLine("rx " + hex({p.directive}) + " " + hex(p.payload) + (p.stxOk && p.crcOk ? " good" : " bad"));
      });
      // Nothing here unplugs an earlier rig, but from now on commands reach only the new one.
      rigs_.push_back(rig);
      return "ok";
    }
    if (rigs_.empty()) return "error no base attached";
    PelmBase& base = *rigs_.back().base;

    if (verb == "keypad") {
      auto serial = number(arg(1), 16);
      auto pad = number(arg(2), 10);
      if (!serial || !pad) return "error keypad <serial hex> <pad id>";
      base.addKeypad(static_cast<uint32_t>(*serial), static_cast<uint8_t>(*pad));
      return "ok";
    }
    if (verb == "press") {
      auto serial = number(arg(1), 16);
      if (!serial || arg(2).size() != 1) return "error press <serial hex> <key> [kind hex] [sequence]";
      PelmKeypadPress press;
      press.serial = static_cast<uint32_t>(*serial);
      press.key = arg(2)[0];
      // Words count by position, so a sequence needs a kind before it: "press 00abcd 1 90 5" is
      // key '1' of serial 0xabcd, kind 0x90, sequence 5.
      if (words.size() > 3) {
        auto kind = number(arg(3), 16);
        if (!kind) return "error kind";
        press.kind = static_cast<int>(*kind);
      }
      if (words.size() > 4) {
        auto seq = number(arg(4), 10);
        if (!seq) return "error sequence";
        press.sequence = static_cast<uint8_t>(*seq);
      }
      return base.press(press) ? "ok 1" : "ok 0";
    }
    if (verb == "frame") {
      auto directive = number(arg(1), 16);
      auto payload = fromHex(arg(2).empty() ? "-" : arg(2));
      if (!directive || !payload) return "error frame <directive hex> <payload hex>";
      base.sendFrame(static_cast<uint8_t>(*directive), *payload);
      return "ok";
    }
    if (verb == "raw") {
      auto bytes = fromHex(arg(1));
      if (!bytes) return "error raw <hex>";
      base.sendRaw(*bytes);
      return "ok";
    }
    if (verb == "error") {
      auto code = number(arg(1), 16);
      if (!code) return "error error <code hex>";
      base.sendBaseError(static_cast<uint8_t>(*code));
      return "ok";
    }
    if (verb == "silent" || verb == "split") {
      if (arg(1) != "0" && arg(1) != "1") return "error " + verb + " 0|1";
      if (verb == "silent") {
        base.setSilent(arg(1) == "1");
      } else {
        base.setSplitOutput(arg(1) == "1");
      }
      return "ok";
    }
    if (verb == "corrupt") {
      static const std::pair<const char*, PelmCorruption> kinds[] = {
          {"stx", PelmCorruption::kBadStx}, {"directive", PelmCorruption::kBadDirective},
          {"crc", PelmCorruption::kBadCrc}, {"short", PelmCorruption::kShort},
          {"none", PelmCorruption::kNone}};
      auto count = number(arg(2).empty() ? "1" : arg(2), 10);
      for (const auto& [name, kind] : kinds) {
        // A count that is no number fails here for each name and ends in the usage error below.
        if (arg(1) == name && count) {
          base.corruptFrames(kind, static_cast<int>(*count));
          return "ok";
        }
      }
      return "error corrupt stx|directive|crc|short|none <count>";
    }
    if (verb == "unplug") {
      // The rig stays in rigs_, so "mode" or "sent" still ask its base until the next attach.
      rigs_.back().unplug();
      return "ok";
    }
    if (verb == "mode") return "ok " + std::to_string(base.modeFlags());
    if (verb == "channel") return "ok " + std::to_string(base.channel());
    if (verb == "sent") return "ok " + std::to_string(base.sent());
    if (verb == "dropped") return "ok " + std::to_string(droppedInputReports());
    if (verb == "keypads") {
      std::string reply = "ok";
      char entry[32];
      for (const auto& [serial, pad] : base.keypads()) {
        // The serial is padded with zeros to six digits: 0xabcd with pad 1 gives " 00abcd:1".
        std::snprintf(entry, sizeof entry, " %06x:%u", static_cast<unsigned>(serial), static_cast<unsigned>(pad));
        reply += entry;
      }
      return reply;
    }
    return "error unknown command " + verb;
  }

  const platform::SocketHandle fd_;
  std::mutex writeLock_;
  std::vector<PelmRig> rigs_;
};

bool startFromEnvironment() {
  const char* path = std::getenv(kBenchControlVariable);
  if (path == nullptr || *path == '\0') return false;
  isolateSerialPorts();  // the test build never opens the machine's own serial ports
  // A local socket's path, or "tcp:127.0.0.1:PORT" (Wine has no local sockets).
  platform::SocketHandle fd = platform::connectStreamSocket(path);
  if (fd == platform::kNoSocket) return false;
  auto* session = new Session(fd);  // lives until the process ends
  // The session and the bench threads it starts must leave the stop signals
  // to the host's watch: one delivered to them would end the process.
  platform::TerminationRequestsBlocked blocked;
  std::thread([session] { session->run(); }).detach();
  return true;
}

// Initialising this constant is what starts the session; its value is not read. False leaves the
// host running without a control channel.
[[maybe_unused]] const bool kControlStarted = startFromEnvironment();

}  // namespace

}  // namespace devbench

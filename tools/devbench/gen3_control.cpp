/*
 * Carries out the bench's text commands for Gen3 receivers: the words of a command come in, and
 * one line starting with "ok" or "error" goes back. "attach" plugs in a receiver and adds it to a
 * list shared by the whole process; the other verbs act on the one attached last, so they fail
 * until there is one. Reports the host writes do not appear in replies: each reaches the callback
 * given at attach as an "rx" line, on the host's writing thread.
 */
#include "tools/devbench/gen3_control.h"

#include "tools/devbench/control_text.h"
#include "tools/devbench/gen3_base.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>

namespace devbench {

namespace {

using controltext::fromHex;
using controltext::hex;
using controltext::number;

// A key text: up to three characters as written, "_" for a blank, or
// "hex:" and the bytes.
std::optional<std::string> keyText(const std::string& word) {
  // The prefix alone is four characters, so it cannot be mistaken for a key written as text.
  if (word.rfind("hex:", 0) == 0) {
    auto bytes = fromHex(word.substr(4));
    if (!bytes || bytes->size() > 3) return std::nullopt;
    return std::string(bytes->begin(), bytes->end());
  }
  if (word.empty() || word.size() > 3) return std::nullopt;
  std::string text = word;
  for (char& c : text) {
    if (c == '_') c = ' ';
  }
  return text;
}

// Settable fields of the configuration reply, by name.
bool setField(Gen3Settings& s, const std::string& name, unsigned long v) {
  // Range checks here cover only the rf levels. Other values keep their low 8 or 16 bits, so
  // channel 300 is stored as 44.
  auto byte = static_cast<uint8_t>(v);
  if (name == "firmwaremajor") s.firmwareMajor = byte;
  else if (name == "firmwareminor") s.firmwareMinor = byte;
  else if (name == "channel") s.channel = byte;
  else if (name == "polled") s.keypadsPolled = static_cast<uint16_t>(v);
  else if (name == "power") s.powerLevel = byte;
  else if (name == "type") s.type = byte;
  else if (name == "roster") s.rosterSize = static_cast<uint16_t>(v);
  else if (name == "failure") s.failureCodes = byte;
  else if (name == "status") s.statusCode = byte;
  else if (name == "statusdata") s.statusData = byte;
  else if (name.rfind("rf", 0) == 0) {
    // "rf1" to "rf18" set entries 0 to 17; the level must fit the four bits it has in the reply.
    auto channel = number(name.substr(2), 10);
    if (!channel || *channel < 1 || *channel > 18 || v > 15) return false;
    s.rfActivity[*channel - 1] = byte;
  } else {
    return false;
  }
  return true;
}

struct Bench {
  std::mutex lock;
  std::vector<std::shared_ptr<Gen3Base>> bases;  // kept for the process's life
};

Bench& bench() {
  static Bench* b = new Bench;  // outlives every thread that may still use a base
  return *b;
}

}  // namespace

std::string gen3Command(const std::vector<std::string>& words, const std::function<void(const std::string&)>& report) {
  // A word left out reads as empty, which lets the verbs below test for defaults without checking
  // the count.
  auto arg = [&](size_t i) { return i < words.size() ? words[i] : std::string(); };
  const std::string verb = arg(1);
  Bench& b = bench();
  // Held until the reply is ready, so commands from several threads run one after another.
  std::lock_guard<std::mutex> guard(b.lock);

  if (verb == "attach") {
    std::wstring serial = L"G3R0001A2B";
    if (words.size() > 2) serial.assign(words[2].begin(), words[2].end());
    auto base = attachGen3Base(gen3Identity(serial));
    // The lambda keeps its own copy of the callback, which must stay callable after this command
    // returns, for as long as the host can write to the receiver.
    base->setReportObserver([report](const Gen3Received& r) {
      report("rx " + hex({r.directive}) + " " + hex(r.payload) + (r.good ? " good" : " bad"));
    });
    b.bases.push_back(base);
    return "ok";
  }
  if (b.bases.empty()) return "error no gen3 receiver attached";
  Gen3Base& base = *b.bases.back();

  if (verb == "press") {
    auto serial = number(arg(2), 16);
    auto pad = number(arg(3), 10);
    auto key = keyText(arg(4).empty() ? "A" : arg(4));
    auto charge = number(arg(5).empty() ? "3" : arg(5), 10);
    // 4095 is the largest pad number that fits the report's 12 bits. A serial that is too long is
    // not refused but cut to its low 24 bits below.
    if (!serial || !pad || !key || !charge || *charge > 3 || *pad > 4095) {
      return "error gen3 press <serial hex> <pad id> [key] [charge 0-3]";
    }
    Gen3Press press;
    press.serial = static_cast<uint32_t>(*serial & 0xFFFFFF);
    press.padId = static_cast<uint16_t>(*pad);
    press.key = *key;
    press.charge = static_cast<uint8_t>(*charge);
    base.press(press);
    return "ok 1";
  }
  if (verb == "report") {
    auto bytes = fromHex(arg(2));
    if (!bytes) return "error gen3 report <hex>";
    base.sendReport(*bytes);
    return "ok";
  }
  if (verb == "reply") {
    auto kind = number(arg(2), 16);
    if (!kind || *kind > 0xFF) return "error gen3 reply <byte 1 hex>";
    base.sendReply(static_cast<uint8_t>(*kind));
    return "ok";
  }
  if (verb == "set") {
    auto value = number(arg(3), 10);
    Gen3Settings s = base.settings();
    // setField works on a copy, so a refused name or value leaves the receiver as it was.
    if (!value || !setField(s, arg(2), *value)) return "error gen3 set <field> <decimal>";
    base.setSettings(s);
    return "ok";
  }
  if (verb == "silent") {
    if (arg(2) != "0" && arg(2) != "1") return "error gen3 silent 0|1";
    base.setSilent(arg(2) == "1");
    return "ok";
  }
  if (verb == "corrupt") {
    static const std::pair<const char*, Gen3Corruption> kinds[] = {
        {"crc", Gen3Corruption::kBadCrc},   {"crchigh", Gen3Corruption::kCrcHighFirst},
        {"short", Gen3Corruption::kShort},  {"kind", Gen3Corruption::kWrongKind},
        {"none", Gen3Corruption::kNone}};
    auto count = number(arg(3).empty() ? "1" : arg(3), 10);
    for (const auto& [name, kind] : kinds) {
      // The count must parse for "none" as well, though corruptReports then ignores it.
      if (arg(2) == name && count) {
        base.corruptReports(kind, static_cast<int>(*count));
        return "ok";
      }
    }
    return "error gen3 corrupt crc|crchigh|short|kind|none [count]";
  }
  if (verb == "unplug") {
    // The receiver stays in the list, so "state", "received" and the other verbs still reach it
    // after unplugging, until another is attached.
    detach(b.bases.back());
    return "ok";
  }
  if (verb == "state") {
    const Gen3Base::State s = base.state();
    return "ok power=" + std::to_string(s.powered) + " accepting=" + std::to_string(s.acceptingVotes) +
           " poll=" + std::to_string(s.pollByte) + " mode=" + std::to_string(s.mode) +
           " channel=" + std::to_string(base.settings().channel);
  }
  if (verb == "keypads") {
    std::string reply = "ok";
    char entry[32];
    for (const auto& [serial, pad] : base.state().keypads) {
      // Serial 0x1A2B with pad 7 prints as " 001a2b:7". Serials have 24 bits and pads 8, so an
      // entry takes at most 11 characters.
      std::snprintf(entry, sizeof entry, " %06x:%u", static_cast<unsigned>(serial), static_cast<unsigned>(pad));
      reply += entry;
    }
    return reply;
  }
  if (verb == "received") return "ok " + std::to_string(base.received().size());
  if (verb == "sent") return "ok " + std::to_string(base.sent());
  return "error unknown gen3 command " + verb;
}

}  // namespace devbench

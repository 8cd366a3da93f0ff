/*
 * Turns the words of a control command into calls on a simulated infrared receiver. Words led by
 * "eiir" go straight to handleEiIrCommand, outside the lock used here; "qelir" commands run one at
 * a time against a process-wide list of rigs. attach and replug append to that list and the other
 * verbs act on its last rig, so an attach has to come first.
 */
#include "tools/devbench/ir_control.h"

#include "tools/devbench/control_text.h"
#include "tools/devbench/eiir_control.h"
#include "tools/devbench/qelir_base.h"

#include <memory>
#include <mutex>

namespace devbench {

namespace {

// lock guards qelIr. Rigs are only ever appended, so an unplugged or replaced one keeps its chip
// and base alive.
struct IrBench {
  std::mutex lock;
  std::vector<QelIrRig> qelIr;
};

// Lives until the process ends: the host may use the bridge or the port
// until the very end.
IrBench& bench() {
  static IrBench* b = new IrBench;
  return *b;
}

using controltext::number;

// Two digits make one byte: "3a0d" gives 0x3A, 0x0D. Empty text gives an empty string, not
// nullopt, so the caller checks for that itself.
std::optional<std::string> fromHex(const std::string& text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string bytes;
  for (size_t i = 0; i < text.size(); i += 2) {
    auto v = number(text.substr(i, 2), 16);
    if (!v) return std::nullopt;
    bytes.push_back(static_cast<char>(*v));
  }
  return bytes;
}

std::string qelIrCommand(IrBench& b, const std::vector<std::string>& w) {
  // A missing word reads as empty, which lets each verb's own check reject it instead of indexing
  // past the end.
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& verb = arg(1);
  if (verb == "attach") {
    uint16_t product = 0x8810;
    if (w.size() > 2) {
      auto p = number(arg(2), 16);
      if (!p) return "error product";
      product = static_cast<uint16_t>(*p);
    }
    b.qelIr.push_back(attachQelIrRig(qelIrBridgeIdentity(product)));
    return "ok";
  }
  // Guards every back() below, which is undefined on an empty vector.
  if (b.qelIr.empty()) return "error no QEL IR base attached";
  QelIrBase& base = *b.qelIr.back().base;
  if (verb == "press") {
    auto pad = number(arg(2), 10);
    if (!pad || *pad > 255 || arg(3).size() != 1) return "error qelir press <pad id> <key>";
    // "ok 0" means the base was silent and sent nothing; it is not an error.
    return base.press(static_cast<uint8_t>(*pad), arg(3)[0]) ? "ok 1" : "ok 0";
  }
  if (verb == "raw") {
    auto bytes = fromHex(arg(2));
    if (!bytes || bytes->empty()) return "error qelir raw <hex>";
    base.sendRaw(std::vector<uint8_t>(bytes->begin(), bytes->end()));
    return "ok";
  }
  if (verb == "silent") {
    if (arg(2) != "0" && arg(2) != "1") return "error qelir silent 0|1";
    base.setSilent(arg(2) == "1");
    return "ok";
  }
  if (verb == "corrupt") {
    // The count defaults to 1, and a malformed one is refused even for "none", which ignores it.
    auto count = number(arg(3).empty() ? "1" : arg(3), 10);
    if (!count) return "error qelir corrupt short|seed|none <count>";
    if (arg(2) == "short") {
      base.corruptFrames(QelIrCorruption::kShort, static_cast<int>(*count));
    } else if (arg(2) == "seed") {
      base.corruptFrames(QelIrCorruption::kBadSeed, static_cast<int>(*count));
    } else if (arg(2) == "none") {
      base.corruptFrames(QelIrCorruption::kNone);
    } else {
      return "error qelir corrupt short|seed|none <count>";
    }
    return "ok";
  }
  if (verb == "unplug") {
    // The rig stays last in the list, so sent and received still answer and replug has a rig to
    // start from.
    b.qelIr.back().unplug();
    return "ok";
  }
  if (verb == "replug") {
    b.qelIr.push_back(replugRig(b.qelIr.back()));  // the old rig stays: the host may hold its handle
    return "ok";
  }
  if (verb == "sent") return "ok " + std::to_string(base.sent());
  if (verb == "received") return "ok " + std::to_string(base.bytesFromHost());
  return "error unknown command qelir " + verb;
}

}  // namespace

std::optional<std::string> handleIrCommand(const std::vector<std::string>& words) {
  if (words.empty() || (words[0] != "qelir" && words[0] != "eiir")) return std::nullopt;
  if (words[0] == "eiir") return handleEiIrCommand(words);
  IrBench& b = bench();
  std::lock_guard<std::mutex> guard(b.lock);
  return qelIrCommand(b, words);
}

}  // namespace devbench

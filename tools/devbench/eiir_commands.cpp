/*
 * Turns the words after "eiir" into calls on one simulated receiver, and the outcome into one
 * reply line, "ok ..." or "error ...". Bad arguments are refused before the device is touched; a
 * missing word reads as an empty string and so fails the same checks.
 */
#include "tools/devbench/control_text.h"
#include "tools/devbench/eiir_device.h"

namespace devbench {

using controltext::number;

std::string eiIrDeviceCommand(EiIrDevice& device, const std::vector<std::string>& w) {
  auto arg = [&](size_t i) { return i < w.size() ? w[i] : std::string(); };
  const std::string& verb = arg(1);
  if (verb == "press") {
    auto pad = number(arg(2), 10);
    if (!pad || arg(3).size() != 1) return "error eiir press <pad id> <key letter>";
    // "ok 0" means the words parsed but the receiver has no such pad or key, as with pad 257.
    return device.press(static_cast<int>(*pad), arg(3)[0]) ? "ok 1" : "ok 0";
  }
  if (verb == "raw") {
    auto bytes = controltext::fromHex(arg(2));
    if (!bytes || bytes->empty()) return "error eiir raw <hex>";
    device.sendRaw(std::string(bytes->begin(), bytes->end()));
    return "ok";
  }
  if (verb == "silent") {
    if (arg(2) != "0" && arg(2) != "1") return "error eiir silent 0|1";
    device.setSilent(arg(2) == "1");
    return "ok";
  }
  if (verb == "hangup") {
    device.hangUp();
    return "ok";
  }
  if (verb == "opens") return "ok " + std::to_string(device.opens());
  if (verb == "sent") return "ok " + std::to_string(device.sent());
  return "error unknown command eiir " + verb;
}

}  // namespace devbench

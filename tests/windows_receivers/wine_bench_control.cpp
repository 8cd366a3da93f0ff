#include "tests/windows_receivers/wine_bench_control.h"

#include <cstdlib>
#include <filesystem>
#include <sstream>

namespace qeltest {

namespace {

std::string wine() {
  const char* w = std::getenv("QELHOST_WINE");
  return w ? w : "/usr/lib/wine/wine64";
}

// The value by which Windows lists the port (Wine fills the key only at its start).
bool listPort(const std::string& verb, const std::string& name) {
  std::string command = wine() + " reg " + verb + " 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v Qelhost" + name +
                        (verb == "add" ? " /d " + name : "") + " /f </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

WineBenchControl::~WineBenchControl() {
  for (const Port& p : ports_) {
    listPort("delete", p.name);
    std::error_code ec;
    std::filesystem::remove(p.link, ec);
  }
}

std::string WineBenchControl::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0] != "eiir") return BenchControl::command(line);
  if (words.size() > 1 && words[1] == "attach") {
    auto device = std::make_unique<devbench::EiIrDevice>();
    if (!device->ok()) return "error no pseudo-terminal";
    const char* prefix = std::getenv("WINEPREFIX");
    if (!prefix) return "error WINEPREFIX is not set";
    const int number = 100 + static_cast<int>(ports_.size());
    Port p{std::move(device), std::string(prefix) + "/dosdevices/com" + std::to_string(number),
           "COM" + std::to_string(number)};
    std::error_code ec;
    std::filesystem::remove(p.link, ec);
    std::filesystem::create_symlink(p.device->portPath(), p.link, ec);
    if (ec) return "error cannot link " + p.link + ": " + ec.message();
    bool listed = listPort("add", p.name);
    ports_.push_back(std::move(p));
    if (!listed) return "error cannot list " + ports_.back().name;
    return "ok " + std::to_string(number);
  }
  if (ports_.empty()) return "error no EI IR receiver attached";
  return devbench::eiIrDeviceCommand(*ports_.back().device, words);
}

}  // namespace qeltest

/*
 * Splits each command line into words and answers those that start with "eiir" in the test's own
 * process. An attach makes the device, links its port path into the Wine prefix and lists the name
 * through Wine's reg tool, and the pair is kept only when all of that worked. Later eiir commands
 * act on the pair kept last; other lines go on to the base class.
 */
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

bool listPort(const std::string& verb, const std::string& name) {
  std::string command = wine() + " reg " + verb + " 'HKLM\\HARDWARE\\DEVICEMAP\\SERIALCOMM' /v Qelhost" + name +
                        (verb == "add" ? " /d " + name : "") + " /f </dev/null >/dev/null 2>&1";
  return std::system(command.c_str()) == 0;
}

}  // namespace

WineComPort::WineComPort(const std::string& device, int number) : name_("COM" + std::to_string(number)) {
  const char* prefix = std::getenv("WINEPREFIX");
  if (!prefix) {
    error_ = "WINEPREFIX is not set";
    return;
  }
  link_ = std::string(prefix) + "/dosdevices/com" + std::to_string(number);
  std::error_code ec;
  // create_symlink fails on an existing name, so a link left from an earlier run goes first. The
  // next call overwrites ec, so having nothing to remove is no error.
  std::filesystem::remove(link_, ec);
  std::filesystem::create_symlink(device, link_, ec);
  if (ec) {
    error_ = "cannot link " + link_ + ": " + ec.message();
  } else if (!listPort("add", name_)) {
    error_ = "cannot list " + name_;
  }
}

WineComPort::~WineComPort() {
  // Empty only when WINEPREFIX was not set and nothing was touched.
  if (link_.empty()) return;
  listPort("delete", name_);
  std::error_code ec;
  std::filesystem::remove(link_, ec);
}

std::string WineBenchControl::command(const std::string& line) {
  std::istringstream in(line);
  std::vector<std::string> words;
  for (std::string w; in >> w;) words.push_back(w);
  if (words.empty() || words[0] != "eiir") return BenchControl::command(line);
  if (words.size() > 1 && words[1] == "attach") {
    auto device = std::make_unique<devbench::EiIrDevice>();
    if (!device->ok()) return "error no pseudo-terminal";
    // The first receiver gets 100, the second 101. A failed attach stores nothing, so the next try
    // uses the same number.
    const int number = 100 + static_cast<int>(eiIr_.size());
    auto port = std::make_unique<WineComPort>(device->portPath(), number);
    if (!port->error().empty()) return "error " + port->error();
    eiIr_.push_back({std::move(device), std::move(port)});
    return "ok " + std::to_string(number);
  }
  if (eiIr_.empty()) return "error no EI IR receiver attached";
  return devbench::eiIrDeviceCommand(*eiIr_.back().device, words);
}

}  // namespace qeltest

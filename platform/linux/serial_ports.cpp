#include "platform/serial_ports.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <fstream>
#include <mutex>

namespace platform {

namespace {

struct Roots {
  std::mutex lock;
  std::string sys = "/sys";
  std::string dev = "/dev";
};

Roots& roots() {
  static Roots r;
  return r;
}

struct Block {
  const char* prefix;
  unsigned first;  // COM number of index 0
  unsigned count;  // indexes 0 .. count - 1
};
constexpr Block kBlocks[] = {
    {"ttyS", 1, 99},
    {"ttyUSB", 100, 100},
    {"ttyACM", 200, 100},
    {"ttyAMA", 300, 100},
};

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The first line of a sysfs attribute, without its line end.
std::optional<std::string> attribute(const std::string& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  return line;
}

std::string realPath(const std::string& path) {
  char resolved[PATH_MAX];
  if (::realpath(path.c_str(), resolved) == nullptr) return {};
  return resolved;
}

// The product text of the USB device above the port, if any: the port's
// device is an interface (or a port below one), the product text sits on
// the USB device a level or two up.
std::string productText(const std::string& entry, const std::string& sysRoot) {
  std::string dir = realPath(entry + "/device");
  const std::string top = realPath(sysRoot);
  for (int level = 0; level < 4 && !dir.empty() && dir != top && dir.size() > top.size(); ++level) {
    if (auto product = attribute(dir + "/product"); product && !product->empty()) return *product;
    dir = dir.substr(0, dir.find_last_of('/'));
  }
  return {};
}

}  // namespace

std::optional<unsigned> comNumberOfKernelName(const std::string& name) {
  for (const Block& b : kBlocks) {
    const std::string prefix = b.prefix;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    if (digits.size() > 3 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
      continue;  // ttyUSBx, or ttyS with a longer prefix such as ttySAC
    }
    if (digits.size() > 1 && digits[0] == '0') return std::nullopt;
    const unsigned index = static_cast<unsigned>(std::stoul(digits));
    if (index >= b.count) return std::nullopt;
    return b.first + index;
  }
  return std::nullopt;
}

void setSerialDeviceRoots(const std::string& sysRoot, const std::string& devRoot) {
  Roots& r = roots();
  std::lock_guard<std::mutex> guard(r.lock);
  r.sys = sysRoot.empty() ? "/sys" : sysRoot;
  r.dev = devRoot.empty() ? "/dev" : devRoot;
}

bool listSerialPorts(std::vector<SerialPortEntry>* ports) {
  ports->clear();
  std::string sysRoot, devRoot;
  {
    Roots& r = roots();
    std::lock_guard<std::mutex> guard(r.lock);
    sysRoot = r.sys;
    devRoot = r.dev;
  }
  const std::string classDir = sysRoot + "/class/tty";
  DIR* dir = ::opendir(classDir.c_str());
  if (dir == nullptr) return false;
  std::vector<std::pair<unsigned, SerialPortEntry>> found;
  while (const dirent* e = ::readdir(dir)) {
    const std::string name = e->d_name;
    auto number = comNumberOfKernelName(name);
    if (!number) continue;
    const std::string entry = classDir + "/" + name;
    // Virtual terminals and the like have no device behind them.
    if (!exists(entry + "/device")) continue;
    // A UART slot the kernel registered with nothing in it.
    if (auto type = attribute(entry + "/type"); type && *type == "0") continue;
    SerialPortEntry port;
    port.portName = "COM" + std::to_string(*number);
    port.device = devRoot + "/" + name;
    port.kernelName = name;
    port.description = productText(entry, sysRoot);
    found.emplace_back(*number, std::move(port));
  }
  ::closedir(dir);
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (auto& f : found) ports->push_back(std::move(f.second));
  return true;
}

std::string serialPortDevice(unsigned number) {
  std::vector<SerialPortEntry> ports;
  if (!listSerialPorts(&ports)) return {};
  const std::string name = "COM" + std::to_string(number);
  for (const auto& p : ports) {
    if (p.portName == name) return p.device;
  }
  return {};
}

}  // namespace platform

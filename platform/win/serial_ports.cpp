// The COM ports Windows has: the values of HKLM\HARDWARE\DEVICEMAP\SERIALCOMM,
// each a device's name with the COM name the system gave it.
#include "platform/serial_ports.h"

#include "platform/debug_output.h"

#include <windows.h>

#include <algorithm>
#include <cstdlib>

namespace platform {
namespace {

std::optional<unsigned> comNumber(const std::string& name) {
  if (name.size() < 4 || (name.compare(0, 3, "COM") != 0 && name.compare(0, 3, "com") != 0)) return std::nullopt;
  unsigned n = 0;
  for (size_t i = 3; i < name.size(); ++i) {
    if (name[i] < '0' || name[i] > '9' || n > 25500) return std::nullopt;
    n = n * 10 + static_cast<unsigned>(name[i] - '0');
  }
  if (n == 0 || n > 256) return std::nullopt;
  return n;
}

}  // namespace

bool listSerialPorts(std::vector<SerialPortEntry>* ports) {
  ports->clear();
  HKEY key = nullptr;
  LONG r = ::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key);
  if (r == ERROR_FILE_NOT_FOUND) return true;  // no serial port at all: the key is made with the first
  if (r != ERROR_SUCCESS) {
    ::SetLastError(static_cast<DWORD>(r));
    return false;
  }
  for (DWORD index = 0;; ++index) {
    wchar_t valueName[256];
    DWORD nameChars = 256;
    wchar_t data[64] = {};
    DWORD dataBytes = sizeof data - sizeof(wchar_t);
    DWORD type = 0;
    r = ::RegEnumValueW(key, index, valueName, &nameChars, nullptr, &type, reinterpret_cast<BYTE*>(data), &dataBytes);
    if (r == ERROR_NO_MORE_ITEMS) break;
    if (r != ERROR_SUCCESS || type != REG_SZ) continue;
    SerialPortEntry e;
    e.portName = toUtf8(std::wstring_view(data, dataBytes / sizeof(wchar_t)).substr(0, wcsnlen(data, 63)));
    if (!comNumber(e.portName)) continue;
    e.device = "\\\\.\\" + e.portName;
    e.kernelName = toUtf8(std::wstring_view(valueName, nameChars));
    ports->push_back(e);
  }
  ::RegCloseKey(key);
  std::sort(ports->begin(), ports->end(),
            [](const SerialPortEntry& a, const SerialPortEntry& b) { return *comNumber(a.portName) < *comNumber(b.portName); });
  return true;
}

std::string serialPortDevice(unsigned number) {
  std::vector<SerialPortEntry> ports;
  if (!listSerialPorts(&ports)) return {};
  for (const SerialPortEntry& p : ports) {
    if (*comNumber(p.portName) == number) return p.device;
  }
  return {};
}

// Windows gives the COM numbers itself; kernel names are Linux's.
std::optional<unsigned> comNumberOfKernelName(const std::string&) { return std::nullopt; }

// The listing is the system's registry; there is no tree to point it at.
void setSerialDeviceRoots(const std::string&, const std::string&) {}

}  // namespace platform

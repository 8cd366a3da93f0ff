/*
 * Turns the platform's list of serial devices into COM numbers and descriptions. Each entry's name
 * is parsed first, and entries whose name is not COM plus digits are left out of both lists.
 */
#include "receivers/serial/port_enumeration.h"

#include "platform/debug_output.h"
#include "platform/serial_ports.h"

#include <cctype>
#include <cstdlib>

bool IsNumeric(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    // The cast keeps bytes above 127 from reaching isdigit as negative values, for which it is
    // undefined.
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool portNumberOfName(const std::string& portName, uint32_t* number) {
  if (portName.size() <= 3) return false;
  for (size_t i = 0; i < 3; ++i) {
    if (std::toupper(static_cast<unsigned char>(portName[i])) != "COM"[i]) return false;
  }
  const std::string rest = portName.substr(3);
  // Nine digits at most keep the value within 32 bits: 999999999 fits, while ten digits might not.
  if (!IsNumeric(rest) || rest.size() > 9) return false;
  *number = static_cast<uint32_t>(std::strtoul(rest.c_str(), nullptr, 10));
  return true;
}

bool EnumerateSerialPorts(std::vector<uint32_t>* ports, std::vector<std::string>* descriptions) {
  ports->clear();
  descriptions->clear();
  std::vector<platform::SerialPortEntry> entries;
  // Both lists are already empty here, so a failure leaves no old entries behind.
  if (!platform::listSerialPorts(&entries)) return false;
  for (const auto& entry : entries) {
    uint32_t number = 0;
    if (!portNumberOfName(entry.portName, &number)) continue;
    // Which device each COM name stands for, for whoever reads the log.
    platform::debugOutput("\r\n    serial port " + entry.portName + " is " + entry.device +
                          (entry.description.empty() ? std::string() : " (" + entry.description + ")"));
    ports->push_back(number);
    descriptions->push_back(entry.description);
  }
  return true;
}

// The COM ports present, as numbers with their device descriptions.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// Fills both lists in step: entry i of one belongs to entry i of the other.
// False, with errno set, when the ports cannot be listed at all.
bool EnumerateSerialPorts(std::vector<uint32_t>* ports, std::vector<std::string>* descriptions);

// True for a non-empty text of decimal digits only.
bool IsNumeric(const std::string& text);

// The N of a port name "COMN" ("COM" in any case); false for anything else.
bool portNumberOfName(const std::string& portName, uint32_t* number);

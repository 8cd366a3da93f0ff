// Plain file-system services.
#pragma once

#include <cstddef>
#include <string>

namespace platform {

// Creates the folder and every missing parent. True when it is a folder
// afterwards, whether or not it existed.
bool createDirectories(const std::string& path);

// Writes the bytes to a new file, or replaces the file's contents. False when
// that fails; a file left half written is removed.
bool writeFile(const std::string& path, const void* data, size_t size);

// Whether this process may open the file for reading and writing.
bool mayReadWrite(const std::string& path);

}  // namespace platform

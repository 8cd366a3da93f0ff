// Plain file-system services.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace platform {

// Creates the folder and every missing parent. True when it is a folder
// afterwards, whether or not it existed.
bool createDirectories(const std::string& path);

// Writes the bytes to a new file, or replaces the file. The bytes go to a
// temporary name in the same folder, which takes the file's name only once
// they are all written: a process ended at any moment leaves the whole file
// or none under that name. False when that fails; the temporary file is then
// removed.
bool writeFile(const std::string& path, const void* data, size_t size);

// Removes the files of the folder (not of its subfolders) whose names start
// with prefix and end with suffix and that were last written at least
// minAgeSeconds ago. The number removed.
size_t removeOldFiles(const std::string& folder, const std::string& prefix, const std::string& suffix,
                      int minAgeSeconds);

// The device that takes every byte written to it and keeps none: "/dev/null", "NUL" on Windows.
const char* nullDevicePath();

// Whether this process may open the file for reading and writing.
bool mayReadWrite(const std::string& path);

// The same for bytes in several pieces, written one after the other.
struct FilePart {
  const void* data;
  size_t size;
};
bool writeFile(const std::string& path, const std::vector<FilePart>& parts);

}  // namespace platform

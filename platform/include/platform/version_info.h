// Version records and the running executable's path.
#pragma once

#include <cstdint>
#include <string>

namespace platform {

inline constexpr uint32_t kFixedFileInfoSignature = 0xFEEF04BD;

// A fixed file version record, as a program's version resource holds it.
struct FixedFileInfo {
  uint32_t signature = 0;
  uint32_t fileVersionMS = 0;  // major << 16 | minor
  uint32_t fileVersionLS = 0;  // build << 16 | revision
  uint32_t productVersionMS = 0;
  uint32_t productVersionLS = 0;
};

// Path of the running executable; empty, with *error set, when it cannot be had.
std::string executablePath(int* error);

// The fixed file version record of the executable at path. On Windows it is
// read from the file's version resource (false when it has none); an ELF
// file has no such resource, and builtIn, the record the program carries,
// is the answer.
bool readFileVersion(const std::string& path, const FixedFileInfo& builtIn, FixedFileInfo* out);

}  // namespace platform

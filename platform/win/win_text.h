// Texts and paths as the wide-character Windows calls take them.
#pragma once

#include "platform/debug_output.h"

#include <string>

namespace platform {

// A UTF-8 path as UTF-16, with '/' turned into the Windows separator.
inline std::wstring widePath(const std::string& path) {
  std::wstring wide = fromUtf8(path);
  for (wchar_t& c : wide) {
    if (c == L'/') c = L'\\';
  }
  return wide;
}

}  // namespace platform

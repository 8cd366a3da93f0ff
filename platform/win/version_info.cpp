#include "platform/version_info.h"

#include "platform/common/backend.h"
#include "platform/debug_output.h"

#include <windows.h>

#include <vector>

namespace platform {

std::string backend::lookUpExecutablePath(int* error) {
  std::vector<wchar_t> buffer(MAX_PATH);
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    if (n == 0) {
      if (error) *error = static_cast<int>(::GetLastError());
      return {};
    }
    if (n < buffer.size()) return toUtf8(std::wstring_view(buffer.data(), n));
    if (buffer.size() >= 32768) {  // the longest path Windows has
      if (error) *error = ERROR_INSUFFICIENT_BUFFER;
      return {};
    }
    buffer.resize(buffer.size() * 2);
  }
}

bool readFileVersion(const std::string& path, const FixedFileInfo&, FixedFileInfo* out) {
  std::wstring wide = fromUtf8(path);
  DWORD ignored = 0;
  DWORD size = ::GetFileVersionInfoSizeW(wide.c_str(), &ignored);
  if (size == 0) return false;
  std::vector<unsigned char> data(size);
  if (!::GetFileVersionInfoW(wide.c_str(), 0, size, data.data())) return false;
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT length = 0;
  if (!::VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&fixed), &length) || !fixed ||
      length < sizeof(VS_FIXEDFILEINFO)) {
    return false;
  }
  out->signature = fixed->dwSignature;
  out->fileVersionMS = fixed->dwFileVersionMS;
  out->fileVersionLS = fixed->dwFileVersionLS;
  out->productVersionMS = fixed->dwProductVersionMS;
  out->productVersionLS = fixed->dwProductVersionLS;
  return true;
}

}  // namespace platform

#include "platform/program.h"

#include "platform/debug_output.h"

// windows.h before shellapi.h, which needs its macros.
#include <windows.h>
#include <shellapi.h>

namespace platform {

std::vector<std::string> programArguments(int, char**) {
  std::vector<std::string> args;
  int n = 0;
  wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &n);
  if (!wide) return args;
  for (int i = 1; i < n; ++i) args.push_back(toUtf8(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::string programFile() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    DWORD n = ::GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return "";
    if (n < path.size()) {
      path.resize(n);
      return toUtf8(path);
    }
    path.resize(path.size() * 2);
  }
}

std::string environmentText(const char* name) {
  std::wstring wname = fromUtf8(name);
  DWORD n = ::GetEnvironmentVariableW(wname.c_str(), nullptr, 0);
  if (n == 0) return "";
  std::wstring value(n, L'\0');
  n = ::GetEnvironmentVariableW(wname.c_str(), value.data(), n);
  value.resize(n);
  return toUtf8(value);
}

}  // namespace platform

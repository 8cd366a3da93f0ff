#include "platform/common/backend.h"
#include "platform/debug_output.h"

#include <windows.h>

namespace platform::backend {

// Standard error, which the browser keeps in its log, and the debugger's output.
void writeDiagnostic(std::string_view line) {
  HANDLE err = ::GetStdHandle(STD_ERROR_HANDLE);
  if (err != nullptr && err != INVALID_HANDLE_VALUE) {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      DWORD n = 0;
      DWORD chunk = left > 0x10000 ? 0x10000 : static_cast<DWORD>(left);
      if (!::WriteFile(err, p, chunk, &n, nullptr) || n == 0) break;  // diagnostics never stop the host
      p += n;
      left -= n;
    }
  }
  ::OutputDebugStringW(fromUtf8(line).c_str());
}

}  // namespace platform::backend

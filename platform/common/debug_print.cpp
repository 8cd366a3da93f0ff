#include "platform/debug_print.h"

#include "platform/debug_output.h"

#include <cstdarg>
#include <cwchar>
#include <vector>

void debugPrint(const wchar_t* format, ...) {
  constexpr size_t kMaxChars = 511;
  // vswprintf gives no partial result on overflow, so format in full first.
  std::vector<wchar_t> buffer(1024);
  for (;;) {
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(buffer.data(), buffer.size(), format, args);
    va_end(args);
    if (n >= 0) break;
    if (buffer.size() >= (1u << 20)) {  // a format error, not a long text
      buffer[0] = L'\0';
      break;
    }
    buffer.resize(buffer.size() * 4);
  }
  std::wstring_view text(buffer.data());
  if (text.size() > kMaxChars) text = text.substr(0, kMaxChars);
  platform::debugOutputW(text);
}

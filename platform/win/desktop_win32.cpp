// The desktop of the user's session: its top-level windows through
// EnumWindows, kept above the rest with SetWindowPos(HWND_TOPMOST).
#include "platform/desktop.h"

#include "platform/debug_output.h"

#include <windows.h>

#include <vector>

namespace platform {

struct Desktop::Connection {};

Desktop::Desktop() = default;
Desktop::~Desktop() = default;
bool Desktop::connected() const { return true; }  // a Windows program always has its session's desktop
std::string Desktop::name() const { return "the session's desktop"; }

namespace {

HWND hwndOf(DesktopWindow w) { return reinterpret_cast<HWND>(w.id); }

struct Enumeration {
  Desktop* desktop;
  EnumDesktopWindowsProc proc;
  void* param;
};

BOOL CALLBACK eachWindow(HWND window, LPARAM param) {
  auto* e = reinterpret_cast<Enumeration*>(param);
  return e->proc(DesktopWindow{e->desktop, reinterpret_cast<std::uintptr_t>(window)}, e->param) ? TRUE : FALSE;
}

}  // namespace

void Desktop::enumWindows(EnumDesktopWindowsProc proc, void* param) {
  Enumeration e{this, proc, param};
  ::EnumWindows(eachWindow, reinterpret_cast<LPARAM>(&e));
}

std::string getWindowText(DesktopWindow window, size_t bufferBytes) {
  if (!window || bufferBytes == 0) return {};
  std::vector<wchar_t> text(bufferBytes);
  int n = ::GetWindowTextW(hwndOf(window), text.data(), static_cast<int>(text.size()));
  std::string utf8 = toUtf8(std::wstring_view(text.data(), n > 0 ? static_cast<size_t>(n) : 0));
  // Cut as a buffer of bufferBytes holds it, never inside a character.
  if (utf8.size() > bufferBytes - 1) {
    size_t cut = bufferBytes - 1;
    while (cut > 0 && (static_cast<unsigned char>(utf8[cut]) & 0xC0) == 0x80) --cut;
    utf8.resize(cut);
  }
  return utf8;
}

bool getClientSize(DesktopWindow window, ClientSize* size) {
  RECT r;
  if (!window || !::GetClientRect(hwndOf(window), &r)) return false;
  size->width = r.right - r.left;
  size->height = r.bottom - r.top;
  return true;
}

bool fixWindowSize(DesktopWindow window, ClientSize size) {
  if (!window) return false;
  HWND w = hwndOf(window);
  // No sizing border: the user can no longer resize it. The frame changes,
  // so the window is made as large as the client of size needs.
  LONG style = ::GetWindowLongW(w, GWL_STYLE) & ~static_cast<LONG>(WS_THICKFRAME);
  ::SetWindowLongW(w, GWL_STYLE, style);
  RECT r{0, 0, size.width, size.height};
  ::AdjustWindowRect(&r, static_cast<DWORD>(style), FALSE);
  return ::SetWindowPos(w, HWND_TOPMOST, r.left, r.top, r.right - r.left, r.bottom - r.top,
                        SWP_NOMOVE | SWP_FRAMECHANGED) != 0;
}

bool keepWindowAbove(DesktopWindow window) {
  return window && ::SetWindowPos(hwndOf(window), HWND_TOPMOST, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE) != 0;
}

bool setClientSize(DesktopWindow window, ClientSize size) {
  if (!window) return false;
  HWND w = hwndOf(window);
  RECT outer, client;
  if (!::GetWindowRect(w, &outer) || !::GetClientRect(w, &client)) return false;
  int width = (outer.right - outer.left) + (size.width - (client.right - client.left));
  int height = (outer.bottom - outer.top) + (size.height - (client.bottom - client.top));
  return ::SetWindowPos(w, HWND_TOPMOST, outer.left, outer.top, width, height, SWP_NOMOVE) != 0;
}

}  // namespace platform

// The user's desktop: the top-level windows of other programs (the browser's
// among them), their titles and sizes, and keeping one above the rest. On
// Linux the desktop is the X display that DISPLAY names, as for any X client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

class Desktop;

// A top-level window of the desktop; false when there is none.
struct DesktopWindow {
  Desktop* desktop = nullptr;
  std::uintptr_t id = 0;  // an X window id, or an HWND
  explicit operator bool() const { return desktop != nullptr && id != 0; }
};

// Called for each window in turn; false ends the enumeration.
using EnumDesktopWindowsProc = bool (*)(DesktopWindow window, void* param);

struct ClientSize {
  int width = 0;
  int height = 0;
};

// A connection to the desktop for one use; closed by the destructor.
class Desktop {
 public:
  Desktop();
  ~Desktop();
  Desktop(const Desktop&) = delete;
  Desktop& operator=(const Desktop&) = delete;

  bool connected() const;
  std::string name() const;  // which desktop was asked for, for diagnostics

  // The programs' top-level windows in the desktop's own order: the window
  // manager's client list (oldest first) where there is one, else the root
  // window's children from the bottom of the stack up.
  void enumWindows(EnumDesktopWindowsProc proc, void* param);

  struct Connection;

 private:
  friend struct DesktopAccess;
  std::unique_ptr<Connection> connection_;
};

// The title as UTF-8 (the UTF-8 name first, else the plain name), cut to
// fewer than bufferBytes bytes as a text buffer of that size holds it.
std::string getWindowText(DesktopWindow window, size_t bufferBytes);

bool getClientSize(DesktopWindow window, ClientSize* size);

// The user can no longer resize the window: its smallest and largest size
// are both size.
bool fixWindowSize(DesktopWindow window, ClientSize size);

// The window stays above the windows that do not ask the same (the window
// manager's "above" state; with no window manager running it is raised).
bool keepWindowAbove(DesktopWindow window);

// Sets the window's client size; false when the desktop refused it.
bool setClientSize(DesktopWindow window, ClientSize size);

}  // namespace platform

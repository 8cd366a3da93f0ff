// The program's windows and their message queues.
//
// A window belongs to the thread that creates it: its procedure runs on that
// thread, called from the thread's message loop (getMessage, dispatchMessage)
// or directly by sendMessage there. Any thread may post to a window. Handles
// are never reused, so a post to a window that has gone fails and nothing else.
//
// On Linux nothing here puts a window on a screen. What would need one (a
// modal dialog, a file chooser) says so in the debug output and ends as the
// user's Escape would have ended it. On Windows these are user32's windows,
// dialogs and the common open-file dialog (platform/win/window_win32.cpp).
//
// Message numbers, styles and ids carry the values that the Windows API gives
// them, so a Windows backend can pass them through unchanged. (A Windows
// backend includes this header before <windows.h>.)
#pragma once

#include <climits>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace platform {

using WindowHandle = std::uintptr_t;
inline constexpr WindowHandle kNoWindow = 0;

// The module whose resources a window class names.
using InstanceHandle = const void*;
InstanceHandle currentInstance();

using WParam = std::uintptr_t;
using LParam = std::intptr_t;
using LResult = std::intptr_t;
using WindowProc = LResult (*)(WindowHandle window, unsigned message, WParam wParam, LParam lParam);
using DialogProc = LResult (*)(WindowHandle dialog, unsigned message, WParam wParam, LParam lParam);

inline constexpr unsigned WM_CREATE = 0x0001;
inline constexpr unsigned WM_DESTROY = 0x0002;
inline constexpr unsigned WM_PAINT = 0x000F;
inline constexpr unsigned WM_CLOSE = 0x0010;
inline constexpr unsigned WM_QUIT = 0x0012;
inline constexpr unsigned WM_CHAR = 0x0102;
inline constexpr unsigned WM_SYSCHAR = 0x0106;  // a character typed with Alt held
inline constexpr unsigned WM_INITDIALOG = 0x0110;
inline constexpr unsigned WM_COMMAND = 0x0111;

inline constexpr unsigned CS_VREDRAW = 0x0001;
inline constexpr unsigned CS_HREDRAW = 0x0002;
inline constexpr unsigned WS_EX_TOOLWINDOW = 0x00000080;
inline constexpr unsigned WS_OVERLAPPEDWINDOW = 0x00CF0000;
inline constexpr unsigned WS_CHILD = 0x40000000;
inline constexpr unsigned WS_VISIBLE = 0x10000000;
inline constexpr unsigned WS_TABSTOP = 0x00010000;
inline constexpr unsigned BS_DEFPUSHBUTTON = 0x00000001;
inline constexpr unsigned SS_NOPREFIX = 0x00000080;
inline constexpr unsigned DS_MODALFRAME = 0x00000080;
inline constexpr unsigned WS_CAPTION = 0x00C00000;
inline constexpr unsigned WS_SYSMENU = 0x00080000;
inline constexpr int CW_USEDEFAULT = INT_MIN;
inline constexpr int COLOR_WINDOW = 5;
inline constexpr int IDOK = 1;
inline constexpr int IDCANCEL = 2;

// Where a window goes when it is created with CW_USEDEFAULT.
inline constexpr int kDefaultWindowX = 0, kDefaultWindowY = 0;
inline constexpr int kDefaultWindowWidth = 800, kDefaultWindowHeight = 600;

inline constexpr unsigned loWord(WParam w) { return static_cast<unsigned>(w & 0xFFFF); }
inline constexpr unsigned hiWord(WParam w) { return static_cast<unsigned>((w >> 16) & 0xFFFF); }
inline constexpr WParam makeWParam(unsigned low, unsigned high) {
  return static_cast<WParam>((low & 0xFFFF) | ((high & 0xFFFF) << 16));
}

struct Message {
  WindowHandle window = kNoWindow;  // kNoWindow: a message for the thread
  unsigned message = 0;
  WParam wParam = 0;
  LParam lParam = 0;
};

// ---- Resources, as the program holds them.

struct MenuItem {
  std::wstring text;             // '&' marks the mnemonic
  unsigned id = 0;               // the command it sends; 0 for a popup
  std::vector<MenuItem> popup;   // a submenu when not empty
};
struct Menu {
  std::vector<MenuItem> items;
};

inline constexpr unsigned char FVIRTKEY = 0x01;
inline constexpr unsigned char FSHIFT = 0x04;
inline constexpr unsigned char FCONTROL = 0x08;
inline constexpr unsigned char FALT = 0x10;
struct Accelerator {
  unsigned char flags = 0;  // without FVIRTKEY, key is a character
  unsigned short key = 0;
  unsigned short command = 0;
};
using AcceleratorTable = std::vector<Accelerator>;

// One image of an icon: a square of size pixels, rows top down. Up to 8 bits
// per pixel each byte of pixels indexes palette (0xAARRGGBB); at 32 bits each
// pixel is 4 bytes, blue, green, red, alpha.
struct IconImage {
  int size = 0;
  int bitsPerPixel = 0;
  std::vector<std::uint32_t> palette;
  std::vector<std::uint8_t> pixels;
};
struct IconGroup {
  std::vector<IconImage> images;
};

struct DialogControl {
  std::wstring className;  // "STATIC", "BUTTON"
  std::wstring text;
  int id = 0;
  unsigned style = 0;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
};
struct DialogTemplate {
  std::wstring caption;
  unsigned style = 0;
  int x = 0, y = 0, width = 0, height = 0;  // dialog units
  std::wstring fontName;
  int pointSize = 0;
  std::vector<DialogControl> controls;
};

// ---- Classes and windows.

enum class Cursor { kArrow };

struct WindowClass {
  unsigned style = 0;
  WindowProc procedure = nullptr;
  InstanceHandle instance = nullptr;
  const IconGroup* icon = nullptr;
  Cursor cursor = Cursor::kArrow;
  int background = 0;  // a system colour index + 1
  const Menu* menu = nullptr;
  std::wstring className;
  const IconGroup* smallIcon = nullptr;
};

// False when the class has no name or procedure, or the name is taken
// (names compare without regard to ASCII case). "BUTTON" and "STATIC" exist.
bool registerWindowClass(const WindowClass& windowClass);

struct WindowCreation {
  unsigned exStyle = 0;
  std::wstring className;
  std::wstring title;
  unsigned style = 0;
  int x = CW_USEDEFAULT, y = 0, width = CW_USEDEFAULT, height = 0;
  WindowHandle parent = kNoWindow;
  unsigned childId = 0;          // a child's control id
  const Menu* menu = nullptr;    // a top-level window's menu; none: the class menu
  InstanceHandle instance = nullptr;
  void* param = nullptr;
};

// Creates the window on the calling thread and sends it WM_CREATE (lParam
// points to the creation record). kNoWindow when the class is unknown, the
// parent does not exist, or WM_CREATE answered -1 (the window is destroyed).
WindowHandle createWindow(const WindowCreation& creation);

// On the window's thread: WM_DESTROY to the window, then to its children,
// and the handles are gone. False for an unknown window or another thread.
bool destroyWindow(WindowHandle window);
bool isWindow(WindowHandle window);

// From any thread; false when there is no such window. kNoWindow posts to
// the calling thread's own queue.
bool postMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam);

// Calls the window procedure now. Only on the window's thread: from any
// other thread nothing is called and the result is 0.
LResult sendMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam);

// The calling thread's loop ends with WM_QUIT once its posted messages are done.
void postQuitMessage(int exitCode);

// Waits for the next message of the calling thread. 0 for WM_QUIT (its wParam
// holds the exit code), else 1.
int getMessage(Message* message);

// Calls the procedure of the message's window; 0 when the window has gone.
LResult dispatchMessage(const Message& message);

// WM_CLOSE destroys the window; everything else is answered 0.
LResult defWindowProc(WindowHandle window, unsigned message, WParam wParam, LParam lParam);

// A character message (WM_SYSCHAR with Alt, WM_CHAR without) that matches a
// character entry of the table becomes WM_COMMAND (low word the command, high
// word 1), sent to window; true then. Entries with FVIRTKEY, FSHIFT or
// FCONTROL need the keyboard's state, which no window here has: they never match.
bool translateAccelerator(WindowHandle window, const AcceleratorTable& table, const Message& message);

bool setWindowText(WindowHandle window, const std::wstring& text);
std::wstring windowText(WindowHandle window);

struct WindowInfo {
  std::wstring className;
  std::wstring text;
  unsigned style = 0, exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  WindowHandle parent = kNoWindow;
  unsigned childId = 0;
  const Menu* menu = nullptr;
  bool onScreen = false;        // never, here
  bool updatePending = false;   // invalidated since the last paint
  bool erasePending = false;
};
bool windowInfo(WindowHandle window, WindowInfo* info);
WindowHandle childWindow(WindowHandle parent, unsigned childId);

// Marks the whole client area for repainting (and erasing). A window that is
// not on a screen is not sent WM_PAINT for it.
bool invalidateRect(WindowHandle window, bool erase);
// Painting within WM_PAINT: beginPaint validates the client area.
bool beginPaint(WindowHandle window);
void endPaint(WindowHandle window);

// A modal dialog from its template, owned by owner, with its procedure. The
// procedure gets WM_INITDIALOG; the dialog cannot be shown, so its text goes
// to the debug output and it gets WM_COMMAND IDCANCEL, as Escape gives it.
// Returns what the procedure passed to endDialog, or IDCANCEL.
LResult dialogBox(InstanceHandle instance, const DialogTemplate& dialog, WindowHandle owner, DialogProc procedure);
bool endDialog(WindowHandle dialog, LResult result);

inline constexpr unsigned OFN_PATHMUSTEXIST = 0x00000800;
inline constexpr unsigned OFN_FILEMUSTEXIST = 0x00001000;
struct OpenFileRequest {
  WindowHandle owner = kNoWindow;
  std::vector<std::pair<std::wstring, std::wstring>> filters;  // (name, pattern)
  int filterIndex = 1;
  unsigned flags = 0;
  size_t maxChars = 0;  // room for the chosen path, its terminator included
  std::wstring file;    // in: the initial name; out: the chosen path, empty when none
};
// True when the user chose a file. There is no chooser to show here: the
// request ends as a cancel does.
bool getOpenFileName(OpenFileRequest* request);

}  // namespace platform

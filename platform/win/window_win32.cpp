// The program's windows as user32 windows: the portable procedures run
// behind one window procedure of the system's, and the menus, accelerator
// tables, icons and dialogs the program holds become user32's own.
#include "platform/window.h"

#include "platform/debug_output.h"

// After the portable header, whose constants <windows.h> makes macros of the same values.
#include <windows.h>
#include <commdlg.h>

#include <cstdlib>
#include <cwctype>
#include <map>
#include <mutex>
#include <vector>

namespace platform {
namespace {

HWND hwndOf(WindowHandle w) { return reinterpret_cast<HWND>(w); }
WindowHandle handleOf(HWND h) { return reinterpret_cast<WindowHandle>(h); }

std::wstring classKey(const std::wstring& name) {
  std::wstring key = name;
  for (wchar_t& c : key) c = static_cast<wchar_t>(std::towupper(c));
  return key;
}

struct ClassRecord {
  WindowProc procedure = nullptr;
  const Menu* menu = nullptr;
  HMENU hmenu = nullptr;
};

// What user32 cannot hold for the program: each class's portable procedure
// and menu, the menus and accelerator tables made from the program's own.
struct Registry {
  std::mutex lock;
  std::map<std::wstring, ClassRecord> classes;
  std::map<const AcceleratorTable*, HACCEL> accelerators;
  std::map<HMENU, const Menu*> menus;
};
Registry& registry() {
  static Registry r;
  return r;
}

void appendItems(HMENU into, const std::vector<MenuItem>& items) {
  for (const MenuItem& item : items) {
    if (!item.popup.empty()) {
      HMENU popup = ::CreatePopupMenu();
      appendItems(popup, item.popup);
      ::AppendMenuW(into, MF_POPUP | MF_STRING, reinterpret_cast<UINT_PTR>(popup), item.text.c_str());
    } else {
      ::AppendMenuW(into, MF_STRING, item.id, item.text.c_str());
    }
  }
}

HMENU menuOf(const Menu* menu) {
  if (!menu) return nullptr;
  HMENU h = ::CreateMenu();
  appendItems(h, menu->items);
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().menus[h] = menu;
  return h;
}

// The image of the group nearest to size pixels, at the most colours.
const IconImage* pickImage(const IconGroup& group, int size) {
  const IconImage* best = nullptr;
  for (const IconImage& im : group.images) {
    if (!best || std::abs(im.size - size) < std::abs(best->size - size) ||
        (im.size == best->size && im.bitsPerPixel > best->bitsPerPixel)) {
      best = &im;
    }
  }
  return best;
}

HICON iconOf(const IconGroup* group, int size) {
  if (!group) return nullptr;
  const IconImage* im = pickImage(*group, size);
  if (!im || im->size <= 0) return nullptr;
  const int n = im->size;
  std::vector<uint32_t> argb(static_cast<size_t>(n) * n);
  for (size_t i = 0; i < argb.size(); ++i) {
    if (im->bitsPerPixel == 32) {
      const uint8_t* p = &im->pixels[4 * i];
      argb[i] = static_cast<uint32_t>(p[3]) << 24 | static_cast<uint32_t>(p[2]) << 16 |
                static_cast<uint32_t>(p[1]) << 8 | p[0];
    } else {
      const uint8_t index = im->pixels[i];
      argb[i] = index < im->palette.size() ? im->palette[index] : 0;
    }
  }
  HBITMAP colour = ::CreateBitmap(n, n, 1, 32, argb.data());
  HBITMAP mask = ::CreateBitmap(n, n, 1, 1, nullptr);  // the alpha channel decides
  ICONINFO info{TRUE, 0, 0, mask, colour};
  HICON icon = ::CreateIconIndirect(&info);
  ::DeleteObject(colour);
  ::DeleteObject(mask);
  return icon;
}

LRESULT CALLBACK windowThunk(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  auto proc = reinterpret_cast<WindowProc>(::GetWindowLongPtrW(hwnd, GWLP_USERDATA));
  if (!proc && message == WM_NCCREATE) {
    wchar_t name[256];
    ::GetClassNameW(hwnd, name, 256);
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().classes.find(classKey(name));
    if (it != registry().classes.end()) {
      proc = it->second.procedure;
      ::SetWindowLongPtrW(hwnd, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(proc));
    }
  }
  // Messages before WM_NCCREATE (WM_GETMINMAXINFO) go to the system's defaults.
  if (!proc) return ::DefWindowProcW(hwnd, message, wParam, lParam);
  return proc(handleOf(hwnd), message, wParam, lParam);
}

// Dialog procedures, found by the dialog's window.
thread_local DialogProc t_dialogProc = nullptr;
INT_PTR CALLBACK dialogThunk(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  auto proc = reinterpret_cast<DialogProc>(::GetWindowLongPtrW(dialog, DWLP_USER));
  if (!proc && message == WM_INITDIALOG) {
    proc = t_dialogProc;
    ::SetWindowLongPtrW(dialog, DWLP_USER, reinterpret_cast<LONG_PTR>(proc));
  }
  return proc ? proc(handleOf(dialog), message, wParam, lParam) : FALSE;
}

// An in-memory dialog template: DLGTEMPLATE and its items, each on a DWORD.
class TemplateWriter {
 public:
  void word(uint16_t w) { bytes_.push_back(w); }
  void dword(uint32_t d) {
    word(static_cast<uint16_t>(d & 0xFFFF));
    word(static_cast<uint16_t>(d >> 16));
  }
  void text(const std::wstring& s) {
    for (wchar_t c : s) word(static_cast<uint16_t>(c));
    word(0);
  }
  void alignDword() {
    if (bytes_.size() % 2) word(0);
  }
  const DLGTEMPLATE* get() const { return reinterpret_cast<const DLGTEMPLATE*>(bytes_.data()); }

 private:
  std::vector<uint16_t> bytes_;
};

void writeTemplate(TemplateWriter* w, const DialogTemplate& d) {
  w->dword(d.style | DS_SETFONT);
  w->dword(0);
  w->word(static_cast<uint16_t>(d.controls.size()));
  w->word(static_cast<uint16_t>(d.x));
  w->word(static_cast<uint16_t>(d.y));
  w->word(static_cast<uint16_t>(d.width));
  w->word(static_cast<uint16_t>(d.height));
  w->word(0);  // no menu
  w->word(0);  // the default dialog class
  w->text(d.caption);
  w->word(static_cast<uint16_t>(d.pointSize));
  w->text(d.fontName);
  for (const DialogControl& c : d.controls) {
    w->alignDword();
    w->dword(c.style | WS_CHILD | WS_VISIBLE);
    w->dword(0);
    w->word(static_cast<uint16_t>(c.x));
    w->word(static_cast<uint16_t>(c.y));
    w->word(static_cast<uint16_t>(c.width));
    w->word(static_cast<uint16_t>(c.height));
    w->word(static_cast<uint16_t>(c.id));
    w->text(c.className);
    w->text(c.text);
    w->word(0);  // no creation data
  }
}

thread_local std::map<HWND, PAINTSTRUCT> t_painting;

}  // namespace

InstanceHandle currentInstance() { return ::GetModuleHandleW(nullptr); }

bool registerWindowClass(const WindowClass& c) {
  if (c.className.empty() || !c.procedure) return false;
  WNDCLASSEXW wc{};
  wc.cbSize = sizeof wc;
  wc.style = c.style;
  wc.lpfnWndProc = windowThunk;
  wc.hInstance = static_cast<HINSTANCE>(const_cast<void*>(c.instance ? c.instance : currentInstance()));
  wc.hIcon = iconOf(c.icon, 32);
  wc.hIconSm = iconOf(c.smallIcon, 16);
  wc.hCursor = ::LoadCursorW(nullptr, IDC_ARROW);
  wc.hbrBackground = reinterpret_cast<HBRUSH>(static_cast<INT_PTR>(c.background));
  wc.lpszClassName = c.className.c_str();
  std::lock_guard<std::mutex> guard(registry().lock);
  if (registry().classes.count(classKey(c.className))) return false;
  if (!::RegisterClassExW(&wc)) return false;
  registry().classes[classKey(c.className)] = ClassRecord{c.procedure, c.menu, nullptr};
  return true;
}

WindowHandle createWindow(const WindowCreation& c) {
  HMENU menu = nullptr;
  if (c.parent != kNoWindow) {
    menu = reinterpret_cast<HMENU>(static_cast<UINT_PTR>(c.childId));
  } else if (c.menu) {
    menu = menuOf(c.menu);
  } else {
    const Menu* classMenu = nullptr;
    {
      std::lock_guard<std::mutex> guard(registry().lock);
      auto it = registry().classes.find(classKey(c.className));
      if (it != registry().classes.end()) classMenu = it->second.menu;
    }
    menu = menuOf(classMenu);  // each window its own: a menu belongs to one window
  }
  HINSTANCE instance = static_cast<HINSTANCE>(const_cast<void*>(c.instance ? c.instance : currentInstance()));
  HWND h = ::CreateWindowExW(c.exStyle, c.className.c_str(), c.title.c_str(), c.style, c.x, c.y, c.width, c.height,
                             hwndOf(c.parent), menu, instance, c.param);
  if (!h && menu && c.parent == kNoWindow) ::DestroyMenu(menu);
  return handleOf(h);
}

bool destroyWindow(WindowHandle window) { return ::DestroyWindow(hwndOf(window)) != 0; }
bool isWindow(WindowHandle window) { return window != kNoWindow && ::IsWindow(hwndOf(window)); }

bool postMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  return ::PostMessageW(hwndOf(window), message, wParam, lParam) != 0;
}

LResult sendMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  // Only on the window's thread, as the portable API promises.
  if (::GetWindowThreadProcessId(hwndOf(window), nullptr) != ::GetCurrentThreadId()) return 0;
  return ::SendMessageW(hwndOf(window), message, wParam, lParam);
}

void postQuitMessage(int exitCode) { ::PostQuitMessage(exitCode); }

int getMessage(Message* message) {
  MSG msg;
  BOOL r = ::GetMessageW(&msg, nullptr, 0, 0);
  message->window = handleOf(msg.hwnd);
  message->message = msg.message;
  message->wParam = msg.wParam;
  message->lParam = msg.lParam;
  if (r == -1) {  // an error: end the loop as a quit would
    message->message = WM_QUIT;
    message->wParam = 0;
    return 0;
  }
  return r ? 1 : 0;
}

LResult dispatchMessage(const Message& message) {
  MSG msg{hwndOf(message.window), message.message, message.wParam, message.lParam, 0, {0, 0}};
  ::TranslateMessage(&msg);
  return ::DispatchMessageW(&msg);
}

LResult defWindowProc(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  return ::DefWindowProcW(hwndOf(window), message, wParam, lParam);
}

bool translateAccelerator(WindowHandle window, const AcceleratorTable& table, const Message& message) {
  HACCEL accel = nullptr;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    HACCEL& made = registry().accelerators[&table];
    if (!made && !table.empty()) {
      std::vector<ACCEL> entries;
      for (const Accelerator& a : table) entries.push_back(ACCEL{a.flags, a.key, a.command});
      made = ::CreateAcceleratorTableW(entries.data(), static_cast<int>(entries.size()));
    }
    accel = made;
  }
  if (!accel) return false;
  MSG msg{hwndOf(message.window), message.message, message.wParam, message.lParam, 0, {0, 0}};
  return ::TranslateAcceleratorW(hwndOf(window), accel, &msg) != 0;
}

bool setWindowText(WindowHandle window, const std::wstring& text) {
  return ::SetWindowTextW(hwndOf(window), text.c_str()) != 0;
}

std::wstring windowText(WindowHandle window) {
  int n = ::GetWindowTextLengthW(hwndOf(window));
  std::wstring text(static_cast<size_t>(n > 0 ? n : 0) + 1, L'\0');
  int got = ::GetWindowTextW(hwndOf(window), text.data(), static_cast<int>(text.size()));
  text.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return text;
}

bool windowInfo(WindowHandle window, WindowInfo* info) {
  HWND h = hwndOf(window);
  if (!isWindow(window)) return false;
  wchar_t name[256];
  ::GetClassNameW(h, name, 256);
  info->className = name;
  info->text = windowText(window);
  info->style = static_cast<unsigned>(::GetWindowLongW(h, GWL_STYLE));
  info->exStyle = static_cast<unsigned>(::GetWindowLongW(h, GWL_EXSTYLE));
  RECT r;
  ::GetWindowRect(h, &r);
  HWND parent = (info->style & WS_CHILD) ? ::GetParent(h) : nullptr;
  POINT origin{r.left, r.top};
  if (parent) ::ScreenToClient(parent, &origin);
  info->x = origin.x;
  info->y = origin.y;
  info->width = r.right - r.left;
  info->height = r.bottom - r.top;
  info->parent = handleOf(parent);
  info->childId = parent ? static_cast<unsigned>(::GetDlgCtrlID(h)) : 0;
  info->menu = nullptr;
  if (!parent) {
    std::lock_guard<std::mutex> guard(registry().lock);
    auto it = registry().menus.find(::GetMenu(h));
    if (it != registry().menus.end()) info->menu = it->second;
  }
  info->onScreen = ::IsWindowVisible(h) != 0;
  info->updatePending = ::GetUpdateRect(h, nullptr, FALSE) != 0;
  info->erasePending = info->updatePending;
  return true;
}

WindowHandle childWindow(WindowHandle parent, unsigned childId) {
  return handleOf(::GetDlgItem(hwndOf(parent), static_cast<int>(childId)));
}

bool invalidateRect(WindowHandle window, bool erase) { return ::InvalidateRect(hwndOf(window), nullptr, erase) != 0; }

bool beginPaint(WindowHandle window) {
  PAINTSTRUCT ps;
  if (!::BeginPaint(hwndOf(window), &ps)) return false;
  t_painting[hwndOf(window)] = ps;
  return true;
}

void endPaint(WindowHandle window) {
  auto it = t_painting.find(hwndOf(window));
  if (it == t_painting.end()) return;
  ::EndPaint(hwndOf(window), &it->second);
  t_painting.erase(it);
}

LResult dialogBox(InstanceHandle instance, const DialogTemplate& dialog, WindowHandle owner, DialogProc procedure) {
  TemplateWriter writer;
  writeTemplate(&writer, dialog);
  t_dialogProc = procedure;
  INT_PTR r = ::DialogBoxIndirectParamW(static_cast<HINSTANCE>(const_cast<void*>(instance ? instance : currentInstance())),
                                        writer.get(), hwndOf(owner), dialogThunk, 0);
  t_dialogProc = nullptr;
  return r == -1 ? IDCANCEL : r;
}

bool endDialog(WindowHandle dialog, LResult result) { return ::EndDialog(hwndOf(dialog), result) != 0; }

bool getOpenFileName(OpenFileRequest* request) {
  // The filter: name NUL pattern NUL ..., then one more NUL.
  std::wstring filter;
  for (const auto& [name, pattern] : request->filters) {
    filter += name;
    filter.push_back(L'\0');
    filter += pattern;
    filter.push_back(L'\0');
  }
  filter.push_back(L'\0');
  std::vector<wchar_t> file(request->maxChars ? request->maxChars : 1, L'\0');
  for (size_t i = 0; i + 1 < file.size() && i < request->file.size(); ++i) file[i] = request->file[i];
  OPENFILENAMEW ofn{};
  ofn.lStructSize = sizeof ofn;
  ofn.hwndOwner = hwndOf(request->owner);
  ofn.lpstrFilter = filter.c_str();
  ofn.nFilterIndex = static_cast<DWORD>(request->filterIndex);
  ofn.lpstrFile = file.data();
  ofn.nMaxFile = static_cast<DWORD>(file.size());
  ofn.Flags = request->flags;
  bool chosen = ::GetOpenFileNameW(&ofn) != 0;
  request->file = chosen ? std::wstring(file.data()) : std::wstring();
  return chosen;
}

}  // namespace platform

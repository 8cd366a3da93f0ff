/*
 * Keeps windows, window classes and per-thread message queues in memory, with nothing drawn on a
 * screen. Posted messages go through the queue of the window's thread to getMessage and
 * dispatchMessage, while sendMessage calls the window's procedure at once. A registry under one
 * lock maps handles to windows, and that lock is released before a procedure is called, since
 * procedures call back into these functions. Dialogs are ordinary windows of a built-in class;
 * dialogBox creates one, lets its procedure answer, cancels it if it has not ended, and destroys
 * it.
 */
#include "platform/window.h"

#include "platform/debug_output.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

namespace platform {
namespace {

// One per thread, read only by that thread in getMessage, so notify_one is enough to wake the
// reader. Its lock and the registry's are not held together.
struct Queue {
  std::mutex lock;
  std::condition_variable ready;
  std::deque<Message> posted;
  bool quit = false;
  int quitCode = 0;
};

// handle, procedure, queue and thread are set before createWindow puts the object in the registry
// and do not change after that, which is why sendMessage and postMessage read them without the
// lock.
struct WindowObject {
  WindowHandle handle = kNoWindow;
  std::wstring className;
  std::wstring text;
  unsigned style = 0, exStyle = 0;
  int x = 0, y = 0, width = 0, height = 0;
  WindowHandle parent = kNoWindow;
  WindowHandle owner = kNoWindow;  // a dialog's owner; not a parent: the dialog is not among its children
  unsigned childId = 0;
  const Menu* menu = nullptr;
  InstanceHandle instance = nullptr;
  WindowProc procedure = nullptr;
  DialogProc dialogProcedure = nullptr;
  bool dialogEnded = false;
  LResult dialogResult = 0;
  std::shared_ptr<Queue> queue;
  std::thread::id thread;
  bool updatePending = false, erasePending = false;
  bool destroying = false;
  std::vector<WindowHandle> children;
};

// Folds only a to z, so class names match without regard to ASCII case: "Button" and "BUTTON" give
// the same key, while other letters must match exactly.
std::wstring classKey(const std::wstring& name) {
  std::wstring key = name;
  for (wchar_t& c : key) {
    if (c >= L'a' && c <= L'z') c = static_cast<wchar_t>(c - L'a' + L'A');
  }
  return key;
}

LResult dialogWindowProc(WindowHandle window, unsigned message, WParam wParam, LParam lParam);
const wchar_t kDialogClass[] = L"#32770";

// All windows and classes of the process; their fields are read and written
// under this lock, procedures are always called outside it.
struct Registry {
  std::mutex lock;
  std::map<WindowHandle, std::shared_ptr<WindowObject>> windows;
  std::map<std::wstring, WindowClass> classes;
  // Counts up, and the handle of a destroyed window is not put back for use.
  WindowHandle next = 0x10;

  Registry() {
    for (const wchar_t* name : {L"BUTTON", L"STATIC"}) {
      WindowClass c;
      c.className = name;
      c.procedure = defWindowProc;
      classes[classKey(name)] = c;
    }
    WindowClass dialog;
    dialog.className = kDialogClass;
    dialog.procedure = dialogWindowProc;
    classes[classKey(kDialogClass)] = dialog;
  }
};

Registry& registry() {
  static Registry r;
  return r;
}

// Made on the thread's first use. Each window shares ownership of it, so a post from another
// thread still has a valid queue even if the window's thread has ended.
std::shared_ptr<Queue>& threadQueue() {
  thread_local std::shared_ptr<Queue> queue = std::make_shared<Queue>();
  return queue;
}

// Takes the registry lock itself, so it must not be called with that lock held. The shared pointer
// keeps the object alive for the caller even if the window is destroyed meanwhile.
std::shared_ptr<WindowObject> find(WindowHandle window) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  auto it = r.windows.find(window);
  return it == r.windows.end() ? nullptr : it->second;
}

// A nonzero answer from the dialog procedure means the message was handled and becomes 1. WM_CLOSE
// left unhandled gives 0 and does not reach defWindowProc, which would destroy the window while
// dialogBox still uses it.
LResult dialogWindowProc(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  std::shared_ptr<WindowObject> w = find(window);
  DialogProc procedure = nullptr;
  if (w) {
    std::lock_guard<std::mutex> guard(registry().lock);
    procedure = w->dialogProcedure;
  }
  if (procedure && procedure(window, message, wParam, lParam)) return 1;
  return message == WM_CLOSE ? 0 : defWindowProc(window, message, wParam, lParam);
}

}  // namespace

// The address of a static serves as a unique, non-null token for this module; its content does not
// matter.
InstanceHandle currentInstance() {
  static const char module = 0;
  return &module;
}

bool registerWindowClass(const WindowClass& windowClass) {
  if (windowClass.className.empty() || !windowClass.procedure) return false;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // emplace keeps an existing entry, so a name already taken, even in other case, gives false:
  // "button" fails because BUTTON is built in.
  return r.classes.emplace(classKey(windowClass.className), windowClass).second;
}

WindowHandle createWindow(const WindowCreation& creation) {
  auto w = std::make_shared<WindowObject>();
  {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    auto cls = r.classes.find(classKey(creation.className));
    if (cls == r.classes.end()) return kNoWindow;
    std::shared_ptr<WindowObject> parent;
    if (creation.parent != kNoWindow) {
      auto p = r.windows.find(creation.parent);
      if (p == r.windows.end()) return kNoWindow;
      parent = p->second;
    }
    bool child = (creation.style & WS_CHILD) != 0;
    w->handle = r.next++;
    w->className = cls->second.className;
    w->text = creation.title;
    w->style = creation.style;
    w->exStyle = creation.exStyle;
    // CW_USEDEFAULT in x settles y as well, and in width settles height; the second value of the
    // pair is then ignored. A child gets 0 where a top-level window gets the kDefaultWindow
    // values.
    w->x = creation.x == CW_USEDEFAULT ? (child ? 0 : kDefaultWindowX) : creation.x;
    w->y = creation.x == CW_USEDEFAULT ? (child ? 0 : kDefaultWindowY) : creation.y;
    w->width = creation.width == CW_USEDEFAULT ? (child ? 0 : kDefaultWindowWidth) : creation.width;
    w->height = creation.width == CW_USEDEFAULT ? (child ? 0 : kDefaultWindowHeight) : creation.height;
    w->parent = creation.parent;
    w->childId = child ? creation.childId : 0;
    w->menu = child ? nullptr : (creation.menu ? creation.menu : cls->second.menu);
    w->instance = creation.instance;
    w->procedure = cls->second.procedure;
    w->queue = threadQueue();
    w->thread = std::this_thread::get_id();
    r.windows[w->handle] = w;
    if (parent) parent->children.push_back(w->handle);
  }
  // Sent after the lock is released and the window is registered, so the procedure can already use
  // the handle. It receives a pointer to the caller's creation data, good only during this call.
  // An answer of -1 refuses the window.
  if (sendMessage(w->handle, WM_CREATE, 0, reinterpret_cast<LParam>(&creation)) == -1) {
    destroyWindow(w->handle);
    return kNoWindow;
  }
  return w->handle;
}

// Works only on the thread that created the window. The destroying flag makes a second call, say
// from the WM_DESTROY handler, return false and not recurse.
bool destroyWindow(WindowHandle window) {
  std::shared_ptr<WindowObject> w = find(window);
  std::vector<WindowHandle> children;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    if (!w || w->destroying || w->thread != std::this_thread::get_id()) return false;
    w->destroying = true;
  }
  // The parent hears of it first, then its children, as the system does it.
  sendMessage(window, WM_DESTROY, 0, 0);
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    // Copied, because each child's own destruction removes it from this list, and copied after
    // WM_DESTROY so that changes made by the handler count.
    children = w->children;
  }
  for (WindowHandle child : children) destroyWindow(child);
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (w->parent != kNoWindow) {
    auto p = r.windows.find(w->parent);
    if (p != r.windows.end()) {
      auto& siblings = p->second->children;
      siblings.erase(std::remove(siblings.begin(), siblings.end(), window), siblings.end());
    }
  }
  // The handle stays valid up to here, so WM_DESTROY handlers can still use it. Messages left in
  // the queue for it are dropped later, when dispatch no longer finds the window.
  r.windows.erase(window);
  return true;
}

bool isWindow(WindowHandle window) { return find(window) != nullptr; }

bool postMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  std::shared_ptr<Queue> queue;
  if (window == kNoWindow) {
    // Without a window the message goes to the caller's own queue; getMessage returns it, but
    // dispatchMessage passes it to no procedure.
    queue = threadQueue();
  } else {
    std::shared_ptr<WindowObject> w = find(window);
    if (!w) return false;
    queue = w->queue;  // set once at creation
  }
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->posted.push_back(Message{window, message, wParam, lParam});
  }
  queue->ready.notify_one();
  return true;
}

// Runs the procedure directly on the caller's stack. A window of another thread is not called and
// gives 0, the same as a missing one. The local pointer keeps the object alive if the procedure
// destroys its own window.
LResult sendMessage(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w || w->thread != std::this_thread::get_id()) return 0;
  return w->procedure(window, message, wParam, lParam);
}

void postQuitMessage(int exitCode) {
  std::shared_ptr<Queue>& queue = threadQueue();
  {
    std::lock_guard<std::mutex> guard(queue->lock);
    queue->quit = true;
    queue->quitCode = exitCode;
  }
  queue->ready.notify_one();
}

// Blocks until there is a message or a quit. Posted messages come first: after posting A,
// postQuitMessage(3) and posting B, the calls return A, B and then WM_QUIT with wParam 3 and the
// result 0.
int getMessage(Message* message) {
  std::shared_ptr<Queue>& queue = threadQueue();
  std::unique_lock<std::mutex> guard(queue->lock);
  queue->ready.wait(guard, [&] { return !queue->posted.empty() || queue->quit; });
  if (!queue->posted.empty()) {
    *message = queue->posted.front();
    queue->posted.pop_front();
    return 1;
  }
  // Cleared so that one quit ends one message loop and a later loop on this thread waits again.
  queue->quit = false;
  *message = Message{kNoWindow, WM_QUIT, static_cast<WParam>(queue->quitCode), 0};
  return 0;
}

LResult dispatchMessage(const Message& message) {
  if (message.window == kNoWindow) return 0;
  return sendMessage(message.window, message.message, message.wParam, message.lParam);
}

LResult defWindowProc(WindowHandle window, unsigned message, WParam /*wParam*/, LParam /*lParam*/) {
  if (message == WM_CLOSE) destroyWindow(window);
  return 0;
}

// Matches character messages only; entries that need a virtual key, Shift or Ctrl are passed over.
// An entry with key 'x' and FALT matches WM_SYSCHAR 'x' but not WM_CHAR 'x'. The first match sends
// WM_COMMAND with 1 in the high word, where dialogBox's cancel has 0.
bool translateAccelerator(WindowHandle window, const AcceleratorTable& table, const Message& message) {
  if (window == kNoWindow || (message.message != WM_CHAR && message.message != WM_SYSCHAR)) return false;
  bool alt = message.message == WM_SYSCHAR;
  for (const Accelerator& a : table) {
    if (a.flags & (FVIRTKEY | FSHIFT | FCONTROL)) continue;
    if (a.key != message.wParam || ((a.flags & FALT) != 0) != alt) continue;
    sendMessage(window, WM_COMMAND, makeWParam(a.command, 1), 0);
    return true;
  }
  return false;
}

bool setWindowText(WindowHandle window, const std::wstring& text) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(registry().lock);
  w->text = text;
  return true;
}

std::wstring windowText(WindowHandle window) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w) return {};
  std::lock_guard<std::mutex> guard(registry().lock);
  return w->text;
}

bool windowInfo(WindowHandle window, WindowInfo* info) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(registry().lock);
  info->className = w->className;
  info->text = w->text;
  info->style = w->style;
  info->exStyle = w->exStyle;
  info->x = w->x;
  info->y = w->y;
  info->width = w->width;
  info->height = w->height;
  info->parent = w->parent;
  info->childId = w->childId;
  info->menu = w->menu;
  info->onScreen = false;
  info->updatePending = w->updatePending;
  info->erasePending = w->erasePending;
  return true;
}

// Looks at direct children only, in the order they were created, so the first wins when ids
// repeat.
WindowHandle childWindow(WindowHandle parent, unsigned childId) {
  std::shared_ptr<WindowObject> p = find(parent);
  if (!p) return kNoWindow;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (WindowHandle h : p->children) {
    auto it = r.windows.find(h);
    if (it != r.windows.end() && it->second->childId == childId) return h;
  }
  return kNoWindow;
}

bool invalidateRect(WindowHandle window, bool erase) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(registry().lock);
  w->updatePending = true;
  // An erase request sticks: a later call with erase false does not withdraw it, only beginPaint
  // does. No message is sent here.
  w->erasePending = w->erasePending || erase;
  return true;
}

bool beginPaint(WindowHandle window) {
  std::shared_ptr<WindowObject> w = find(window);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(registry().lock);
  w->updatePending = false;
  w->erasePending = false;
  return true;
}

void endPaint(WindowHandle /*window*/) {}

// Returns -1 when the window can't be created, otherwise the result given to endDialog, or
// IDCANCEL if the procedure never ended the dialog. It runs no message loop and returns once the
// procedure has had its calls.
LResult dialogBox(InstanceHandle instance, const DialogTemplate& dialog, WindowHandle owner, DialogProc procedure) {
  WindowCreation creation;
  creation.className = kDialogClass;
  creation.title = dialog.caption;
  creation.style = dialog.style;
  creation.x = dialog.x;
  creation.y = dialog.y;
  creation.width = dialog.width;
  creation.height = dialog.height;
  creation.instance = instance;
  WindowHandle handle = createWindow(creation);
  std::shared_ptr<WindowObject> w = find(handle);
  if (!w) return -1;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    // Set only after createWindow, so the dialog procedure does not see WM_CREATE; its first
    // message from here is WM_INITDIALOG, when the controls exist.
    w->dialogProcedure = procedure;
    w->owner = owner;
  }
  std::wstring reads;
  WindowHandle firstControl = kNoWindow;
  for (const DialogControl& c : dialog.controls) {
    WindowCreation control;
    control.className = c.className;
    control.title = c.text;
    // WS_CHILD is forced because createWindow stores childId as 0 without it, and childWindow
    // could not then find the control by its id.
    control.style = c.style | WS_CHILD;
    control.x = c.x;
    control.y = c.y;
    control.width = c.width;
    control.height = c.height;
    control.parent = handle;
    control.childId = static_cast<unsigned>(c.id);
    control.instance = instance;
    WindowHandle h = createWindow(control);
    if (firstControl == kNoWindow) firstControl = h;
    if (!c.text.empty()) reads += (reads.empty() ? L"" : L" | ") + c.text;
  }

  // Asked after WM_INITDIALOG because the procedure may already have called endDialog there; the
  // cancel is then skipped and that result stands.
  auto ended = [&] {
    std::lock_guard<std::mutex> guard(registry().lock);
    return w->dialogEnded;
  };
  if (procedure) procedure(handle, WM_INITDIALOG, firstControl, 0);
  if (!ended()) {
    debugOutputW(L"Dialog \"" + dialog.caption +
                 L"\" not shown: this program's windows are never on a screen. It reads: " + reads +
                 L". Closed as Escape closes it.");
    if (procedure) procedure(handle, WM_COMMAND, makeWParam(IDCANCEL, 0), 0);
  }
  LResult result = IDCANCEL;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    if (w->dialogEnded) result = w->dialogResult;
  }
  destroyWindow(handle);
  return result;
}

// Only records the result; the window lives on until dialogBox reads it and destroys the dialog. A
// second call replaces the first result, and a window of another class is refused.
bool endDialog(WindowHandle dialog, LResult result) {
  std::shared_ptr<WindowObject> w = find(dialog);
  if (!w) return false;
  std::lock_guard<std::mutex> guard(registry().lock);
  if (classKey(w->className) != classKey(kDialogClass)) return false;
  w->dialogEnded = true;
  w->dialogResult = result;
  return true;
}

bool getOpenFileName(OpenFileRequest* request) {
  debugOutput("Open-file dialog not shown: this program's windows are never on a screen. Taken as cancelled.");
  // Emptied so that the caller does not take a name it had put in the request for a chosen file.
  request->file.clear();
  return false;
}

}  // namespace platform

#include "platform/desktop.h"

#include "platform/debug_output.h"
#include "platform/linux/xlib_lazy.h"

#include <X11/Xatom.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace platform {
namespace {

// Xlib's error handlers are per process. While a Desktop is open, protocol
// errors (a window that went away under us) are counted instead of ending
// the process, and a lost connection is logged instead of calling exit().
std::atomic<unsigned long> g_protocolErrors{0};

// Xlib ignores the returned value; sync() learns of the error from the counter alone.
int countProtocolError(Display*, XErrorEvent*) {
  g_protocolErrors.fetch_add(1);
  return 0;
}

// After this handler returns, Xlib calls the display's exit handler, whose default ends the
// process. The constructor replaces that one with keepRunning, so both are needed to survive a
// lost connection.
int logConnectionLost(Display*) {
  debugOutput("The connection to the X display was lost.");
  return 0;
}

void keepRunning(Display*, void*) {}

std::mutex& handlersLock() {
  static std::mutex lock;
  return lock;
}

// Latin-1 codes equal the first 256 Unicode code points, so two bytes are enough for the upper
// half: 0xE9 becomes 0xC3 0xA9.
std::string latin1ToUtf8(const unsigned char* text, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = text[i];
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// ---- whether the display answers at all, within a time-out

// How long the desktop may take to answer a connection set-up. Xlib waits
// for it without end, and a server that takes the connection and never
// answers would hold the request (and every request after it) for good.
constexpr int kSetUpAnswerMs = 500;

using Clock = std::chrono::steady_clock;

int msLeft(Clock::time_point until) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Connects a non-blocking socket within the time left; -1 when it cannot.
int connectBefore(int family, const sockaddr* address, socklen_t length, Clock::time_point until) {
  int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, address, length) == 0) return fd;
  if (errno == EINPROGRESS) {
    pollfd p{fd, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    if (::poll(&p, 1, msLeft(until)) == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 &&
        error == 0) {
      return fd;
    }
  }
  ::close(fd);
  return -1;
}

int connectLocal(const std::string& number, Clock::time_point until) {
  const std::string path = "/tmp/.X11-unix/X" + number;
  for (bool abstract : {true, false}) {  // as Xlib tries them
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const size_t offset = abstract ? 1 : 0;
    if (path.size() + offset >= sizeof address.sun_path) return -1;
    std::memcpy(address.sun_path + offset, path.data(), path.size());
    const size_t used = offset + path.size() + (abstract ? 0 : 1);  // the path form ends with its NUL
    const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + used);
    int fd = connectBefore(AF_UNIX, reinterpret_cast<sockaddr*>(&address), length, until);
    if (fd >= 0) return fd;
  }
  return -1;
}

int connectTcp(const std::string& host, const std::string& number, Clock::time_point until) {
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* list = nullptr;
  const std::string port = std::to_string(6000 + std::atoi(number.c_str()));
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &list) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = list; a != nullptr && fd < 0; a = a->ai_next) {
    fd = connectBefore(a->ai_family, a->ai_addr, a->ai_addrlen, until);
  }
  ::freeaddrinfo(list);
  return fd;
}

enum class Answer { kAnswers, kSilent, kUnknown };

// Connects to the display as Xlib would and sends a connection set-up: any
// answer (an accepted or a refused set-up alike) shows a server that
// answers. kUnknown for a name this cannot follow, left to Xlib.
Answer displayAnswers(const std::string& name) {
  const auto until = Clock::now() + std::chrono::milliseconds(kSetUpAnswerMs);
  const size_t colon = name.rfind(':');
  if (colon == std::string::npos || (colon > 0 && name[colon - 1] == ':') || (!name.empty() && name[0] == '/')) {
    return Answer::kUnknown;
  }
  std::string host = name.substr(0, colon);
  std::string number = name.substr(colon + 1);
  number = number.substr(0, number.find('.'));
  if (number.empty() || number.find_first_not_of("0123456789") != std::string::npos) return Answer::kUnknown;
  if (host.rfind("tcp/", 0) == 0) host = host.substr(4);
  if (host.rfind("unix/", 0) == 0) host = "unix";
  const int fd = host.empty() || host == "unix" ? connectLocal(number, until) : connectTcp(host, number, until);
  if (fd < 0) return Answer::kUnknown;  // Xlib says why it cannot connect
  // Byte order, protocol 11.0, no authorisation.
  const unsigned char setUp[12] = {'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  Answer answer = Answer::kSilent;
  if (::send(fd, setUp, sizeof setUp, MSG_NOSIGNAL) == static_cast<ssize_t>(sizeof setUp)) {
    pollfd p{fd, POLLIN, 0};
    char byte = 0;
    if (::poll(&p, 1, msLeft(until)) == 1 && ::recv(fd, &byte, 1, 0) == 1) answer = Answer::kAnswers;
  }
  ::close(fd);
  return answer;
}

}  // namespace

struct Desktop::Connection {
  Display* display = nullptr;
  std::string name;
  XErrorHandler previousErrorHandler = nullptr;
  XIOErrorHandler previousIOErrorHandler = nullptr;
  Atom clientList = None, netWmName = None, utf8String = None, netWmState = None, netWmStateAbove = None,
       supportingWmCheck = None;

  // Runs the requests made so far; false when the display answered one with an error.
  bool sync() {
    // Errors arrive some time after the request that caused them. XSync waits until the server has
    // handled everything sent, so an error from those requests has been counted before the second
    // load.
    unsigned long before = g_protocolErrors.load();
    XSync(display, False);
    return g_protocolErrors.load() == before;
  }

  // A property of format 32 as a list; false when the window has none of that type.
  bool listProperty(Window w, Atom property, Atom type, std::vector<unsigned long>* out) {
    Atom actualType = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    // The length is in 32-bit units, so up to 4 MiB is fetched in one call.
    if (XGetWindowProperty(display, w, property, 0, 1L << 20, False, type, &actualType, &format, &count, &after,
                           &data) != Success) {
      return false;
    }
    // Success is also returned when the property is missing or has another type, so the type and
    // format decide. On false, the caller's list is left as it was.
    bool ok = actualType == type && format == 32;
    if (ok) {
      auto* items = reinterpret_cast<unsigned long*>(data);  // format 32 comes as longs
      out->assign(items, items + count);
    }
    if (data) XFree(data);
    return ok;
  }

  // A window manager that follows the EWMH convention sets this property on the root window; its
  // presence is the whole test.
  bool windowManagerRunning() {
    std::vector<unsigned long> check;
    return listProperty(DefaultRootWindow(display), supportingWmCheck, XA_WINDOW, &check) && !check.empty();
  }
};

struct DesktopAccess {
  // Null stands both for a window without a desktop and for a desktop that never connected, so
  // callers need a single check.
  static Desktop::Connection* of(DesktopWindow w) {
    return w.desktop && w.desktop->connection_->display ? w.desktop->connection_.get() : nullptr;
  }
};

Desktop::Desktop() : connection_(new Connection) {
  if (!xlib::functions()) {  // without Xlib there is no desktop to reach
    const char* requested = std::getenv("DISPLAY");
    connection_->name = requested ? requested : "";
    return;
  }
  const char* requested = XDisplayName(nullptr);
  connection_->name = requested ? requested : "";
  if (displayAnswers(connection_->name) == Answer::kSilent) {
    debugOutput("The X display \"" + connection_->name + "\" does not answer a connection.");
    return;
  }
  Display* display = XOpenDisplay(nullptr);
  if (!display) return;
  connection_->display = display;
  XSetIOErrorExitHandler(display, keepRunning, nullptr);
  {
    std::lock_guard<std::mutex> guard(handlersLock());
    connection_->previousErrorHandler = XSetErrorHandler(countProtocolError);
    connection_->previousIOErrorHandler = XSetIOErrorHandler(logConnectionLost);
  }
  connection_->clientList = XInternAtom(display, "_NET_CLIENT_LIST", False);
  connection_->netWmName = XInternAtom(display, "_NET_WM_NAME", False);
  connection_->utf8String = XInternAtom(display, "UTF8_STRING", False);
  connection_->netWmState = XInternAtom(display, "_NET_WM_STATE", False);
  connection_->netWmStateAbove = XInternAtom(display, "_NET_WM_STATE_ABOVE", False);
  connection_->supportingWmCheck = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
}

Desktop::~Desktop() {
  if (!connection_->display) return;
  // Closing comes first because XCloseDisplay still flushes requests and may receive errors, which
  // must meet the counting handlers.
  XCloseDisplay(connection_->display);
  std::lock_guard<std::mutex> guard(handlersLock());
  XSetErrorHandler(connection_->previousErrorHandler);
  XSetIOErrorHandler(connection_->previousIOErrorHandler);
}

bool Desktop::connected() const { return connection_->display != nullptr; }

std::string Desktop::name() const { return connection_->name; }

void Desktop::enumWindows(EnumDesktopWindowsProc proc, void* param) {
  Connection* c = connection_.get();
  if (!c->display) return;
  Window root = DefaultRootWindow(c->display);
  std::vector<unsigned long> windows;
  // The window manager's list holds the application windows. Without it, the root's direct
  // children are the nearest substitute, and they may include windows no user would recognise.
  if (!c->listProperty(root, c->clientList, XA_WINDOW, &windows)) {
    Window rootReturn = 0, parentReturn = 0;
    Window* children = nullptr;
    unsigned int count = 0;
    if (XQueryTree(c->display, root, &rootReturn, &parentReturn, &children, &count)) {
      windows.assign(children, children + count);
    }
    if (children) XFree(children);
  }
  // The ids are already copied and Xlib's memory freed, so the callback can end the walk early by
  // returning false without leaking anything.
  for (unsigned long w : windows) {
    if (!proc(DesktopWindow{this, w}, param)) return;
  }
}

std::string getWindowText(DesktopWindow window, size_t bufferBytes) {
  Desktop::Connection* c = DesktopAccess::of(window);
  if (!c || bufferBytes == 0) return {};
  std::string title;
  bool haveTitle = false;

  Atom type = None;
  int format = 0;
  unsigned long count = 0, after = 0;
  unsigned char* data = nullptr;
  // The length is in units of four bytes, rounded up so that the fetch covers the buffer: 100
  // bytes ask for 26 units, or 104 bytes.
  long words = static_cast<long>(bufferBytes / 4 + 1);
  if (XGetWindowProperty(c->display, window.id, c->netWmName, 0, words, False, c->utf8String, &type, &format, &count,
                         &after, &data) == Success &&
      type == c->utf8String && format == 8) {
    title.assign(reinterpret_cast<char*>(data), count);
    haveTitle = true;
  }
  if (data) XFree(data);

  XTextProperty name{};
  // The older WM_NAME is read only if the UTF-8 title is absent. The zeroed struct keeps
  // name.value null when this call is skipped, which the later free relies on.
  if (!haveTitle && XGetWMName(c->display, window.id, &name) && name.value) {
    if (name.encoding == XA_STRING && name.format == 8) {
      title = latin1ToUtf8(name.value, name.nitems);
    } else {
      char** list = nullptr;
      int n = 0;
      // A positive result counts characters that could not be converted and still comes with a
      // list; negative values are the errors. Without a list the raw bytes are used.
      if (Xutf8TextPropertyToTextList(c->display, &name, &list, &n) >= Success && list) {
        for (int i = 0; i < n; ++i) title += list[i];
        XFreeStringList(list);
      } else {
        title.assign(reinterpret_cast<char*>(name.value), name.nitems);
      }
    }
  }
  if (name.value) XFree(name.value);
  // One byte is left for a terminator in the caller's count: a size of 100 gives at most 99 bytes
  // of title.
  if (title.size() > bufferBytes - 1) title.resize(bufferBytes - 1);
  return title;
}

bool getClientSize(DesktopWindow window, ClientSize* size) {
  Desktop::Connection* c = DesktopAccess::of(window);
  if (!c) return false;
  Window root = 0;
  int x = 0, y = 0;
  unsigned int width = 0, height = 0, border = 0, depth = 0;
  if (!XGetGeometry(c->display, window.id, &root, &x, &y, &width, &height, &border, &depth)) return false;
  size->width = static_cast<int>(width);
  size->height = static_cast<int>(height);
  return true;
}

bool fixWindowSize(DesktopWindow window, ClientSize size) {
  Desktop::Connection* c = DesktopAccess::of(window);
  if (!c) return false;
  XSizeHints* hints = XAllocSizeHints();
  if (!hints) return false;
  long supplied = 0;
  // Setting the hints replaces the whole property, so the current ones are read first and only the
  // size limits changed. Equal minimum and maximum tell the window manager that the size is fixed.
  if (!XGetWMNormalHints(c->display, window.id, hints, &supplied)) hints->flags = 0;
  hints->flags |= PMinSize | PMaxSize;
  hints->min_width = hints->max_width = size.width;
  hints->min_height = hints->max_height = size.height;
  XSetWMNormalHints(c->display, window.id, hints);
  XFree(hints);
  return c->sync();
}

bool keepWindowAbove(DesktopWindow window) {
  Desktop::Connection* c = DesktopAccess::of(window);
  if (!c) return false;
  Window root = DefaultRootWindow(c->display);
  // A running window manager owns the state property, so it is asked by a message to the root
  // window instead of having the property changed under it.
  if (c->windowManagerRunning()) {
    XEvent event{};
    event.xclient.type = ClientMessage;
    event.xclient.window = window.id;
    event.xclient.message_type = c->netWmState;
    event.xclient.format = 32;
    event.xclient.data.l[0] = 1;  // add
    event.xclient.data.l[1] = static_cast<long>(c->netWmStateAbove);
    event.xclient.data.l[2] = 0;
    event.xclient.data.l[3] = 1;  // asked for by an application
    XSendEvent(c->display, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
  } else {
    // Nobody keeps the state without a window manager: record it and raise.
    std::vector<unsigned long> state;
    // A missing property leaves the list empty, and the atom is then appended. The search avoids
    // adding it twice on repeated calls.
    c->listProperty(window.id, c->netWmState, XA_ATOM, &state);
    bool present = false;
    for (unsigned long a : state) present = present || a == c->netWmStateAbove;
    if (!present) {
      unsigned long above = c->netWmStateAbove;
      XChangeProperty(c->display, window.id, c->netWmState, XA_ATOM, 32, PropModeAppend,
                      reinterpret_cast<unsigned char*>(&above), 1);
    }
    XRaiseWindow(c->display, window.id);
  }
  return c->sync();
}

bool setClientSize(DesktopWindow window, ClientSize size) {
  Desktop::Connection* c = DesktopAccess::of(window);
  // X rejects a zero width or height, and a negative value would turn into a huge unsigned one.
  if (!c || size.width <= 0 || size.height <= 0) return false;
  XResizeWindow(c->display, window.id, static_cast<unsigned>(size.width), static_cast<unsigned>(size.height));
  return c->sync();
}

}  // namespace platform

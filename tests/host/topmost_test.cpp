// "MakeWindowTopMost" against a real X server (Xvfb) started by the test, with
// a small EWMH window manager (openbox) and without one. The windows that
// carry tags are the test's own, made on its own connection.
#include "host/topmost.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
// After gtest: Xlib's macros (None, Bool) would clash with its names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
constexpr auto kLimit = 30s;

// Polls every 5 ms for up to kLimit. The last check after the loop counts a condition that came
// true during the final sleep.
bool waitUntil(const std::function<bool()>& condition) {
  auto until = std::chrono::steady_clock::now() + kLimit;
  while (std::chrono::steady_clock::now() < until) {
    if (condition()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return condition();
}

// Starts a program without waiting for it and returns its pid, or -1 when fork fails, which end()
// then ignores. An empty display leaves DISPLAY as inherited.
pid_t spawn(const std::vector<std::string>& argv, int keepFd, const std::string& display) {
  pid_t pid = ::fork();
  if (pid == 0) {
    int devnull = ::open("/dev/null", O_RDWR);
    ::dup2(devnull, 0);
    ::dup2(devnull, 1);
    ::dup2(devnull, 2);
    // Of the descriptors from 3 to 255 only keepFd survives: Xvfb needs its pipe end to report the
    // display number, while openbox gets -1 and so keeps none. Otherwise a child would hold on to
    // the test's own pipes and X connection.
    for (int fd = 3; fd < 256; ++fd) {
      if (fd != keepFd) ::close(fd);
    }
    if (!display.empty()) ::setenv("DISPLAY", display.c_str(), 1);
    std::vector<char*> args;
    for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    ::execvp(args[0], args.data());
    // Reached only when the program could not be started. _exit skips the exit handlers and
    // buffered output inherited from the test, which the forked copy must not run a second time.
    _exit(127);
  }
  return pid;
}

void end(pid_t& pid) {
  // kill() takes -1 as every process the caller may signal and 0 as its own group, so a pid that
  // was never set must not get that far. Setting -1 below makes a second call do nothing.
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  pid = -1;
}

// Xvfb on a display number it finds free itself, optionally with openbox.
class XServer {
 public:
  // A failure leaves display_ null or wmRunning_ false, and ready() tells the fixture about it
  // later. Xvfb writes its display number and a newline to the pipe; "5" becomes the display name
  // ":5".
  explicit XServer(bool windowManager) {
    qeltest::Pipe ready;
    xvfb_ = spawn({"Xvfb", "-displayfd", std::to_string(ready.write), "-screen", "0", "1024x768x24", "-nolisten",
                   "tcp"},
                  ready.write, "");
    // With the test's copy of the write end closed, an Xvfb that dies early ends the read at once
    // instead of after 30 s.
    ready.closeWrite();
    std::string number = qeltest::drain(ready.read, static_cast<int>(std::chrono::milliseconds(kLimit).count()));
    while (!number.empty() && (number.back() == '\n' || number.back() == ' ')) number.pop_back();
    if (number.empty()) return;
    name_ = ":" + number;
    display_ = XOpenDisplay(name_.c_str());
    if (!display_) return;
    if (windowManager) {
      wm_ = spawn({"openbox", "--sm-disable"}, -1, name_);
      wmRunning_ = waitUntil([&] { return managesNewWindows(); });
    }
  }

  // True once the window manager takes a window that is mapped now into its client list.
  bool managesNewWindows() {
    // Each call maps a new window and looks for it for about a second (200 times 5 ms). The caller
    // repeats the call until the limit, because the manager may still be starting.
    Window root = DefaultRootWindow(display_);
    Window w = XCreateSimpleWindow(display_, root, 0, 0, 10, 10, 0, 0, 0);
    XMapWindow(display_, w);
    Atom clientList = XInternAtom(display_, "_NET_CLIENT_LIST", False);
    bool managed = false;
    for (int i = 0; i < 200 && !managed; ++i) {
      auto clients = windowList(root, clientList, XA_WINDOW);
      managed = std::find(clients.begin(), clients.end(), w) != clients.end();
      if (!managed) std::this_thread::sleep_for(5ms);
    }
    XDestroyWindow(display_, w);
    XSync(display_, False);
    return managed;
  }
  ~XServer() {
    // The connection is closed while the server still runs: Xlib's default handler for a lost
    // connection ends the whole process.
    if (display_) XCloseDisplay(display_);
    end(wm_);
    end(xvfb_);
  }

  bool ready(bool windowManager) const { return display_ && (!windowManager || wmRunning_); }
  Display* display() const { return display_; }
  const std::string& name() const { return name_; }

  // Returns the items of a 32-bit property, or nothing when it is missing or has another type.
  // Xlib hands such data over as an array of unsigned long, 8 bytes each on 64-bit Linux, so the
  // cast below must not use a 32-bit type. At most 1024 items are read.
  std::vector<unsigned long> windowList(Window w, Atom property, Atom type) {
    Atom actual = None;
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<unsigned long> out;
    XSync(display_, False);
    if (XGetWindowProperty(display_, w, property, 0, 1024, False, type, &actual, &format, &n, &after, &data) ==
            Success &&
        actual == type && format == 32) {
      auto* items = reinterpret_cast<unsigned long*>(data);
      out.assign(items, items + n);
    }
    if (data) XFree(data);
    return out;
  }

 private:
  pid_t xvfb_ = -1, wm_ = -1;
  std::string name_;
  Display* display_ = nullptr;
  bool wmRunning_ = false;
};

struct Title {
  std::string utf8;   // _NET_WM_NAME; empty: none
  std::string plain;  // WM_NAME; empty: none
};

constexpr int kWidth = 320, kHeight = 240;

// One X server serves a whole suite: the derived class starts it in SetUpTestSuite and
// TearDownTestSuite ends it. Both derived suites share server_ and withWm_, which works because
// GoogleTest runs one suite after the other.
class TopMost : public ::testing::Test {
 protected:
  static void startServer(bool windowManager) {
    server_ = new XServer(windowManager);
    withWm_ = windowManager;
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(server_ && server_->ready(withWm_)) << "Xvfb (and openbox) from tools/install-deps.sh could not start";
    d_ = server_->display();
    root_ = DefaultRootWindow(d_);
    const char* old = std::getenv("DISPLAY");
    oldDisplay_ = old ? old : "";
    // Keeps an unset DISPLAY apart from an empty one, so that TearDown can restore either.
    hadDisplay_ = old != nullptr;
    ::setenv("DISPLAY", server_->name().c_str(), 1);
  }
  void TearDown() override {
    for (Window w : windows_) XDestroyWindow(d_, w);
    XSync(d_, False);
    if (hadDisplay_) {
      ::setenv("DISPLAY", oldDisplay_.c_str(), 1);
    } else {
      ::unsetenv("DISPLAY");
    }
  }

  Atom atom(const char* name) { return XInternAtom(d_, name, False); }

  // Waits until a search can find the window: with a window manager until it is in
  // _NET_CLIENT_LIST, without one until it is viewable. XSync alone covers the server, not the
  // manager, which is a process of its own.
  Window makeWindow(const Title& title) {
    Window w = XCreateSimpleWindow(d_, root_, 20, 20, kWidth, kHeight, 0, 0, 0);
    windows_.push_back(w);
    if (!title.utf8.empty()) {
      XChangeProperty(d_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                      reinterpret_cast<const unsigned char*>(title.utf8.data()), static_cast<int>(title.utf8.size()));
    }
    if (!title.plain.empty()) XStoreName(d_, w, title.plain.c_str());
    XMapWindow(d_, w);
    XSync(d_, False);
    bool shown = waitUntil([&] {
      if (withWm_) {
        auto clients = server_->windowList(root_, atom("_NET_CLIENT_LIST"), XA_WINDOW);
        return std::find(clients.begin(), clients.end(), w) != clients.end();
      }
      XWindowAttributes a;
      return XGetWindowAttributes(d_, w, &a) && a.map_state == IsViewable;
    });
    EXPECT_TRUE(shown);
    return w;
  }

  bool above(Window w) {
    auto state = server_->windowList(w, atom("_NET_WM_STATE"), XA_ATOM);
    return std::find(state.begin(), state.end(), atom("_NET_WM_STATE_ABOVE")) != state.end();
  }

  // Found and made topmost: above, no longer resizable, its client size kept.
  void expectTopMost(Window w) {
    // A window manager may set the state only after the call has returned, so it is waited for.
    // The same state is expected where no manager runs.
    EXPECT_TRUE(waitUntil([&] { return above(w); })) << "the window manager's above state";
    XSizeHints hints{};
    long supplied = 0;
    ASSERT_TRUE(XGetWMNormalHints(d_, w, &hints, &supplied));
    // Equal minimum and maximum sizes, here 320x240, are how a client tells window managers that
    // it cannot be resized.
    EXPECT_EQ(PMinSize | PMaxSize, hints.flags & (PMinSize | PMaxSize));
    EXPECT_EQ(kWidth, hints.min_width);
    EXPECT_EQ(kWidth, hints.max_width);
    EXPECT_EQ(kHeight, hints.min_height);
    EXPECT_EQ(kHeight, hints.max_height);
    Window r;
    int x, y;
    unsigned width = 0, height = 0, border, depth;
    XSync(d_, False);
    ASSERT_TRUE(XGetGeometry(d_, w, &r, &x, &y, &width, &height, &border, &depth));
    EXPECT_EQ(static_cast<unsigned>(kWidth), width);
    EXPECT_EQ(static_cast<unsigned>(kHeight), height);
  }

  void expectUntouched(Window w) {
    XSync(d_, False);
    EXPECT_FALSE(above(w));
    XSizeHints hints{};
    long supplied = 0;
    // The call fails for a window without size hints, which counts as untouched as well.
    if (XGetWMNormalHints(d_, w, &hints, &supplied)) {
      EXPECT_EQ(0, hints.flags & PMaxSize);
    }
  }

  static inline XServer* server_ = nullptr;
  static inline bool withWm_ = false;
  Display* d_ = nullptr;
  Window root_ = 0;
  std::vector<Window> windows_;
  std::string oldDisplay_;
  bool hadDisplay_ = false;
};

std::string status(const Json::Value& reply) { return reply["status"].asString() + " " + reply["message"].asString(); }

const std::string kFound = "1 Succeeded setting topmost window";
const std::string kNotFound = "0 Failed to set topmost window";
const std::string kNotFoundLog = "###########     m_hWnd == 0. Did not find window. *********";

class TopMostWithWindowManager : public TopMost {
 protected:
  static void SetUpTestSuite() { startServer(true); }
};

class TopMostWithoutWindowManager : public TopMost {
 protected:
  static void SetUpTestSuite() { startServer(false); }
};

const std::string kGuid = "5f0c3a1e9b7d42c8a6e1f0b2d4c6e8a0";  // 32 characters

TEST_F(TopMostWithWindowManager, TheTaggedWindowIsMadeTopmostKeepingItsClientSize) {
  Window other = makeWindow({"Some other window", ""});
  Window tagged = makeWindow({"Quiz - Browser -[" + kGuid + "]", ""});
  EXPECT_EQ(kFound, status(makeWindowTopMost(kGuid)));
  expectTopMost(tagged);
  expectUntouched(other);
}

TEST_F(TopMostWithWindowManager, TheTagRule) {
  const std::string tag31 = kGuid.substr(0, 31);
  const std::string tag40 = kGuid + "01234567";
  struct Row {
    const char* name;
    Title title;
    std::string guid;
    bool found;
  };
  // The tag is the text between the first -[ and the next ], and it counts only from 32 characters
  // on. In the row with a ] after 16 characters the tag is just those 16, so it does not match.
  // The quoted 31 characters are 33 with their quotes, so that row shows that the length is taken
  // without them. A UTF-8 name hides the plain name even when only the plain one has the tag.
  const Row rows[] = {
      {"32 characters", {"x-[" + kGuid + "]y", ""}, kGuid, true},
      {"40 characters", {"-[" + tag40 + "]", ""}, tag40, true},
      {"quoted guid", {"a -[" + kGuid + "] b", ""}, "\"" + kGuid + "\"", true},
      {"31 characters never", {"-[" + tag31 + "]", ""}, tag31, false},
      {"quoted 31 characters", {"-[" + tag31 + "]", ""}, "\"" + tag31 + "\"", false},
      {"only in a later pair", {"-[short] then -[" + kGuid + "]", ""}, kGuid, false},
      {"first ] after -[ counts", {"-[" + kGuid.substr(0, 16) + "]" + kGuid.substr(16) + "]", ""}, kGuid, false},
      {"no -[", {"[" + kGuid + "]", ""}, kGuid, false},
      {"no ]", {"-[" + kGuid, ""}, kGuid, false},
      {"case matters", {"-[" + std::string("5F0C3A1E9B7D42C8A6E1F0B2D4C6E8A0") + "]", ""}, kGuid, false},
      {"plain name only", {"", "Quiz -[" + kGuid + "]"}, kGuid, true},
      {"UTF-8 name first", {"Quiz without a tag", "Quiz -[" + kGuid + "]"}, kGuid, false},
      {"UTF-8 name with the tag", {"Pr\xc3\xbc" "fung \xe2\x80\x93 -[" + kGuid + "]", "Quiz"}, kGuid, true},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    Window w = makeWindow(row.title);
    qeltest::DebugCapture log;
    EXPECT_EQ(row.found ? kFound : kNotFound, status(makeWindowTopMost(row.guid)));
    if (row.found) {
      expectTopMost(w);
    } else {
      EXPECT_TRUE(log.contains(kNotFoundLog));
      expectUntouched(w);
    }
    // Most rows share kGuid, so a window left over could be found in place of the next row's. It
    // also leaves windows_, or TearDown would destroy it twice and the X error would end the
    // process.
    XDestroyWindow(d_, w);
    windows_.pop_back();
    XSync(d_, False);
  }
}

// makeWindow waits until each window is listed, which fixes their order in the client list, oldest
// first.
TEST_F(TopMostWithWindowManager, TheFirstTaggedWindowInTheClientListWins) {
  Window first = makeWindow({"first -[" + kGuid + "]", ""});
  Window second = makeWindow({"second -[" + kGuid + "]", ""});
  EXPECT_EQ(kFound, status(makeWindowTopMost(kGuid)));
  expectTopMost(first);
  expectUntouched(second);
}

TEST_F(TopMostWithoutWindowManager, TheRootsChildrenAreSearchedAndTheWindowRaised) {
  Window tagged = makeWindow({"Quiz -[" + kGuid + "]", ""});
  Window later = makeWindow({"on top before", ""});
  EXPECT_EQ(kFound, status(makeWindowTopMost(kGuid)));
  expectTopMost(tagged);
  Window r, parent;
  Window* children = nullptr;
  unsigned n = 0;
  ASSERT_TRUE(XQueryTree(d_, root_, &r, &parent, &children, &n));
  ASSERT_GT(n, 0u);
  // XQueryTree lists children from bottom to top, so the last one is the topmost.
  EXPECT_EQ(tagged, children[n - 1]) << "raised above the window mapped after it";
  XFree(children);
  expectUntouched(later);
}

TEST(TopMostWithoutDisplay, TheFailureReply) {
  const char* old = std::getenv("DISPLAY");
  // setenv may invalidate the pointer from getenv, so the value is copied; old itself is only
  // tested for null later.
  std::string saved = old ? old : "";
  for (const char* display : {static_cast<const char*>(nullptr), ":97"}) {
    if (display) {
      ::setenv("DISPLAY", display, 1);
    } else {
      ::unsetenv("DISPLAY");
    }
    qeltest::DebugCapture log;
    EXPECT_EQ(kNotFound, status(makeWindowTopMost(kGuid))) << (display ? display : "no DISPLAY");
    EXPECT_TRUE(log.contains(kNotFoundLog));
  }
  if (old) {
    ::setenv("DISPLAY", saved.c_str(), 1);
  } else {
    ::unsetenv("DISPLAY");
  }
}

}  // namespace

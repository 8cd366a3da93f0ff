// The platform's windows: creation, the message loop, posting from other
// threads, destruction, accelerators and the dialogs that cannot be shown.
#include "platform/window.h"

#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;

struct Seen {
  WindowHandle window;
  unsigned message;
  WParam wParam;
  LParam lParam;
  std::thread::id thread;
};

// Guards g_seen, which the window procedure may fill on a loop thread while the test thread works.
std::mutex g_seenLock;
std::vector<Seen> g_seen;
// What the procedure answers to WM_CREATE; -1 refuses the window. resetSeen puts it back to 0, so
// a test sets it after that call.
LResult g_createAnswer = 0;
// resetSeen leaves this alone, so the test that turns it on must turn it off again, or later
// destroyed windows would post a quit too.
std::atomic<bool> g_quitOnDestroy{false};  // for the test that runs a loop

void resetSeen() {
  std::lock_guard<std::mutex> g(g_seenLock);
  g_seen.clear();
  g_createAnswer = 0;
}

// Returns a copy, so callers can walk it without the lock while messages still arrive.
std::vector<Seen> seen() {
  std::lock_guard<std::mutex> g(g_seenLock);
  return g_seen;
}

// The lock is released before default processing, because that can come back here: WM_CLOSE
// destroys the window, which sends WM_DESTROY to this same procedure. Holding the mutex across the
// call would deadlock.
LResult recordingProc(WindowHandle w, unsigned message, WParam wParam, LParam lParam) {
  {
    std::lock_guard<std::mutex> g(g_seenLock);
    g_seen.push_back({w, message, wParam, lParam, std::this_thread::get_id()});
  }
  if (message == WM_CREATE) return g_createAnswer;
  if (message == WM_DESTROY && g_quitOnDestroy.load()) postQuitMessage(3);
  return defWindowProc(w, message, wParam, lParam);
}

void registerTestClass() {
  // The static runs the registration once per process and keeps its result. A second registration
  // of the name would be refused, and every test here may call this first.
  static bool once = [] {
    WindowClass c;
    c.className = L"TestWindow";
    c.procedure = recordingProc;
    return registerWindowClass(c);
  }();
  ASSERT_TRUE(once);
}

// Without a parent this makes a top-level window, with one a child that childWindow finds by its
// id.
WindowHandle makeWindow(WindowHandle parent = kNoWindow, unsigned id = 0) {
  WindowCreation c;
  c.className = L"testwindow";  // class names ignore ASCII case
  c.title = L"test";
  c.parent = parent;
  c.style = parent ? WS_CHILD : WS_OVERLAPPEDWINDOW;
  c.childId = id;
  return createWindow(c);
}

std::vector<unsigned> messagesOf(WindowHandle w) {
  std::vector<unsigned> out;
  for (const Seen& s : seen()) {
    if (s.window == w) out.push_back(s.message);
  }
  return out;
}

TEST(Windows, ClassRegistration) {
  registerTestClass();
  WindowClass again;
  again.className = L"TESTWINDOW";
  again.procedure = recordingProc;
  EXPECT_FALSE(registerWindowClass(again)) << "the name is taken, whatever its case";
  WindowClass noProc;
  noProc.className = L"NoProcedure";
  EXPECT_FALSE(registerWindowClass(noProc));
  WindowCreation unknown;
  unknown.className = L"NoSuchClass";
  EXPECT_EQ(kNoWindow, createWindow(unknown));
}

TEST(Windows, CreationSendsWmCreateWithTheRecordAndDefaultsThePlace) {
  registerTestClass();
  resetSeen();
  WindowCreation c;
  c.className = L"TestWindow";
  c.title = L"main";
  c.exStyle = WS_EX_TOOLWINDOW;
  c.style = WS_OVERLAPPEDWINDOW;
  WindowHandle w = createWindow(c);
  ASSERT_NE(kNoWindow, w);
  std::vector<Seen> s = seen();
  ASSERT_EQ(1u, s.size());
  EXPECT_EQ(WM_CREATE, s[0].message);
  // The procedure gets the address of the caller's own record, not of a copy.
  EXPECT_EQ(reinterpret_cast<LParam>(&c), s[0].lParam);
  WindowInfo info;
  ASSERT_TRUE(windowInfo(w, &info));
  EXPECT_EQ(L"TestWindow", info.className);
  EXPECT_EQ(L"main", info.text);
  EXPECT_EQ(WS_EX_TOOLWINDOW, info.exStyle);
  // The record set no size, so the defaults apply.
  EXPECT_EQ(kDefaultWindowWidth, info.width);
  EXPECT_EQ(kDefaultWindowHeight, info.height);
  EXPECT_FALSE(info.onScreen);
  EXPECT_TRUE(destroyWindow(w));
}

TEST(Windows, CreationFailsWhenWmCreateRefusesOrTheParentIsGone) {
  registerTestClass();
  resetSeen();
  // Must follow resetSeen, which would set the answer back to 0.
  g_createAnswer = -1;
  EXPECT_EQ(kNoWindow, makeWindow());
  std::vector<Seen> s = seen();
  // A refused window still gets WM_DESTROY after its WM_CREATE, so a procedure can release what it
  // had set up.
  ASSERT_EQ(2u, s.size());
  EXPECT_EQ(WM_DESTROY, s[1].message);
  EXPECT_FALSE(isWindow(s[0].window));
  g_createAnswer = 0;
  // The handle of the refused window serves as the parent that no longer exists.
  EXPECT_EQ(kNoWindow, makeWindow(s[0].window, 1)) << "a parent that has gone";
}

TEST(Windows, DestroyTellsTheParentFirstThenTheChildrenAndForgetsThem) {
  registerTestClass();
  resetSeen();
  WindowHandle parent = makeWindow();
  WindowHandle a = makeWindow(parent, 1), b = makeWindow(parent, 2);
  EXPECT_EQ(a, childWindow(parent, 1));
  EXPECT_EQ(b, childWindow(parent, 2));
  EXPECT_EQ(kNoWindow, childWindow(parent, 3));
  // Drops the three WM_CREATE records, leaving just the messages of the destruction.
  resetSeen();
  ASSERT_TRUE(destroyWindow(parent));
  std::vector<Seen> s = seen();
  // The order is the parent, then its children as they were created.
  ASSERT_EQ(3u, s.size());
  EXPECT_EQ(parent, s[0].window);
  EXPECT_EQ(a, s[1].window);
  EXPECT_EQ(b, s[2].window);
  for (const Seen& x : s) EXPECT_EQ(WM_DESTROY, x.message);
  for (WindowHandle w : {parent, a, b}) {
    EXPECT_FALSE(isWindow(w));
    EXPECT_FALSE(postMessage(w, WM_COMMAND, 1, 0)) << "a post to a window that has gone fails";
  }
  EXPECT_FALSE(destroyWindow(parent));
}

// A loop thread owns the window while four threads post to it. Each post carries its poster in
// wParam and its running number in lParam, so order can be checked per poster without fixing how
// the posters interleave.
TEST(Windows, PostsFromAnyThreadReachTheProcedureOnTheLoopThreadInOrder) {
  registerTestClass();
  resetSeen();
  g_quitOnDestroy = true;
  std::atomic<WindowHandle> window{kNoWindow};
  std::thread::id loopThread;
  int exitCode = -1;
  std::thread loop([&] {
    loopThread = std::this_thread::get_id();
    // Created on the loop thread, since a window's messages go to the thread that made it. Storing
    // the handle also releases the waiting test thread.
    window = makeWindow();
    Message m;
    while (getMessage(&m)) dispatchMessage(m);
    // getMessage returned 0 after filling m with the quit message, whose wParam is the code given
    // to postQuitMessage.
    exitCode = static_cast<int>(m.wParam);
  });
  while (window.load() == kNoWindow) std::this_thread::yield();

  constexpr int kPosters = 4, kEach = 200;
  std::vector<std::thread> posters;
  for (int t = 0; t < kPosters; ++t) {
    posters.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) postMessage(window, WM_COMMAND, static_cast<WParam>(t), i);
    });
  }
  for (auto& p : posters) p.join();
  // Posted after the posters have joined, so it queues behind all 800 commands.
  postMessage(window, WM_CLOSE, 0, 0);  // default processing destroys it; its WM_DESTROY ends the loop
  // loopThread and exitCode are plain variables; the join makes reading them below free of a race.
  loop.join();
  g_quitOnDestroy = false;

  EXPECT_EQ(3, exitCode);
  int next[kPosters] = {};
  for (const Seen& s : seen()) {
    EXPECT_EQ(loopThread, s.thread);
    if (s.message != WM_COMMAND) continue;
    ASSERT_LT(s.wParam, static_cast<WParam>(kPosters));
    // next holds the number expected from each poster. The first command of poster 2 must carry 0,
    // which raises next[2] to 1, and so on up to 200.
    EXPECT_EQ(next[s.wParam]++, s.lParam) << "posts of one thread keep their order";
  }
  for (int n : next) EXPECT_EQ(kEach, n);
  std::vector<unsigned> tail = messagesOf(window);
  ASSERT_GE(tail.size(), 2u);
  EXPECT_EQ(WM_CLOSE, tail[tail.size() - 2]);
  EXPECT_EQ(WM_DESTROY, tail.back());
  EXPECT_FALSE(isWindow(window));
}

TEST(Windows, QuitComesAfterThePostedMessages) {
  // Posts without a window go to the calling thread's own queue, so this test needs neither a
  // window nor a second thread.
  postMessage(kNoWindow, 0x400, 1, 0);
  postQuitMessage(7);
  postMessage(kNoWindow, 0x400, 2, 0);
  Message m;
  ASSERT_EQ(1, getMessage(&m));
  EXPECT_EQ(1u, m.wParam);
  ASSERT_EQ(1, getMessage(&m));
  EXPECT_EQ(2u, m.wParam);
  // The quit was requested between the two posts, yet it is handed out only when the queue holds
  // nothing else.
  ASSERT_EQ(0, getMessage(&m));
  EXPECT_EQ(WM_QUIT, m.message);
  EXPECT_EQ(7u, m.wParam);
}

TEST(Windows, SendMessageRunsOnlyOnTheWindowsThread) {
  registerTestClass();
  WindowHandle w = makeWindow();
  resetSeen();
  // A send from a thread that does not own the window answers 0 and never enters the procedure.
  // Destroying it from such a thread is refused as well.
  std::thread other([w] { EXPECT_EQ(0, sendMessage(w, WM_COMMAND, 5, 0)); });
  other.join();
  EXPECT_TRUE(seen().empty());
  std::thread stranger([w] { EXPECT_FALSE(destroyWindow(w)); });
  stranger.join();
  sendMessage(w, WM_COMMAND, 6, 0);
  ASSERT_EQ(1u, seen().size());
  EXPECT_EQ(6u, seen()[0].wParam);
  destroyWindow(w);
}

TEST(Windows, TextAndPainting) {
  registerTestClass();
  WindowHandle w = makeWindow();
  EXPECT_TRUE(setWindowText(w, L"/home/t/sheet.png"));
  EXPECT_EQ(L"/home/t/sheet.png", windowText(w));
  WindowInfo info;
  ASSERT_TRUE(windowInfo(w, &info));
  EXPECT_FALSE(info.updatePending);
  // Marks the window for an update and, through the second argument, for erasing; painting it then
  // clears the pending update.
  EXPECT_TRUE(invalidateRect(w, true));
  ASSERT_TRUE(windowInfo(w, &info));
  EXPECT_TRUE(info.updatePending);
  EXPECT_TRUE(info.erasePending);
  EXPECT_TRUE(beginPaint(w));
  endPaint(w);
  ASSERT_TRUE(windowInfo(w, &info));
  EXPECT_FALSE(info.updatePending);
  destroyWindow(w);
  EXPECT_FALSE(setWindowText(w, L"x"));
  EXPECT_EQ(L"", windowText(w));
}

TEST(Accelerators, CharactersWithAltBecomeCommands) {
  registerTestClass();
  WindowHandle w = makeWindow();
  // An entry matches only if its modifiers fit the message: WM_SYSCHAR stands for a character
  // typed with Alt, WM_CHAR for one without. So 'p' gives 110 from WM_CHAR and nothing from
  // WM_SYSCHAR. The virtual-key entry and the one that also needs Control match none of the rows.
  const AcceleratorTable table{{FALT, L'?', 104}, {FALT, L'/', 104}, {0, L'p', 110}, {FVIRTKEY | FALT, 0x41, 105},
                               {FALT | FCONTROL, L'e', 106}};
  struct Row {
    unsigned message;
    wchar_t key;
    int command;  // -1: not translated
  };
  const Row rows[] = {
      {WM_SYSCHAR, L'?', 104}, {WM_SYSCHAR, L'/', 104}, {WM_CHAR, L'?', -1},  {WM_SYSCHAR, L'x', -1},
      {WM_CHAR, L'p', 110},    {WM_SYSCHAR, L'p', -1},  {WM_SYSCHAR, 0x41, -1}, {WM_SYSCHAR, L'e', -1},
      {WM_COMMAND, L'?', -1},
  };
  for (const Row& row : rows) {
    resetSeen();
    Message m{w, row.message, static_cast<WParam>(row.key), 0};
    bool translated = translateAccelerator(w, table, m);
    EXPECT_EQ(row.command >= 0, translated) << row.message << " " << static_cast<int>(row.key);
    if (row.command < 0) {
      EXPECT_TRUE(seen().empty());
      continue;
    }
    ASSERT_EQ(1u, seen().size());
    EXPECT_EQ(WM_COMMAND, seen()[0].message);
    // The low word holds the command and the high word 1, so command 104 arrives as 0x10068.
    EXPECT_EQ(static_cast<unsigned>(row.command), loWord(seen()[0].wParam));
    EXPECT_EQ(1u, hiWord(seen()[0].wParam)) << "from an accelerator";
  }
  // The key is in the table, but there is no window to receive the command.
  Message m{kNoWindow, WM_SYSCHAR, L'?', 0};
  EXPECT_FALSE(translateAccelerator(kNoWindow, table, m));
  destroyWindow(w);
}

// ------------------------------------------------------------------ dialogs

std::vector<unsigned> g_dialogMessages;
WindowHandle g_dialog = kNoWindow;
// Any value but 0 makes the procedure end the dialog during WM_INITDIALOG with that result.
LResult g_endOnInit = 0;
bool g_endOnCancel = true;

LResult testDialogProc(WindowHandle dialog, unsigned message, WParam wParam, LParam) {
  g_dialog = dialog;
  // Commands are stored as 0x10000 plus their id, which keeps them apart from plain message
  // numbers in one list.
  g_dialogMessages.push_back(message == WM_COMMAND ? 0x10000 + loWord(wParam) : message);
  if (message == WM_INITDIALOG && g_endOnInit) {
    endDialog(dialog, g_endOnInit);
    return 1;
  }
  if (message == WM_COMMAND && loWord(wParam) == IDCANCEL && g_endOnCancel) {
    endDialog(dialog, IDCANCEL);
    return 1;
  }
  return 0;
}

TEST(Dialogs, AModalDialogIsLoggedAndEndedAsEscapeEndsIt) {
  const DialogTemplate dialog{L"About test", DS_MODALFRAME, 0, 0, 170, 62, L"MS Shell Dlg", 8,
                              {{L"STATIC", L"line one", -1, SS_NOPREFIX, 42, 14, 114, 8},
                               {L"STATIC", L"line two", -1, 0, 42, 26, 114, 8},
                               {L"BUTTON", L"OK", IDOK, BS_DEFPUSHBUTTON, 113, 41, 50, 14}}};
  struct Row {
    LResult endOnInit;
    bool endOnCancel;
    LResult result;
    std::vector<unsigned> messages;
    bool logged;
  };
  // In the first row the procedure answers the cancel command by ending the dialog. In the second
  // it ends the dialog at once with 5, so no cancel is sent and nothing is logged. In the third it
  // ignores the cancel, and the dialog is ended with IDCANCEL all the same.
  const Row rows[] = {
      {0, true, IDCANCEL, {WM_INITDIALOG, 0x10000 + IDCANCEL, WM_DESTROY}, true},
      {5, true, 5, {WM_INITDIALOG, WM_DESTROY}, false},
      {0, false, IDCANCEL, {WM_INITDIALOG, 0x10000 + IDCANCEL, WM_DESTROY}, true},
  };
  for (const Row& row : rows) {
    g_dialogMessages.clear();
    g_endOnInit = row.endOnInit;
    g_endOnCancel = row.endOnCancel;
    // Made anew for each row, so a line logged by one row cannot satisfy the next.
    qeltest::DebugCapture log;
    EXPECT_EQ(row.result, dialogBox(currentInstance(), dialog, kNoWindow, testDialogProc));
    EXPECT_EQ(row.messages, g_dialogMessages);
    EXPECT_EQ(row.logged, log.contains("Dialog \"About test\" not shown: this program's windows are never on a "
                                       "screen. It reads: line one | line two | OK. Closed as Escape closes it."));
    EXPECT_FALSE(isWindow(g_dialog)) << "the dialog is gone when dialogBox returns";
  }
  EXPECT_FALSE(endDialog(g_dialog, 1));
}

TEST(Dialogs, TheOpenFileDialogEndsAsACancel) {
  qeltest::DebugCapture log;
  OpenFileRequest request;
  // Filled beforehand to show that a cancelled request empties the name.
  request.file = L"left over";
  request.maxChars = 200;
  EXPECT_FALSE(getOpenFileName(&request));
  EXPECT_EQ(L"", request.file);
  EXPECT_TRUE(log.contains(
      "Open-file dialog not shown: this program's windows are never on a screen. Taken as cancelled."));
}

}  // namespace

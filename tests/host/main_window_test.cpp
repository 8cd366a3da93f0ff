// The hidden main window in the test process: what its procedure does with
// each message and command, and how a close waits for a request.
#include "host/entry.h"

#include "host/answer_sheet.h"
#include "host/host_state.h"
#include "host/json_text.h"
#include "host/resources.h"
#include "receivers/middleware.h"
#include "tests/host/pipe_support.h"
#include "scanner/processor_facade.h"
#include "tests/receivers/fake_receiver.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/value.h>
#include <lodepng.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace platform;
using qeltest::DebugCapture;
using qeltest::FakeReceiver;

// Whether some thread holds the request lock, asked from a thread of its own.
bool requestLockHeld() {
  // try_lock on a std::mutex is undefined for a thread that already owns it, and the probes and
  // receiver calls may run on the very thread that holds the lock. A lock obtained here is given
  // back at once, so asking changes nothing.
  return std::async(std::launch::async, [] {
           if (!requestLock().try_lock()) return true;
           requestLock().unlock();
           return false;
         }).get();
}

// Posts a quit message so that the loop is sure to end, then takes messages without dispatching
// them. Anything a test leaves queued would otherwise reach the message loop of a later test on
// the same thread.
void drainThreadQueue() {
  postQuitMessage(0);
  Message m;
  while (getMessage(&m)) {
  }
}

// The empty wide literal in front makes the whole concatenation wide, although the directory macro
// is a narrow string.
const std::wstring kExamplePhoto = L"" QEL_SHEET_DATA_DIR "/type0-upright.png";

// Used both as the beginning of a line and as the line that is counted when About is chosen twice.
const char* const kAboutLog =
    "Dialog \"About qelhost\" not shown: this program's windows are never on a screen. It reads: qelhost, Version 1.0 "
    "| Classroom receivers and answer sheets for the browser | OK. Closed as Escape closes it.";

class MainWindow : public ::testing::Test {
 protected:
  // Done once for the suite and before any SetUp, since createMainWindow relies on the registered
  // class.
  static void SetUpTestSuite() {
    loadWindowStrings();
    registerMainWindowClass(currentInstance());
  }

  // The window state lives in globals that outlast a test, so each test begins by resetting them:
  // a close leaves m_bRequestsClosed true, and Browse empties m_RawImage.
  void SetUp() override {
    m_hInstance = currentInstance();
    m_bRequestsClosed = false;
    m_RawImage = L"C:\\QELReaderImages\\RawImage.png";
    window = createMainWindow(m_hInstance);
    ASSERT_NE(kNoWindow, window);
    m_hMainWnd = window;
  }

  void TearDown() override {
    if (isWindow(window)) destroyWindow(window);  // its WM_DESTROY deletes a middleware left behind
    // Does nothing if WM_DESTROY has already set the pointer to null. The middleware has to go
    // before the fixture does, because its fake receiver holds pointers to the fixture's members.
    delete m_pMiddleware;
    m_pMiddleware = nullptr;
    m_bRequestsClosed = false;
    m_hMainWnd = kNoWindow;
    // Comes last because closing the window posts a quit message of its own.
    drainThreadQueue();
  }

  // Sends rather than posts, so the command has been carried out when this returns and the caller
  // can check its effects directly.
  LResult command(unsigned id) { return sendMessage(window, WM_COMMAND, makeWParam(id, 0), 0); }

  // A middleware whose one receiver (found by the PELM probe) records what it is asked.
  void installMiddleware() {
    ReceiverProbes probes;
    // Builds a probe that finds nothing but records its name and whether the request lock was held
    // when it was called.
    auto notFound = [this](const char* name) {
      return [this, name] {
        events.push_back(std::string("probe:") + name + (requestLockHeld() ? "(locked)" : "(unlocked)"));
        return buildStatusJSONVal("0", "not here");
      };
    };
    probes.rfGen3.scan = notFound("gen3");
    probes.qelIR.scan = notFound("qelir");
    probes.eiIR.scan = notFound("eiir");
    // The only probe that finds a receiver. The name in its reply, "QEL RF", is the one the tests
    // expect to see again in the connect call.
    probes.pelmRF.scan = [this] {
      events.push_back(std::string("probe:pelm") + (requestLockHeld() ? "(locked)" : "(unlocked)"));
      Json::Value r(Json::objectValue);
      r["status"] = "found";
      r["message"]["receivers"][0u]["receiver"] = "QEL RF";
      return r;
    };
    probes.pelmRF.create = [this] {
      auto* r = new FakeReceiver("r", &events, true);
      // Notes the lock state at each receiver event, in parallel to the text that the receiver
      // itself appends to events.
      r->onEvent = [this](const std::string&) { lockedAtCall.push_back(requestLockHeld()); };
      return r;
    };
    m_pMiddleware = new QELHostMiddleware(std::move(probes));
  }

  WindowHandle window = kNoWindow;
  // Probes and receiver calls in the order they happened, so one comparison checks both what was
  // called and when.
  std::vector<std::string> events;
  std::vector<bool> lockedAtCall;
};

TEST_F(MainWindow, IsAHiddenToolWindowWithItsFourButtons) {
  WindowInfo info;
  ASSERT_TRUE(windowInfo(window, &info));
  EXPECT_EQ(L"QELHOST", info.className);
  EXPECT_EQ(L"qelhost", info.text);
  EXPECT_EQ(WS_EX_TOOLWINDOW, info.exStyle);
  EXPECT_EQ(WS_OVERLAPPEDWINDOW, info.style);
  EXPECT_EQ(menuResource(IDC_QELHOST), info.menu);
  EXPECT_FALSE(info.onScreen);

  struct Button {
    unsigned id;
    const wchar_t* text;
    int x, y, width, height;
  };
  const Button buttons[] = {{111, L"Browse", 5, 5, 80, 30},
                            {112, L"Detect Receivers", 90, 5, 160, 30},
                            {113, L"Start", 260, 5, 70, 30},
                            {114, L"Stop", 340, 5, 60, 30}};
  // Children are looked up by id, so a button that is missing or has another id stops the test
  // with that id in the message.
  for (const Button& b : buttons) {
    WindowInfo button;
    ASSERT_TRUE(windowInfo(childWindow(window, b.id), &button)) << b.id;
    EXPECT_EQ(L"BUTTON", button.className);
    EXPECT_EQ(b.text, button.text);
    EXPECT_EQ(0x50010001u, button.style);
    EXPECT_EQ(b.x, button.x);
    EXPECT_EQ(b.y, button.y);
    EXPECT_EQ(b.width, button.width);
    EXPECT_EQ(b.height, button.height);
    EXPECT_EQ(window, button.parent);
  }
}

// Runs one command per row and looks for a line that begins with the expected text. The rows for
// Process File go through its outcomes in turn: no path, a path of three characters such as "a.b"
// that is treated as no path, a file that cannot be opened, and a file that opens but holds no
// photo.
TEST_F(MainWindow, CommandsThatNeedNoMiddleware) {
  char tmpl[] = "/tmp/qelhost-sheet-XXXXXX";
  // mkstemp leaves an empty file behind. It has to exist until the loop is over, or its row would
  // end in the "cannot open" message instead of status -1.
  int fd = ::mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::close(fd);
  // Leaves out the terminating NUL. Widening char by char is enough because the path is plain
  // ASCII.
  const std::wstring existing(tmpl, tmpl + sizeof tmpl - 1);

  struct Row {
    const char* name;
    unsigned id;
    std::wstring rawImage;
    std::string log;
  };
  const Row rows[] = {
      {"About", IDM_ABOUT, L"", kAboutLog},
      {"Process File without a file", IDM_PROCESS_FILE, L"", "IDM_PROCESS_FILE event. But no image file defined yet"},
      {"Process File with 3 characters", IDM_PROCESS_FILE, L"a.b",
       "IDM_PROCESS_FILE event. But no image file defined yet"},
      {"Process File, file missing", IDM_PROCESS_FILE, L"C:\\QELReaderImages\\RawImage.png",
       "IDM_PROCESS_FILE: cannot open C:\\QELReaderImages\\RawImage.png; nothing is graded."},
      {"Process File, no photo", IDM_PROCESS_FILE, existing, "IDM_PROCESS_FILE: status -1"},
      {"Browse", IDC_BROWSE_BTN, L"before", "Browsing . . .\r\n"},
      {"Repaint", IDC_REPAINT, L"", "Repaint command: the whole client area is invalidated."},
  };
  m_bStoreLocalImages = 0;  // no kept photo from the test
  for (const Row& row : rows) {
    // Set anew for each row because the Browse command empties the path.
    m_RawImage = row.rawImage;
    DebugCapture log;
    EXPECT_EQ(0, command(row.id)) << row.name;
    bool found = false;
    // rfind with position 0 matches only at the start of the line, so text after the expected part
    // is allowed.
    for (const std::string& line : log.lines()) found = found || line.rfind(row.log, 0) == 0;
    EXPECT_TRUE(found) << row.name << ": no line begins with " << row.log;
  }
  std::remove(tmpl);
}

// What the scanner makes of the example photo, decoded here by lodepng
// straight from the file rather than through the host's base64 path: the
// status line that Process File must log for it.
std::string scannerStatusLineForExample() {
  unsigned char* grey = nullptr;
  unsigned w = 0, h = 0;
  const std::string path = platform::toUtf8(kExamplePhoto);
  // The text returned on failure begins unlike any status line, so the caller's comparison fails
  // instead of passing unnoticed.
  if (lodepng_decode_file(&grey, &w, &h, path.c_str(), LCT_GREY, 8) != 0) return "decoding failed";
  // Declared before the facade and therefore destroyed after it, as the facade is given its
  // address.
  ProcessorCallbacks callbacks;
  ProcessorFacade facade;
  facade.setCallback(&callbacks);
  // The same student ID the host has at this moment, so that both runs start from equal input.
  facade.setLastStudentID(m_lastStudentId);
  ProcessorSettings settings;
  facade.setImage(grey, static_cast<int>(w), static_cast<int>(h), &settings);  // malloc'd: the facade's now
  const int status = facade.process();
  std::string line = "IDM_PROCESS_FILE: status " + std::to_string(status);
  // Results are added only for a positive status; with status 1 the line reads "IDM_PROCESS_FILE:
  // status 1, results " and then the JSON.
  if (status > 0) line += ", results " + jsonFastText(scanResultsToJSONVal(*facade.getResults()));
  return line;
}

// The photo is decoded and handed to the scanner, as a "processImage" photo
// is: the log tells the scanner's own outcome for that photo, and the sheet
// is graded as the photo's ground truth has it.
TEST_F(MainWindow, ProcessFileGradesAPhotoAsARequestDoes) {
  m_bStoreLocalImages = 0;
  m_RawImage = kExamplePhoto;
  // Worked out before the command runs, so nothing the command does to m_lastStudentId can affect
  // the expected line.
  const std::string expected = scannerStatusLineForExample();
  DebugCapture log;
  command(IDM_PROCESS_FILE);
  std::vector<std::string> statusLines;
  for (const std::string& line : log.lines()) {
    if (line.rfind("IDM_PROCESS_FILE: status ", 0) == 0) statusLines.push_back(line);
  }
  EXPECT_EQ(std::vector<std::string>{expected}, statusLines) << "the scanner's own outcome, once";
  // The comparison above lets the test go on after a failure, so the size has to be asserted
  // before the first element is used.
  ASSERT_EQ(1u, statusLines.size());
  const std::string& statusLine = statusLines[0];
  const std::string prefix = "IDM_PROCESS_FILE: status 1, results ";
  ASSERT_EQ(0u, statusLine.rfind(prefix, 0)) << statusLine;
  // Graded as the photo's ground truth has it.
  Json::Value graded, truth;
  Json::CharReaderBuilder b;
  std::string errors;
  std::istringstream gradedText(statusLine.substr(prefix.size()));
  ASSERT_TRUE(Json::parseFromStream(b, gradedText, &graded, &errors)) << errors;
  std::ifstream truthFile(QEL_SHEET_DATA_DIR "/type0-upright.json");
  ASSERT_TRUE(Json::parseFromStream(b, truthFile, &truth, &errors)) << errors;
  // The graded array has one entry more than there are questions: entry 0 holds the student ID and
  // sheet type, and question q of the truth file, counted from 0, is entry q + 1.
  ASSERT_EQ(truth["questions"].size() + 1, graded.size());
  EXPECT_EQ("S1024", graded[0]["StudentID"].asString());
  EXPECT_EQ("0", graded[0]["type"].asString());
  for (Json::ArrayIndex q = 0; q < truth["questions"].size(); ++q) {
    EXPECT_EQ(truth["questions"][q]["answer"].asString(), graded[q + 1]["answer"].asString()) << "question " << q + 1;
  }
}

TEST_F(MainWindow, BrowseWithoutAChooserEmptiesTheImagePathAndKeepsTheTitle) {
  DebugCapture log;
  command(IDC_BROWSE_BTN);
  // SetUp gave the path a value, so an empty one shows that the command cleared it.
  EXPECT_EQ(L"", m_RawImage);
  EXPECT_EQ(L"qelhost", windowText(window));
  EXPECT_TRUE(log.contains(
      "Open-file dialog not shown: this program's windows are never on a screen. Taken as cancelled."));
}

// The command only marks the client area as needing paint and erasing; the update stays pending
// until WM_PAINT is handled, which is sent here directly.
TEST_F(MainWindow, RepaintInvalidatesAndPaintValidates) {
  command(IDC_REPAINT);
  WindowInfo info;
  ASSERT_TRUE(windowInfo(window, &info));
  EXPECT_TRUE(info.updatePending);
  EXPECT_TRUE(info.erasePending);
  EXPECT_EQ(0, sendMessage(window, WM_PAINT, 0, 0));
  ASSERT_TRUE(windowInfo(window, &info));
  EXPECT_FALSE(info.updatePending);
}

TEST_F(MainWindow, AboutDialogProcedure) {
  struct Row {
    unsigned message;
    WParam wParam;
    LResult result;
  };
  // A result of 1 means the message was handled. OK and Cancel count as handled, while another
  // command or a paint message gets 0.
  const Row rows[] = {{WM_INITDIALOG, 0, 1},
                      {WM_COMMAND, makeWParam(IDOK, 0), 1},
                      {WM_COMMAND, makeWParam(IDCANCEL, 0), 1},
                      {WM_COMMAND, makeWParam(IDM_ABOUT, 0), 0},
                      {WM_PAINT, 0, 0}};
  for (const Row& row : rows) {
    EXPECT_EQ(row.result, aboutDialogProc(window, row.message, row.wParam, 0)) << row.message << " " << row.wParam;
  }
}

// All messages are queued before the loop starts, so it takes them in order and the exit command
// comes last. Two About lines from three key messages show that the plain WM_CHAR was not
// translated.
TEST_F(MainWindow, TheLoopTranslatesAltQuestionMarkAndSlashToAboutAndExitCloses) {
  installMiddleware();
  DebugCapture log;
  postMessage(window, WM_SYSCHAR, L'?', 0);
  postMessage(window, WM_SYSCHAR, L'/', 0);
  postMessage(window, WM_CHAR, L'?', 0);  // without Alt: no accelerator
  postMessage(window, WM_COMMAND, makeWParam(IDM_EXIT, 0), 0);
  EXPECT_EQ(0, runMessageLoop());
  EXPECT_EQ(2u, log.count(kAboutLog));
  EXPECT_TRUE(log.contains("IDM_EXIT event."));
  EXPECT_FALSE(isWindow(window));
  EXPECT_EQ(nullptr, m_pMiddleware);
}

TEST_F(MainWindow, TheStopCommandClosesTheWindow) {
  installMiddleware();
  postMessage(window, WM_COMMAND, makeWParam(IDC_STOP_COMMAND, 0), 0);
  EXPECT_EQ(0, runMessageLoop());
  EXPECT_FALSE(isWindow(window));
  EXPECT_EQ(nullptr, m_pMiddleware);
  // The flag stays set after the window is gone, which is what makes later test commands do
  // nothing.
  EXPECT_TRUE(m_bRequestsClosed.load());
}

TEST_F(MainWindow, TestCommandsReachTheMiddlewareUnderTheRequestLock) {
  installMiddleware();
  command(IDC_DETECT_RECEIVERS_BTN);
  // Detection goes on to the eiir probe after pelm has found a receiver, and connects only after
  // that. The qelir probe is installed too but is not expected to be called.
  EXPECT_EQ((std::vector<std::string>{"probe:gen3(locked)", "probe:pelm(locked)", "r:assignCallback",
                                      "probe:eiir(locked)", "r:connect(QEL RF,read)"}),
            events);
  // Only events is emptied. lockedAtCall keeps its entries, so the check below covers the receiver
  // calls of detection as well.
  events.clear();
  command(IDC_START_RECEIVER_BTN);
  EXPECT_EQ("callbackFunction", m_strPadDataCallback);
  command(IDC_STOP_RECEIVER_BTN);
  command(IDC_CONNECT_TO_RECEIVER);
  EXPECT_EQ((std::vector<std::string>{"r:start", "r:stop", "r:connect(QEL RF,read)"}), events);
  for (bool locked : lockedAtCall) EXPECT_TRUE(locked);
  // The loop above passes on an empty list, so this makes sure that there was something to check.
  EXPECT_FALSE(lockedAtCall.empty());
  // A global that the start command sets and that neither SetUp nor TearDown resets.
  m_strPadDataCallback.clear();
}

TEST_F(MainWindow, TestCommandsDoNothingOnceTheHostStops) {
  installMiddleware();
  m_bRequestsClosed = true;
  DebugCapture log;
  command(IDC_DETECT_RECEIVERS_BTN);
  command(IDC_STOP_RECEIVER_BTN);
  // Empty events mean that neither a probe nor the receiver was reached.
  EXPECT_TRUE(events.empty());
  EXPECT_EQ(2u, log.count("The host is stopping: the test command is not run."));
}

// A second thread holds the request lock while this one sends WM_CLOSE. The close logs that it
// waits, the second thread sees that line, lingers, records whether the middleware is still there
// and lets go of the lock; only then may the deletion follow. A close that did not wait would put
// "r:destroyed" first or report the middleware as gone.
TEST_F(MainWindow, CloseWaitsForTheRequestInProgressBeforeDeletingTheMiddleware) {
  installMiddleware();
  auto* receiver = new FakeReceiver("r", &events, true);
  receiver->onEvent = [this](const std::string& what) {
    if (what == "destroyed") lockedAtCall.push_back(requestLockHeld());
  };
  // Set directly, without detection, so that the receiver's destruction is the only receiver
  // event. The middleware deletes it along with itself.
  m_pMiddleware->m_pReceiver = receiver;

  DebugCapture log;
  std::promise<void> locked;
  std::thread request([&] {
    std::lock_guard<std::mutex> guard(requestLock());  // as the reader holds it for a request
    locked.set_value();
    // The time limit keeps the test from hanging if the line never appears, since the close cannot
    // go on until this thread releases the lock.
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!log.contains("Closing the main window: waiting for the request in progress, if any.") &&
           std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Give a close that does not wait the time to show it.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    // Both threads append to events, but each does so while the request lock is held, so the two
    // never write at once.
    events.push_back("request:done, middleware " + std::string(m_pMiddleware ? "alive" : "gone"));
  });
  // Without this wait the close could take the lock first and find no request in progress.
  locked.get_future().wait();
  sendMessage(window, WM_CLOSE, 0, 0);
  request.join();

  EXPECT_EQ((std::vector<std::string>{"request:done, middleware alive", "r:destroyed"}), events);
  ASSERT_EQ(1u, lockedAtCall.size());
  EXPECT_TRUE(lockedAtCall[0]) << "the receiver is deleted under the request lock";
  EXPECT_EQ(nullptr, m_pMiddleware);
  EXPECT_FALSE(isWindow(window)) << "default processing destroyed the window";
  EXPECT_TRUE(log.contains("Closing the main window: the middleware is deleted."));
  Message m;
  // getMessage returns 0 for the quit message, whose wParam carries the exit code.
  EXPECT_EQ(0, getMessage(&m)) << "the stop posted the quit message";
  EXPECT_EQ(0u, m.wParam);
}

// destroyWindow skips WM_CLOSE, so here the deletion has to come from the WM_DESTROY handling.
TEST_F(MainWindow, DestroyWithTheMiddlewareStillSetDeletesIt) {
  installMiddleware();
  DebugCapture log;
  ASSERT_TRUE(destroyWindow(window));
  EXPECT_EQ(nullptr, m_pMiddleware);
  EXPECT_TRUE(log.contains("     .... wm_destroy so now deleting the m_pMiddleware object and assigning it to NULL\r\n"));
}

}  // namespace

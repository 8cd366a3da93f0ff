#include "host/entry.h"

#include "host/answer_sheet.h"
#include "host/dispatch.h"
#include "host/host_state.h"
#include "host/json_text.h"
#include "host/message_reader.h"
#include "host/resources.h"
#include "host/stop_deadline.h"
#include "platform/debug_output.h"
#include "platform/files.h"
#include "platform/input_hangup.h"
#include "platform/large_buffer.h"
#include "platform/std_streams.h"
#include "platform/termination.h"
#include "receivers/middleware.h"
#include "scanner/imaging/thread_pool.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <memory>
#include <string>
#include <system_error>
#include <thread>

using namespace platform;

namespace {

// The standard library's streams write here, so that nothing but frames
// reaches standard output. They get their own buffers back before it goes.
class NullOutputStream : public std::ofstream {
 public:
  NullOutputStream() : std::ofstream(platform::nullDevicePath()) {}
  ~NullOutputStream() override { restoreStandardStreams(); }

  void redirectStandardStreams() {
    if (redirected_) return;
    cout_ = std::cout.rdbuf(rdbuf());
    cerr_ = std::cerr.rdbuf(rdbuf());
    redirected_ = true;
  }
  void restoreStandardStreams() {
    if (!redirected_) return;
    std::cout.rdbuf(cout_);
    std::cerr.rdbuf(cerr_);
    redirected_ = false;
  }

 private:
  bool redirected_ = false;
  std::streambuf* cout_ = nullptr;
  std::streambuf* cerr_ = nullptr;
};

NullOutputStream m_nullStream;

std::wstring szTitle;        // string 103
std::wstring szWindowClass;  // string 109

std::unique_ptr<TerminationWatch> g_terminationWatch;
std::unique_ptr<InputHangUpWatch> g_inputHangUpWatch;
std::atomic<bool> g_inputEnded{false};

// From the end of input or a signal to the end of the process, whatever the
// browser and the display do; under the two seconds a browser gives a host
// it has closed before it kills it.
constexpr std::chrono::milliseconds kStopLimit{1500};
// How long the stop waits for the request in progress; what is left of the
// limit then goes to taking the receiver down.
constexpr std::chrono::milliseconds kRequestWait{800};
StopDeadline g_stopDeadline{kStopLimit};

// The reader thread's last act.
void postStopCommand() {
  g_stopDeadline.begin();
  g_inputEnded.store(true);
  postMessage(m_hMainWnd, WM_COMMAND, IDC_STOP_COMMAND, 0);
}

// SIGTERM, SIGINT and SIGHUP close the window as Exit does.
void closeOnRequest(const char* what) {
  g_stopDeadline.begin();
  debugOutput(std::string(what) + " received: closing the main window.");
  postMessage(m_hMainWnd, WM_CLOSE, 0, 0);
}

// The browser has closed standard input while the reader may still be busy
// with a request: the reader ends at the end of what was sent, or the
// deadline ends the process.
void stopOnHangUp() {
  g_stopDeadline.begin();
  debugOutput("Standard input has been closed: the host is stopping.");
}

// The request lock once the request in progress has finished; false when it
// is still running at the limit (blocked on a full standard output, say).
bool lockRequestsBy(std::chrono::steady_clock::time_point limit) {
  while (!requestLock().try_lock()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// Waits for the request in progress; no other request reaches the middleware again.
void deleteMiddleware() {
  m_bRequestsClosed.store(true);
  std::lock_guard<std::mutex> guard(requestLock());
  if (!m_pMiddleware) return;
  delete m_pMiddleware;  // the receiver's destructor stops its threads and closes its device
  m_pMiddleware = nullptr;
  debugOutput("Closing the main window: the middleware is deleted.");
}

void endReaderThread() {
  if (!m_hReaderThread.joinable()) return;
  // A reader that still waits for input (a close from elsewhere) stops now.
  if (!g_inputEnded.load()) endReads(hStdIn);
  m_hReaderThread.join();
}

// Steps 1 to 5 of the stop, on WM_CLOSE; default processing then destroys the window.
void stopSequence() {
  g_stopDeadline.begin();
  m_bRequestsClosed.store(true);
  debugOutput("Closing the main window: waiting for the request in progress, if any.");
  if (!g_stopDeadline.armed()) {
    requestLock().lock();  // inside another program: no limit of the process's own
  } else if (!lockRequestsBy(std::min(std::chrono::steady_clock::now() + kRequestWait, g_stopDeadline.deadline()))) {
    // Its thread cannot be ended, nor the middleware deleted under it.
    debugOutput("The request in progress has not finished in time: the host ends without waiting for it.");
    std::_Exit(0);
  }
  requestLock().unlock();  // no request can begin any more
  deleteMiddleware();
  endReaderThread();
  g_inputHangUpWatch.reset();
  m_nullStream.close();  // a failed close leaves its fail state, and the stop goes on
  if (m_stdinFd != kInvalidStream) {
    closeStream(m_stdinFd);
    m_stdinFd = kInvalidStream;
  }
  {
    std::lock_guard<std::mutex> guard(writerLock());
    if (m_stdoutFd != kInvalidStream) {
      closeStream(m_stdoutFd);
      m_stdoutFd = kInvalidStream;
    }
  }
  postQuitMessage(0);
}

// A test command reaches the middleware as a request does, never beside one.
template <typename Command>
void asRequest(Command command) {
  std::lock_guard<std::mutex> guard(requestLock());
  if (m_bRequestsClosed) {
    debugOutput("The host is stopping: the test command is not run.");
    return;
  }
  command();
}

// Process File: grades the PNG photo named by m_RawImage as a "processImage"
// photo is graded (a graded photo is kept as one is), and logs the result; the
// browser did not ask, so it is sent nothing.
void processRawImageFile() {
  if (m_RawImage.size() <= 3) {
    debugOutput("IDM_PROCESS_FILE event. But no image file defined yet");
    return;
  }
  debugOutputW(L"IDM_PROCESS_FILE event. Processing the image file " + m_RawImage);
  std::ifstream file(toUtf8(m_RawImage), std::ios::binary);
  if (!file.is_open()) {
    debugOutputW(L"IDM_PROCESS_FILE: cannot open " + m_RawImage + L"; nothing is graded.");
    return;
  }
  std::string png((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  std::string imgdata = "data:image/png;base64," + base64Encode(png);
  asRequest([&] {
    ScanResults results;
    int status = -1;
    try {
      status = processImage(imgdata, &results);
    } catch (const std::exception& e) {
      debugOutput(std::string("IDM_PROCESS_FILE: grading failed: ") + e.what());
      return;
    }
    if (status > 0) {
      debugOutputW(L"IDM_PROCESS_FILE: graded " + m_RawImage);
      debugOutput("IDM_PROCESS_FILE: status " + std::to_string(status) + ", results " +
                  jsonFastText(scanResultsToJSONVal(results)));
    } else {
      debugOutputW(L"IDM_PROCESS_FILE: " + m_RawImage + L" is not graded");
      debugOutput("IDM_PROCESS_FILE: status " + std::to_string(status));
    }
  });
}

void createButtons(WindowHandle window) {
  struct Button {
    unsigned id;
    const wchar_t* text;
    int x, y, width, height;
  };
  const Button buttons[] = {
      {IDC_BROWSE_BTN, L"Browse", 5, 5, 80, 30},
      {IDC_DETECT_RECEIVERS_BTN, L"Detect Receivers", 90, 5, 160, 30},
      {IDC_START_RECEIVER_BTN, L"Start", 260, 5, 70, 30},
      {IDC_STOP_RECEIVER_BTN, L"Stop", 340, 5, 60, 30},
  };
  for (const Button& b : buttons) {
    WindowCreation c;
    c.className = L"BUTTON";
    c.title = b.text;
    c.style = WS_CHILD | WS_VISIBLE | WS_TABSTOP | BS_DEFPUSHBUTTON;
    c.x = b.x;
    c.y = b.y;
    c.width = b.width;
    c.height = b.height;
    c.parent = window;
    c.childId = b.id;
    c.instance = m_hInstance;
    createWindow(c);
  }
}

LResult onCommand(WindowHandle window, WParam wParam, LParam lParam) {
  switch (loWord(wParam)) {
    case IDM_ABOUT:
      if (const DialogTemplate* about = dialogResource(IDD_ABOUTBOX)) {
        dialogBox(m_hInstance, *about, window, aboutDialogProc);
      }
      return 0;
    case IDM_EXIT:
      debugOutput("IDM_EXIT event.");
      postMessage(window, WM_CLOSE, 0, 0);
      return 0;
    case IDM_PROCESS_FILE:
      processRawImageFile();
      return 0;
    case IDC_BROWSE_BTN:
      debugOutput("Browsing . . .\r\n");
      onBrowseBtnClicked();
      return 0;
    case IDC_DETECT_RECEIVERS_BTN:
      asRequest(onDetectReceiversBtnClicked);
      return 0;
    case IDC_START_RECEIVER_BTN:
      asRequest(onStartReceiverBtnClicked);
      return 0;
    case IDC_STOP_RECEIVER_BTN:
      asRequest(onStopReceiverBtnClicked);
      return 0;
    case IDC_CONNECT_TO_RECEIVER:
      asRequest(onConnectToReceiverBtnClicked);
      return 0;
    case IDC_STOP_COMMAND:
      postMessage(window, WM_CLOSE, 0, 0);
      return 0;
    case IDC_REPAINT:
      debugOutput("Repaint command: the whole client area is invalidated.");
      invalidateRect(window, true);
      return 0;
    default:
      return defWindowProc(window, WM_COMMAND, wParam, lParam);
  }
}

}  // namespace

void loadWindowStrings() {
  szTitle = loadStringResource(IDS_APP_TITLE, MAX_LOADSTRING);
  szWindowClass = loadStringResource(IDC_QELHOST, MAX_LOADSTRING);
}

bool registerMainWindowClass(InstanceHandle instance) {
  WindowClass wc;
  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.procedure = mainWindowProc;
  wc.instance = instance;
  wc.icon = iconResource(IDI_QELHOST);
  wc.cursor = Cursor::kArrow;
  wc.background = COLOR_WINDOW + 1;
  wc.menu = menuResource(IDC_QELHOST);
  wc.className = szWindowClass;
  wc.smallIcon = iconResource(IDI_SMALL);
  return registerWindowClass(wc);
}

WindowHandle createMainWindow(InstanceHandle instance) {
  WindowCreation c;
  c.exStyle = WS_EX_TOOLWINDOW;
  c.className = szWindowClass;
  c.title = szTitle;
  c.style = WS_OVERLAPPEDWINDOW;
  c.x = CW_USEDEFAULT;
  c.y = 0;
  c.width = CW_USEDEFAULT;
  c.height = 0;
  c.instance = instance;
  return createWindow(c);  // never shown
}

bool InitInstance(InstanceHandle instance) {
  m_hInstance = instance;
  m_bStoreLocalImages = 1;
  hStdIn = kInvalidStream;
  ignoreBrokenPipe();

  m_nullStream.redirectStandardStreams();
  frameOutput();  // from here on nothing but frames reaches standard output

  m_stdinFd = standardInput();
  if (setBinaryMode(m_stdinFd)) {
    hStdIn = m_stdinFd;
  } else {
    debugOutput("Failed attempting to set stdin to binary mode");
  }
  m_RawImage = L"C:\\QELReaderImages\\RawImage.png";
  m_pMiddleware = new QELHostMiddleware();

  if (hStdIn == kInvalidStream) {
    debugOutput("Failed to retrieve HANDLE for stdin");
    deleteMiddleware();
    return false;
  }

  m_hMainWnd = createMainWindow(instance);
  if (m_hMainWnd == kNoWindow) {
    deleteMiddleware();
    return false;
  }

  g_stopDeadline.arm();
  // Before the reader starts: it inherits that SIGTERM and SIGINT are left to the watch.
  setInputEndedHook(postStopCommand);
  g_terminationWatch = std::make_unique<TerminationWatch>(closeOnRequest);
  g_inputHangUpWatch = std::make_unique<InputHangUpWatch>(hStdIn, stopOnHangUp);

  debugOutput("starting message processing thread function");
  try {
    m_hReaderThread = std::thread(messageProcessingThread, nullptr);
  } catch (const std::system_error& e) {
    // Without the reader the host could neither read requests nor learn that the browser has gone.
    debugOutput(std::string("Failed to start the message processing thread (") + e.what() + "). The host stops.");
    destroyWindow(m_hMainWnd);
    g_inputHangUpWatch.reset();
    g_terminationWatch.reset();
    return false;
  }
  return true;
}

int wWinMain(InstanceHandle instance, InstanceHandle /*previous*/, const wchar_t* /*commandLine*/,
             int /*showCommand*/) {
  platform::returnLargeBuffersWhenFreed();
  loadWindowStrings();
  registerMainWindowClass(instance);
  if (!InitInstance(instance)) return 0;
  int code = runMessageLoop();
  endReaderThread();  // done by the stop sequence already, unless the loop ended otherwise
  stopScanThreads();  // idle now: no request can run any more
  g_inputHangUpWatch.reset();
  g_terminationWatch.reset();
  return code;
}

int runMessageLoop() {
  const AcceleratorTable* accelerators = acceleratorResource(IDC_QELHOST);
  Message msg;
  while (getMessage(&msg)) {
    if (!accelerators || !translateAccelerator(msg.window, *accelerators, msg)) dispatchMessage(msg);
  }
  return static_cast<int>(msg.wParam);
}

LResult mainWindowProc(WindowHandle window, unsigned message, WParam wParam, LParam lParam) {
  switch (message) {
    case WM_CREATE:
      createButtons(window);
      return 0;
    case WM_PAINT:
      beginPaint(window);
      endPaint(window);
      return 0;
    case WM_COMMAND:
      return onCommand(window, wParam, lParam);
    case WM_CLOSE:
      stopSequence();
      return defWindowProc(window, message, wParam, lParam);
    case WM_DESTROY:
      if (m_pMiddleware) {
        debugOutput("     .... wm_destroy so now deleting the m_pMiddleware object and assigning it to NULL\r\n");
        deleteMiddleware();
      }
      endReaderThread();
      return defWindowProc(window, message, wParam, lParam);
    default:
      return defWindowProc(window, message, wParam, lParam);
  }
}

LResult aboutDialogProc(WindowHandle dialog, unsigned message, WParam wParam, LParam /*lParam*/) {
  switch (message) {
    case WM_INITDIALOG:
      return 1;
    case WM_COMMAND:
      if (loWord(wParam) == IDOK || loWord(wParam) == IDCANCEL) {
        endDialog(dialog, loWord(wParam));
        return 1;
      }
      break;
    default:
      break;
  }
  return 0;
}

void onBrowseBtnClicked() {
  OpenFileRequest request;
  request.owner = kNoWindow;
  request.filters = {{L"All", L"*.*"}, {L"Text", L"*.TXT"}};
  request.filterIndex = 1;
  request.flags = OFN_PATHMUSTEXIST | OFN_FILEMUSTEXIST;
  request.maxChars = 200;
  getOpenFileName(&request);
  m_RawImage = request.file;  // empty when cancelled
  if (m_RawImage.size() > 3) setWindowText(m_hMainWnd, m_RawImage);
}

void onDetectReceiversBtnClicked() { handleDetectReceiversMessage(); }

void onStartReceiverBtnClicked() { handleStartMessage("callbackFunction"); }

void onStopReceiverBtnClicked() { handleStopMessage(); }

void onConnectToReceiverBtnClicked() { handleConnectMessage("QEL RF"); }

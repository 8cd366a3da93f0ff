// The process entry and the hidden main window: start-up, the message loop,
// the window procedure with its test commands, and the stop sequence.
#pragma once

#include "platform/window.h"

// Commands of the main window besides the menu's (see host/resources.h).
inline constexpr unsigned IDC_BROWSE_BTN = 111;
inline constexpr unsigned IDC_DETECT_RECEIVERS_BTN = 112;
inline constexpr unsigned IDC_START_RECEIVER_BTN = 113;
inline constexpr unsigned IDC_STOP_RECEIVER_BTN = 114;
inline constexpr unsigned IDC_CONNECT_TO_RECEIVER = 115;
inline constexpr unsigned IDC_STOP_COMMAND = 182;  // from the reader thread when standard input has ended
inline constexpr unsigned IDC_REPAINT = 254;

// Runs the host: start-up, the message loop until the quit message, and its code.
int wWinMain(platform::InstanceHandle instance, platform::InstanceHandle previous, const wchar_t* commandLine,
             int showCommand);

// The steps of wWinMain, in their order.
void loadWindowStrings();  // the title and class name from the string resources
bool registerMainWindowClass(platform::InstanceHandle instance);
bool InitInstance(platform::InstanceHandle instance);

// The message loop of the calling thread, with the accelerator table, until
// the quit message; its exit code.
int runMessageLoop();

// The hidden main window as InitInstance creates it.
platform::WindowHandle createMainWindow(platform::InstanceHandle instance);

platform::LResult mainWindowProc(platform::WindowHandle window, unsigned message, platform::WParam wParam,
                                 platform::LParam lParam);
platform::LResult aboutDialogProc(platform::WindowHandle dialog, unsigned message, platform::WParam wParam,
                                  platform::LParam lParam);

// The test commands of the window's buttons.
void onBrowseBtnClicked();
void onDetectReceiversBtnClicked();
void onStartReceiverBtnClicked();
void onStopReceiverBtnClicked();
void onConnectToReceiverBtnClicked();

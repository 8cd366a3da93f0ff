#pragma once

#include "platform/desktop.h"

#include <json/value.h>

#include <string>

// What makeWindowTopMost looks for, and what it found.
struct WindowSearch {
  std::string guid;
  platform::DesktopWindow m_hWnd;  // none until found
};

// Makes the top-level window whose title carries "-[guid]" the topmost one,
// keeping its client size and taking away its sizing. A StatusReply.
Json::Value makeWindowTopMost(std::string guid);

// The enumeration callback: true goes on with the next window.
bool findWindowByGuidProc(platform::DesktopWindow window, void* search);

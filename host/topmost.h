#pragma once

#include "platform/desktop.h"

#include <json/value.h>

#include <chrono>
#include <string>

// How long a request waits for the desktop's answers before it gives up.
inline constexpr std::chrono::milliseconds kTopMostSearchLimit{800};

// What makeWindowTopMost looks for, and what it found.
struct WindowSearch {
  std::string guid;
  platform::DesktopWindow m_hWnd;  // none until found
};

// Makes the top-level window whose title carries "-[guid]" the topmost one,
// keeping its client size and taking away its sizing. A StatusReply; the
// failure reply when the desktop does not answer within kTopMostSearchLimit.
Json::Value makeWindowTopMost(std::string guid);

// The enumeration callback: true goes on with the next window.
bool findWindowByGuidProc(platform::DesktopWindow window, void* search);

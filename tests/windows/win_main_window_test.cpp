// The host's main window as user32 makes it: found by the class and title of
// the string resources, hidden, a tool window, with its class icons, the
// class menu and the four buttons.
#include "host/entry.h"
#include "host/resources.h"
#include "platform/window.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <thread>

uintptr_t findTopLevelWindow(const wchar_t* className, const wchar_t* title);
bool classHasBothIcons(uintptr_t window);

namespace {

using namespace platform;

TEST(WinMainWindow, IsAHiddenToolWindowWithItsClassMenuIconsAndButtons) {
  loadWindowStrings();
  ASSERT_TRUE(registerMainWindowClass(currentInstance()));
  EXPECT_FALSE(registerMainWindowClass(currentInstance())) << "the class exists once";
  WindowHandle main = createMainWindow(currentInstance());
  ASSERT_NE(kNoWindow, main);
  EXPECT_EQ(main, findTopLevelWindow(L"QELHOST", L"qelhost"));
  EXPECT_TRUE(classHasBothIcons(main));

  WindowInfo info;
  ASSERT_TRUE(windowInfo(main, &info));
  EXPECT_FALSE(info.onScreen) << "never shown";
  EXPECT_EQ(WS_EX_TOOLWINDOW, info.exStyle & WS_EX_TOOLWINDOW);
  EXPECT_EQ(menuResource(IDC_QELHOST), info.menu) << "the class menu";

  const struct {
    unsigned id;
    const wchar_t* text;
    int x, width;
  } buttons[] = {{111, L"Browse", 5, 80}, {112, L"Detect Receivers", 90, 160}, {113, L"Start", 260, 70},
                 {114, L"Stop", 340, 60}};
  for (const auto& b : buttons) {
    WindowHandle button = childWindow(main, b.id);
    ASSERT_NE(kNoWindow, button) << b.id;
    WindowInfo bi;
    ASSERT_TRUE(windowInfo(button, &bi));
    EXPECT_EQ(L"Button", bi.className);
    EXPECT_EQ(b.text, bi.text);
    EXPECT_EQ(main, bi.parent);
    EXPECT_EQ(b.id, bi.childId);
    EXPECT_EQ(b.x, bi.x);
    EXPECT_EQ(b.width, bi.width);
  }

  // Posted from another thread, as the reader posts its stop command; it is
  // taken on the window's thread.
  std::thread([main] { EXPECT_TRUE(postMessage(main, WM_COMMAND, 254, 0)); }).join();
  Message msg;
  ASSERT_EQ(1, getMessage(&msg));
  EXPECT_EQ(main, msg.window);
  EXPECT_EQ(WM_COMMAND, msg.message);
  EXPECT_EQ(254u, loWord(msg.wParam));
  EXPECT_EQ(0, dispatchMessage(msg)) << "the repaint command";
  EXPECT_EQ(0, sendMessage(main, WM_PAINT, 0, 0));
  std::thread([main] { EXPECT_EQ(0, sendMessage(main, WM_COMMAND, 254, 0)) << "not from another thread"; }).join();
  EXPECT_TRUE(destroyWindow(main));
  EXPECT_FALSE(isWindow(main));
}

}  // namespace

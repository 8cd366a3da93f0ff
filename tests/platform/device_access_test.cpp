// The permission diagnostic, on files of the real file system standing in
// for device nodes, and the bridge's open path through the device bench.
// The permission cases run in a child process as an unprivileged user,
// since root may open any node.
#include "platform/device_access.h"
#include "platform/hid_uart.h"

#include "tools/devbench/virtual_cp2110.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace {

namespace fs = std::filesystem;

// Becomes an ordinary user when running as root; false when that failed.
bool dropPrivileges() {
  if (::geteuid() != 0) return true;
  return ::setgid(65534) == 0 && ::setuid(65534) == 0;
}

class DeviceAccessTest : public ::testing::Test {
 protected:
  void SetUp() override {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    std::string pattern = (fs::temp_directory_path() / "qel-access-XXXXXX").string();
    ASSERT_NE(nullptr, ::mkdtemp(pattern.data()));
    dir_ = pattern;
    // The unprivileged child must be able to reach the nodes.
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                              fs::perms::others_read | fs::perms::others_exec);
  }
  void TearDown() override {
    devbench::detachAll();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
  }

  std::string node(const std::string& name, mode_t mode) {
    fs::path p = dir_ / name;
    std::ofstream(p).put('\0');
    ::chmod(p.c_str(), mode);
    return p.string();
  }

  fs::path dir_;
};

TEST_F(DeviceAccessTest, OnlyAMissingPermissionGetsTheLine) {
  struct Case {
    const char* name;
    std::string path;
    bool reported;
  };
  const Case cases[] = {
      {"no permission", node("hidraw0", 0600), true},
      {"read only", node("hidraw1", 0644), true},
      {"read and write", node("hidraw2", 0666), false},
      {"node gone", (dir_ / "hidraw9").string(), false},
      {"not a file path", "devbench:0", false},
      {"empty", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.reported) {
      // The child makes its own folder, so only the node's name is known here.
      const std::string expected = "No permission to open the USB receiver at /.*/" +
                                   fs::path(c.path).filename().string() + "\\. The udev rule 70-qelhost-receivers\\.rules .*plug it in again\\.";
      EXPECT_EXIT(
          {
            if (!dropPrivileges()) std::_Exit(3);
            std::_Exit(platform::reportUsbAccessDenied(c.path) ? 0 : 1);
          },
          ::testing::ExitedWithCode(0), expected);
    } else {
      EXPECT_EXIT(
          {
            if (!dropPrivileges()) std::_Exit(3);
            std::_Exit(platform::reportUsbAccessDenied(c.path) ? 0 : 1);
          },
          ::testing::ExitedWithCode(1), "^$");
    }
  }
}

TEST_F(DeviceAccessTest, TheLineIsOneLineNamingTheRemedy) {
  const std::string text = platform::usbAccessDeniedText("/dev/hidraw3");
  EXPECT_EQ(std::string::npos, text.find('\n'));
  EXPECT_NE(std::string::npos, text.find("/dev/hidraw3"));
  EXPECT_NE(std::string::npos, text.find("70-qelhost-receivers.rules"));
  EXPECT_NE(std::string::npos, text.find("plug it in again"));
  std::ifstream readme(QELHOST_SOURCE_DIR "/README.md");
  std::string all((std::istreambuf_iterator<char>(readme)), std::istreambuf_iterator<char>());
  EXPECT_NE(std::string::npos, all.find(text)) << "the README's troubleshooting does not quote the line";
}

devbench::HidIdentity bridgeIdentity() {
  devbench::HidIdentity id;
  id.vendorId = 0x10C4;
  id.productId = 0x8810;
  id.product = L"PELM RF Base";
  return id;
}

// A listed bridge whose node this user may not open: the open fails with the
// access status and the remedy reaches standard error; one it may open opens.
TEST_F(DeviceAccessTest, BridgeOpenNamesTheRemedy) {
  struct Case {
    const char* name;
    mode_t mode;
    int exitCode;
    const char* stderrPattern;
  };
  const Case cases[] = {
      {"denied", 0600, HID_UART_DEVICE_ACCESS_ERROR, "No permission to open the USB receiver at .*hidraw5"},
      {"allowed", 0666, HID_UART_SUCCESS, "^$"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = node("hidraw5", c.mode);
    EXPECT_EXIT(
        {
          if (!dropPrivileges()) std::_Exit(99);
          auto chip = std::make_shared<devbench::VirtualCp2110>(bridgeIdentity());
          devbench::attachAt(chip, path);
          HidUartDevice device = nullptr;
          HidUartStatus status = HidUart_Open(&device, 0, 0x10C4, 0x8810);
          if (device != nullptr) HidUart_Close(device);
          std::_Exit(status);
        },
        ::testing::ExitedWithCode(c.exitCode), c.stderrPattern);
    fs::remove(path);
  }
}

}  // namespace

// A PELM base on the bench, opened through the bridge layer, with the debug
// output captured: the set-up the read-thread and link tests share.
#pragma once

#include "platform/debug_output.h"
#include "platform/hid_uart.h"
#include "receivers/protocol/read_usb.h"
#include "tools/devbench/pelm_base.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace qeltest {

using Bytes = std::vector<unsigned char>;

// Every debug line, for tests to look for texts.
class LogCapture {
 public:
  // Lines may come from the read thread while the test waits on its own, hence the lock and the
  // wake-up. Each line is copied, since a string_view does not own its text.
  LogCapture() {
    platform::setDebugSink([this](std::string_view line) {
      std::lock_guard<std::mutex> guard(lock_);
      lines_.emplace_back(line);
      changed_.notify_all();
    });
  }
  // Takes the sink away before the members are destroyed; the lambda holds this and would
  // otherwise write into a dead object.
  ~LogCapture() { platform::setDebugSink({}); }

  // Lines holding text.
  size_t count(const std::string& text) {
    // Counts lines, not occurrences: a line holding the text twice adds one.
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l.find(text) != std::string::npos;
    return n;
  }
  // Counts from the start or the last clear(), so lines already written can satisfy it at once.
  // Returns false on timeout.
  bool waitFor(const std::string& text, size_t times = 1, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, timeout, [&] {
      size_t n = 0;
      for (const auto& l : lines_) n += l.find(text) != std::string::npos;
      return n >= times;
    });
  }
  // Forgets what was written so far.
  void clear() {
    std::lock_guard<std::mutex> guard(lock_);
    lines_.clear();
  }
  // Texts written exactly so.
  size_t exact(const std::string& text) {
    std::lock_guard<std::mutex> guard(lock_);
    size_t n = 0;
    for (const auto& l : lines_) n += l == text;
    return n;
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<std::string> lines_;
};

class PelmBenchTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kReadTimeoutMs = 300;

  // The rig must be attached before the bridge can be opened. If a step fails, the test body is
  // skipped but TearDown still runs, hence its null checks.
  void SetUp() override {
    devbench::resetViolations();
    rig_ = devbench::attachPelmRig();
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_Open(&device_, 0, 0x10C4, 0x8810));
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(device_, 115200, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY,
                                                      HID_UART_LONG_STOP_BIT, HID_UART_RTS_CTS_FLOW_CONTROL));
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetTimeouts(device_, kReadTimeoutMs, 1000));
  }

  // The order matters: the read thread uses the device handle, so it is stopped before the handle
  // is closed, and open handles are counted only after that.
  void TearDown() override {
    if (reader_) {
      EXPECT_TRUE(reader_->stopThread(std::chrono::seconds(20)));
      reader_.reset();
    }
    if (device_ != nullptr) HidUart_Close(device_);
    devbench::detachAll();
    EXPECT_EQ(0u, devbench::openHandles());
    EXPECT_EQ(0, devbench::violations().total());
    EXPECT_EQ(0, rig_.chip->state().oddLengthReports);
  }

  QELReadUSB& startReader() {
    reader_ = std::make_unique<QELReadUSB>();
    // Set before the thread starts. TearDown still closes the handle.
    reader_->m_hDevice = device_;
    EXPECT_TRUE(reader_->startThread());
    return *reader_;
  }

  // Needs startReader() first, as reader_ is null until then. The lock is the one shared with the
  // read thread.
  size_t queued() {
    std::lock_guard<std::mutex> guard(*reader_->m_pQueueLock);
    return reader_->m_frameQueue.size();
  }

  // Waits until at least n frames are queued.
  bool waitForQueued(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (queued() < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // n is a total taken from the chip's state, not a number of further purges.
  bool waitForPurges(int n, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (rig_.chip->state().purgeReceive < n) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
  }

  // Declared first and so destroyed last: lines written while the other members go are still
  // captured.
  LogCapture log_;
  devbench::PelmRig rig_;
  HidUartDevice device_ = nullptr;
  std::unique_ptr<QELReadUSB> reader_;
};

}  // namespace qeltest

// The bridge layer against the bench's virtual CP2110.
#include "platform/hid_uart.h"

#include "tools/devbench/virtual_cp2110.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <random>
#include <string>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;
using namespace std::chrono_literals;

// The far end of the UART: keeps what the host sent.
class RecordingPeer : public devbench::UartPeer {
 public:
  explicit RecordingPeer(devbench::UartConfig config) : config_(config) {}
  devbench::UartConfig uartConfig() const override { return config_; }
  void receiveFromHost(const Bytes& bytes) override {
    // got_ is appended here but read by the waiting test through got() and waitFor(), so all three
    // take lock_.
    std::lock_guard<std::mutex> guard(lock_);
    got_.insert(got_.end(), bytes.begin(), bytes.end());
    changed_.notify_all();
  }
  // Returns a copy, so the caller can compare it without holding the lock while more bytes arrive.
  Bytes got() {
    std::lock_guard<std::mutex> guard(lock_);
    return got_;
  }
  // The count is the total since the peer was made, not the number of new bytes: a test that sends
  // 5 bytes twice waits for 5, then for 10. The condition is tested before sleeping, so bytes that
  // came earlier count too. False means 10 seconds passed with too few.
  bool waitFor(size_t count) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, 10s, [&] { return got_.size() >= count; });
  }

 private:
  const devbench::UartConfig config_;
  std::mutex lock_;
  std::condition_variable changed_;
  Bytes got_;
};

// Sends every byte straight back, as a loopback plug would.
class EchoPeer : public devbench::UartPeer {
 public:
  // The chip is given this peer through connect(), so the peer refers back to it weakly and does
  // not keep it alive.
  explicit EchoPeer(std::weak_ptr<devbench::VirtualCp2110> chip) : chip_(std::move(chip)) {}
  devbench::UartConfig uartConfig() const override { return kLink; }
  void receiveFromHost(const Bytes& bytes) override {
    // lock() gives null once the chip is gone, and the bytes are then dropped. Otherwise the
    // temporary owner keeps the chip alive until the call returns.
    if (auto chip = chip_.lock()) chip->transmitToHost(bytes);
  }
  // The same line settings that the two-thread test passes to HidUart_SetUartConfig, but in
  // another field order: the 3 for the data bits is fourth here and directly after the baud rate
  // there. Change both together, since bytes are garbled when the two ends differ.
  static constexpr devbench::UartConfig kLink{115200, 0, 0, 3, 0};

 private:
  std::weak_ptr<devbench::VirtualCp2110> chip_;
};

// The vendor is the same for every identity; tests vary the product id so that an open by id picks
// their own chip and not the fixture's.
devbench::HidIdentity identity(uint16_t pid, std::wstring manufacturer = L"Tolvaring Group, Inc.",
                               std::wstring product = L"PELM RF Base", std::wstring serial = L"00A1B2C3") {
  devbench::HidIdentity id;
  id.vendorId = 0x10C4;
  id.productId = pid;
  id.manufacturer = std::move(manufacturer);
  id.product = std::move(product);
  id.serial = std::move(serial);
  return id;
}

// Each test starts with one attached bridge, product 0x8810, wired to a RecordingPeer. Handles
// obtained through open() are closed by TearDown, which then checks that none leaked and that the
// bench saw no misuse.
class HidUartTest : public ::testing::Test {
 protected:
  // Line settings of the far end. openConfigured() must set the host side to the same values, or
  // written bytes do not arrive as sent.
  static constexpr devbench::UartConfig kLink{115200, 0, 1, 3, 1};

  void SetUp() override {
    // The bench's violation counts are not tied to a fixture object, so they are cleared here for
    // the zero check in TearDown to speak for this test alone.
    devbench::resetViolations();
    chip_ = std::make_shared<devbench::VirtualCp2110>(identity(0x8810));
    peer_ = std::make_shared<RecordingPeer>(kLink);
    chip_->connect(peer_);
    devbench::attach(chip_);
  }

  void TearDown() override {
    // Handles go first, because the open-handle count below must be zero. The result is not
    // checked: a test may have unplugged the bridge before this.
    for (HidUartDevice d : opened_) HidUart_Close(d);
    devbench::detachAll();
    EXPECT_EQ(0u, devbench::openHandles());
    EXPECT_EQ(0, devbench::violations().total());
    // chip_ still owns the chip after detachAll(), so its state can be read here.
    EXPECT_EQ(0, chip_->state().oddLengthReports);
  }

  // The index counts only bridges with the given ids, so open(0, 0xEA80) finds a second chip
  // although the fixture's was attached first. Expectations are used because a fatal assertion
  // cannot return a value; on failure the caller gets the device as the call left it, normally
  // null.
  HidUartDevice open(uint32_t index = 0, uint16_t pid = 0x8810) {
    HidUartDevice device = nullptr;
    EXPECT_EQ(HID_UART_SUCCESS, HidUart_Open(&device, index, 0x10C4, pid));
    if (device != nullptr) opened_.push_back(device);
    return device;
  }

  // The read timeout is in milliseconds. Tests that expect a timeout pass a short one, and tests
  // that must not run into it pass 5000.
  HidUartDevice openConfigured(uint32_t readTimeout = 200) {
    HidUartDevice d = open();
    EXPECT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(d, 115200, HID_UART_EIGHT_DATA_BITS, HID_UART_NO_PARITY,
                                                      HID_UART_LONG_STOP_BIT, HID_UART_RTS_CTS_FLOW_CONTROL));
    EXPECT_EQ(HID_UART_SUCCESS, HidUart_SetTimeouts(d, readTimeout, 1000));
    return d;
  }

  // Takes a handle off the list that TearDown closes, for tests that close it themselves. A handle
  // that is not listed changes nothing.
  void forget(HidUartDevice d) { opened_.erase(std::remove(opened_.begin(), opened_.end(), d), opened_.end()); }

  std::shared_ptr<devbench::VirtualCp2110> chip_;
  std::shared_ptr<RecordingPeer> peer_;
  // Handles TearDown still has to close.
  std::vector<HidUartDevice> opened_;
};

TEST_F(HidUartTest, CountsBridgesByVendorAndProduct) {
  // Shares its ids with the fixture's chip, so 0x8810 counts 2, while the other product id counts
  // 1.
  auto second = std::make_shared<devbench::VirtualCp2110>(identity(0x8810));
  auto other = std::make_shared<devbench::VirtualCp2110>(identity(0xEA80));
  devbench::attach(second);
  devbench::attach(other);
  struct Case {
    uint16_t vid, pid;
    uint32_t count;
  } cases[] = {{0x10C4, 0x8810, 2}, {0x10C4, 0xEA80, 1}, {0x10C4, 0x1234, 0}, {0x078C, 0x0700, 0}};
  for (const auto& c : cases) {
    // Starts at a value no case expects, so a count of 0 must really have been written by the
    // call.
    uint32_t n = 99;
    EXPECT_EQ(HID_UART_SUCCESS, HidUart_GetNumDevices(&n, c.vid, c.pid));
    EXPECT_EQ(c.count, n) << std::hex << c.pid;
  }
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_GetNumDevices(nullptr, 0x10C4, 0x8810));
}

TEST_F(HidUartTest, CountFailsWhenTheHidLayerCannotStart) {
  devbench::failInit();
  uint32_t n = 99;
  EXPECT_EQ(HID_UART_DEVICE_ACCESS_ERROR, HidUart_GetNumDevices(&n, 0x10C4, 0x8810));
  // The count is set even when the call fails, so the 99 must not survive.
  EXPECT_EQ(0u, n);
  // The failure stays on until it is switched off. The next call must then succeed, so a failed
  // start is not remembered by the layer.
  devbench::failInit(false);
  EXPECT_EQ(HID_UART_SUCCESS, HidUart_GetNumDevices(&n, 0x10C4, 0x8810));
  EXPECT_EQ(1u, n);
}

TEST_F(HidUartTest, OpenSwitchesTheUartOnAndCloseReleasesTheHandle) {
  EXPECT_FALSE(chip_->state().uartEnabled);
  HidUartDevice d = open();
  ASSERT_NE(nullptr, d);
  EXPECT_TRUE(chip_->state().uartEnabled);
  EXPECT_EQ(1u, devbench::openHandles());
  forget(d);
  EXPECT_EQ(HID_UART_SUCCESS, HidUart_Close(d));
  EXPECT_EQ(0u, devbench::openHandles());
}

TEST_F(HidUartTest, OpenFailures) {
  // A non-null start value shows that a failed open clears the caller's handle.
  HidUartDevice d = reinterpret_cast<HidUartDevice>(1);
  // The index starts at 0, so 1 is one past the only bridge attached.
  EXPECT_EQ(HID_UART_DEVICE_NOT_FOUND, HidUart_Open(&d, 1, 0x10C4, 0x8810));
  EXPECT_EQ(nullptr, d);
  EXPECT_EQ(HID_UART_DEVICE_NOT_FOUND, HidUart_Open(&d, 0, 0x10C4, 0xEA80));
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_Open(nullptr, 0, 0x10C4, 0x8810));
  // Refusing report 0x41 makes the open fail after the bridge was found, which is the path where a
  // handle could be left behind.
  chip_->failFeatureReport(0x41);
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_Open(&d, 0, 0x10C4, 0x8810));
  EXPECT_EQ(0u, devbench::openHandles()) << "a bridge whose UART cannot be enabled is closed again";
}

TEST_F(HidUartTest, StaleAndForeignHandlesAreRefused) {
  HidUartDevice d = open();
  forget(d);
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Close(d));
  uint8_t buf[8];
  uint32_t n = 0;
  char text[HID_UART_STRING_BUFFER_SIZE];
  // A handle already closed, a null one and an address that was never a handle. The last points at
  // no object, so the layer has to recognise its handles without reading through the pointer.
  for (HidUartDevice bad : {d, static_cast<HidUartDevice>(nullptr), reinterpret_cast<HidUartDevice>(0x4242)}) {
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_Close(bad));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_Read(bad, buf, 4, &n));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_Write(bad, buf, 4, &n));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_FlushBuffers(bad, true, true));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_SetUartConfig(bad, 115200, 3, 0, 1, 1));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_SetTimeouts(bad, 1, 1));
    EXPECT_EQ(HID_UART_INVALID_DEVICE_OBJECT, HidUart_GetSerialString(bad, text, nullptr));
  }
}

TEST_F(HidUartTest, UartConfigurationReachesTheChipAsItExpectsIt) {
  HidUartDevice d = open();
  struct Case {
    // The report is the id 0x50, the baud rate in four bytes with the highest first, then parity,
    // flow control, data bits and stop bits, which is not the order of the call's arguments.
    // 115200 is 0x0001C200 and gives 00 01 C2 00. In the 1000000 row, parity 4 and flow 1 come out
    // as 04 01, followed by data bits 0 and stop bits 0.
    uint32_t baud;
    uint8_t dataBits, parity, stopBits, flow;
    Bytes report;
  } cases[] = {
      {115200, 3, 0, 1, 1, {0x50, 0x00, 0x01, 0xC2, 0x00, 0x00, 0x01, 0x03, 0x01}},  // the PELM RF link
      {38400, 3, 0, 1, 0, {0x50, 0x00, 0x00, 0x96, 0x00, 0x00, 0x00, 0x03, 0x01}},   // the QEL IR link
      {9600, 3, 0, 0, 0, {0x50, 0x00, 0x00, 0x25, 0x80, 0x00, 0x00, 0x03, 0x00}},
      {1000000, 0, 4, 0, 1, {0x50, 0x00, 0x0F, 0x42, 0x40, 0x04, 0x01, 0x00, 0x00}},
      {300, 2, 2, 1, 0, {0x50, 0x00, 0x00, 0x01, 0x2C, 0x02, 0x00, 0x02, 0x01}},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(d, c.baud, c.dataBits, c.parity, c.stopBits, c.flow));
    EXPECT_EQ(c.report, chip_->state().configReports.back()) << c.baud;
  }
  // One report for each accepted call; opening the bridge sends none of its own.
  EXPECT_EQ(5u, chip_->state().configReports.size());
}

TEST_F(HidUartTest, InvalidUartSettingsSendNothing) {
  HidUartDevice d = open();
  // Each row breaks one limit and keeps the rest valid. 299 and 1000001 lie just outside the baud
  // range, whose ends 300 and 1000000 the test above accepts; data bits end at 3, parity at 4,
  // stop bits and flow control at 1.
  struct Case {
    uint32_t baud;
    uint8_t dataBits, parity, stopBits, flow;
  } cases[] = {{299, 3, 0, 1, 1}, {1000001, 3, 0, 1, 1}, {115200, 4, 0, 1, 1},
               {115200, 3, 5, 1, 1}, {115200, 3, 0, 2, 1}, {115200, 3, 0, 1, 2}};
  for (const auto& c : cases) {
    EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_SetUartConfig(d, c.baud, c.dataBits, c.parity, c.stopBits, c.flow));
  }
  EXPECT_TRUE(chip_->state().configReports.empty());
  // With valid settings the report does go out, so a chip that refuses it gives an I/O error and
  // not a parameter error.
  chip_->failFeatureReport(0x50);
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_SetUartConfig(d, 115200, 3, 0, 1, 1));
}

TEST_F(HidUartTest, BytesCrossOnlyOnceTheLineMatchesThePeer) {
  HidUartDevice d = open();
  const Bytes hello{'h', 'e', 'l', 'l', 'o'};
  uint32_t n = 0;
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Write(d, hello.data(), 5, &n));  // still at the power-up 9600 baud
  ASSERT_TRUE(peer_->waitFor(5));
  // The write succeeds and five bytes arrive, but the speeds differ, so they are not the ones
  // sent.
  EXPECT_NE(hello, peer_->got());
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(d, 115200, 3, 0, 1, 1));
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Write(d, hello.data(), 5, &n));
  // Ten in total: the five garbled bytes from before and the five new ones. The comparison below
  // skips the first five.
  ASSERT_TRUE(peer_->waitFor(10));
  Bytes got = peer_->got();
  EXPECT_EQ(hello, Bytes(got.begin() + 5, got.end()));
}

TEST_F(HidUartTest, StringsComeBackAsEightBitText) {
  const std::wstring product62(62, L'p');
  const std::wstring serial30 = L"0123456789ABCDEFGHIJKLMNOPQRST";
  struct Case {
    std::wstring manufacturer, product, serial;
    // Manufacturer and product are cut at 62 characters and the serial at 30, so the 33-character
    // serial loses its UVW. U+0141 keeps its low byte 0x41 and becomes A, while U+00E9 fits and
    // stays 0xE9.
    std::string expectManufacturer, expectProduct, expectSerial;
  } cases[] = {
      {L"Tolvaring Group, Inc.", L"PELM RF Base", L"00A1B2C3", "Tolvaring Group, Inc.", "PELM RF Base", "00A1B2C3"},
      {L"", L"", L"", "", "", ""},
      // 62 characters span both string reports; longer ones are cut.
      {std::wstring(31, L'm'), product62, serial30, std::string(31, 'm'), std::string(62, 'p'),
       "0123456789ABCDEFGHIJKLMNOPQRST"},
      {std::wstring(70, L'x'), std::wstring(63, L'y'), serial30 + L"UVW", std::string(62, 'x'), std::string(62, 'y'),
       "0123456789ABCDEFGHIJKLMNOPQRST"},
      // Characters beyond 8 bits keep their low byte.
      {L"Caf\u00e9 \u0141", L"p", L"s", "Caf\xe9 A", "p", "s"},
  };
  for (const auto& c : cases) {
    auto chip = std::make_shared<devbench::VirtualCp2110>(identity(0xEA80, c.manufacturer, c.product, c.serial));
    devbench::attach(chip);
    HidUartDevice d = open(0, 0xEA80);
    char text[256];
    uint8_t length = 0;
    // The filler exposes a missing terminator: the comparison would run on into the # characters,
    // even for an empty string.
    std::memset(text, '#', sizeof text);
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_GetManufacturingString(d, text, &length));
    EXPECT_EQ(c.expectManufacturer, text);
    EXPECT_EQ(c.expectManufacturer.size(), length);
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_GetProductString(d, text, &length));
    EXPECT_EQ(c.expectProduct, text);
    // Clears the product's length, which equals the serial's in some rows and would hide a call
    // that never sets it.
    length = 0;
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_GetSerialString(d, text, &length));
    EXPECT_EQ(c.expectSerial, text);
    EXPECT_EQ(c.expectSerial.size(), length);
    forget(d);
    HidUart_Close(d);
    // Removed before the next round, so that index 0 under this product id is again the newly
    // attached chip.
    devbench::detach(chip);
  }
}

TEST_F(HidUartTest, UnreadableStringsFail) {
  HidUartDevice d = open();
  char text[HID_UART_STRING_BUFFER_SIZE];
  // One report for each string read below. Manufacturer and product may span two reports, and
  // losing the first is enough to fail the read.
  for (uint8_t id : {0x61, 0x63, 0x65}) chip_->failFeatureReport(id);
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_GetManufacturingString(d, text, nullptr));
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_GetProductString(d, text, nullptr));
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_GetSerialString(d, text, nullptr));
  // The serial's report is still set to fail, so this result shows that the null buffer is
  // rejected before the chip is asked.
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_GetSerialString(d, nullptr, nullptr));
}

TEST_F(HidUartTest, WriteSendsEveryByteInReportsOfAtMost63) {
  HidUartDevice d = openConfigured();
  Bytes data(200);
  // Multiples of 7 do not repeat modulo 256 within 256 steps, so all 200 bytes differ and a lost
  // or swapped report shows up.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 7);
  uint32_t written = 0;
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Write(d, data.data(), 200, &written));
  EXPECT_EQ(200u, written);
  ASSERT_TRUE(peer_->waitFor(200));
  EXPECT_EQ(data, peer_->got());
  EXPECT_EQ(4u, chip_->state().dataReports);  // 63 + 63 + 63 + 11

  EXPECT_EQ(HID_UART_INVALID_REQUEST_LENGTH, HidUart_Write(d, data.data(), 0, &written));
  // One byte over the limit, the smallest length that is too long.
  Bytes big(HID_UART_MAX_WRITE_SIZE + 1);
  EXPECT_EQ(HID_UART_INVALID_REQUEST_LENGTH, HidUart_Write(d, big.data(), HID_UART_MAX_WRITE_SIZE + 1, &written));
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_Write(d, nullptr, 4, &written));
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_Write(d, data.data(), 4, nullptr));
}

TEST_F(HidUartTest, ReadReturnsItsCountAndKeepsTheRestForTheNextRead) {
  HidUartDevice d = openConfigured();
  Bytes data{1, 2, 3, 4, 5, 6, 7, 8, 9};
  // All nine bytes are sent at once. The first read takes four, and the layer must hold the other
  // five, in order, for the second.
  chip_->transmitToHost(data);
  uint8_t buf[16] = {};
  uint32_t n = 0;
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Read(d, buf, 4, &n));
  EXPECT_EQ(4u, n);
  EXPECT_EQ(Bytes(data.begin(), data.begin() + 4), Bytes(buf, buf + 4));
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Read(d, buf, 5, &n));
  EXPECT_EQ(Bytes(data.begin() + 4, data.end()), Bytes(buf, buf + 5));
}

TEST_F(HidUartTest, ReadAssemblesBytesThatArriveInPieces) {
  HidUartDevice d = openConfigured(5000);
  std::thread sender([this] {
    for (uint8_t i = 0; i < 10; ++i) {
      // One byte per call, so a single read has to gather ten arrivals. The pauses add up to about
      // 30 ms, far below the 5000 ms timeout.
      chip_->transmitToHost({i});
      std::this_thread::sleep_for(3ms);
    }
  });
  uint8_t buf[10] = {};
  uint32_t n = 0;
  // Not a fatal assertion: returning here before the join would destroy a running thread and end
  // the process.
  EXPECT_EQ(HID_UART_SUCCESS, HidUart_Read(d, buf, 10, &n));
  sender.join();
  EXPECT_EQ(10u, n);
  EXPECT_EQ((Bytes{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}), Bytes(buf, buf + 10));
}

TEST_F(HidUartTest, ReadThatTimesOutReturnsWhatCame) {
  HidUartDevice d = openConfigured(150);
  chip_->transmitToHost({0xAA, 0xBB, 0xCC});
  uint8_t buf[10] = {};
  uint32_t n = 0;
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(HID_UART_READ_TIMED_OUT, HidUart_Read(d, buf, 10, &n));
  // 140 leaves 10 ms of slack under the 150 ms timeout.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 140ms) << "it waited for the rest";
  EXPECT_EQ(3u, n);
  EXPECT_EQ((Bytes{0xAA, 0xBB, 0xCC}), Bytes(buf, buf + 3));
  // The three bytes were handed over by the read that timed out, so they must not come back a
  // second time.
  EXPECT_EQ(HID_UART_READ_TIMED_OUT, HidUart_Read(d, buf, 1, &n));
  EXPECT_EQ(0u, n);
}

TEST_F(HidUartTest, ReadArgumentsAreChecked) {
  HidUartDevice d = openConfigured();
  uint8_t buf[4];
  uint32_t n = 7;
  EXPECT_EQ(HID_UART_INVALID_REQUEST_LENGTH, HidUart_Read(d, buf, 0, &n));
  // buf holds only 4 bytes, so an oversized request must be refused before anything is stored.
  EXPECT_EQ(HID_UART_INVALID_REQUEST_LENGTH, HidUart_Read(d, buf, HID_UART_MAX_READ_SIZE + 1, &n));
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_Read(d, nullptr, 4, &n));
  EXPECT_EQ(HID_UART_INVALID_PARAMETER, HidUart_Read(d, buf, 4, nullptr));
}

TEST_F(HidUartTest, FlushDropsWhatArrivedButWasNotRead) {
  HidUartDevice d = openConfigured(100);
  chip_->transmitToHost({1, 2, 3, 4, 5});
  chip_->transmitToHost({6, 7});
  uint8_t buf[8];
  uint32_t n = 0;
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Read(d, buf, 2, &n));  // 3, 4, 5 now wait on the host side
  // Unread bytes sit in two places: 3, 4, 5 are left from a report already taken, and 6, 7 came in
  // a later transmission. The flush has to drop both. The flags are transmit first, then receive.
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_FlushBuffers(d, false, true));
  EXPECT_EQ(1, chip_->state().purgeReceive);
  EXPECT_EQ(0, chip_->state().purgeTransmit);
  EXPECT_EQ(HID_UART_READ_TIMED_OUT, HidUart_Read(d, buf, 1, &n));
  EXPECT_EQ(0u, n);
  chip_->transmitToHost({9});
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_Read(d, buf, 1, &n));
  EXPECT_EQ(9, buf[0]) << "bytes after the flush come through";

  ASSERT_EQ(HID_UART_SUCCESS, HidUart_FlushBuffers(d, true, false));
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_FlushBuffers(d, true, true));
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_FlushBuffers(d, false, false));
  // Transmit was purged by the first two of these three calls. Receive was purged by the earlier
  // flush and the second call. The call with both flags false succeeds and purges nothing.
  EXPECT_EQ(2, chip_->state().purgeTransmit);
  EXPECT_EQ(2, chip_->state().purgeReceive);
  chip_->failFeatureReport(0x43);
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_FlushBuffers(d, false, true));
}

TEST_F(HidUartTest, ReadsAndWritesRunOnTwoThreadsAtOnce) {
  // The fixture's peer only records, so this test attaches its own chip with an echoing peer,
  // under another product id so that open() selects it.
  auto chip = std::make_shared<devbench::VirtualCp2110>(identity(0xEA80));
  auto echo = std::make_shared<EchoPeer>(chip);
  chip->connect(echo);
  devbench::attach(chip);
  HidUartDevice d = open(0, 0xEA80);
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(d, 115200, 3, 0, 0, 0));
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetTimeouts(d, 5000, 5000));

  Bytes data(20000);
  // The fixed seed gives the same data and write sizes on each run.
  std::mt19937 random(3);
  for (auto& b : data) b = static_cast<uint8_t>(random());
  Bytes back;
  // Only the reader touches back until the join, so the writer follows progress through this
  // atomic count instead.
  std::atomic<size_t> received{0};
  std::thread reader([&] {
    uint8_t buf[700];
    while (back.size() < data.size()) {
      uint32_t n = 0;
      // Never asks for more than is still to come, or the last read would wait for its timeout.
      // With full reads, 20000 bytes take 28 reads of 700 and one of 400.
      uint32_t want = static_cast<uint32_t>(std::min<size_t>(sizeof buf, data.size() - back.size()));
      HidUartStatus s = HidUart_Read(d, buf, want, &n);
      back.insert(back.end(), buf, buf + n);
      received = back.size();
      if (s != HID_UART_SUCCESS) break;
    }
  });
  size_t at = 0;
  while (at < data.size()) {
    // Between 1 and 200 bytes, cut to what is left, so some writes fit in one report of 63 and
    // others need up to four.
    uint32_t chunk = static_cast<uint32_t>(std::min<size_t>(1 + random() % 200, data.size() - at));
    uint32_t written = 0;
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_Write(d, data.data() + at, chunk, &written));
    at += chunk;
    // Keep less in flight than the host-side queue of 64 reports holds.
    while (at - received > 1500) std::this_thread::yield();
  }
  // back may be read here only after the reader has ended.
  reader.join();
  EXPECT_EQ(data, back);
}

TEST_F(HidUartTest, UnpluggedBridgeFailsAtOnce) {
  // The timeout is long so that the blocked read can end early only through the unplugging, and
  // with an error instead of a timeout. The handle stays listed: TearDown must still be able to
  // close it with the bridge gone.
  HidUartDevice d = openConfigured(5000);
  uint8_t buf[4] = {1, 2, 3, 4};
  uint32_t n = 0;
  std::thread reader([&] {
    uint32_t got = 0;
    EXPECT_EQ(HID_UART_READ_ERROR, HidUart_Read(d, buf, 4, &got));
  });
  std::this_thread::sleep_for(20ms);  // let the reader block; it must fail either way
  devbench::detach(chip_);
  reader.join();
  EXPECT_EQ(HID_UART_WRITE_ERROR, HidUart_Write(d, buf, 4, &n));
  EXPECT_EQ(0u, n);
  EXPECT_EQ(HID_UART_DEVICE_IO_FAILED, HidUart_FlushBuffers(d, false, true));
  uint32_t count = 9;
  // Listing still works without the bridge; it reports none instead of failing.
  EXPECT_EQ(HID_UART_SUCCESS, HidUart_GetNumDevices(&count, 0x10C4, 0x8810));
  EXPECT_EQ(0u, count);
}

TEST_F(HidUartTest, CloseDuringABlockedReadWaitsForTheReadBeforeReleasingTheDevice) {
  // No data is ever sent, so the read ends by itself after 300 ms. The close comes at about 100 ms
  // and normally has to wait out the remaining 200.
  HidUartDevice d = openConfigured(300);
  std::thread reader([d] {
    uint8_t buf[4];
    uint32_t n = 0;
    HidUartStatus s = HidUart_Read(d, buf, 4, &n);
    // Timed out when the close came during the read, refused when before it.
    EXPECT_TRUE(s == HID_UART_READ_TIMED_OUT || s == HID_UART_INVALID_DEVICE_OBJECT) << int(s);
  });
  std::this_thread::sleep_for(100ms);
  forget(d);
  EXPECT_EQ(HID_UART_SUCCESS, HidUart_Close(d));
  reader.join();
  EXPECT_EQ(0u, devbench::openHandles());
  // Counts a device released while a call was still using it, which is what the close must prevent
  // by waiting.
  EXPECT_EQ(0, devbench::violations().closedWhileInUse);
}

}  // namespace

// Serial ports: open a port's device exclusively, set its line, and move
// bytes with waits that an event can end at once. The port's threads block
// only in these waits, so a stop reaches them reliably.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace platform {

// What the system names an open event or device by: a descriptor on POSIX,
// a HANDLE on Windows. Wide enough for either.
using NativeHandle = std::intptr_t;

// A manual-reset event: once set it stays set until reset.
class Event {
 public:
  // Null when the system has no event left to give.
  static std::unique_ptr<Event> create();
  ~Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  void set();
  void reset();
  bool isSet() const;
  // True once set; false when timeoutMs passed first (timeoutMs < 0: no limit).
  bool wait(int timeoutMs) const;
  // For the backend's waits on several things at once.
  NativeHandle native() const { return handle_; }

 private:
  explicit Event(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
};

// The index of the first of the events that is set, in the given order;
// -1 when timeoutMs passed first, -2 when the wait failed.
int waitForAnyEvent(const Event* first, const Event* second, int timeoutMs);

enum class SerialParity { kNone, kOdd, kEven, kMark, kSpace };
enum class SerialStopBits { kOne, kOneAndHalf, kTwo };

struct SerialLine {
  uint32_t baudRate = 9600;
  uint8_t dataBits = 8;  // 5 to 8
  SerialParity parity = SerialParity::kNone;
  SerialStopBits stopBits = SerialStopBits::kOne;
};

enum class SerialOpenError { kNone, kPermission, kNotFound, kBusy, kNotSerial, kOther };

enum class SerialIo {
  kDone,     // bytes moved
  kWoken,    // the wake event was set first
  kHungUp,   // the device has gone (unplugged, or the far end hung up)
  kFailed,   // any other failure
};

class SerialPort {
 public:
  // Opens the device for this process alone, without waiting for a carrier.
  // Null on failure, with the reason (and the system's error number).
  static std::unique_ptr<SerialPort> open(const std::string& device, SerialOpenError* error, int* systemError);
  // Drops unsent bytes first, so that closing never waits on a stuck line.
  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // Raw bytes at these settings, no flow control, modem lines ignored.
  bool configure(const SerialLine& line);
  // The modem control lines; false where the device has none (a pseudo-terminal).
  bool setDtr(bool on);
  bool setRts(bool on);
  void purge(bool receive, bool transmit);

  // One chunk: waits without limit for the first byte, then takes bytes until
  // gapMs pass without one or the buffer is full. On kHungUp or kFailed,
  // *got still counts the bytes taken before.
  SerialIo readChunk(uint8_t* buffer, size_t size, size_t* got, unsigned gapMs, const Event& wake);
  // Writes everything, waiting while the line is busy.
  SerialIo write(const uint8_t* data, size_t size, size_t* written, const Event& wake);

 private:
  explicit SerialPort(NativeHandle handle) : handle_(handle) {}
  NativeHandle handle_;
};

}  // namespace platform

// The serial COM port: opens COM<n> (the device that the port list gives
// that name), sets its line and runs one read thread and one write thread.
// Each chunk the read thread receives (bytes up to a 200 ms gap, at most
// 1024) goes to the data callback on that thread. CheckForQELDevice is the
// detection handshake: open, wait for any line of text, close.
//
// Threads: Connect, Disconnect and CheckForQELDevice run on the caller's
// thread, never on the port's own (Disconnect waits for both to end).
#pragma once

#include "platform/serial_port.h"
#include "receivers/protocol/read_thread.h"
#include "receivers/serial/async_stream.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

// Line codes as the callers pass them.
inline constexpr uint8_t NOPARITY = 0;
inline constexpr uint8_t ODDPARITY = 1;
inline constexpr uint8_t EVENPARITY = 2;
inline constexpr uint8_t MARKPARITY = 3;
inline constexpr uint8_t SPACEPARITY = 4;
inline constexpr uint8_t ONESTOPBIT = 0;
inline constexpr uint8_t ONE5STOPBITS = 1;
inline constexpr uint8_t TWOSTOPBITS = 2;

class QELComPort : public CAsyncStream {
 public:
  static constexpr size_t kChunkSize = 1024;
  static constexpr unsigned kReadGapMs = 200;
  static constexpr int kThreadStopMs = 1000;

  QELComPort() = default;
  ~QELComPort() override;

  HRESULT Connect(PortDataCallback callback, void* user) override { return CAsyncStream::Connect(callback, user); }
  void Disconnect() override;
  // 0: the device answered within timeoutMs; 1: it did not; -1: the port
  // could not be opened (or the wait failed). The port is closed again.
  virtual int CheckForQELDevice(int port, int timeoutMs);
  virtual HRESULT Connect(int port, uint32_t baudRate, uint8_t byteSize, uint8_t parity, uint8_t stopBits,
                          PortDataCallback callback, void* user);
  virtual void EmptyHook() {}

  static int ReadThreadProc(void* port);
  static int WriteThreadProc(void* port);

  // Whether the bytes of one chunk hold an answer to the detection.
  static bool isDetectionAnswer(const std::vector<unsigned char>& chunk);
  friend void DetectCallback(std::vector<unsigned char>* received, void* user);

  // The read thread's exit code once it has ended (E_FAIL after a hang-up).
  std::optional<int> readThreadExitCode() const { return m_readThread.exitCode(); }
  int portNumber() const { return m_nPort; }
  // The device hung up (a USB adapter unplugged) since the port was opened.
  bool hungUp() const { return m_bHungUp; }

 private:
  int ReadLoop();
  int WriteLoop();

  bool m_bDetect = false;
  std::unique_ptr<platform::Event> m_pDetectEvent;
  int m_nPort = 0;
  std::unique_ptr<platform::SerialPort> m_pPort;
  std::unique_ptr<platform::Event> m_pExitEvent;
  ReadThreadHandle m_readThread;
  ReadThreadHandle m_writeThread;
  std::atomic<bool> m_bHungUp{false};
};

void DetectCallback(std::vector<unsigned char>* received, void* user);

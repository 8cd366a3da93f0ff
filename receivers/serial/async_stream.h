// The base of the serial port: the data callback and the receive and send
// buffers.
#pragma once

#include "platform/serial_port.h"
#include "receivers/serial/hresult.h"

#include <memory>
#include <mutex>
#include <vector>

// Called on the port's read thread with each received chunk; the callee may
// read and change the buffer, which is emptied when it returns.
using PortDataCallback = void (*)(std::vector<unsigned char>* received, void* user);

class CAsyncStream {
 public:
  CAsyncStream() = default;
  virtual ~CAsyncStream() = default;
  CAsyncStream(const CAsyncStream&) = delete;
  CAsyncStream& operator=(const CAsyncStream&) = delete;

  // S_OK, or E_OUTOFMEMORY when the send-data event cannot be made.
  virtual HRESULT Connect(PortDataCallback callback, void* user);
  virtual void Disconnect();

  // A completed read: the bytes go to the callback as one chunk.
  void OnDataReceived(const unsigned char* bytes, size_t count);

  bool connected() const { return m_bConnected; }

 protected:
  PortDataCallback m_pCallback = nullptr;
  void* m_pUser = nullptr;
  std::vector<unsigned char> m_receiveBuffer;  // the read thread's only
  std::vector<unsigned char> m_sendBuffer;     // under m_sendLock
  std::unique_ptr<platform::Event> m_pSendDataEvent;  // set while m_sendBuffer holds bytes
  std::unique_ptr<std::mutex> m_pSendLock;
  bool m_bConnected = false;
};

/*
 * Keeps the state that a serial port shares with its threads and hands each received chunk to one
 * callback. Connect makes the send lock and the send event and Disconnect drops them, so threads
 * using either must have ended before Disconnect gets here.
 */
#include "receivers/serial/async_stream.h"

#include "platform/debug_output.h"

using platform::debugOutput;

HRESULT CAsyncStream::Connect(PortDataCallback callback, void* user) {
  debugOutput("\r\n      >>>>>> inside CASYNCSTREAM::CONNECT !!!!");
  if (m_bConnected) Disconnect();
  m_pSendLock = std::make_unique<std::mutex>();
  m_pCallback = callback;
  m_pUser = user;
  m_pSendDataEvent = platform::Event::create();
  if (!m_pSendDataEvent) {
    Disconnect();
    return E_OUTOFMEMORY;
  }
  debugOutput("\r\n      >>>>>> Returning from CASYNCSTREAM::CONNECT !!!!");
  m_bConnected = true;
  return S_OK;
}

void CAsyncStream::Disconnect() {
  m_pSendLock.reset();
  m_pSendDataEvent.reset();
  m_pCallback = nullptr;
  m_pUser = nullptr;
  m_receiveBuffer.clear();
  m_sendBuffer.clear();
  m_bConnected = false;
}

void CAsyncStream::OnDataReceived(const unsigned char* bytes, size_t count) {
  m_receiveBuffer.insert(m_receiveBuffer.end(), bytes, bytes + count);
  // Without a callback the chunk is dropped.
  if (m_pCallback != nullptr) m_pCallback(&m_receiveBuffer, m_pUser);
  m_receiveBuffer.clear();
}

// How the scanner reports to its host while it runs: a message callback and
// an image callback, each with an opaque user word. Calls are synchronous.
#pragma once

#include <cstdint>

using MessageCallback = void (*)(void* user, int code, const char* text);
using ImageCallback = void (*)(void* user, const uint8_t* pixels, int width, int height, const char* name);

// Owned by the caller, who keeps it alive until the run has ended.
struct ProcessorCallbacks {
  MessageCallback messageCallback = nullptr;
  ImageCallback imageCallback = nullptr;
  void* messageUserData = nullptr;
  void* imageUserData = nullptr;
};

// Holds the caller's record (never a copy) and calls through it only when
// the record and the function are both set.
class CQELCallbackCaller {
 public:
  CQELCallbackCaller() = default;
  ~CQELCallbackCaller() { m_callbacks = nullptr; }

  void sendMessage(int code, const char* text) const {
    if (m_callbacks && m_callbacks->messageCallback) {
      m_callbacks->messageCallback(m_callbacks->messageUserData, code, text);
    }
  }
  // pixels are width x height grey bytes, valid only during the call.
  void sendImage(const uint8_t* pixels, int width, int height, const char* name) const {
    if (m_callbacks && m_callbacks->imageCallback) {
      m_callbacks->imageCallback(m_callbacks->imageUserData, pixels, width, height, name);
    }
  }

  ProcessorCallbacks* m_callbacks = nullptr;
};

/*
 * Gives the shell's shared variables their storage and their starting values: streams, window and
 * pointers begin as "none". The two mutexes are function-local statics, constructed on first use,
 * so static initialization order cannot matter to a caller.
 */
#include "host/host_state.h"

QELHostMiddleware* m_pMiddleware = nullptr;
std::string m_strPadDataCallback;
std::string m_lastStudentId = "Nobody";
int m_bStoreLocalImages = 0;
platform::StreamHandle hStdIn = platform::kInvalidStream;
platform::StreamHandle m_stdinFd = platform::kInvalidStream;
platform::StreamHandle m_stdoutFd = platform::kInvalidStream;

std::mutex& writerLock() {
  static std::mutex lock;
  return lock;
}

std::mutex& requestLock() {
  static std::mutex lock;
  return lock;
}

platform::InstanceHandle m_hInstance = nullptr;
platform::WindowHandle m_hMainWnd = platform::kNoWindow;
std::thread m_hReaderThread;
std::wstring m_RawImage;
std::atomic<bool> m_bRequestsClosed{false};

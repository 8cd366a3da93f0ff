// File-scope state of the host shell, shared by its parts.
#pragma once

#include "platform/std_streams.h"
#include "platform/window.h"

#include <atomic>
#include <mutex>
#include <string>
#include <thread>

class QELHostMiddleware;

extern QELHostMiddleware* m_pMiddleware;        // owned; created at start-up
extern std::string m_strPadDataCallback;        // guarded by writerLock()
extern std::string m_lastStudentId;             // reader thread only
extern int m_bStoreLocalImages;
extern platform::StreamHandle hStdIn;           // set before the reader starts
extern platform::StreamHandle m_stdinFd;
extern platform::StreamHandle m_stdoutFd;

extern platform::InstanceHandle m_hInstance;
extern platform::WindowHandle m_hMainWnd;       // set before the reader starts
extern std::thread m_hReaderThread;             // joined by the stop sequence
extern std::wstring m_RawImage;                 // the image file of the Process File command

// Set when the host begins to stop: a request (or test command) that has not
// begun by then never reaches the middleware; one in progress is waited for.
extern std::atomic<bool> m_bRequestsClosed;

// Held for every frame written to standard output and for m_strPadDataCallback.
std::mutex& writerLock();

// Held while a request is handled, so that nothing else (test commands, the
// stop sequence) reaches the middleware under a request.
std::mutex& requestLock();

#include "host/entry.h"

#include "platform/debug_print.h"
#include "host/host_state.h"
#include "host/message_reader.h"
#include "platform/debug_output.h"
#include "platform/std_streams.h"

#include <fstream>
#include <iostream>
#include <thread>

namespace {
std::ofstream m_nullStream("/dev/null");
}

int hostMain() {
  platform::ignoreBrokenPipe();
  m_bStoreLocalImages = 1;
  std::streambuf* coutBuf = std::cout.rdbuf(m_nullStream.rdbuf());
  std::streambuf* cerrBuf = std::cerr.rdbuf(m_nullStream.rdbuf());
  platform::frameOutput();  // from here on nothing but frames reaches standard output

  m_stdinFd = platform::standardInput();
  hStdIn = m_stdinFd;
  if (hStdIn == platform::kInvalidStream) {
    platform::debugOutput("Failed to retrieve HANDLE for stdin");
    return 0;
  }
  platform::debugOutput("starting message processing thread function");
  std::thread reader(messageProcessingThread, nullptr);
  reader.join();

  m_nullStream.close();
  if (m_stdinFd >= 0) platform::closeStream(m_stdinFd);
  if (m_stdoutFd >= 0) platform::closeStream(m_stdoutFd);
  std::cout.rdbuf(coutBuf);
  std::cerr.rdbuf(cerrBuf);
  return 0;
}

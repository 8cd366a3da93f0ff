// The browser's side of the channel: any byte stream on standard input goes
// through the reader thread's loop, the frame assembly, the parse and
// handleMessage with its handlers, as in the host. Replies go to /dev/null.
#include "host/host_state.h"
#include "host/message_reader.h"
#include "host/message_writer.h"
#include "platform/debug_output.h"
#include "platform/std_streams.h"
#include "receivers/middleware.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

namespace {

bool setUp() {
  platform::setDebugSink([](std::string_view) {});
  platform::ignoreBrokenPipe();
  ::unsetenv("DISPLAY");  // "MakeWindowTopMost" finds no display at once
  m_bStoreLocalImages = 0;
  setFrameOutputForTesting(::open("/dev/null", O_WRONLY | O_CLOEXEC));
  m_pMiddleware = new QELHostMiddleware();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool ready = setUp();
  (void)ready;
  int input = ::memfd_create("stdin", MFD_CLOEXEC);
  if (input < 0) std::abort();
  for (size_t off = 0; off < size;) {
    ssize_t n = ::write(input, data + off, size - off);
    if (n <= 0) std::abort();
    off += static_cast<size_t>(n);
  }
  ::lseek(input, 0, SEEK_SET);
  hStdIn = input;
  messageProcessingThread(nullptr);  // returns at the end of the input
  hStdIn = platform::kInvalidStream;
  ::close(input);
  return 0;
}

#include "host/answer_sheet.h"

#include "platform/debug_output.h"

// The scanner is not wired in yet: an accepted request is logged and gets no reply.
int handleProcessImageRequest(std::string& /*imgdata*/, const std::string& /*callback*/) {
  platform::debugOutput("processImage: no answer-sheet scanner in this build; no reply.");
  return 0;
}

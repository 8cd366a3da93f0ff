#include "host/topmost.h"

#include "platform/debug_output.h"
#include "receivers/status_reply.h"

// No window system is wired in yet, so no window can carry the tag.
Json::Value makeWindowTopMost(std::string /*guid*/) {
  platform::debugOutput("###########     m_hWnd == 0. Did not find window. *********");
  return buildStatusJSONVal("0", "Failed to set topmost window");
}

#include "platform/common/backend.h"

#include <windows.h>

namespace platform::backend {

void soundAlert() { ::MessageBeep(MB_OK); }

}  // namespace platform::backend

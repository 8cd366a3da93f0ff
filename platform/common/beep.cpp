#include "platform/beep.h"

#include "platform/common/backend.h"

#include <mutex>

namespace platform {
namespace {

std::mutex& hookLock() {
  static std::mutex lock;
  return lock;
}

std::function<void()>& hook() {
  static std::function<void()> h;
  return h;
}

}  // namespace

void messageBeep() {
  {
    std::lock_guard<std::mutex> guard(hookLock());
    if (hook()) {
      hook()();
      return;
    }
  }
  backend::soundAlert();
}

void setBeepHookForTesting(std::function<void()> h) {
  std::lock_guard<std::mutex> guard(hookLock());
  hook() = std::move(h);
}

}  // namespace platform

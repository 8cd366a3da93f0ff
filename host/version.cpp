#include "host/version.h"

#include "platform/debug_print.h"
#include "host/resources.h"
#include "platform/version_info.h"
#include "receivers/status_reply.h"

#include <atomic>
#include <cstdio>
#include <mutex>

namespace {

bool readVersionString(std::string* out) {
  int error = 0;
  std::string path = platform::executablePath(&error);
  if (path.empty()) {
    debugPrint(L"GetModuleFileName failed with error %d\n", error);
    return false;
  }
  platform::FixedFileInfo info;
  if (!platform::readFileVersion(path, versionResource(), &info)) return false;
  if (info.signature != platform::kFixedFileInfoSignature) return false;
  char text[64];
  std::snprintf(text, sizeof text, "%d.%d.%d.%04d", static_cast<int>(info.fileVersionMS >> 16),
                static_cast<int>(info.fileVersionMS & 0xFFFF), static_cast<int>(info.fileVersionLS >> 16),
                static_cast<int>(info.fileVersionLS & 0xFFFF));
  *out = std::string("QELExtension-WIN-") + text;
  return true;
}

}  // namespace

bool getVersionString(std::string* out) {
  // The text cannot change while the program runs: once found, it is kept.
  static std::mutex lock;
  static std::string found;
  std::lock_guard<std::mutex> guard(lock);
  if (found.empty() && !readVersionString(&found)) return false;
  *out = found;
  return true;
}

Json::Value handleVersionMessage() { return versionReply(); }

const Json::Value& versionReply() {
  // Built once it succeeds, so a version request allocates nothing for it.
  static std::mutex lock;
  static Json::Value found;
  static std::atomic<bool> ready{false};
  // Seeing true here also makes the finished reply visible, and it is not written again, so
  // reading needs no lock.
  if (ready.load(std::memory_order_acquire)) return found;
  std::lock_guard<std::mutex> guard(lock);
  // Another thread may have built the reply while this one waited for the lock.
  if (!ready.load(std::memory_order_relaxed)) {
    std::string version;
    if (!getVersionString(&version)) {
      // One per thread, so the returned reference outlives the call and no other thread's failure
      // overwrites it.
      thread_local Json::Value failure;
      failure = buildStatusJSONVal("0", "Failure attempting to get version information");
      return failure;
    }
    found = buildStatusJSONVal("1", version);
    ready.store(true, std::memory_order_release);
  }
  return found;
}

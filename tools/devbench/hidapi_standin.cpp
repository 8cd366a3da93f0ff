// hidapi's C functions, in process, over the bench's virtual devices.
#include "tools/devbench/devbench.h"
#include "platform/files.h"

#include <hidapi.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cwchar>
#include <deque>
#include <set>


// hidapi declares this type opaque at global scope, so the definition sits outside the namespace.
// One exists per successful open; its pointer is what the caller holds, and Internals::close
// deletes it once no call is counted in.
struct hid_device_ {
  // Keeps the device alive after detach has dropped it from the registry, so a call on a stale
  // handle still finds a lock and gone_ to read.
  std::shared_ptr<devbench::VirtualHidDevice> device;
  // The rest is guarded by the device's inputLock_.
  std::deque<std::vector<uint8_t>> input;
  bool nonblocking = false;
  bool closing = false;
  // Calls between enter and leave: readers for hid_read and hid_read_timeout, others for the rest.
  // Close waits for both to reach zero.
  int readers = 0;
  int others = 0;
  std::wstring lastError;
  // Filled once at open, for hid_get_device_info. Its path points into infoPath and its strings
  // into the device's identity, so none of it is freed separately.
  hid_device_info info{};
  std::string infoPath;
};

namespace devbench {

namespace {

constexpr size_t kInputQueueLimit = 64;

// lock guards every field. It is taken before a device's inputLock_ where both are held, as in
// enter and open; taking them the other way round could deadlock.
struct Registry {
  std::mutex lock;
  std::vector<std::shared_ptr<VirtualHidDevice>> attached;  // attach order
  // Parallel to attached: paths[i] belongs to attached[i], so both are pushed and erased together.
  std::vector<std::string> paths;
  // Only counts up, so a number is not reused: attach, detach, attach gives devbench:0 and then
  // devbench:1.
  unsigned nextPath = 0;
  std::set<hid_device_*> open;
  HidViolations violations;
  std::wstring globalError;
  bool initFails = false;
};

Registry& registry() {
  static Registry* r = new Registry;  // outlives every thread that may still call in
  return *r;
}

// The extra zeroed element from calloc is the terminator. The memory comes from calloc because
// hid_free_enumeration releases it with free; null when memory runs out.
wchar_t* copyWide(const std::wstring& text) {
  auto* out = static_cast<wchar_t*>(std::calloc(text.size() + 1, sizeof(wchar_t)));
  if (out != nullptr) std::wmemcpy(out, text.data(), text.size());
  return out;
}

void fillInfo(hid_device_info& info, const HidIdentity& id, const char* path) {
  info.path = const_cast<char*>(path);
  info.vendor_id = id.vendorId;
  info.product_id = id.productId;
  info.release_number = id.releaseNumber;
  info.usage_page = id.usagePage;
  info.usage = id.usage;
  info.interface_number = id.interfaceNumber;
  info.bus_type = HID_API_BUS_USB;
  info.next = nullptr;
}

}  // namespace

// An atomic outside the registry, so that push can count a loss while it holds an inputLock_
// without also taking the registry lock.
std::atomic<size_t>& droppedReports() {
  static std::atomic<size_t> dropped{0};
  return dropped;
}

std::atomic<size_t>& timedOut() {
  static std::atomic<size_t> count{0};
  return count;
}

// The stand-in's access to a device's handle list.
struct Internals {
  // Counts the call in; null (and a violation) for a handle that is not open.
  static hid_device_* enter(hid_device_* dev, bool read) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    // Membership in the open set is tested before dev is dereferenced, so a closed handle is
    // counted as misuse and its freed memory is not read.
    if (dev == nullptr || r.open.count(dev) == 0) {
      ++r.violations.unknownHandle;
      return nullptr;
    }
    // The count goes up while the registry lock is still held, so close, which needs that lock to
    // take the handle out of the set, cannot delete it in between.
    std::lock_guard<std::mutex> in(dev->device->inputLock_);
    if (read) {
      // The old count decides: the first reader sees 0, a second arriving before the first leaves
      // sees 1 and adds one violation. Such a call still runs.
      if (dev->readers++ > 0) ++r.violations.concurrentReads;
    } else {
      if (dev->others++ > 0) ++r.violations.concurrentCalls;
    }
    return dev;
  }

  static void leave(hid_device_* dev, bool read) {
    VirtualHidDevice& d = *dev->device;
    std::lock_guard<std::mutex> in(d.inputLock_);
    (read ? dev->readers : dev->others)--;
    d.inputChanged_.notify_all();
  }

  static std::mutex& lockOf(hid_device_* dev) { return dev->device->inputLock_; }

  // The handle's last error text, without counting a call in.
  static const wchar_t* lastError(hid_device_* dev) {
    Registry& r = registry();
    std::lock_guard<std::mutex> guard(r.lock);
    if (r.open.count(dev) == 0) {
      ++r.violations.unknownHandle;
      return L"Invalid device handle";
    }
    std::lock_guard<std::mutex> in(dev->device->inputLock_);
    // The text stays from the last failure, since a later success does not clear it. The pointer
    // refers to the handle's own string, so it holds only until the next error on the handle or
    // its close.
    return dev->lastError.empty() ? L"Success" : dev->lastError.c_str();
  }

  static bool gone(hid_device_* dev) {
    std::lock_guard<std::mutex> in(dev->device->inputLock_);
    if (dev->device->gone_) dev->lastError = L"device disconnected";
    return dev->device->gone_;
  }

  static void setError(hid_device_* dev, const wchar_t* text) {
    std::lock_guard<std::mutex> in(dev->device->inputLock_);
    dev->lastError = text;
  }

  // The new handle starts with an empty queue: reports the device sent before the handle joined
  // handles_ do not reach it.
  static hid_device_* open(const std::shared_ptr<VirtualHidDevice>& device, const std::string& path) {
    auto* dev = new hid_device_;
    dev->device = device;
    dev->infoPath = path;
    fillInfo(dev->info, device->identity(), dev->infoPath.c_str());
    dev->info.serial_number = const_cast<wchar_t*>(device->identity().serial.c_str());
    dev->info.manufacturer_string = const_cast<wchar_t*>(device->identity().manufacturer.c_str());
    dev->info.product_string = const_cast<wchar_t*>(device->identity().product.c_str());
    {
      std::lock_guard<std::mutex> in(device->inputLock_);
      device->handles_.push_back(dev);
    }
    registry().open.insert(dev);  // caller holds the registry lock
    return dev;
  }

  // Takes the handle out of the open set first, so new calls are refused, then wakes blocked
  // reads, waits for the calls already in, and only then deletes it. A second close of the same
  // handle counts as an unknown handle.
  static void close(hid_device_* dev) {
    Registry& r = registry();
    {
      std::lock_guard<std::mutex> guard(r.lock);
      if (dev == nullptr || r.open.erase(dev) == 0) {
        ++r.violations.unknownHandle;
        return;
      }
    }
    VirtualHidDevice& d = *dev->device;
    std::unique_lock<std::mutex> in(d.inputLock_);
    dev->closing = true;
    d.inputChanged_.notify_all();
    const bool inUse = dev->readers > 0 || dev->others > 0;
    d.inputChanged_.wait(in, [dev] { return dev->readers == 0 && dev->others == 0; });
    d.handles_.erase(std::remove(d.handles_.begin(), d.handles_.end(), dev), d.handles_.end());
    in.unlock();
    delete dev;
    // Counted after inputLock_ is released, because enter takes the registry lock first and
    // inputLock_ second.
    if (inUse) {
      std::lock_guard<std::mutex> guard(r.lock);
      ++r.violations.closedWhileInUse;
    }
  }

  // A negative time waits without limit, 0 only polls, a positive one waits that many milliseconds
  // at most. Returns the bytes copied, 0 for no report, or -1 once the device has gone.
  static int read(hid_device_* dev, unsigned char* data, size_t length, int milliseconds) {
    VirtualHidDevice& d = *dev->device;
    std::unique_lock<std::mutex> in(d.inputLock_);
    auto ready = [&] { return !dev->input.empty() || d.gone_ || dev->closing; };
    if (milliseconds < 0) {
      d.inputChanged_.wait(in, ready);
    } else if (milliseconds > 0) {
      d.inputChanged_.wait_for(in, std::chrono::milliseconds(milliseconds), ready);
    }
    // Tested before the queue, so reports still waiting when the device is unplugged are not
    // delivered.
    if (d.gone_) {
      dev->lastError = L"device disconnected";
      return -1;
    }
    if (dev->input.empty()) {
      timedOut().fetch_add(1);
      return 0;
    }
    std::vector<uint8_t> report = std::move(dev->input.front());
    dev->input.pop_front();
    // One call takes one report: with a 20-byte buffer a 64-byte report yields 20, and the other
    // 44 bytes are lost.
    size_t n = std::min(length, report.size());
    if (n > 0) std::memcpy(data, report.data(), n);  // an empty report has no bytes to copy
    return static_cast<int>(n);
  }

  static void push(VirtualHidDevice& d, const std::vector<uint8_t>& report) {
    std::lock_guard<std::mutex> in(d.inputLock_);
    if (d.gone_) return;
    for (hid_device_* dev : d.handles_) {
      // With 64 reports waiting the oldest goes, so the 65th leaves reports 2 to 65. Each handle
      // has a queue of its own, so a slow reader loses nothing for the others.
      if (dev->input.size() >= kInputQueueLimit) {
        dev->input.pop_front();
        droppedReports().fetch_add(1);
      }
      dev->input.push_back(report);
    }
    d.inputChanged_.notify_all();
  }

  // Wakes every blocked read, which then returns -1. Nothing clears gone_, so a device attached
  // again after detach is listed but its handles fail; plugging in again takes a new device
  // object.
  static void markGone(VirtualHidDevice& d) {
    std::lock_guard<std::mutex> in(d.inputLock_);
    d.gone_ = true;
    d.inputChanged_.notify_all();
  }

  static bool isGone(const VirtualHidDevice& d) {
    std::lock_guard<std::mutex> in(d.inputLock_);
    return d.gone_;
  }
};

VirtualHidDevice::VirtualHidDevice(HidIdentity identity) : identity_(std::move(identity)) {}
VirtualHidDevice::~VirtualHidDevice() = default;

int VirtualHidDevice::getInputReport(uint8_t*, size_t) { return -1; }

void VirtualHidDevice::sendInputReport(const std::vector<uint8_t>& report) { Internals::push(*this, report); }

bool VirtualHidDevice::attached() const { return !Internals::isGone(*this); }

bool VirtualHidDevice::readerWaitingForInput() const {
  std::lock_guard<std::mutex> guard(inputLock_);
  for (const hid_device_* h : handles_) {
    if (h->readers > 0 && h->input.empty()) return true;
  }
  return false;
}

void attachAt(const std::shared_ptr<VirtualHidDevice>& device, const std::string& nodePath) {
  if (!device) return;
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A device already attached keeps its place and path; the second call does nothing, even with
  // another nodePath.
  if (std::find(r.attached.begin(), r.attached.end(), device) != r.attached.end()) return;
  r.attached.push_back(device);
  r.paths.push_back(nodePath.empty() ? "devbench:" + std::to_string(r.nextPath++) : nodePath);
}

void attach(const std::shared_ptr<VirtualHidDevice>& device) { attachAt(device, {}); }

void detach(const std::shared_ptr<VirtualHidDevice>& device) {
  if (!device) return;
  Registry& r = registry();
  {
    std::lock_guard<std::mutex> guard(r.lock);
    auto it = std::find(r.attached.begin(), r.attached.end(), device);
    if (it == r.attached.end()) return;
    r.paths.erase(r.paths.begin() + (it - r.attached.begin()));
    r.attached.erase(it);
  }
  Internals::markGone(*device);
}

void detachAll() {
  std::vector<std::shared_ptr<VirtualHidDevice>> all;
  {
    std::lock_guard<std::mutex> guard(registry().lock);
    // A copy, because detach takes the registry lock itself and erases from the attached list.
    all = registry().attached;
  }
  for (auto& device : all) detach(device);
}

size_t openHandles() {
  std::lock_guard<std::mutex> guard(registry().lock);
  return registry().open.size();
}

HidViolations violations() {
  std::lock_guard<std::mutex> guard(registry().lock);
  return registry().violations;
}

size_t droppedInputReports() { return droppedReports().load(); }

size_t timedOutReads() { return timedOut().load(); }

// hid_init and hid_enumerate look at this flag; hid_open, hid_open_path and calls on open handles
// do not.
void failInit(bool fail) {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().initFails = fail;
}

void resetViolations() {
  std::lock_guard<std::mutex> guard(registry().lock);
  registry().violations = HidViolations{};
}

}  // namespace devbench

using devbench::Internals;

namespace {

// Runs one call on an open handle, or fails it when the handle is unknown
// or its device has gone.
template <typename Call>
int onHandle(hid_device* dev, bool read, Call call) {
  // No lock is held when call starts, so a device may send input reports from within outputReport,
  // where push takes inputLock_. The count from enter is what keeps the handle from being deleted
  // meanwhile.
  hid_device_* h = Internals::enter(dev, read);
  if (h == nullptr) return -1;
  int result = -1;
  // Reads skip this test because Internals::read makes it under the lock it waits on, and has to
  // make it after waking anyway.
  if (read || !Internals::gone(h)) result = call(h);
  Internals::leave(h, read);
  return result;
}

// A device attached under a real file opens only when hidraw's open of that
// node would: this process may read and write it.
bool mayOpen(const std::string& path) {
  // rfind from position 0 is a prefix test: the names attachAt makes up stand for no file and open
  // without a check.
  if (path.rfind("devbench:", 0) == 0) return true;
  return platform::mayReadWrite(path);
}

const hid_api_version kVersion = {HID_API_VERSION_MAJOR, HID_API_VERSION_MINOR, HID_API_VERSION_PATCH};

}  // namespace

extern "C" {

int HID_API_EXPORT HID_API_CALL hid_init(void) {
  devbench::Registry& r = devbench::registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (!r.initFails) return 0;
  r.globalError = L"hid_init failed";
  return -1;
}

int HID_API_EXPORT HID_API_CALL hid_exit(void) { return 0; }

struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_enumerate(unsigned short vendor_id,
                                                                   unsigned short product_id) {
  devbench::Registry& r = devbench::registry();
  std::lock_guard<std::mutex> guard(r.lock);
  if (r.initFails) {  // hidapi initialises itself here first
    r.globalError = L"hid_init failed";
    return nullptr;
  }
  hid_device_info* head = nullptr;
  hid_device_info** tail = &head;
  for (size_t i = 0; i < r.attached.size(); ++i) {
    const devbench::HidIdentity& id = r.attached[i]->identity();
    // An id of 0 matches any device. Matches are appended through tail, so the list keeps attach
    // order; if memory runs out it ends early with what it has.
    if ((vendor_id != 0 && id.vendorId != vendor_id) || (product_id != 0 && id.productId != product_id)) continue;
    auto* info = static_cast<hid_device_info*>(std::calloc(1, sizeof(hid_device_info)));
    if (info == nullptr) break;
    devbench::fillInfo(*info, id, nullptr);
    info->path = strdup(r.paths[i].c_str());
    info->serial_number = devbench::copyWide(id.serial);
    info->manufacturer_string = devbench::copyWide(id.manufacturer);
    info->product_string = devbench::copyWide(id.product);
    *tail = info;
    tail = &info->next;
  }
  if (head == nullptr) r.globalError = L"No HID devices found in the system.";
  return head;
}

void HID_API_EXPORT HID_API_CALL hid_free_enumeration(struct hid_device_info* devs) {
  while (devs != nullptr) {
    hid_device_info* next = devs->next;
    std::free(devs->path);
    std::free(devs->serial_number);
    std::free(devs->manufacturer_string);
    std::free(devs->product_string);
    std::free(devs);
    devs = next;
  }
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open(unsigned short vendor_id, unsigned short product_id,
                                                 const wchar_t* serial_number) {
  devbench::Registry& r = devbench::registry();
  std::lock_guard<std::mutex> guard(r.lock);
  for (size_t i = 0; i < r.attached.size(); ++i) {
    const devbench::HidIdentity& id = r.attached[i]->identity();
    if (id.vendorId != vendor_id || id.productId != product_id) continue;
    if (serial_number != nullptr && id.serial != serial_number) continue;
    // The first match decides: when its node may not be opened, the call fails without trying a
    // later device with the same ids.
    if (!mayOpen(r.paths[i])) {
      r.globalError = L"Failed to open a device with path: Permission denied";
      return nullptr;
    }
    return Internals::open(r.attached[i], r.paths[i]);
  }
  r.globalError = L"Device with requested VID/PID/(SerialNumber) not found";
  return nullptr;
}

HID_API_EXPORT hid_device* HID_API_CALL hid_open_path(const char* path) {
  devbench::Registry& r = devbench::registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // A null path ends the loop before it starts and gets the plain failure text. Where two devices
  // share a node path, the one attached first opens.
  for (size_t i = 0; path != nullptr && i < r.paths.size(); ++i) {
    if (r.paths[i] != path) continue;
    if (!mayOpen(r.paths[i])) {
      r.globalError = L"Failed to open a device with path: Permission denied";
      return nullptr;
    }
    return Internals::open(r.attached[i], r.paths[i]);
  }
  r.globalError = L"Failed to open a device with path";
  return nullptr;
}

int HID_API_EXPORT HID_API_CALL hid_write(hid_device* dev, const unsigned char* data, size_t length) {
  return onHandle(dev, false, [&](hid_device_* h) {
    if (data == nullptr || length == 0) return -1;
    int n = h->device->outputReport(data, length);
    if (n < 0) Internals::setError(h, L"write failed");
    return n;
  });
}

int HID_API_EXPORT HID_API_CALL hid_read_timeout(hid_device* dev, unsigned char* data, size_t length,
                                                 int milliseconds) {
  return onHandle(dev, true, [&](hid_device_* h) {
    if (data == nullptr) return -1;
    return Internals::read(h, data, length, milliseconds);
  });
}

int HID_API_EXPORT HID_API_CALL hid_read(hid_device* dev, unsigned char* data, size_t length) {
  return onHandle(dev, true, [&](hid_device_* h) {
    if (data == nullptr) return -1;
    bool nonblocking;
    {
      std::lock_guard<std::mutex> in(Internals::lockOf(h));
      nonblocking = h->nonblocking;
    }
    return Internals::read(h, data, length, nonblocking ? 0 : -1);
  });
}

int HID_API_EXPORT HID_API_CALL hid_set_nonblocking(hid_device* dev, int nonblock) {
  return onHandle(dev, false, [&](hid_device_* h) {
    std::lock_guard<std::mutex> in(Internals::lockOf(h));
    h->nonblocking = nonblock != 0;
    return 0;
  });
}

int HID_API_EXPORT HID_API_CALL hid_send_feature_report(hid_device* dev, const unsigned char* data,
                                                        size_t length) {
  return onHandle(dev, false, [&](hid_device_* h) {
    if (data == nullptr || length == 0) return -1;
    int n = h->device->setFeatureReport(data, length);
    if (n < 0) Internals::setError(h, L"set feature report failed");
    return n;
  });
}

int HID_API_EXPORT HID_API_CALL hid_get_feature_report(hid_device* dev, unsigned char* data, size_t length) {
  return onHandle(dev, false, [&](hid_device_* h) {
    if (data == nullptr || length == 0) return -1;
    int n = h->device->getFeatureReport(data, length);
    if (n < 0) Internals::setError(h, L"get feature report failed");
    return n;
  });
}

int HID_API_EXPORT HID_API_CALL hid_get_input_report(hid_device* dev, unsigned char* data, size_t length) {
  return onHandle(dev, false, [&](hid_device_* h) {
    if (data == nullptr || length == 0) return -1;
    // Unlike the feature report calls, a failure here sets no error text.
    return h->device->getInputReport(data, length);
  });
}

void HID_API_EXPORT HID_API_CALL hid_close(hid_device* dev) { Internals::close(dev); }

namespace {

int copyString(hid_device* dev, std::wstring devbench::HidIdentity::*field, wchar_t* string, size_t maxlen) {
  return onHandle(dev, false, [&](hid_device_* h) {
    if (string == nullptr || maxlen == 0) return -1;
    if (!h->device->answersStringRequests()) {
      Internals::setError(h, L"string request failed");
      return -1;
    }
    const std::wstring& text = h->device->identity().*field;
    // maxlen counts characters with the terminator: a 10-character serial and maxlen 5 give 4
    // characters and the zero. The cut is not reported; the call still returns 0.
    size_t n = std::min(text.size(), maxlen - 1);
    std::wmemcpy(string, text.data(), n);
    string[n] = L'\0';
    return 0;
  });
}

}  // namespace

int HID_API_EXPORT_CALL hid_get_manufacturer_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return copyString(dev, &devbench::HidIdentity::manufacturer, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_product_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return copyString(dev, &devbench::HidIdentity::product, string, maxlen);
}

int HID_API_EXPORT_CALL hid_get_serial_number_string(hid_device* dev, wchar_t* string, size_t maxlen) {
  return copyString(dev, &devbench::HidIdentity::serial, string, maxlen);
}

// Null for an unknown handle or a gone device, since the lambda then does not run. The result
// belongs to the handle and must not be freed, or used after hid_close.
struct hid_device_info HID_API_EXPORT* HID_API_CALL hid_get_device_info(hid_device* dev) {
  hid_device_info* info = nullptr;
  onHandle(dev, false, [&](hid_device_* h) {
    info = &h->info;
    return 0;
  });
  return info;
}

int HID_API_EXPORT_CALL hid_get_indexed_string(hid_device* dev, int, wchar_t*, size_t) {
  return onHandle(dev, false, [&](hid_device_* h) {
    Internals::setError(h, L"indexed strings are not supported");
    return -1;
  });
}

// With a null handle, gives the last failure of hid_init, hid_enumerate or an open; a later
// success does not clear it. Asking for an error is not counted as a call on the handle.
HID_API_EXPORT const wchar_t* HID_API_CALL hid_error(hid_device* dev) {
  if (dev == nullptr) {
    devbench::Registry& r = devbench::registry();
    std::lock_guard<std::mutex> guard(r.lock);
    return r.globalError.empty() ? L"Success" : r.globalError.c_str();
  }
  return Internals::lastError(dev);
}

HID_API_EXPORT const struct hid_api_version* HID_API_CALL hid_version(void) { return &kVersion; }

HID_API_EXPORT const char* HID_API_CALL hid_version_str(void) { return HID_API_VERSION_STR; }

}  // extern "C"

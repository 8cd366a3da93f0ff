// The abstract receiver that the four drivers implement, and the callback
// types that carry pad data from a receiver's thread to the host.
#pragma once

#include <json/value.h>

#include <string>

// The host's outlet for pad data; no context argument.
using PadDataCallback = void (*)(Json::Value padData);

// A receiver hands each PadData to its listener, with the user pointer that
// assignCallback gave it.
using ListenerFunction = void (*)(Json::Value data, void* user);

class QELReceiver {
 public:
  virtual ~QELReceiver() {}

  virtual Json::Value getKeypressCounts() = 0;
  virtual Json::Value start() = 0;
  virtual void stop() = 0;
  virtual bool connect(std::string id, bool bBeginReadThread) = 0;
  virtual bool disconnect() = 0;
  virtual void assignCallback(ListenerFunction listener, void* user) = 0;
  virtual Json::Value getSerialNumberList() = 0;
  virtual Json::Value getFactorySerialNumberList() = 0;
  virtual bool startTrainingMode() = 0;
  virtual Json::Value getSettings() = 0;
  virtual bool setSettings(int channel) = 0;
  virtual bool train(std::string serialNumber, int padNumber) = 0;
  virtual bool resetKeyPressCounts() = 0;

  // The device went away while connected (unplugged): the receiver reads
  // nothing more, and the middleware's next scan releases it and looks again.
  virtual bool isDeviceGone() { return false; }
};

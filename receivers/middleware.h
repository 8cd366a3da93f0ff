// The front object of the receiver side: finds and owns the one receiver,
// turns its answers into status replies and gates the flow of pad data.
#pragma once

#include "receivers/receiver.h"
#include "receivers/receiver_probes.h"

#include <json/value.h>

#include <atomic>
#include <string>

class QELHostMiddleware {
 public:
  QELHostMiddleware();  // with the probes of the drivers in this build
  explicit QELHostMiddleware(ReceiverProbes probes);
  virtual ~QELHostMiddleware();  // deletes the receiver, which stops and closes it

  QELHostMiddleware(const QELHostMiddleware&) = delete;
  QELHostMiddleware& operator=(const QELHostMiddleware&) = delete;

  virtual Json::Value scan();
  virtual Json::Value connect(std::string receiver);
  virtual Json::Value start();
  virtual Json::Value startTrainingMode();
  virtual Json::Value stop();
  virtual Json::Value getKeyPressCounts();
  virtual Json::Value resetKeyPressCounts();
  virtual Json::Value notYetImplemented1(int ignored);
  virtual Json::Value getSerialNumberList(std::string& receiver);
  virtual Json::Value getFactorySerialNumberList(int ignored);
  virtual Json::Value train(int padNumber, std::string serialNumber);
  virtual Json::Value getSettings();
  virtual Json::Value setSettings(int channel);
  virtual Json::Value notYetImplemented2(int ignored);
  virtual Json::Value notYetImplemented3();

  // A receiver whose device went away (unplugged) is released as the
  // destructor would, so that the next scan looks again; true when one was.
  bool releaseGoneReceiver();

  bool m_bTrainingMode = false;
  bool m_bBusyScanning = false;
  QELReceiver* m_pReceiver = nullptr;
  // Written on the reader thread, read on the receivers' data threads.
  std::atomic<PadDataCallback> m_pResponseCallback{nullptr};
  std::atomic<bool> m_bReturnResponses{false};

 private:
  ReceiverProbes m_probes;
};

Json::Value buildScanResultJSONVal(std::string status, Json::Value receivers);
Json::Value buildPadIdJSONVal(std::string status, std::string padId);
std::string extractRFReceiver(Json::Value receivers);

void RFListenerFunction(Json::Value data, void* user);
void QELIRListenerFunction(Json::Value data, void* user);
void EIIRListenerFunction(Json::Value data, void* user);

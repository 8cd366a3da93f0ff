// The EI IR receiver: an infrared base station on a serial COM port that
// sends each keypad press as a line of text ending in CR LF. Every chunk the
// port's read thread receives becomes one vote at once, on that thread;
// there is no poll timer and no queue. Nothing is ever written to it.
#pragma once

#include "receivers/receiver.h"
#include "receivers/serial/com_port.h"

#include <json/value.h>

#include <cstdint>
#include <string>
#include <vector>

class QELReceiverEIIR : public QELReceiver {
 public:
  static constexpr int kScanTimeoutMs = 4000;
  static constexpr int kConnectTimeoutMs = 5000;

  QELReceiverEIIR() = default;
  // Closes the port, which ends its threads before the fields go.
  ~QELReceiverEIIR() override;

  Json::Value getKeypressCounts() override;
  Json::Value start() override;
  void stop() override;
  bool connect(std::string id, bool bBeginReadThread) override;
  bool disconnect() override;
  void assignCallback(ListenerFunction listener, void* user) override;
  Json::Value getSerialNumberList() override;
  Json::Value getFactorySerialNumberList() override;
  bool startTrainingMode() override { return false; }
  Json::Value getSettings() override;
  bool setSettings(int /*channel*/) override { return false; }
  bool train(std::string /*serialNumber*/, int /*padNumber*/) override { return false; }
  bool resetKeyPressCounts() override { return false; }
  bool isDeviceGone() override { return m_comPort.hungUp(); }

  // The first COM port that answers the detection: a DriverScanReply, or
  // {"status": "notconnected"}.
  static Json::Value scan();
  bool connect(int port, bool bBeginReadThread);

  // A PortDataCallback; user is the receiver.
  static void OnComPortData(std::vector<unsigned char>* received, void* user);
  static std::string extractPadId(const std::string& packet);
  static std::string extractKeyId(const std::string& packet);
  static Json::Value makeVoteJson(std::string packet);

  QELComPort m_comPort;
  ListenerFunction m_listener = nullptr;
  void* m_pUser = nullptr;
  int32_t m_nBaudRate = 0;
  int32_t m_nStopBits = 0;
  int32_t m_nParity = 0;
  int32_t m_nDataBits = 0;
};

// The first line of a chunk that starts with "33", without its CR LF; empty
// when there is none.
std::string extractEIIRPacket(const std::vector<unsigned char>& chunk);

// Test support: a receiver of the tests' own, behind the receiver interface.
#pragma once

#include "receivers/receiver.h"
#include "receivers/status_reply.h"

#include <json/value.h>

#include <functional>
#include <string>
#include <vector>

namespace qeltest {

// A receiver that answers every operation with the same boolean (and a
// recognisable JSON value) and records what was asked of it.
class FakeReceiver : public QELReceiver {
 public:
  // The event list is borrowed and must outlive the receiver, whose destructor still writes to it.
  // Several receivers can share one list; the name prefix tells them apart and keeps their calls
  // in one order.
  FakeReceiver(std::string name, std::vector<std::string>* events, bool answer = true)
      : name_(std::move(name)), events_(events), answer_(answer) {}
  // Also runs onEvent, so whatever that function captures must still be alive here.
  ~FakeReceiver() override { record("destroyed"); }

  Json::Value getKeypressCounts() override { return reply("getKeypressCounts"); }
  Json::Value start() override {
    record("start");
    // Success and failure differ in the status text, "1" or "0", not in the type returned.
    return answer_ ? buildStatusJSONVal("1", "started") : buildStatusJSONVal("0", "start failed");
  }
  void stop() override { record("stop"); }
  bool connect(std::string id, bool bBeginReadThread) override {
    // For a receiver named a, connect("0", true) is recorded as "a:connect(0,read)".
    record("connect(" + id + "," + (bBeginReadThread ? "read" : "noread") + ")");
    return answer_;
  }
  bool disconnect() override { return flag("disconnect"); }
  void assignCallback(ListenerFunction listener, void* user) override {
    record("assignCallback");
    // Only stored: the fake never calls the listener, so a test that wants a vote delivered calls
    // listener_ with user_ itself.
    listener_ = listener;
    user_ = user;
  }
  Json::Value getSerialNumberList() override { return reply("getSerialNumberList"); }
  Json::Value getFactorySerialNumberList() override { return reply("getFactorySerialNumberList"); }
  bool startTrainingMode() override { return flag("startTrainingMode"); }
  Json::Value getSettings() override { return reply("getSettings"); }
  bool setSettings(int channel) override { return flag("setSettings(" + std::to_string(channel) + ")"); }
  bool train(std::string serialNumber, int padNumber) override {
    return flag("train(" + serialNumber + "," + std::to_string(padNumber) + ")");
  }
  bool resetKeyPressCounts() override { return flag("resetKeyPressCounts"); }

  ListenerFunction listener_ = nullptr;
  void* user_ = nullptr;
  std::function<void(const std::string& what)> onEvent;  // called as each call is recorded

 private:
  // The event is in the list before onEvent runs, so the hook can already see it there. The hook
  // gets the text without the name prefix.
  void record(const std::string& what) {
    events_->push_back(name_ + ":" + what);
    if (onEvent) onEvent(what);
  }
  bool flag(const std::string& what) {
    record(what);
    return answer_;
  }
  // Does not depend on answer_: even a refusing receiver named a returns {"from":"a.getSettings"}
  // for getSettings.
  Json::Value reply(const std::string& what) {
    record(what);
    Json::Value v(Json::objectValue);
    v["from"] = name_ + "." + what;
    return v;
  }

  std::string name_;
  std::vector<std::string>* events_;
  bool answer_;
};

}  // namespace qeltest

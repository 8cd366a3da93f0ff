// The PELM RF receiver under test: against the simulated base on the bench,
// or with frames that the test hands to its poll-timer routine itself.
#pragma once

#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/read_usb.h"
#include "tests/receivers/pelm_bench_support.h"

#include <gtest/gtest.h>
#include <json/json.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

using namespace std::chrono_literals;

inline std::string jsonText(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// [0x02, directive, LEN, payload, CRC high, CRC low], as the read thread queues it.
inline Bytes replyFrame(unsigned char directive, const Bytes& payload) {
  return CQELDirHelper().BuildPacket(payload, directive);
}

// A keypad press frame: bytes 5 (revision minor), 6 (status), 7 to 9
// (serial), 13 (key), 14 (pad id byte), 15 (sequence byte).
struct PressBytes {
  unsigned char directive = 0x90;
  uint32_t serial = 0;
  unsigned char status = 0x39;  // revision major 1, charge level 3, charge flag
  unsigned char revMinor = 4;
  char key = '1';
  unsigned char pad = 1;
  unsigned char sequence = 1;
};

inline Bytes pressFrame(const PressBytes& p) {
  return replyFrame(p.directive, {0x01, 0x00, p.revMinor, p.status, static_cast<unsigned char>(p.serial >> 16),
                                  static_cast<unsigned char>(p.serial >> 8), static_cast<unsigned char>(p.serial),
                                  0x00, 0x00, 0x00, static_cast<unsigned char>(p.key), p.pad, p.sequence});
}

// The votes a receiver hands to its listener.
class VoteSink {
 public:
  static void listener(Json::Value data, void* user) {
    auto* self = static_cast<VoteSink*>(user);
    std::lock_guard<std::mutex> guard(self->lock_);
    self->votes_.push_back(std::move(data));
    self->changed_.notify_all();
  }
  bool waitFor(size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock<std::mutex> guard(lock_);
    return changed_.wait_for(guard, limit, [&] { return votes_.size() >= n; });
  }
  std::vector<std::string> texts() {
    std::lock_guard<std::mutex> guard(lock_);
    std::vector<std::string> out;
    for (const auto& v : votes_) out.push_back(jsonText(v));
    return out;
  }
  size_t size() {
    std::lock_guard<std::mutex> guard(lock_);
    return votes_.size();
  }

 private:
  std::mutex lock_;
  std::condition_variable changed_;
  std::vector<Json::Value> votes_;
};

// The vote text of a press as the Data model gives it.
inline std::string voteText(const std::string& charge, const std::string& joined, const std::string& keyId,
                            const std::string& padId, const std::string& rev, const std::string& serial) {
  return "[{\"charge\":\"" + charge + "\",\"joined\":\"" + joined + "\",\"keyid\":\"" + keyId + "\",\"padid\":\"" +
         padId + "\",\"rev\":\"" + rev + "\",\"serialnum\":\"" + serial + "\"}]";
}

// A receiver with a read-thread object that runs no thread: the test puts
// frames in its queue and runs the poll timer's routine itself.
class TickedReceiver {
 public:
  TickedReceiver() {
    receiver.m_pReadThread = new QELReadUSB();
    receiver.assignCallback(VoteSink::listener, &votes);
  }
  void feed(const Bytes& frame) {
    std::lock_guard<std::mutex> guard(*receiver.m_pReadThread->m_pQueueLock);
    receiver.m_pReadThread->m_frameQueue.push_back(frame);
  }
  void tick() { QELReceiverRF::TimerRoutine(&receiver, true); }
  void accepting(bool votes, bool training) {
    receiver.m_bAcceptingVotes = votes;
    receiver.m_bTraining = training;
  }
  size_t queued() {
    std::lock_guard<std::mutex> guard(*receiver.m_pReadThread->m_pQueueLock);
    return receiver.m_pReadThread->m_frameQueue.size();
  }

  VoteSink votes;
  QELReceiverRF receiver;  // last: destroyed first, while the sink still exists
};

// A receiver against the simulated base behind the virtual bridge.
class ReceiverRFBenchTest : public ::testing::Test {
 protected:
  // Short enough that taking a receiver down does not wait out a long read.
  static constexpr uint32_t kReadTimeoutMs = 300;

  void SetUp() override {
    devbench::resetViolations();
    rig_ = devbench::attachPelmRig();
    receiver_ = makeReceiver();
  }

  void TearDown() override {
    joinErrorReply();
    receiver_.reset();
    devbench::failInit(false);
    devbench::detachAll();
    EXPECT_EQ(0u, devbench::openHandles());
    EXPECT_EQ(0, devbench::violations().total());
  }

  std::unique_ptr<QELReceiverRF> makeReceiver() {
    auto r = std::make_unique<QELReceiverRF>();
    r->m_linkReadTimeoutMs = kReadTimeoutMs;
    r->assignCallback(VoteSink::listener, &votes_);
    return r;
  }

  // Replaces the rig by one with this bridge identity.
  void attach(const devbench::HidIdentity& identity) {
    devbench::detachAll();
    rig_ = devbench::attachPelmRig({}, identity);
  }

  void connect() { ASSERT_TRUE(receiver_->connect("0", true)); }

  devbench::PelmBase& base() { return *rig_.base; }

  bool press(uint32_t serial, char key, int kind = 0) {
    devbench::PelmKeypadPress p;
    p.serial = serial;
    p.key = key;
    p.kind = kind;
    return base().press(p);
  }

  // The base answers the next packet it receives with this base error
  // instead of its reply. Call before the request; it waits on a thread.
  void answerNextWithError(uint8_t code) {
    base().setSilent(true);
    size_t before = base().received().size();
    errorReply_ = std::thread([this, before, code] {
      if (!base().waitForReceived(before + 1, 20s)) return;
      base().setSilent(false);
      base().sendBaseError(code);
    });
  }
  void joinErrorReply() {
    if (errorReply_.joinable()) errorReply_.join();
  }

  // One exchange with the base: its reply follows every frame the base sent
  // before it, and the poll timer hands frames over in line order, so once it
  // returns those frames have all been handled.
  void sync() { ASSERT_TRUE(receiver_->getSettings().isString()) << "the base did not answer"; }

  // Waits until the keypress map holds `total` presses in all.
  bool waitForCounted(unsigned total, std::chrono::milliseconds limit = 20s) {
    auto until = std::chrono::steady_clock::now() + limit;
    for (;;) {
      unsigned n = 0;
      for (const auto& [serial, count] : receiver_->keypressMap()) n += count;
      if (n >= total) return true;
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(5ms);
    }
  }

  LogCapture log_;
  VoteSink votes_;
  devbench::PelmRig rig_;
  std::thread errorReply_;
  std::unique_ptr<QELReceiverRF> receiver_;
};

}  // namespace qeltest

// A simulated RF Gen3 receiver on the bench with the debug output captured:
// the set-up the Gen3 read-thread and driver tests share.
#pragma once

#include "receivers/drivers/receiver_gen3.h"
#include "receivers/protocol/gen3_reports.h"
#include "receivers/protocol/read_usb_gen3.h"
#include "tests/receivers/receiver_rf_support.h"
#include "tools/devbench/gen3_base.h"

#include <gtest/gtest.h>
#include <hidapi.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace qeltest {

// A 64-byte input report, bytes given by index, with its CRC low byte first.
inline Bytes gen3Report(unsigned char kind, const std::vector<std::pair<size_t, unsigned char>>& bytes = {}) {
  Bytes r(62, 0);
  r[0] = kind;
  for (const auto& [at, value] : bytes) r[at] = value;
  gen3::appendCrc(r, gen3::packetCrc(r));
  return r;
}

inline std::string gen3VoteText(const std::string& padId, const std::string& keyId, const std::string& charge,
                                const std::string& serial) {
  return voteText(charge, "0", keyId, padId, "0.0", serial);
}

class Gen3BenchTest : public ::testing::Test {
 protected:
  // Short, so that stopping a read thread does not wait out a long read.
  static constexpr int kReadTimeoutMs = 200;

  void SetUp() override {
    devbench::resetViolations();
    base_ = devbench::attachGen3Base();
  }

  void TearDown() override {
    receiver_.reset();
    devbench::detachAll();
    EXPECT_EQ(0u, devbench::openHandles());
    EXPECT_EQ(0, devbench::violations().total());
  }

  QELReceiverRFGen3& receiver() {
    if (!receiver_) {
      receiver_ = std::make_unique<QELReceiverRFGen3>();
      receiver_->m_readTimeoutMs = kReadTimeoutMs;
      receiver_->assignCallback(VoteSink::listener, &votes_);
    }
    return *receiver_;
  }

  void connect() { ASSERT_TRUE(receiver().connect("0", true)); }

  devbench::Gen3Base& base() { return *base_; }

  void press(uint32_t serial, uint16_t pad, const std::string& key, uint8_t charge = 3) {
    devbench::Gen3Press p;
    p.serial = serial;
    p.padId = pad;
    p.key = key;
    p.charge = charge;
    base().press(p);
  }

  // The reports the receiver has taken since `from`.
  std::vector<devbench::Gen3Received> receivedFrom(size_t from) {
    auto all = base().received();
    return std::vector<devbench::Gen3Received>(all.begin() + static_cast<long>(std::min(from, all.size())), all.end());
  }

  // One exchange with the receiver: its reply follows every report sent
  // before it, and the poll timer hands reports over in order, so once it
  // returns those reports have all been handled.
  void sync() { ASSERT_TRUE(receiver().getSettings().isString()) << "the receiver did not answer"; }

  LogCapture log_;
  VoteSink votes_;
  std::shared_ptr<devbench::Gen3Base> base_;
  std::unique_ptr<QELReceiverRFGen3> receiver_;
};

}  // namespace qeltest

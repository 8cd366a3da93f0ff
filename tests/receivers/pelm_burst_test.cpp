// A burst of presses through the host's test build while the browser keeps
// sending requests, on a machine kept busy. At the line's full rate the
// host's read thread must get the processor every hundred milliseconds or so,
// or the bridge's input queue overflows as the kernel's would. The test runs
// alone (see CMakeLists.txt) and brings its own load.
#include "tests/receivers/bench_host.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;

// One spinning thread per processor while it lives.
class BusyMachine {
 public:
  BusyMachine() {
    const unsigned n = std::max(2u, std::thread::hardware_concurrency());
    for (unsigned i = 0; i < n; ++i) {
      spinners_.emplace_back([this] {
        while (!stop_.load(std::memory_order_relaxed)) {
        }
      });
    }
  }
  ~BusyMachine() {
    stop_ = true;
    for (auto& t : spinners_) t.join();
  }

 private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> spinners_;
};

// Many keypads pressed as fast as the line carries the presses while the
// browser keeps sending requests and every processor is busy: every press is
// one vote frame, in press order, and every frame is whole.
TEST(PelmHost, BurstOfPressesWhileTheBrowserSendsRequests) {
  constexpr int kKeypads = 24;
  constexpr int kRounds = 20;
  BenchHost host;
  std::vector<std::pair<std::string, int>> keypads;
  std::string list = "[";
  for (int k = 0; k < kKeypads; ++k) {
    char serial[8];
    std::snprintf(serial, sizeof serial, "%06x", 0x100000 + k * 0x1111);
    keypads.emplace_back(serial, k + 1);
    list += std::string(k ? "," : "") + "{\"padid\":" + std::to_string(k + 1) + ",\"serial\":\"" + serial + "\"}";
  }
  list += "]";
  host.attachBase(keypads);
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  std::vector<std::string> expected;
  auto busy = std::make_unique<BusyMachine>();
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeypads; ++k) {
      const int key = (r + k) % 7;
      ASSERT_TRUE(host.control.send("press " + keypads[k].first + " " + static_cast<char>('1' + key)));
      expected.push_back(vote("onVote", "3", "1", kAnswers[key], k + 1, keypads[k].first));
    }
  }
  // The presses are queued in the base and go out back to back; meanwhile:
  int versions = 0, lists = 0;
  for (int r = 0; r < kRounds; ++r) {
    host.send(R"({"message":"isVersionVorlenSupported","callback":"onVersion"})");
    ++versions;
    if (r % 4 == 0) {
      host.send(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})");
      ++lists;
    }
    if (r % 7 == 3) host.send(R"({"message":"start","callback":"onVote"})");
  }
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ("ok 1", host.control.nextReply()) << "press " << i;

  ASSERT_TRUE(host.waitUnder("onVote", expected.size()))
      << host.countUnder("onVote") << " votes; input reports the reader did not take in time: "
      << host.control.command("dropped");
  ASSERT_TRUE(host.waitUnder("onVersion", versions)) << host.countUnder("onVersion") << " of " << versions;
  ASSERT_TRUE(host.waitUnder("onList", lists));
  busy.reset();
  // One exchange more: every press frame was on the line before its reply.
  EXPECT_EQ(envelope("onList", list),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));

  EXPECT_EQ(expected, host.under("onVote"));
  for (const auto& f : host.under("onVersion")) EXPECT_EQ(envelope("onVersion", kVersion), f);
  for (const auto& f : host.under("onList")) EXPECT_EQ(envelope("onList", list), f);
  std::vector<std::string> all = host.frames();
  EXPECT_EQ(size_t{1 + 1} + expected.size() + versions + lists + 1, all.size()) << "nothing else was written";
  EXPECT_FALSE(host.strayBytes());
  EXPECT_EQ(0, host.closeInputAndWait());
}

}  // namespace

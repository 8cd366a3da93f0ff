// Faults that once lost or invented votes, through the host's test build and
// the simulated receivers: a frame cut short on either bridge link, and a
// receiver unplugged and plugged in again during the lesson.
#include "tests/receivers/bench_host.h"

#include <gtest/gtest.h>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;

const std::string kQelIrConnected = R"({"receivers":[{"receiver":"0"},{"type":"QEL IR"}],"status":"connected"})";
const std::string kGen3Connected = R"({"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}],"status":"connected"})";
const std::string kNotConnected = R"({"receivers":[],"status":"notconnected"})";
const std::string kAlreadyInPlace =
    status("0", "Receiver object already in place. Do not want to call open() on already opened Hid device.");

std::string irVote(const std::string& callback, const std::string& key, int pad) {
  return envelope(callback, "[{\"keyid\":\"" + key + "\",\"padid\":\"" + std::to_string(pad) + "\"}]");
}

std::string scan(BenchHost& host) { return host.request(R"({"message":"scan","callback":"onScan"})", "onScan"); }

// One short frame, then presses 50 ms apart: every press after it arrives,
// and nothing else (pads and keys the base never sent were once made up from
// the short frame joined with the next ones).
TEST(VoteFaults, QelIrAShortFrameLosesNoPressAndInventsNoVote) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  ASSERT_EQ("ok", host.control.command("qelir attach"));
  ASSERT_EQ(envelope("onScan", kQelIrConnected), scan(host));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  ASSERT_EQ("ok", host.control.command("qelir corrupt short 1"));
  std::vector<std::string> expected;
  for (int i = 0; i < 30; ++i) {
    const int pad = 100 + i;
    const int key = i % 7;
    ASSERT_EQ("ok 1", host.control.command("qelir press " + std::to_string(pad) + " " + std::to_string(key + 1)));
    if (i > 0) expected.push_back(irVote("onVote", kAnswers[key], pad));  // the first went out cut short
    std::this_thread::sleep_for(50ms);
  }
  // A last press, once the others are out: anything still to come from
  // them would come before it.
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));
  ASSERT_EQ("ok 1", host.control.command("qelir press 9 2"));
  expected.push_back(irVote("onVote", "B", 9));
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));
  syncRequests(host, "after");
  EXPECT_EQ(expected, host.under("onVote"));
  EXPECT_EQ(0, host.closeInputAndWait());
}

// Every fourth frame cut short, the frames close behind one another: each
// short frame is dropped and the good one after it still arrives.
TEST(VoteFaults, PelmShortFramesLoseOnlyThemselves) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}, {"def012", 2}});
  ASSERT_EQ(envelope("onScan", kConnected), scan(host));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  std::vector<std::string> expected;
  for (int i = 0; i < 200; ++i) {
    const bool first = i % 2 == 0;
    if (i % 4 == 3) {
      ASSERT_EQ("ok", host.control.command("corrupt short 1"));
    }
    ASSERT_EQ("ok 1", host.control.command(std::string("press ") + (first ? "00abcd " : "def012 ") +
                                           static_cast<char>('1' + i % 7)));
    if (i % 4 != 3) expected.push_back(vote("onVote", "3", "1", kAnswers[i % 7], first ? 1 : 2, first ? "00abcd" : "def012"));
  }
  ASSERT_EQ(150u, expected.size());
  host.waitUnder("onVote", expected.size(), 20s);
  // The keypad list is one exchange after every press on the line.
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"00abcd"},{"padid":2,"serial":"def012"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(expected, host.under("onVote")) << "each unspoiled press once, in press order";
  EXPECT_EQ(50u, host.countInLog("CRC error. CRC was NOT equal to msgCRC."));
  EXPECT_EQ(0u, host.countInLog("Invalid STX.  Flushing buffers."));
  EXPECT_EQ(0, host.closeInputAndWait());
}

// Each kind of receiver: found, voting, unplugged, plugged in again. The
// scan after the unplug finds nothing, the one after the replug finds it
// again and its votes arrive; while it is there, "scan" is still refused.
TEST(VoteFaults, AnUnpluggedReceiverIsFoundAgainWhenPluggedBackIn) {
  struct Kind {
    const char* name;
    const char* attach;
    std::string connected;
    const char* press;
    std::string vote;
    const char* unplug;
    const char* gone;  // what the host writes when it notices
    const char* replug;
    std::string reconnected;  // empty: any port of an EI IR receiver
  };
  const Kind kinds[] = {
      {"PELM RF", "attach", kConnected, "press 00abcd 2", vote("onVote", "3", "1", "B", 1, "00abcd"), "unplug",
       "The device does not answer any more (unplugged).", "replug", kConnected},
      {"QEL IR", "qelir attach", kQelIrConnected, "qelir press 21 3", irVote("onVote", "C", 21), "qelir unplug",
       "The device does not answer any more (unplugged).", "qelir replug", kQelIrConnected},
      {"RF Gen3", "gen3 attach", kGen3Connected, "gen3 press a1b2c3 7 B",
       envelope("onVote", R"([{"charge":"192","joined":"0","keyid":"B","padid":"7","rev":"0.0","serialnum":"a1b2c3"}])"),
       "gen3 unplug", "The device does not answer any more (unplugged).", "gen3 attach", kGen3Connected},
      {"EI IR", "eiir attach", R"({"receivers":[{"receiver":"100"},{"type":"eI IR"}],"status":"connected"})",
       "eiir press 17 A", irVote("onVote", "A", 17), "eiir hangup", "the serial device hung up", "eiir attach",
       ""},  // on whichever port the new pseudo-terminal stands for
  };
  for (const Kind& kind : kinds) {
    SCOPED_TRACE(kind.name);
    BenchHost host;
    ASSERT_TRUE(host.control.acceptHost(kLimit));
    const std::string attached = host.control.command(kind.attach);
    ASSERT_EQ(0u, attached.rfind("ok", 0)) << attached;
    if (std::string(kind.name) == "PELM RF") {
      ASSERT_EQ("ok", host.control.command("keypad 00abcd 1"));
    }
    ASSERT_EQ(envelope("onScan", kind.connected), scan(host));
    EXPECT_EQ(envelope("onScan", kAlreadyInPlace), scan(host)) << "a receiver that is there stays";

    // The EI IR receiver's answer to the opening of its port may come as a
    // vote with pad and key "0" after start: only the presses count.
    auto presses = [&] {
      std::vector<std::string> out;
      for (const auto& v : host.under("onVote")) {
        if (v != irVote("onVote", "0", 0)) out.push_back(v);
      }
      return out;
    };
    auto waitForPresses = [&](size_t n) {
      const auto until = Clock::now() + kLimit;
      while (presses().size() < n && Clock::now() < until) std::this_thread::sleep_for(10ms);
      return presses().size() >= n;
    };

    host.send(R"({"message":"start","callback":"onVote"})");
    syncRequests(host, "started");
    ASSERT_EQ("ok 1", host.control.command(kind.press));
    ASSERT_TRUE(waitForPresses(1));

    ASSERT_EQ("ok", host.control.command(kind.unplug));
    ASSERT_TRUE(host.waitForLog(kind.gone));
    EXPECT_EQ(envelope("onScan", kNotConnected), scan(host)) << "released, and nothing is plugged in";
    EXPECT_EQ(1u, host.countInLog("the receiver's device is gone (unplugged). Releasing it."));

    const std::string replugged = host.control.command(kind.replug);
    ASSERT_EQ(0u, replugged.rfind("ok", 0)) << replugged;
    const std::string rescanned = scan(host);
    if (kind.reconnected.empty()) {
      ASSERT_NE(std::string::npos, rescanned.find(R"({"type":"eI IR"}],"status":"connected"})")) << rescanned;
    } else {
      ASSERT_EQ(envelope("onScan", kind.reconnected), rescanned);
    }
    host.send(R"({"message":"start","callback":"onVote"})");
    syncRequests(host, "restarted");
    ASSERT_EQ("ok 1", host.control.command(kind.press));
    ASSERT_TRUE(waitForPresses(2));
    EXPECT_EQ((std::vector<std::string>{kind.vote, kind.vote}), presses());
    EXPECT_EQ(0, host.closeInputAndWait());
  }
}

}  // namespace

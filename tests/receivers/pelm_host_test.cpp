// End to end: the host's test build with a simulated PELM RF base, through
// the middleware, the driver, the bridge layer and the virtual CP2110.
#include "tests/receivers/bench_host.h"

#include <gtest/gtest.h>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;
using devbench::BenchControl;
TEST(PelmHost, ScanStartVotesStopAndAnOrderlyEnd) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}, {"def012", 2}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));

  host.send(R"({"message":"start","callback":"onVote"})");
  // start brings no frame of its own under onVote, or the final comparison would show it, so this
  // exchange is what makes sure it was handled before the first press.
  syncRequests(host, "started");
  std::vector<std::string> expected;
  // Keypads alternate while the keys run through seven, and as seven is odd each keypad presses
  // each key exactly once: i = 0 is key 1 on 00abcd, i = 7 is key 1 on def012.
  for (int i = 0; i < 14; ++i) {
    const bool first = i % 2 == 0;
    ASSERT_EQ("ok 1", host.control.command(std::string("press ") + (first ? "00abcd " : "def012 ") +
                                           static_cast<char>('1' + i % 7)));
    expected.push_back(vote("onVote", "3", "1", kAnswers[i % 7], first ? 1 : 2, first ? "00abcd" : "def012"));
  }
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));

  host.send(R"({"message":"stop"})");
  // stop was sent without a callback, so again only a further exchange shows that it was handled
  // before the next presses.
  syncRequests(host, "stopped");
  for (int i = 0; i < 3; ++i) ASSERT_EQ("ok 1", host.control.command("press 00abcd 1"));
  // The list reply comes after those presses on the line and is handled
  // after them, so any vote they made would be out by now.
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"00abcd"},{"padid":2,"serial":"def012"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(expected, host.under("onVote")) << "in press order, none lost, none twice, none after stop";

  EXPECT_EQ(0, host.closeInputAndWait());
  // The packets are read only after the host has hung up, so that its last one is among them.
  EXPECT_TRUE(host.control.waitForHangUp(kLimit));
  std::vector<BenchControl::Packet> packets = host.control.packets();
  ASSERT_FALSE(packets.empty());
  EXPECT_EQ(0x04, packets.back().directive) << "the base is told to disconnect, last";
  for (const auto& p : packets) EXPECT_TRUE(p.good);
  EXPECT_FALSE(host.strayBytes());
  EXPECT_EQ(1u, host.countInLog("disconnect() succeeded. inside QELReceiverRF destructor."));
  // Timer, read thread, then the bridge: the close is the last step.
  std::string log = host.log();
  // Both searches give offsets into one log text, so the smaller offset is the line written
  // earlier.
  size_t readerEnded = log.find("Exiting Run(). If bc of an error");
  size_t closed = log.find("calling HidUart_Close() from within QELReceiverRF::DisconnectBase()");
  EXPECT_NE(std::string::npos, readerEnded);
  EXPECT_LT(readerEnded, closed);
}

// The signals reach the host's own watch, not the bench's threads, whether a
// receiver is in place or not: an orderly stop, the receiver taken down.
TEST(PelmHost, AStopSignalEndsTheHostInOrderWhenIdle) {
  const std::pair<int, const char*> rows[] = {{SIGTERM, "SIGTERM received"}, {SIGINT, "SIGINT received"},
                                              {SIGHUP, "SIGHUP received"}};
  // Six runs, each with a fresh host, since every run ends with its host gone.
  for (bool connected : {false, true}) {
    for (const auto& [sig, line] : rows) {
      SCOPED_TRACE(std::string(line) + (connected ? ", connected" : ", no receiver"));
      BenchHost host;
      host.attachBase();
      if (connected) {
        EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
      }
      // An exchange first, so that the signal meets a host that is up and has no request pending.
      syncRequests(host, "idle");
      host.signal(sig);
      // An exit code of 0 shows that the host ended by itself and was not killed by the signal's
      // default action.
      EXPECT_EQ(0, host.waitForExit());
      EXPECT_EQ(1u, host.countInLog(line));
      // The line comes from the receiver's destructor, so it is expected once after a scan that
      // found the base and not at all without one.
      EXPECT_EQ(connected ? 1u : 0u, host.countInLog("disconnect() succeeded. inside QELReceiverRF destructor."));
    }
  }
}

TEST(PelmHost, TrainingModeTrainAndKeypadList) {
  BenchHost host;
  host.attachBase();
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));

  // Two callbacks in one request: the reply goes under onTraining, later presses under onPad.
  EXPECT_EQ(envelope("onTraining", status("1", "Successfully put RF receiver into training mode.")),
            host.request(R"({"message":"startTrainingMode","callback":"onTraining","responsecallback":"onPad"})",
                         "onTraining"));
  // Asks the base itself, so the mode is confirmed apart from the host's own reply.
  EXPECT_EQ("ok 3", host.control.command("mode"));
  ASSERT_EQ("ok 1", host.control.command("press a1b2c3 1"));
  ASSERT_TRUE(host.waitUnder("onPad", 1));
  // The keypad has not been trained yet, so its press carries pad id 0; after training the same
  // serial comes with 7.
  EXPECT_EQ(vote("onPad", "4", "0", "A", 0, "a1b2c3"), host.under("onPad")[0]);

  EXPECT_EQ(envelope("onList", status("0", "Unavailable while in training mode.")),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));

  EXPECT_EQ(envelope("onTrain", R"({"padid":"7","status":"1"})"),
            host.request(R"({"message":"train","padid":"7","serialnumber":"a1b2c3","callback":"onTrain"})",
                         "onTrain"));
  EXPECT_EQ("ok a1b2c3:7", host.control.command("keypads"));
  // Votes now go under the callback of the train request.
  ASSERT_EQ("ok 1", host.control.command("press a1b2c3 2"));
  // Two frames, because the reply to train is already under onTrain as entry 0 and the vote
  // follows as entry 1.
  ASSERT_TRUE(host.waitUnder("onTrain", 2));
  EXPECT_EQ(vote("onTrain", "3", "1", "B", 7, "a1b2c3"), host.under("onTrain")[1]);

  // stop also ends training mode, so the list request that was refused above is answered now.
  host.send(R"({"message":"stop"})");
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"a1b2c3"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

TEST(PelmHost, BadFramesFromTheBaseAreDroppedAndTheNextGoodOneHandled) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");

  // Each fault alone on the line, then a good press once the host has dealt
  // with it (a flush after a bad header takes what is behind it too).
  struct Fault {
    // Frame bytes are given in hex while the log prints decimal: "frame 55 -" is reported as
    // directive 85, which is 0x55.
    const char* command;
    const char* logged;
  } faults[] = {
      {"corrupt stx 1", "Invalid STX.  Flushing buffers."},
      {"corrupt directive 1", "Invalid directive received: 148"},
      {"corrupt crc 1", "CRC error. CRC was NOT equal to msgCRC."},
      {"frame 55 -", "Invalid directive received: 85"},
      {"frame 90 010203", "TimerRoutine dropped a frame too short for its directive"},
      {"frame 81 01", "TimerRoutine dropped a frame too short for its directive"},
      {"error 35", "TimerRoutine detected an error from the receiver"},
  };
  size_t votes = 0;
  for (const Fault& f : faults) {
    // Taken before the fault is sent, because two rows share one log text. The row with directive
    // 81 must wait for a second such line and not be satisfied by the one from directive 90.
    const size_t before = host.countInLog(f.logged);
    ASSERT_EQ("ok", host.control.command(f.command));
    // rfind with position 0 tests for a prefix. A corrupt command needs a press to spoil; the
    // frame and error commands put something on the line themselves.
    if (std::string(f.command).rfind("corrupt", 0) == 0) {
      ASSERT_EQ("ok 1", host.control.command("press 00abcd 1"));  // the press that comes out corrupted
    }
    ASSERT_TRUE(host.waitForLog(f.logged, before + 1)) << f.command;
    // Key 3 gives answer C while the corrupted press uses key 1, so a bad frame that got through
    // as a vote would stand out in the final comparison.
    ASSERT_EQ("ok 1", host.control.command("press 00abcd 3"));
    ASSERT_TRUE(host.waitUnder("onVote", ++votes)) << f.command;
  }
  EXPECT_EQ(envelope("onList", R"([{"padid":1,"serial":"00abcd"}])"),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  // One good vote for each of the seven faults and nothing else, so neither a lost good press nor
  // a bad one let through goes unnoticed.
  EXPECT_EQ(std::vector<std::string>(votes, vote("onVote", "3", "1", "C", 1, "00abcd")), host.under("onVote"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

// With the base gone, each request must still get a failure reply under its own callback instead
// of leaving the browser waiting, and closing the input must still end the host with code 0.
TEST(PelmHost, ABaseThatIsUnpluggedFailsRequestsAndTheHostStillEnds) {
  BenchHost host;
  host.attachBase({{"00abcd", 1}});
  EXPECT_EQ(envelope("onScan", kConnected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  ASSERT_EQ("ok", host.control.command("unplug"));
  EXPECT_EQ(envelope("onList", status("0", "Error occurred attempting to process Directive 10.")),
            host.request(R"({"message":"getSerialNumberList","data":0,"callback":"onList"})", "onList"));
  EXPECT_EQ(envelope("onTrain", status("0", "Attempt to train keypad failed.")),
            host.request(R"({"message":"train","padid":"2","serialnumber":"00abcd","callback":"onTrain"})",
                         "onTrain"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_EQ(1u, host.countInLog("DisconnectBase()"));  // it ran, with the bridge already gone
}

TEST(PelmHost, ScanWithoutABaseFindsNothing) {
  BenchHost host;
  // The host's control connection is accepted but no base is attached, so the scan runs against an
  // empty bench.
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[],"status":"notconnected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  EXPECT_EQ(0, host.closeInputAndWait());
}

TEST(PelmHost, TheProductionBinaryHoldsNoBench) {
  const std::string production = readFile(QELHOST_BINARY);
  const std::string testBuild = readFile(QELHOST_DEVBENCH_BINARY);
  // An empty read would make the two searches for absent text below succeed without proving
  // anything.
  ASSERT_FALSE(production.empty());
  EXPECT_NE(std::string::npos, testBuild.find(devbench::kBenchControlVariable)) << "the check would find it";
  EXPECT_EQ(std::string::npos, production.find(devbench::kBenchControlVariable));
  EXPECT_EQ(std::string::npos, production.find("devbench"));
}

}  // namespace

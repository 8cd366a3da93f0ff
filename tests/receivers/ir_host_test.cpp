// End to end: the host's test build with a simulated QEL IR base behind the
// virtual CP2110, or a simulated EI IR receiver on a pseudo-terminal.
#include "tests/receivers/bench_host.h"

#include <gtest/gtest.h>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;

// The pad number is quoted because votes carry it as text, and the members stand in the order the
// host writes them, since whole messages are compared.
std::string irVote(const std::string& callback, const std::string& key, const std::string& pad) {
  return envelope(callback, "[{\"keyid\":\"" + key + "\",\"padid\":\"" + pad + "\"}]");
}

// The log's lines in this order, each after the one before.
void expectInOrder(const std::string& log, const std::vector<std::string>& lines) {
  // Each search starts behind the previous match, so a line that appears only earlier in the log
  // counts as missing. The ASSERT leaves only this helper; the calling test is marked failed but
  // runs on.
  size_t at = 0;
  for (const std::string& line : lines) {
    size_t found = log.find(line, at);
    ASSERT_NE(std::string::npos, found) << "missing, or out of order: " << line;
    at = found + line.size();
  }
}

// Both the QEL IR and the EI IR test expect the whole list, so the scan must reach the EI IR probe
// even after it has found a QEL IR base.
const std::vector<std::string> kProbesInOrder = {
    "Begin scanning process by looking for Gen3 RF.", "Now scan for a PELM RF device.",
    "inside QELReceiverRF::scan()",                   "Now scan for an QEL IR device.",
    "inside QELReceiverQELIR::scan",                  "Now scan for an EI IR device.",
    "inside QELReceiverEIIR::scan()",
};

TEST(QelIrHost, OnlyAQelIrBaseIsFoundAndItsPressesAreVotes) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  // The base has to be attached before the scan request, because the scan's answer is checked for
  // it.
  ASSERT_EQ("ok", host.control.command("qelir attach"));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[{"receiver":"0"},{"type":"QEL IR"}],"status":"connected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  const std::string log = host.log();
  expectInOrder(log, kProbesInOrder);
  EXPECT_NE(std::string::npos, log.find("QEL IR device detected by scan."));
  EXPECT_NE(std::string::npos, log.find("No ports detected at all.")) << "the test build lists no real port";

  host.send(R"({"message":"start","callback":"onVote"})");
  // Stands between the start and the first press, because a press handled while voting is stopped
  // gives no vote, as the end of this test shows.
  syncRequests(host, "started");
  // A press names the pad and then a key number, which comes out as a letter or digit: 1 is A, 3
  // is C, 7 is L and 9 is 0. Pads 0 and 255 must both pass as ordinary pads.
  const struct {
    const char* press;
    std::string vote;
  } presses[] = {
      {"qelir press 7 1", irVote("onVote", "A", "7")},
      {"qelir press 21 3", irVote("onVote", "C", "21")},
      {"qelir press 255 7", irVote("onVote", "L", "255")},
      {"qelir press 0 9", irVote("onVote", "0", "0")},
  };
  std::vector<std::string> expected;
  for (const auto& p : presses) {
    ASSERT_EQ("ok 1", host.control.command(p.press));
    expected.push_back(p.vote);
  }
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));
  // A frame cut short and one outside the table are dropped; the next one counts.
  ASSERT_EQ("ok", host.control.command("qelir corrupt seed 1"));
  ASSERT_EQ("ok 1", host.control.command("qelir press 9 2"));
  // Waiting for this line makes sure the spoiled frame has been dealt with before the same press
  // is sent again.
  ASSERT_TRUE(host.waitForLog("lies outside the scramble table. Frame dropped"));
  ASSERT_EQ("ok 1", host.control.command("qelir press 9 2"));
  // Pad 9 pressed key 2 twice, but only one vote is expected, from the second press.
  expected.push_back(irVote("onVote", "B", "9"));
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()));

  host.send(R"({"message":"stop"})");
  syncRequests(host, "stopped");
  // Counted before the press, as the log may already hold this line; waiting for one more than
  // that proves that this very press was handled.
  const size_t dropped = host.countInLog("QEL IR Plugin voting has been 'Stopped'.");
  ASSERT_EQ("ok 1", host.control.command("qelir press 3 1"));
  ASSERT_TRUE(host.waitForLog("QEL IR Plugin voting has been 'Stopped'.", dropped + 1));
  // Compared only after the press following the stop has been dropped, so a vote wrongly sent for
  // it has had its chance to show up. The full comparison also catches surplus votes, which
  // waiting for a number of them would not.
  EXPECT_EQ(expected, host.under("onVote")) << "in press order, none lost, none after stop";

  EXPECT_EQ("ok 0", host.control.command("qelir received")) << "nothing is written to the base";
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
  // Looked for after the host has ended, when its destructors have run; a count of one means that
  // the receiver was closed exactly once.
  EXPECT_EQ(1u, host.countInLog("disconnect() succeeded. inside QELReceiverQELIR destructor."));
}

TEST(QelIrHost, AnUnpluggedBaseStillLetsTheHostEnd) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  ASSERT_EQ("ok", host.control.command("qelir attach ea80"));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[{"receiver":"0"},{"type":"QEL IR"}],"status":"connected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  ASSERT_EQ("ok", host.control.command("qelir unplug"));
  // The host must have met the failed read before its input is closed; otherwise this would test
  // an ordinary shutdown.
  ASSERT_TRUE(host.waitForLog("attempted to read 6 bytes and FAILED"));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_TRUE(host.under("onVote").empty());
}

TEST(EiIrHost, OnlyAnEiIrReceiverIsFoundAndItsPressesAreVotes) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  // The attach answers with the port number, 100, which comes back as the receiver id in the
  // scan's answer and as COM100 in the log.
  ASSERT_EQ("ok 100", host.control.command("eiir attach"));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[{"receiver":"100"},{"type":"eI IR"}],"status":"connected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  const std::string log = host.log();
  expectInOrder(log, kProbesInOrder);
  EXPECT_NE(std::string::npos, log.find("EI IR device found."));
  EXPECT_NE(std::string::npos, log.find("serial port COM100 is ")) << "which device the COM name stands for";

  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
  // The keys are sent as letters here, not as numbers as for the QEL IR base, and the order of
  // this list is the order of the presses below.
  const std::vector<std::string> expected = {irVote("onVote", "D", "1"), irVote("onVote", "E", "254"),
                                             irVote("onVote", "A", "17")};
  ASSERT_EQ("ok 1", host.control.command("eiir press 1 D"));
  ASSERT_EQ("ok 1", host.control.command("eiir press 254 E"));
  ASSERT_EQ("ok 1", host.control.command("eiir press 17 A"));
  // The simulated receiver also answers the open of the connection, and if
  // that line comes after start it is a vote with pad and key "0".
  auto presses = [&] {
    // Collected afresh on every call, as votes keep arriving. Any vote with pad and key "0" is
    // left out, so no press in this test may use that pair.
    std::vector<std::string> out;
    for (const auto& v : host.under("onVote")) {
      if (v != irVote("onVote", "0", "0")) out.push_back(v);
    }
    return out;
  };
  // waitUnder() would not do here: it could count the extra "0" vote and return before the third
  // press has arrived. On a timeout the loop just ends, and the comparison below shows what is
  // missing.
  const auto until = Clock::now() + kLimit;
  while (presses().size() < expected.size() && Clock::now() < until) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(expected, presses());

  host.send(R"({"message":"stop"})");
  syncRequests(host, "stopped");
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
  EXPECT_EQ(1u, host.countInLog("inside DESTRUCTOR of QELReceiverEIIR"));
}

TEST(EiIrHost, AReceiverThatHangsUpStillLetsTheHostEnd) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  ASSERT_EQ("ok 100", host.control.command("eiir attach"));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[{"receiver":"100"},{"type":"eI IR"}],"status":"connected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
  ASSERT_EQ("ok", host.control.command("eiir hangup"));
  // The read thread has ended by itself before the input is closed, so the host must be able to
  // shut down with that thread already gone.
  ASSERT_TRUE(host.waitForLog("the serial device hung up; the read thread ends."));
  EXPECT_EQ(0, host.closeInputAndWait());
}

TEST(EiIrHost, ASilentReceiverIsNotFound) {
  BenchHost host;
  ASSERT_TRUE(host.control.acceptHost(kLimit));
  ASSERT_EQ("ok 100", host.control.command("eiir attach"));
  // The port still exists, as the attach was answered with 100, but a port alone is not enough:
  // without an answer from the receiver the scan must report an empty list and "notconnected".
  ASSERT_EQ("ok", host.control.command("eiir silent 1"));
  EXPECT_EQ(envelope("onScan", R"({"receivers":[],"status":"notconnected"})"),
            host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
  // Exactly one line means the scan tried the port once and went on, without a second attempt.
  EXPECT_EQ(1u, host.countInLog("comPort.CheckForQELDevice() failed for port: 100, nRetVal: 1, keep looping."));
  EXPECT_EQ(0, host.closeInputAndWait());
}

}  // namespace

// End to end: the host's test build with a simulated RF Gen3 receiver,
// through the middleware, the driver, hidapi and the virtual HID device.
#include "tests/receivers/bench_host.h"

#include <gtest/gtest.h>

#include <cstdio>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;
using devbench::BenchControl;

// Replies are compared as whole strings, so the order of the keys counts too. Only the type
// differs from kConnected.
const std::string kGen3Connected =
    R"({"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}],"status":"connected"})";

// charge is the text the host puts out, already scaled, not the 0 to 3 given to a press command.
// joined and rev are the same in each Gen3 vote, unlike in vote().
std::string gen3Vote(const std::string& callback, const std::string& charge, const std::string& key, int pad,
                     const std::string& serial) {
  return envelope(callback, "[{\"charge\":\"" + charge + "\",\"joined\":\"0\",\"keyid\":\"" + key +
                                "\",\"padid\":\"" + std::to_string(pad) + "\",\"rev\":\"0.0\",\"serialnum\":\"" +
                                serial + "\"}]");
}

// A PELM base and a Gen3 receiver both plugged in; the scan takes the Gen3.
void attachBothAndScan(BenchHost& host) {
  // This comes first because attachBase() also waits for the host's bench to connect; before that,
  // no command can reach it.
  host.attachBase({{"00abcd", 1}});
  ASSERT_EQ("ok", host.control.command("gen3 attach"));
  ASSERT_EQ(envelope("onScan", kGen3Connected), host.request(R"({"message":"scan","callback":"onScan"})", "onScan"));
}

// Trains a keypad: one exchange with the receiver, so every report it sent
// before its acknowledgement has been handled once the reply is out.
void syncWithReceiver(BenchHost& host) {
  // The callback is one the tests use for nothing else, so these replies never add to a count of
  // votes. request() waits for a frame beyond those already seen, so a second call in the same
  // test can't be satisfied by the first reply.
  ASSERT_EQ(envelope("onSync", R"({"padid":"1","status":"1"})"),
            host.request(R"({"message":"train","padid":"1","serialnumber":"00aa00","callback":"onSync"})", "onSync"));
}

TEST(Gen3Host, ScanTakesTheGen3AndABurstOfPressesArrivesWholeAndInOrder) {
  constexpr int kKeypads = 40;
  constexpr int kRounds = 10;
  BenchHost host;
  attachBothAndScan(host);
  // The bench tells of the packets it took on its own channel, the host of
  // the scan on standard output: either may come first.
  ASSERT_TRUE(host.control.waitForPackets(0x10, 1, kLimit));
  EXPECT_EQ(0x10, host.control.packets()[0].directive) << "connect enables polling";

  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
  EXPECT_EQ("ok power=1 accepting=1 poll=2 mode=0 channel=41", host.control.command("gen3 state"));

  // Key and charge both follow r + k, with periods 7 and 4, so the pair repeats only after 28
  // rounds. With 10 rounds and a serial per keypad, all 400 votes differ, and a lost, doubled or
  // swapped one shows in the comparison.
  static const char* const kKeys[] = {"A", "B", "C", "D", "E", "T", "F"};
  std::vector<std::string> expected;
  for (int r = 0; r < kRounds; ++r) {
    for (int k = 0; k < kKeypads; ++k) {
      char serial[8];
      // Each step adds one to all three bytes: 0a1b2c, 0b1c2d, up to 314253 for k = 39. No byte
      // carries, and six digits with the terminator fit the buffer.
      std::snprintf(serial, sizeof serial, "%06x", 0x0a1b2c + k * 0x10101);
      // Runs from 1 to 39 * 103 + 1 = 4018, so the modulo only matters with more keypads: k = 40
      // would give 4121 and wrap to 25.
      const int pad = (k * 103 + 1) % 4096;
      const int charge = (k + r) % 4;
      const char* key = kKeys[(r + k) % 7];
      // send() leaves the reply for later, which makes this a burst. The replies must all be read
      // below before the next command(), which would otherwise take one of them for its own.
      ASSERT_TRUE(host.control.send(std::string("gen3 press ") + serial + " " + std::to_string(pad) + " " + key +
                                    " " + std::to_string(charge)));
      // Charge 3 is expected as "192", charge 0 as "0".
      expected.push_back(gen3Vote("onVote", std::to_string(charge * 64), key, pad, serial));
    }
  }
  for (size_t i = 0; i < expected.size(); ++i) ASSERT_EQ("ok 1", host.control.nextReply()) << "press " << i;
  ASSERT_TRUE(host.waitUnder("onVote", expected.size()))
      << host.countUnder("onVote") << " votes; reports the reader did not take in time: "
      << host.control.command("dropped");
  // The wait above ends as soon as enough votes are there. This exchange lets a surplus one arrive
  // as well, so that the comparison can catch it.
  syncWithReceiver(host);
  EXPECT_EQ(expected, host.under("onVote")) << "every press once, in press order";

  host.send(R"({"message":"stop"})");
  syncRequests(host, "stopped");
  EXPECT_EQ("ok power=1 accepting=0 poll=0 mode=0 channel=41", host.control.command("gen3 state"));
  ASSERT_EQ("ok 1", host.control.command("gen3 press 0a1b2c 298 A 3"));
  // Absence can't be waited for; the exchange proves that the press before it has been dealt with.
  syncWithReceiver(host);
  EXPECT_EQ(expected.size(), host.countUnder("onVote")) << "nothing after stop";

  EXPECT_EQ(0, host.closeInputAndWait());
  // Packets are read only after the hang-up, so that back() is really the last one sent.
  EXPECT_TRUE(host.control.waitForHangUp(kLimit));
  std::vector<BenchControl::Packet> packets = host.control.packets();
  ASSERT_FALSE(packets.empty());
  for (const auto& p : packets) EXPECT_TRUE(p.good);
  const BenchControl::Packet& last = packets.back();
  EXPECT_EQ(0x10, last.directive) << "the receiver is told to stop accepting votes, last";
  ASSERT_EQ(61u, last.payload.size());
  EXPECT_EQ(0x01, last.payload[11]);
  EXPECT_EQ(0x02, last.payload[13]);
  EXPECT_FALSE(host.strayBytes());

  // Timer, read thread, the device, then hidapi.
  const std::string log = host.log();
  // Each search starts where the previous one matched, so finding all five proves their order. A
  // missing step yields npos, which makes the later searches fail too; the first failed check
  // names the step.
  const size_t told = log.find("Dir 16 sent to shut down the receiver's accepting votes SUCCEEDED");
  const size_t timer = log.find("DeleteTimerQueueTimer() SUCCEEDED.", told);
  const size_t reader = log.find("Exiting QELReadUSBGen3::Run(). If bc of an error", timer);
  const size_t closed = log.find("calling hid_close() from within QELReceiverRFGen3::DisconnectBase()", reader);
  const size_t released = log.find("calling hid_exit() from within QELReceiverRFGen3::DisconnectBase()", closed);
  EXPECT_NE(std::string::npos, told);
  EXPECT_NE(std::string::npos, timer);
  EXPECT_NE(std::string::npos, reader);
  EXPECT_NE(std::string::npos, closed);
  EXPECT_NE(std::string::npos, released);
  EXPECT_EQ(1u, host.countInLog("disconnect() succeeded. inside QELReceiverRFGen3 destructor."));
}

TEST(Gen3Host, TrainingModeTrainAndBadReportsFromTheReceiver) {
  BenchHost host;
  attachBothAndScan(host);
  EXPECT_EQ(envelope("onTraining", status("1", "Successfully put RF receiver into training mode.")),
            host.request(R"({"message":"startTrainingMode","callback":"onTraining","responsecallback":"onPad"})",
                         "onTraining"));
  EXPECT_EQ("ok power=1 accepting=1 poll=2 mode=3 channel=41", host.control.command("gen3 state"));
  // The key is given as raw bytes: 0x41 is "A", and the two zero bytes must not show up in the
  // vote's keyid.
  ASSERT_EQ("ok 1", host.control.command("gen3 press a1b2c3 0 hex:410000 2"));
  ASSERT_TRUE(host.waitUnder("onPad", 1));
  EXPECT_EQ(gen3Vote("onPad", "128", "A", 0, "a1b2c3"), host.under("onPad")[0]);

  EXPECT_EQ(envelope("onTrain", R"({"padid":"7","status":"1"})"),
            host.request(R"({"message":"train","padid":"7","serialnumber":"a1b2c3","callback":"onTrain"})",
                         "onTrain"));
  EXPECT_EQ("ok a1b2c3:7", host.control.command("gen3 keypads"));

  // Each fault, then a good press that must still come through.
  struct Fault {
    const char* command;
    const char* logged;
  } faults[] = {
      {"gen3 corrupt crc 1", "CRC error. Calculated CRC ("},
      {"gen3 corrupt crchigh 1", "CRC error. Calculated CRC ("},
      {"gen3 corrupt short 1", "unexpected number of bytes read. nNumBytesRead: 63"},
      {"gen3 corrupt kind 1", "Byte 0 of return value from receiver was not 0x90 or 0x80."},
      {"gen3 report 80", "unexpected number of bytes read. nNumBytesRead: 1"},
  };
  size_t votes = 0;
  for (const Fault& f : faults) {
    // The first two faults log the same text, so the wait below asks for one more occurrence than
    // before, not just for one.
    const size_t before = host.countInLog(f.logged);
    ASSERT_EQ("ok", host.control.command(f.command));
    // A corrupt command only spoils a later press, so one is made here; "gen3 report" sends its
    // bad report by itself.
    if (std::string(f.command).find("corrupt") != std::string::npos) {
      ASSERT_EQ("ok 1", host.control.command("gen3 press a1b2c3 7 B"));  // comes out corrupted
    }
    ASSERT_TRUE(host.waitForLog(f.logged, before + 1)) << f.command;
    // The underscore stands for the space in the key "C D", since spaces separate the command's
    // words. No charge is given, and the vote is expected with 192, that is 3 * 64.
    ASSERT_EQ("ok 1", host.control.command("gen3 press a1b2c3 7 C_D"));
    // The reply to the train request is the first frame under this name, so the first fault waits
    // for two frames and the fifth for six.
    ASSERT_TRUE(host.waitUnder("onTrain", 1 + ++votes)) << f.command;
  }
  const std::vector<std::string> under = host.under("onTrain");
  // Comparing the whole list also shows that no corrupted "B" press came out as a vote.
  EXPECT_EQ(std::vector<std::string>(votes, gen3Vote("onTrain", "192", "C D", 7, "a1b2c3")),
            std::vector<std::string>(under.begin() + 1, under.end()));
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_FALSE(host.strayBytes());
}

TEST(Gen3Host, AReceiverThatVanishesFailsRequestsAndTheHostStaysUpAndEnds) {
  BenchHost host;
  attachBothAndScan(host);
  host.send(R"({"message":"start","callback":"onVote"})");
  syncRequests(host, "started");
  ASSERT_EQ("ok", host.control.command("gen3 unplug"));
  // Waiting for the failed read makes sure the host has noticed the loss before it is asked to
  // train.
  ASSERT_TRUE(host.waitForLog("hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED."));
  EXPECT_EQ(envelope("onTrain", status("0", "Attempt to train keypad failed.")),
            host.request(R"({"message":"train","padid":"2","serialnumber":"00abcd","callback":"onTrain"})",
                         "onTrain"));
  syncRequests(host, "alive");
  EXPECT_EQ(0, host.closeInputAndWait());
  EXPECT_EQ(1u, host.countInLog("disconnect() succeeded. inside QELReceiverRFGen3 destructor."));
  // Counted after the exit, so this covers all failed reads from the unplugging to the end.
  EXPECT_LT(host.countInLog("hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED."), 50u)
      << "the read loop backs off";
}

}  // namespace

// The RF Gen3 receiver against the simulated receiver on the bench, and its
// poll-timer routine fed by hand.
#include "receivers/middleware.h"
#include "receivers/protocol/directives.h"
#include "receivers/receiver_probes.h"
#include "tests/receivers/gen3_bench_support.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;
using devbench::Gen3Received;
using Clock = std::chrono::steady_clock;

const std::string kFound = R"({"message":{"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}]},"status":"found"})";

// The 64 bytes after the report number of a received output report.
Bytes packetOf(const Gen3Received& r) { return Bytes(r.report.begin() + 1, r.report.end()); }

// The Dir 16 packet the driver is expected to send. Power stays on in every use; connect passes
// (true, 2), stop (false, 0) and disconnect (false, 2), so byte 14 is what tells stop from
// disconnect.
Bytes dir16(bool accepting, uint8_t byte14) {
  CDir16 d;
  d.m_nWord1 = 100;
  d.m_nWord2 = 1;
  d.m_bTurnPowerOn = true;
  d.m_bStartAcceptingVotes = accepting;
  d.m_nByte13 = 2;
  d.m_nByte14 = byte14;
  return d.GetBytes();
}

// A PELM packet is shorter than the report that carries it, so the rest must be zero. A packet
// over 64 bytes would be cut here, so pass only shorter ones.
Bytes padded(Bytes packet) {
  packet.resize(64, 0);
  return packet;
}

using Gen3ReceiverTest = Gen3BenchTest;

TEST_F(Gen3ReceiverTest, ScanFindsTheReceiverAndClosesItAgain) {
  EXPECT_EQ(kFound, jsonText(QELReceiverRFGen3::scan()));
  EXPECT_EQ(0u, devbench::openHandles());
  EXPECT_TRUE(base().received().empty()) << "a scan sends nothing";
  devbench::detachAll();
  EXPECT_EQ(R"({"message":"Gen3 RF open() failed.","status":"0"})", jsonText(QELReceiverRFGen3::scan()));
  EXPECT_EQ(1u, log_.count("\r\n   hid_open() FAILED -- returning hidDevPtr: "));
}

TEST_F(Gen3ReceiverTest, ConnectOpensReadsTheSerialAndEnablesPolling) {
  connect();
  EXPECT_EQ(1u, devbench::openHandles());
  EXPECT_EQ(1u, log_.exact("\r\n      Succeeded attempting to get serial number from device ptr. serial_num is: G3R0001A2B"));
  EXPECT_EQ(1u, log_.exact("\r\n     ***********    Exiting connect() normally. Gen3 Polling should be enabled.."));
  auto got = base().received();
  ASSERT_EQ(1u, got.size());
  EXPECT_TRUE(got[0].good);
  // The report number plus the 64 bytes that packetOf returns.
  EXPECT_EQ(65u, got[0].report.size());
  EXPECT_EQ(dir16(true, 2), packetOf(got[0]));
  EXPECT_TRUE(base().state().powered);
  EXPECT_TRUE(base().state().acceptingVotes);
  // There are two separate gates: the receiver is already accepting votes, but the driver drops
  // them until start or training mode sets this flag.
  EXPECT_FALSE(receiver().m_bAcceptingVotes) << "connect does not accept votes";
}

TEST_F(Gen3ReceiverTest, ConnectWithoutTheReceiverFails) {
  devbench::detachAll();
  EXPECT_FALSE(receiver().connect("3", true));
  EXPECT_EQ(1u, log_.exact("\r\n FAILED attempting to open() deviceNum: 3"));
  EXPECT_EQ(nullptr, receiver().m_pReadThread);
}

TEST_F(Gen3ReceiverTest, ConnectFailsWhenTheSerialNumberCannotBeReadAndKeepsNoDevice) {
  // The device opens but its serial number cannot be read, so connect fails half-way and must give
  // back the handle it already holds.
  base().failStringRequests();
  EXPECT_FALSE(receiver().connect("0", true));
  EXPECT_EQ(1u, log_.exact("\r\n      Failed attempting to get serial number from device ptr"));
  EXPECT_EQ(nullptr, receiver().m_pDevice);
  EXPECT_EQ(nullptr, receiver().m_pReadThread);
  EXPECT_EQ(0u, devbench::openHandles()) << "the handle is closed, not leaked";
  EXPECT_TRUE(base().received().empty());
}

TEST_F(Gen3ReceiverTest, ConnectingAgainReplacesTheReadThreadAndTheDevice) {
  connect();
  connect();
  EXPECT_EQ(1u, devbench::openHandles()) << "the first handle was closed";
  // Without the sync below, this press could still be queued when start opens the gate, and an A
  // would arrive before the B.
  press(0x0a1b2c, 298, "A", 3);
  sync();  // handled while votes are not accepted
  receiver().start();
  press(0x0a1b2c, 298, "B", 3);
  sync();
  EXPECT_EQ(std::vector<std::string>{gen3VoteText("298", "B", "192", "0a1b2c")}, votes_.texts());
}

TEST_F(Gen3ReceiverTest, StartLetsVotesFlowAndStopDropsThem) {
  connect();
  EXPECT_EQ(R"({"message":"RF Gen3 Start succeeded","status":"1"})", jsonText(receiver().start()));
  // The three presses cover the ends of the ranges: a key whose trailing spaces are kept, the
  // largest 24-bit serial, pad ids 0 and 4095, and charges 3, 0 and 2, reported as 192, 0 and 128.
  press(0x0a1b2c, 298, "A  ", 3);
  press(0xffffff, 4095, "CD", 0);
  press(0x000001, 0, "7", 2);
  ASSERT_TRUE(votes_.waitFor(3));
  EXPECT_EQ((std::vector<std::string>{gen3VoteText("298", "A  ", "192", "0a1b2c"),
                                      gen3VoteText("4095", "CD", "0", "ffffff"),
                                      gen3VoteText("0", "7", "128", "000001")}),
            votes_.texts());

  const size_t before = base().received().size();
  receiver().stop();
  auto sent = receivedFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(dir16(false, 0), packetOf(sent[0])) << "disable pad voting";
  EXPECT_EQ(1u, log_.exact("\r\n disablePadVoting() succeeded"));
  EXPECT_FALSE(base().state().acceptingVotes);

  press(0x0a1b2c, 298, "B", 3);
  // Showing that nothing came needs an end point: once the reply is in, the press sent before it
  // has been handled.
  sync();
  EXPECT_EQ(3u, votes_.size()) << "no vote after stop";
  EXPECT_EQ(1u, log_.exact("\r\n         Gen3 TimerRoutine detected 0x80 directive from the receiver but "
                           "m_bAcceptingVotes is false so doing nothing."));
}

TEST_F(Gen3ReceiverTest, StartWithoutAnAcknowledgementFailsAfterTwoSecondsAndVotesStillCome) {
  connect();
  // Only the replies are held back; presses still come through, as the vote below shows.
  base().setSilent(true);
  const auto began = Clock::now();
  EXPECT_EQ(R"({"message":"RF Gen3 Start failed","status":"0"})", jsonText(receiver().start()));
  const auto waited = Clock::now() - began;
  // The lower bound shows that the driver really waited; the upper one is loose, so a slow machine
  // does not fail the test.
  EXPECT_GE(waited, 2000ms);
  EXPECT_LT(waited, 10s);
  EXPECT_EQ(1u, log_.count("WaitForResponse() -- Timeout forced exit of while loop waiting on base to respond."));
  // A failed start leaves the flag set, unlike a failed startTrainingMode, which clears it.
  EXPECT_TRUE(receiver().m_bAcceptingVotes) << "left set";
  press(0x123456, 17, "E", 1);
  ASSERT_TRUE(votes_.waitFor(1));
  EXPECT_EQ(gen3VoteText("17", "E", "64", "123456"), votes_.texts()[0]);
  base().setSilent(false);
}

TEST_F(Gen3ReceiverTest, TrainingModeTrainAndChannelTravelAsPelmPackets) {
  connect();
  size_t before = base().received().size();
  ASSERT_TRUE(receiver().startTrainingMode());
  auto sent = receivedFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(Gen3Received::Kind::kPelm, sent[0].kind);
  EXPECT_TRUE(sent[0].good);
  // Eight bytes of PELM packet, zero-filled to 64, so the comparison also catches leftovers behind
  // the packet.
  EXPECT_EQ(padded({0x02, 0x06, 0x03, 0x03, 0x00, 0x00, 0x44, 0x78}), packetOf(sent[0]));
  EXPECT_EQ(3, base().state().mode);
  // No start was called: training mode opens the vote gate itself, which is why the press below
  // arrives.
  EXPECT_TRUE(receiver().m_bAcceptingVotes);
  press(0xa1b2c3, 0, "A", 3);
  ASSERT_TRUE(votes_.waitFor(1));
  EXPECT_EQ(gen3VoteText("0", "A", "192", "a1b2c3"), votes_.texts()[0]) << "joined stays 0 in training";

  // The expected payload is the serial, high byte first, then the pad id. A serial that is not
  // hexadecimal is sent as 0, not refused, so zz trains serial 000000 to pad 9.
  struct Train {
    const char* serial;
    int pad;
    Bytes payload;
  } trains[] = {{"a1b2c3", 7, {0xA1, 0xB2, 0xC3, 0x07}}, {"zz", 9, {0x00, 0x00, 0x00, 0x09}}};
  for (const Train& t : trains) {
    before = base().received().size();
    EXPECT_TRUE(receiver().train(t.serial, t.pad)) << t.serial;
    sent = receivedFrom(before);
    ASSERT_EQ(1u, sent.size()) << t.serial;
    EXPECT_EQ(0x13, sent[0].directive) << t.serial;
    EXPECT_EQ(t.payload, sent[0].payload) << t.serial;
    EXPECT_EQ(padded(CDir13().GetBytes(uint32_t{t.payload[0]} << 16 | uint32_t{t.payload[1]} << 8 | t.payload[2],
                                       t.payload[3])),
              packetOf(sent[0]));
  }
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint8_t>>{{0xa1b2c3, 7}, {0, 9}}), base().state().keypads);

  before = base().received().size();
  // 0x109 is 265; its low byte 0x09 is sent and the 0x100 is lost without an error, so the call
  // still succeeds.
  EXPECT_TRUE(receiver().setSettings(0x109));
  sent = receivedFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(0x03, sent[0].directive);
  EXPECT_EQ((Bytes{0x03, 0x09, 0x00}), sent[0].payload) << "the channel's low 8 bits";
  EXPECT_EQ(9, base().settings().channel);
}

TEST_F(Gen3ReceiverTest, FailedTrainingModeClearsVoteAcceptance) {
  connect();
  receiver().start();
  base().setSilent(true);
  EXPECT_FALSE(receiver().startTrainingMode());
  EXPECT_FALSE(receiver().m_bAcceptingVotes);
  EXPECT_FALSE(receiver().train("a1b2c3", 7));
  EXPECT_EQ(1u, log_.exact("\r\n    Dir13 (train directive) -- sendToBase() failed"));
  base().setSilent(false);
}

TEST_F(Gen3ReceiverTest, GetSettingsGivesTheConfigurationAsText) {
  devbench::Gen3Settings s;
  s.firmwareMajor = 4;
  s.firmwareMinor = 2;
  s.channel = 33;
  // Two-byte counts come out as separate halves: 0x0102 as LSB 2 and MSB 1, and the roster's
  // 0x0304 as 4 and 3.
  s.keypadsPolled = 0x0102;
  s.powerLevel = 5;
  s.type = 6;
  s.rosterSize = 0x0304;
  s.failureCodes = 7;
  s.statusCode = 8;
  s.statusData = 9;
  // The first channel of a pair is reported as the high half of a byte, not shifted down, so 0xA
  // on channel 1 reads 0xA0 = 160. The second is the low half: 0x5 on channel 2 reads 5, and 0xF
  // on channel 18 reads 15.
  s.rfActivity[0] = 0xA;
  s.rfActivity[1] = 0x5;
  s.rfActivity[17] = 0xF;
  base().setSettings(s);
  connect();
  const size_t before = base().received().size();
  Json::Value settings = receiver().getSettings();
  ASSERT_TRUE(settings.isString()) << jsonText(settings);
  std::string expected =
      "{\"receiver settings\":{\"BaseStationType\":6, \"ChannelNumberBaseID\":33, \"BaseStationPowerLevel\":5, "
      "\"FirmwareMajor\":4, \"FirmwareMinor\":2, \"NumKeypadsBeingPolledLSB\":2, \"NumKeypadsBeingPolledMSB\":1, "
      "\"NumClickersInRosterLSB\":4, \"NumClickersInRosterMSB\":3, \"StatusCode\":8, \"StatusData\":9, "
      "\"Byte12FailureCodes\":7, \"RFActivityChannel1\":160, \"RFActivityChannel2\":5";
  for (int ch = 3; ch <= 17; ++ch) expected += ", \"RFActivityChannel" + std::to_string(ch) + "\":0";
  expected += ", \"RFActivityChannel18\":15}}";
  // The settings are returned as one string, not as a JSON object, so spaces and field order
  // count.
  EXPECT_EQ(expected, settings.asString());
  auto sent = receivedFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(CDir17().GetBytes(), packetOf(sent[0]));
  EXPECT_EQ(QELReceiverRFGen3::kConfiguration, receiver().m_DataReceived.load());
}

TEST_F(Gen3ReceiverTest, AnAcknowledgementDoesNotAnswerTheConfigurationRequest) {
  connect();
  base().setSilent(true);
  const size_t before = base().received().size();
  // Acknowledges only after the request has arrived, so the reply cannot be dropped as a stale one
  // from before it. The 20 s limit lets the thread end, and join return, even if no request comes.
  std::thread acknowledge([&] {
    if (base().waitForReceived(before + 1, 20s)) base().sendReply(0x10);
  });
  const auto began = Clock::now();
  EXPECT_EQ(R"({"message":"Failed to get settings for Gen3 RF receiver.","status":"0"})",
            jsonText(receiver().getSettings()));
  // The acknowledgement comes early, yet the call waits its full two seconds: it does not take the
  // place of a configuration.
  EXPECT_GE(Clock::now() - began, 2000ms);
  acknowledge.join();
  EXPECT_EQ(QELReceiverRFGen3::kAcknowledge, receiver().m_DataReceived.load()) << "the acknowledgement was seen";
  EXPECT_EQ(1u, log_.exact("\r\n     readConfig() failed."));
  base().setSilent(false);
}

TEST_F(Gen3ReceiverTest, UnsupportedRequestsAnswerAtOnceWithoutTraffic) {
  connect();
  const size_t before = base().received().size();
  const std::string directive10 =
      R"({"message":"Directive 10 is PELM only, not implemented for Gen3 receivers.","status":"0"})";
  EXPECT_EQ(directive10, jsonText(receiver().getSerialNumberList()));
  EXPECT_EQ(directive10, jsonText(receiver().getFactorySerialNumberList()));
  EXPECT_EQ(R"({"message":"Not implemented for Gen3 receivers.","status":"0"})",
            jsonText(receiver().getKeypressCounts()));
  EXPECT_TRUE(receiver().resetKeyPressCounts());
  EXPECT_EQ(before, base().received().size());
}

TEST_F(Gen3ReceiverTest, DisconnectBaseOnAReceiverThatNeverConnected) {
  // Each part is missing here: no read thread to send through, no timer to delete, no device to
  // close. The call still returns true.
  EXPECT_TRUE(receiver().DisconnectBase());
  EXPECT_EQ(1u, log_.exact("\r\n     cannot execute sendToBase(): m_pReadThread is NULL"));
  EXPECT_EQ(1u, log_.exact("\r\n              Tried to send Dir 16 to shut down the receiver's accepting votes, but "
                           "it FAILED"));
  EXPECT_EQ(0u, log_.count("DeleteTimerQueue"));
  EXPECT_EQ(1u, log_.exact("\r\n              calling hid_exit() from within QELReceiverRFGen3::DisconnectBase()"));
  EXPECT_TRUE(base().received().empty());
  // The fixture's tear-down checks that hid_close was given no handle.
}

TEST_F(Gen3ReceiverTest, DisconnectBaseShutsDownInOrder) {
  connect();
  const size_t before = base().received().size();
  EXPECT_TRUE(receiver().disconnect());
  auto sent = receivedFrom(before);
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(dir16(false, 2), packetOf(sent[0])) << "power on, vote acceptance off";
  EXPECT_EQ(0u, devbench::openHandles());
  EXPECT_EQ(nullptr, receiver().m_pReadThread);
  EXPECT_EQ(nullptr, receiver().m_pDevice);
  EXPECT_EQ(1u, log_.exact("\r\n     DeleteTimerQueueTimer() SUCCEEDED."));
  EXPECT_EQ(1u, log_.exact("\r\n     DeleteTimerQueue() SUCCEEDED."));
  // A second call sends nothing and closes nothing.
  EXPECT_TRUE(receiver().disconnect());
  // One packet more than before, from the first disconnect alone; the cleared pointers leave the
  // second with nothing to shut down.
  EXPECT_EQ(before + 1, base().received().size());
}

TEST_F(Gen3ReceiverTest, AReceiverThatVanishesFailsRequestsWithoutSpinningAndIsNotFoundAgain) {
  connect();
  receiver().start();
  devbench::detach(base_);
  const std::string failed = "\r\n ================ hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED.";
  ASSERT_TRUE(log_.waitFor(failed));
  // With pauses that start at 20 ms and double, about six failures fit into this second.
  std::this_thread::sleep_for(1s);
  EXPECT_LE(log_.exact(failed), 10u) << "the read loop backs off";
  const auto began = Clock::now();
  EXPECT_EQ(R"({"message":"RF Gen3 Start failed","status":"0"})", jsonText(receiver().start()));
  // A write error is known at once, so the two-second wait for a reply is skipped.
  EXPECT_LT(Clock::now() - began, 1s) << "the write fails at once";
  EXPECT_EQ(1u, log_.count("hid_write() error condition. error: device disconnected, m_pDevice: "));
  EXPECT_EQ(R"({"message":"Gen3 RF open() failed.","status":"0"})", jsonText(QELReceiverRFGen3::scan()));
  // The handle outlives the device: it must still be closed, although the packet that ends vote
  // acceptance cannot be delivered.
  EXPECT_TRUE(receiver().DisconnectBase());
  EXPECT_EQ(0u, devbench::openHandles());
}

TEST_F(Gen3ReceiverTest, TheMiddlewareFindsItFirstAndAfterItVanishedFindsNothing) {
  devbench::PelmRig pelm = devbench::attachPelmRig();
  QELHostMiddleware middleware(builtInReceiverProbes());
  EXPECT_EQ(R"({"receivers":[{"receiver":"0"},{"type":"QEL Gen3 RF"}],"status":"connected"})",
            jsonText(middleware.scan()));
  ASSERT_NE(nullptr, dynamic_cast<QELReceiverRFGen3*>(middleware.m_pReceiver));
  EXPECT_TRUE(pelm.base->received().empty()) << "the PELM base was probed, not connected";
  devbench::detachAll();
  EXPECT_EQ(R"({"receivers":[],"status":"notconnected"})", jsonText(middleware.scan()));
  EXPECT_EQ(nullptr, middleware.m_pReceiver);
}

// Found but not acknowledging: the scan answers null and the receiver stays,
// with its device, poll timer and read thread, until it is deleted.
TEST_F(Gen3ReceiverTest, AReceiverThatDoesNotAcknowledgeConnectStaysInPlace) {
  // Silenced before the scan, so the receiver is found and opened but its connect gets no reply.
  base().setSilent(true);
  QELHostMiddleware middleware(builtInReceiverProbes());
  EXPECT_TRUE(middleware.scan().isNull());
  auto* gen3 = dynamic_cast<QELReceiverRFGen3*>(middleware.m_pReceiver);
  ASSERT_NE(nullptr, gen3);
  EXPECT_NE(nullptr, gen3->m_pReadThread);
  EXPECT_NE(nullptr, gen3->m_pDevice);
  EXPECT_EQ(1u, log_.exact("\r\n     enablePolling() failed."));
  base().setSilent(false);
}

// ---------------------------------------------------------- the poll timer

// A receiver with a read-thread object that runs no thread: the test puts
// reports in its queue and runs the poll timer's routine itself.
class TickedGen3 {
 public:
  TickedGen3() {
    // The object is not started, so no read thread touches the queue during a test. The raw
    // pointer is left to the receiver.
    receiver.m_pReadThread = new QELReadUSBGen3();
    receiver.assignCallback(VoteSink::listener, &votes);
  }
  // Takes the place of the read thread and skips its checks, so reports of a wrong length or kind
  // can reach the timer routine.
  void feed(const Bytes& report) {
    std::lock_guard<std::mutex> guard(*receiver.m_pReadThread->m_pQueueLock);
    receiver.m_pReadThread->m_frameQueue.push_back(report);
  }
  void tick() { QELReceiverRFGen3::TimerRoutine(&receiver, true); }
  size_t queued() {
    std::lock_guard<std::mutex> guard(*receiver.m_pReadThread->m_pQueueLock);
    return receiver.m_pReadThread->m_frameQueue.size();
  }
  // Declared before the receiver so that it is destroyed after it: the receiver holds its address
  // for the listener.
  VoteSink votes;
  QELReceiverRFGen3 receiver;
};

TEST(Gen3PollTimer, RepliesSetTheStateAndTheConfigurationWhateverByteOneHolds) {
  LogCapture log;
  TickedGen3 t;
  // Of these three, only 0x11 marks a configuration; 0x10 and even 0x06 count as an
  // acknowledgement.
  struct Case {
    unsigned char byte1;
    int state;
  } cases[] = {{0x10, QELReceiverRFGen3::kAcknowledge}, {0x11, QELReceiverRFGen3::kConfiguration},
               {0x06, QELReceiverRFGen3::kAcknowledge}};
  unsigned char channel = 1;
  for (const Case& c : cases) {
    // Byte 4 is the channel and grows from 2 to 4, so a configuration left over from the round
    // before would show.
    t.feed(gen3Report(0x90, {{1, c.byte1}, {4, ++channel}}));
    t.tick();
    EXPECT_EQ(c.state, t.receiver.m_DataReceived.load()) << int{c.byte1};
    EXPECT_EQ(channel, t.receiver.configuration().ChannelNumberBaseID) << "replaced by every 0x90 report";
  }
  EXPECT_EQ(3u, log.count("(timer) length: 64, Recvr response : 144,"));
}

TEST(Gen3PollTimer, VotesGoToTheListenerOnlyWhileAccepted) {
  LogCapture log;
  TickedGen3 t;
  // Byte 4 ends up as serial 000001, byte 6 as pad id 5 and byte 11 as the key; the charge is left
  // at 0.
  const Bytes vote = gen3Report(0x80, {{4, 1}, {6, 5}, {11, 'B'}});
  t.feed(vote);
  // This tick must use up the vote although it is refused; left in the queue, it would be
  // delivered once the flag is set.
  t.tick();
  EXPECT_EQ(0u, t.votes.size());
  t.receiver.m_bAcceptingVotes = true;
  t.feed(vote);
  t.feed(gen3Report(0x55));
  // Only 7 bytes, too few to hold the key at byte 11, so the routine must drop it before reading
  // its fields.
  t.feed(Bytes(vote.begin(), vote.begin() + 7));
  t.tick();
  EXPECT_EQ(std::vector<std::string>{gen3VoteText("5", "B", "0", "000001")}, t.votes.texts());
  EXPECT_EQ(1u, log.count("------------- json_vote: "));
  EXPECT_EQ(1u, log.exact("          TimerRoutine could not recognize directive[0]"));
  EXPECT_EQ(1u, log.exact("          TimerRoutine dropped a report that is not 64 bytes long: 7 bytes"));
  EXPECT_EQ(0u, t.queued());
}

TEST(Gen3PollTimer, NullParameterAndNoReadThread) {
  LogCapture log;
  QELReceiverRFGen3::TimerRoutine(nullptr, true);
  EXPECT_EQ(1u, log.exact("\r\n          Error: TimerRoutine lpParam is NULL. Returning"));
  QELReceiverRFGen3 receiver;
  QELReceiverRFGen3::TimerRoutine(&receiver, true);  // returns at once
}

void throwingListener(Json::Value, void* user) {
  ++*static_cast<int*>(user);
  throw std::runtime_error("browser gone");
}

TEST(Gen3PollTimer, AListenerThatThrowsDoesNotEndTheRoutine) {
  LogCapture log;
  TickedGen3 t;
  int calls = 0;
  t.receiver.assignCallback(throwingListener, &calls);
  t.receiver.m_bAcceptingVotes = true;
  // Three reports in one tick: the exception must be caught per vote, or the second vote and the
  // reply behind it would be lost.
  t.feed(gen3Report(0x80, {{6, 1}, {11, 'A'}}));
  t.feed(gen3Report(0x80, {{6, 2}, {11, 'B'}}));
  t.feed(gen3Report(0x90, {{1, 0x10}}));
  t.tick();
  EXPECT_EQ(2, calls);
  EXPECT_EQ(QELReceiverRFGen3::kAcknowledge, t.receiver.m_DataReceived.load());
  EXPECT_EQ(2u, log.count("the vote listener failed: browser gone"));
}

// A vote still queued when a request starts its send is kept for the poll
// timer; only stale replies are dropped.
TEST_F(Gen3ReceiverTest, AQueuedVoteSurvivesTheNextRequest) {
  TickedGen3 t;
  // A real handle on the bench device, so the request can be written and only its reply is
  // missing.
  t.receiver.m_pDevice = hid_open(0x078C, 0x0700, nullptr);
  ASSERT_NE(nullptr, t.receiver.m_pDevice);
  t.receiver.m_bAcceptingVotes = true;
  // Queued before the request, so this is the stale reply; taken as the answer, it would make
  // setSettings return true.
  t.feed(gen3Report(0x90, {{1, 0x10}}));
  t.feed(gen3Report(0x80, {{6, 3}, {11, 'C'}}));
  EXPECT_FALSE(t.receiver.setSettings(5)) << "no read thread runs, so the acknowledgement is never taken";
  EXPECT_EQ(1u, t.queued());
  EXPECT_EQ(QELReceiverRFGen3::kWriting, t.receiver.m_DataReceived.load()) << "the stale reply did not answer it";
  t.tick();
  EXPECT_EQ(std::vector<std::string>{gen3VoteText("3", "C", "0", "000000")}, t.votes.texts());
  // Closed here and cleared, so that destroying the receiver does not close the handle a second
  // time.
  hid_close(t.receiver.m_pDevice);
  t.receiver.m_pDevice = nullptr;
}

}  // namespace

namespace {

// A receiver that is listed but whose node this user may not open: the scan
// finds nothing and the diagnostics name the remedy. Run in a child process
// as an ordinary user, since root may open any node.
TEST(Gen3Access, AListedReceiverThatMayNotBeOpenedNamesTheRemedy) {
  // Runs the child as a fresh start of the test program instead of a bare fork, which matters
  // because other tests in this program run threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  char folder[] = "/tmp/qel-gen3-access-XXXXXX";
  ASSERT_NE(nullptr, ::mkdtemp(folder));
  ::chmod(folder, 0755);
  const std::string node = std::string(folder) + "/hidraw7";
  // The folder name is random, so the pattern names only the node's file. Exit code 0 means the
  // scan found the receiver, 1 that it did not.
  struct Case {
    const char* name;
    mode_t mode;
    int exitCode;
    const char* stderrPattern;
  } cases[] = {
      {"denied", 0600, 1, "hid_open\\(\\) FAILED.*No permission to open the USB receiver at .*hidraw7"},
      {"allowed", 0666, 0, "Gen3 RF open\\(\\) succeeded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    { std::ofstream(node).put('\0'); }
    ::chmod(node.c_str(), c.mode);
    // The group is dropped before the user, because an ordinary user may no longer change it. Code
    // 99 keeps a failed drop apart from both expected results, and _Exit ends the child without
    // running exit handlers.
    EXPECT_EXIT(
        {
          if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) std::_Exit(99);
          auto base = std::make_shared<devbench::Gen3Base>(devbench::gen3Identity());
          devbench::attachAt(base, node);
          const bool found = QELReceiverRFGen3::scan()["status"].asString() == "found";
          devbench::detachAll();
          std::_Exit(found ? 0 : 1);
        },
        ::testing::ExitedWithCode(c.exitCode), c.stderrPattern);
    ::unlink(node.c_str());
  }
  ::rmdir(folder);
}

}  // namespace

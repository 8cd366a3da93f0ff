// The QEL IR receiver: unscrambling, pad ids and votes, the poll timer on
// frames handed to it, and the whole driver against the simulated base
// behind the virtual bridge.
#include "receivers/drivers/read_usb_qelir.h"
#include "receivers/drivers/receiver_qelir.h"
#include "tests/receivers/receiver_rf_support.h"
#include "tools/devbench/qelir_base.h"

#include <gtest/gtest.h>

namespace {

using namespace qeltest;
using devbench::QelIrBase;

// JsonCpp writes object members in key order, so keyid stands before padid here whatever order the
// receiver set them in. The pad id is a JSON string, not a number.
std::string irVote(const std::string& key, const std::string& pad) {
  return "[{\"keyid\":\"" + key + "\",\"padid\":\"" + pad + "\"}]";
}

// ===================================================== frames and votes

TEST(QelIrFrames, PadIdsFromTheirTwoCharacters) {
  // A pad id is (ch1 - 0x30) x 16 + (ch2 - 0x30), kept to 8 bits. '1' and '5' give 16 + 5 = 21.
  // Letters are not hex digits here: 'A' is 0x41, so '0' and 'A' give 17, not 10. Two question
  // marks (0x3F) give 15 x 16 + 15 = 255.
  struct Case {
    char ch1, ch2;
    int pad;
  } cases[] = {
      {'0', '7', 7}, {'1', '5', 21}, {'0', 'A', 17}, {'0', '0', 0},
      {'?', '?', 255}, {'F', '1', 97},  // 'F' is 0x46: 16 x 6 + 1
      {'0', '/', 255},                   // '/' - 0x30 wraps on 8 bits
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.pad, static_cast<unsigned char>(QELReceiverQELIR::decodePadId(c.ch1, c.ch2)))
        << c.ch1 << c.ch2;
  }
}

// A keypad writes each half of its pad id as '0' + 4 bits.
TEST(QelIrFrames, OnlyPadIdCharactersOfAKeypadMakeAFrame) {
  struct Case {
    unsigned char ch1, ch2;
    bool keypad;
  } cases[] = {
      {'0', '0', true}, {'0', '7', true}, {'?', '?', true}, {'<', '8', true},
      {'/', '0', false}, {'0', '@', false}, {'0', 'A', false}, {0x00, '0', false}, {'0', 0xFF, false},
  };
  for (const Case& c : cases) {
    std::array<unsigned char, QELReadUSB_QELIR::kFrameSize> frame = {':', 'K', c.ch1, c.ch2, '0', '1'};
    EXPECT_EQ(c.keypad, QELReadUSB_QELIR::isKeypadFrame(frame)) << int{c.ch1} << " " << int{c.ch2};
  }
}

TEST(QelIrFrames, VotesCarryTheKeysAnswerAndAreNullWithoutAPad) {
  EXPECT_EQ(irVote("C", "21"), jsonText(QELReceiverQELIR::makeVoteJson("21", '3')));
  EXPECT_EQ(irVote("A", "7"), jsonText(QELReceiverQELIR::makeVoteJson("7", '1')));
  EXPECT_EQ(irVote("0", "7"), jsonText(QELReceiverQELIR::makeVoteJson("7", '9')));
  EXPECT_EQ(irVote("0", "7"), jsonText(QELReceiverQELIR::makeVoteJson("7", 0xFF)));
  EXPECT_TRUE(QELReceiverQELIR::makeVoteJson("", '3').isNull());
}

TEST(QelIrFrames, TheBasesFramesUnscrambleToWhatItMeant) {
  // Every seed the table allows, the lowest and highest included.
  for (int seed = 0x39; seed <= 0xB9; ++seed) {
    // The result is compared with the whole plain frame, so the first byte, which carries the seed
    // on the wire, has to come back as the frame's own first byte too.
    const std::vector<uint8_t> plain = QelIrBase::plainFrame(21, '3');
    const std::vector<uint8_t> wire = QelIrBase::scramble(plain, static_cast<uint8_t>(seed));
    auto out = QELReadUSB_QELIR::unscramble(wire.data());
    ASSERT_TRUE(out.has_value()) << seed;
    EXPECT_EQ(plain, std::vector<uint8_t>(out->begin(), out->end())) << seed;
  }
  // Byte i of a frame is XORed with entry seed - 0x3A + i, for i from 1 to 5. The lowest seed,
  // 0x39, starts at entry 0 and the highest, 0xB9, ends at 127 + 5 = 132, so a table of another
  // size would need other seed limits.
  EXPECT_EQ(133u, m_irScrambleTable.size());
}

TEST(QelIrFrames, OneIsTakenOffBeforeTheXorWithAWrap) {
  const unsigned char seed = 0x40;  // k = 6
  const auto t = [](size_t i) { return static_cast<unsigned char>(m_irScrambleTable[i]); };
  // Seed 0x40 gives k = 0x40 - 0x3A = 6, so bytes 1 to 5 meet entries 7 to 11. The raw values
  // cover the wrap from 0x00 to 0xFF, the result 0x00, and both sides of the sign bit.
  const unsigned char raw[6] = {seed, 0x00, 0x01, 0x80, 0xFF, 0x00};
  auto out = QELReadUSB_QELIR::unscramble(raw);
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(0x3A, (*out)[0]);
  EXPECT_EQ(0xFF ^ t(7), (*out)[1]) << "0x00 becomes 0xFF before the XOR";
  EXPECT_EQ(0x00 ^ t(8), (*out)[2]);
  EXPECT_EQ(0x7F ^ t(9), (*out)[3]);
  EXPECT_EQ(0xFE ^ t(10), (*out)[4]);
  EXPECT_EQ(0xFF ^ t(11), (*out)[5]);
}

TEST(QelIrFrames, SeedsOutsideTheTableAreNoFrames) {
  // 0x38 and 0xBA lie one step outside the limits: byte 1 would need entry -1 and byte 5 entry
  // 133. The seed has to be checked before the table is read.
  for (int seed : {0x00, 0x38, 0xBA, 0xFF}) {
    const unsigned char raw[6] = {static_cast<unsigned char>(seed), 1, 2, 3, 4, 5};
    EXPECT_FALSE(QELReadUSB_QELIR::unscramble(raw).has_value()) << seed;
  }
}

// ===================================================== the poll timer's routine

class TickedQelIr {
 public:
  TickedQelIr() {
    // A read-thread object with no thread running gives the routine a queue to empty; nothing in
    // this class deletes it. Without the object the routine would deliver nothing.
    receiver.m_pReadThread = new QELReadUSB_QELIR();
    receiver.assignCallback(VoteSink::listener, &votes);
  }
  void feed(uint8_t pad, char key) {
    const auto frame = QelIrBase::plainFrame(pad, key);
    std::lock_guard<std::mutex> guard(*receiver.m_pReadThread->m_pQueueLock);
    receiver.m_pReadThread->m_frameQueue.emplace_back(frame.begin(), frame.end());
  }
  // The routine runs on the test's own thread, so the votes of a tick are in the sink when this
  // returns and no wait is needed.
  void tick() { QELReceiverQELIR::TimerRoutine(&receiver, true); }

  VoteSink votes;
  QELReceiverQELIR receiver;  // last: destroyed first, while the sink still exists
};

TEST(QelIrTimer, TwoFramesOfOneTickAreTwoCallsInQueueOrder) {
  TickedQelIr t;
  t.feed(7, '1');
  t.feed(21, '3');
  t.tick();
  EXPECT_EQ((std::vector<std::string>{irVote("A", "7"), irVote("C", "21")}), t.votes.texts());
  t.tick();
  EXPECT_EQ(2u, t.votes.size()) << "each frame is delivered once";
}

TEST(QelIrTimer, EveryFrameIsAVoteWhateverStartAndStopSaid) {
  TickedQelIr t;
  // start and stop do not gate the votes of this receiver, so a frame after stop still reaches the
  // listener.
  t.receiver.stop();
  t.feed(3, '2');
  t.tick();
  EXPECT_EQ(std::vector<std::string>{irVote("B", "3")}, t.votes.texts());
}

TEST(QelIrTimer, NullParameterAndNoReadThreadDoNothing) {
  LogCapture log;
  QELReceiverQELIR::TimerRoutine(nullptr, true);
  EXPECT_EQ(1u, log.count("TimerRoutine lpParam is NULL. Returning"));
  VoteSink votes;
  // A receiver that never connected has no read thread and so no queue; the routine must notice
  // this before it takes the queue's lock.
  QELReceiverQELIR receiver;
  receiver.assignCallback(VoteSink::listener, &votes);
  QELReceiverQELIR::TimerRoutine(&receiver, true);
  EXPECT_EQ(0u, votes.size());
}

TEST(QelIrReceiver, RefusalsAndWhatItDoesNotSupport) {
  QELReceiverQELIR r;
  EXPECT_FALSE(r.startTrainingMode());
  EXPECT_FALSE(r.train("a1b2c3", 4));
  EXPECT_FALSE(r.setSettings(3));
  EXPECT_FALSE(r.resetKeyPressCounts());
  EXPECT_EQ(R"({"message":"Serial number list not available for this type of receiver (QEL IR).","status":"0"})",
            jsonText(r.getSerialNumberList()));
  EXPECT_EQ(R"({"message":"Settings not available for this type of receiver (QEL IR).","status":"0"})",
            jsonText(r.getSettings()));
  EXPECT_EQ("0", r.getKeypressCounts()["status"].asString());
  EXPECT_EQ("0", r.getFactorySerialNumberList()["status"].asString());
  EXPECT_EQ(R"({"message":"QEL IR Start succeeded","status":"1"})", jsonText(r.start()));
}

// ===================================================== against the simulated base

class QelIrBenchTest : public ::testing::Test {
 protected:
  static constexpr uint32_t kReadTimeoutMs = 300;

  void SetUp() override {
    devbench::resetViolations();
    rig_ = devbench::attachQelIrRig();
    receiver_ = std::make_unique<QELReceiverQELIR>();
    receiver_->m_linkReadTimeoutMs = kReadTimeoutMs;
    receiver_->assignCallback(VoteSink::listener, &votes_);
  }

  void TearDown() override {
    // The receiver goes first, while its bridge is still attached; an open handle or a violation
    // found afterwards then comes from the receiver and not from the order of teardown. rig_ still
    // holds the base, so its byte count can be read after detachAll.
    receiver_.reset();
    devbench::detachAll();
    EXPECT_EQ(0u, devbench::openHandles());
    EXPECT_EQ(0, devbench::violations().total());
    EXPECT_EQ(0u, rig_.base->bytesFromHost()) << "nothing is ever written to the base";
  }

  void attach(const devbench::HidIdentity& identity) {
    devbench::detachAll();
    rig_ = devbench::attachQelIrRig(identity);
  }

  LogCapture log_;
  VoteSink votes_;
  devbench::QelIrRig rig_;
  std::unique_ptr<QELReceiverQELIR> receiver_;
};

TEST_F(QelIrBenchTest, ScanOpensAndClosesTheBridgeOfEitherProduct) {
  for (uint16_t product : {0x8810, 0xEA80}) {
    attach(devbench::qelIrBridgeIdentity(product));
    EXPECT_EQ(R"({"message":{"receivers":[{"receiver":"0"},{"type":"QEL IR"}]},"status":"found"})",
              jsonText(QELReceiverQELIR::scan()))
        << product;
    EXPECT_EQ(0u, devbench::openHandles());
  }
}

TEST_F(QelIrBenchTest, ScanFindsNoBridgeOrOneWithAnotherProductString) {
  devbench::detachAll();
  EXPECT_EQ(R"({"message":"QEL IR open() failed.","status":""})", jsonText(QELReceiverQELIR::scan()));
  devbench::HidIdentity other = devbench::qelIrBridgeIdentity();
  other.product = L"PELM RF Base";
  attach(other);
  EXPECT_EQ(R"({"message":"QEL IR open() failed.","status":""})", jsonText(QELReceiverQELIR::scan()));
  EXPECT_EQ(1u, log_.count("HidUart_GetProductString() did not return the expected string.  It returned : PELM RF Base"));
  EXPECT_EQ(0u, devbench::openHandles());
}

TEST_F(QelIrBenchTest, ConnectSetsTheLinkAndPressesBecomeVotes) {
  ASSERT_TRUE(receiver_->connect("0", true));
  const devbench::VirtualCp2110::State s = rig_.chip->state();
  EXPECT_EQ(38400u, s.config.baudRate);
  // These are the bridge library's codes, not counts: 3 stands for eight data bits.
  EXPECT_EQ(3, s.config.dataBits);
  EXPECT_EQ(0, s.config.parity);
  EXPECT_EQ(1, s.config.stopBits);
  EXPECT_EQ(0, s.config.flowControl);

  ASSERT_TRUE(rig_.base->press(7, '1'));
  ASSERT_TRUE(rig_.base->press(21, '3'));
  // Pad 200 lies above 127 and must not turn negative on its way to the vote text; key '9' has no
  // answer and gives 0.
  ASSERT_TRUE(rig_.base->press(200, '9'));
  ASSERT_TRUE(votes_.waitFor(3));
  EXPECT_EQ((std::vector<std::string>{irVote("A", "7"), irVote("C", "21"), irVote("0", "200")}), votes_.texts());
  EXPECT_TRUE(receiver_->DisconnectBase());
  EXPECT_EQ(1u, log_.count("Exiting Run()"));
}

TEST_F(QelIrBenchTest, ConnectWithoutAReadThreadStartsOnlyTheTimer) {
  ASSERT_TRUE(receiver_->connect("0", false));
  EXPECT_EQ(nullptr, receiver_->m_pReadThread);
  EXPECT_NE(nullptr, receiver_->m_hTimer);
  EXPECT_TRUE(rig_.chip->state().uartEnabled);
  ASSERT_TRUE(rig_.base->press(7, '1'));
  // Waiting until the frame has left the base makes the empty sink below mean that nobody read it,
  // not that it was still on its way.
  ASSERT_TRUE(rig_.base->waitForSent(1, 5s));
  std::this_thread::sleep_for(300ms);  // three ticks, and nobody reads
  EXPECT_EQ(0u, votes_.size());
  EXPECT_EQ(0u, log_.count("Inside Run() of a QELReadUSB_QELIR thread."));
}

TEST_F(QelIrBenchTest, ATimedOutPartialFrameIsDroppedAndTheNextReadWhole) {
  ASSERT_TRUE(receiver_->connect("0", true));
  rig_.base->corruptFrames(devbench::QelIrCorruption::kShort, 1);
  ASSERT_TRUE(rig_.base->press(9, '2'));  // 3 bytes only
  // Counted after the press, so the one further timeout waited for falls after the three bytes
  // were sent. Had they been kept, they would join the first three bytes of the next frame into a
  // wrong six.
  const size_t timeouts = log_.count("read timed out, continue");
  ASSERT_TRUE(log_.waitFor("read timed out, continue", timeouts + 1));
  ASSERT_TRUE(rig_.base->press(21, '3'));
  ASSERT_TRUE(votes_.waitFor(1));
  std::this_thread::sleep_for(250ms);
  EXPECT_EQ(std::vector<std::string>{irVote("C", "21")}, votes_.texts());
}

// Read late, a piece of a frame and the frame after it come as one run of
// bytes, with no pause between them: joined they are no keypad's frame, and
// the search through them finds the whole frame.
TEST_F(QelIrBenchTest, APieceReadTogetherWithTheNextFrameIsRefusedAndTheFrameFound) {
  ASSERT_TRUE(receiver_->connect("0", true));
  std::vector<uint8_t> burst = QelIrBase::scramble(QelIrBase::plainFrame(9, '2'), 0x50);
  burst.resize(3);
  const std::vector<uint8_t> good = QelIrBase::scramble(QelIrBase::plainFrame(21, '3'), 0x60);
  burst.insert(burst.end(), good.begin(), good.end());
  rig_.base->sendRaw(burst);
  ASSERT_TRUE(votes_.waitFor(1));
  ASSERT_TRUE(rig_.base->press(4, '4'));
  ASSERT_TRUE(votes_.waitFor(2));
  EXPECT_EQ((std::vector<std::string>{irVote("C", "21"), irVote("D", "4")}), votes_.texts());
  EXPECT_EQ(1u, log_.count("Frame with a pad id no keypad sends"));
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

TEST_F(QelIrBenchTest, FramesWithASeedOutsideTheTableAreDroppedWithADiagnostic) {
  ASSERT_TRUE(receiver_->connect("0", true));
  rig_.base->corruptFrames(devbench::QelIrCorruption::kBadSeed, 1);
  ASSERT_TRUE(rig_.base->press(9, '2'));
  ASSERT_TRUE(log_.waitFor("lies outside the scramble table. Frame dropped"));
  // 200 is 0xC8, above the highest seed 0xB9. All six bytes of the frame were read, so the next
  // frame is read from its first byte.
  EXPECT_EQ(1u, log_.count("Frame seed byte 200 lies outside the scramble table"));
  ASSERT_TRUE(rig_.base->press(4, '4'));
  ASSERT_TRUE(votes_.waitFor(1));
  EXPECT_EQ(std::vector<std::string>{irVote("D", "4")}, votes_.texts());
}

TEST_F(QelIrBenchTest, SilenceAndUnpluggingNeitherSpinNorHangTheReceiver) {
  ASSERT_TRUE(receiver_->connect("0", true));
  rig_.base->setSilent(true);
  // A silent base sends nothing and press reports false. Two timeouts in a row show that the read
  // loop goes on after the first.
  EXPECT_FALSE(rig_.base->press(1, '1'));
  ASSERT_TRUE(log_.waitFor("read timed out, continue", 2));
  rig_.unplug();
  ASSERT_TRUE(log_.waitFor("attempted to read 6 bytes and FAILED"));
  std::this_thread::sleep_for(500ms);
  // Failed reads back off instead of spinning: a few, not thousands.
  EXPECT_LT(log_.count("attempted to read 6 bytes and FAILED"), 20u);
  receiver_->DisconnectBase();  // releases the handle of the vanished bridge
  EXPECT_EQ(nullptr, receiver_->m_pReadThread);
  EXPECT_EQ(nullptr, receiver_->m_hDevice);
  EXPECT_EQ(0u, votes_.size());
}

TEST_F(QelIrBenchTest, ASecondConnectKeepsTheTimerAndReplacesTheReadThread) {
  ASSERT_TRUE(receiver_->connect("0", true));
  platform::TimerHandle timer = receiver_->m_hTimer;
  QELReadUSB_QELIR* first = receiver_->m_pReadThread;
  ASSERT_TRUE(receiver_->connect("0", true));
  EXPECT_EQ(timer, receiver_->m_hTimer);
  EXPECT_NE(nullptr, receiver_->m_pReadThread);
  // A new object may get the address of the deleted one, so comparing the pointers would prove
  // nothing; the destructor's line, logged once, shows that the old reader is gone and the new one
  // is alive.
  EXPECT_EQ(1u, log_.count("inside QELReadUSB_QELIR destructor."));
  (void)first;
  EXPECT_EQ(1u, devbench::openHandles()) << "the first bridge handle is closed";
  ASSERT_TRUE(rig_.base->press(5, '5'));
  ASSERT_TRUE(votes_.waitFor(1));
  EXPECT_EQ(std::vector<std::string>{irVote("E", "5")}, votes_.texts());
}

TEST_F(QelIrBenchTest, ConnectFailuresLeaveNothingOpen) {
  rig_.chip->failFeatureReport(0x50);  // the UART configuration
  EXPECT_FALSE(receiver_->connect("0", true));
  EXPECT_EQ(1u, log_.count("HidUart_SetUartConfig() failed (error: "));
  // The bridge is open by the time the configuration is refused, so connect itself has to close it
  // and clear the handle.
  EXPECT_EQ(nullptr, receiver_->m_hDevice);
  EXPECT_EQ(nullptr, receiver_->m_hTimer);
  EXPECT_EQ(0u, devbench::openHandles());
  devbench::detachAll();
  EXPECT_FALSE(receiver_->connect("0", true));
  EXPECT_EQ(1u, log_.count("QEL IR open() failed. device num attempted: 0"));
}

TEST_F(QelIrBenchTest, TheDestructorTakesEverythingDownInOrder) {
  ASSERT_TRUE(receiver_->connect("0", true));
  receiver_.reset();
  EXPECT_EQ(1u, log_.count("disconnect() succeeded. inside QELReceiverQELIR destructor."));
  EXPECT_EQ(0u, devbench::openHandles());
}

}  // namespace

// The EI IR receiver: packets and votes, and the driver against simulated
// receivers on pseudo-terminals.
#include "receivers/drivers/receiver_eiir.h"
#include "tests/receivers/receiver_rf_support.h"
#include "tests/receivers/serial_support.h"

namespace {

using namespace qeltest;
using devbench::EiIrDevice;
using Clock = std::chrono::steady_clock;

// The exact text a listener receives for one press. The key comes first, both here and in the
// parameters, and both values are strings.
std::string irVote(const std::string& key, const std::string& pad) {
  return "[{\"keyid\":\"" + key + "\",\"padid\":\"" + pad + "\"}]";
}

std::vector<unsigned char> bytes(const std::string& text) { return {text.begin(), text.end()}; }

// What one chunk becomes, through the read thread's callback.
std::string voteOfChunk(const std::string& chunk) {
  VoteSink votes;
  QELReceiverEIIR receiver;
  receiver.assignCallback(VoteSink::listener, &votes);
  std::vector<unsigned char> received = bytes(chunk);
  // Calls the callback directly, the way the read thread would, with the receiver as user pointer.
  // No port is needed.
  QELReceiverEIIR::OnComPortData(&received, &receiver);
  std::vector<std::string> texts = votes.texts();
  // Anything but exactly one vote becomes a text that cannot equal a vote, so a missing or doubled
  // call fails the comparison and shows the count.
  return texts.size() == 1 ? texts[0] : "calls: " + std::to_string(texts.size());
}

TEST(EiIrPackets, ChunksToVotes) {
  LogCapture quiet;
  // A chunk that holds no valid packet still gives a vote, with pad and key "0". A valid packet
  // with one unreadable part loses only that part: key character 8 gives key "0" but keeps pad 1.
  struct Case {
    const char* name;
    std::string chunk;
    std::string vote;
  } cases[] = {
      {"pad 1 key D", "33FDx0\r\n", irVote("D", "1")},
      {"pad 254 key E, position 4 anything", std::string("33") + "00" + "#" + "7\r\n", irVote("E", "254")},
      {"pad 256", "3302x3\r\n", irVote("A", "256")},
      {"every key", "33FD06\r\n", irVote("F", "1")},
      {"7 bytes", "33FDx0\r", irVote("0", "0")},
      {"first bytes not both '3'", "34FDx0\r\n", irVote("0", "0")},
      {"LF not preceded by CR", "33FDx0\n\n", irVote("0", "0")},
      {"packet of 5 characters", "33FDx\r\n\r\n", irVote("0", "0")},
      {"packet of 7 characters", "33FDx00\r\n", irVote("0", "0")},
      {"two packets: the first counts", "33FDx0\r\n33007\r\n", irVote("D", "1")},
      {"detection answer", "EI IR 2.1\r\n", irVote("0", "0")},
      {"key out of range", "33FDx8\r\n", irVote("0", "1")},
      {"lower-case high character", "33fDx0\r\n", irVote("D", "1")},
      {"lower-case low character", "33Fdx0\r\n", irVote("D", "0")},
      {"other pad characters", "33G?x3\r\n", irVote("A", "0")},
  };
  for (const Case& c : cases) EXPECT_EQ(c.vote, voteOfChunk(c.chunk)) << c.name;
}

TEST(EiIrPackets, PadIdsOverTheLowDigitTable) {
  LogCapture quiet;
  const char* lowDigits = "0123456789ABCDEF";
  // Pad number for each low digit when the high digit is F. It equals (digit XOR 13) + 1: D gives
  // 1, 0 gives 14, 2 gives 16.
  const int low[] = {14, 13, 16, 15, 10, 9, 12, 11, 6, 5, 8, 7, 2, 1, 4, 3};
  for (int i = 0; i < 16; ++i) {
    EXPECT_EQ(std::to_string(low[i]), QELReceiverEIIR::extractPadId(std::string("33F") + lowDigits[i] + "x0"));
    // The high digit counts downwards in steps of 16: F adds 0 and 0 adds 240. With low digit 0
    // that gives 14 up to 254.
    EXPECT_EQ(std::to_string(16 * (15 - i) + 14), QELReceiverEIIR::extractPadId(std::string("33") + lowDigits[i] + "0x0"));
  }
  // The text ends before the position and key characters, so it is refused although both pad
  // digits are there.
  EXPECT_EQ("0", QELReceiverEIIR::extractPadId("33FD"));
  // The simulated receiver's packets decode to the pad and key they were made for.
  for (int pad = 1; pad <= 256; ++pad) {
    const std::string p = EiIrDevice::packet(pad, 'B');
    // Six characters plus CR and LF. The loop covers the whole range of pad ids, so two pads
    // sharing a code would show up.
    ASSERT_EQ(8u, p.size()) << pad;
    EXPECT_EQ(irVote("B", std::to_string(pad)), voteOfChunk(p)) << pad;
  }
}

TEST(EiIrPackets, ExtractionAndKeys) {
  EXPECT_EQ("33FDx0", extractEIIRPacket(bytes("33FDx0\r\nrest")));
  // Seven bytes in all, one short of the smallest chunk that can hold a packet.
  EXPECT_EQ("", extractEIIRPacket(bytes("33FD0\r\n")));
  // The cut is made at the first CR directly followed by LF; a CR on its own stays in the text.
  // The length of 6 is not checked here, but later, when the vote is made.
  EXPECT_EQ("33\r", extractEIIRPacket(bytes("33\r\r\nabc")));
  // The key character '0' to '7' is an index into this order, so 0 is D, 3 is A and 7 is E.
  const char* keys = "DCBAHGFE";
  for (int k = 0; k < 8; ++k) {
    EXPECT_EQ(std::string(1, keys[k]), QELReceiverEIIR::extractKeyId(std::string("33FDx") + static_cast<char>('0' + k)));
  }
  EXPECT_EQ("0", QELReceiverEIIR::extractKeyId("33FDx9"));
}

TEST(EiIrPackets, ANullUserPointerIsIgnored) {
  LogCapture log;
  std::vector<unsigned char> received = bytes("33FDx0\r\n");
  QELReceiverEIIR::OnComPortData(&received, nullptr);
  EXPECT_EQ(1u, log.count("RETURNING. userParam is NULL"));
}

TEST(EiIrReceiver, RefusalsAndWhatItDoesNotSupport) {
  // No port is opened in this test: these calls give fixed answers, and start() and disconnect()
  // succeed without a connection.
  QELReceiverEIIR r;
  EXPECT_FALSE(r.startTrainingMode());
  EXPECT_FALSE(r.train("a1b2c3", 4));
  EXPECT_FALSE(r.setSettings(3));
  EXPECT_FALSE(r.resetKeyPressCounts());
  EXPECT_TRUE(r.disconnect());
  const std::string notAvailable = R"({"message":"Not available for this type of receiver (eI IR).","status":"0"})";
  EXPECT_EQ(notAvailable, jsonText(r.getKeypressCounts()));
  EXPECT_EQ(notAvailable, jsonText(r.getFactorySerialNumberList()));
  EXPECT_EQ(R"({"message":"Serial number list not available for this type of receiver (eI IR).","status":"0"})",
            jsonText(r.getSerialNumberList()));
  EXPECT_EQ(R"({"message":"Settings not available for this type of receiver (eI IR).","status":"0"})",
            jsonText(r.getSettings()));
  EXPECT_EQ(R"({"message":"EI IR Start succeeded","status":"1"})", jsonText(r.start()));
}

// ===================================================== against simulated receivers

using EiIrBenchTest = SerialBenchTest;

TEST_F(EiIrBenchTest, ScanWithNoPortsAtAll) {
  EXPECT_EQ(R"({"status":"notconnected"})", jsonText(QELReceiverEIIR::scan()));
  EXPECT_EQ(1u, log_.count("No ports detected at all."));
}

TEST_F(EiIrBenchTest, ScanOverTwoPortsWhereOnlyTheSecondAnswers) {
  EiIrDevice silent, answering;
  silent.setSilent(true);
  // The silent receiver is attached first and gets port 100, so the scan has to wait it out before
  // it reaches the one that answers.
  attach(silent);
  const int second = attach(answering);
  const auto began = Clock::now();
  // The port goes into the answer as text, and the type is a separate element of the same array.
  EXPECT_EQ(R"({"message":{"receivers":[{"receiver":")" + std::to_string(second) +
                R"("},{"type":"eI IR"}]},"status":"found"})",
            jsonText(QELReceiverEIIR::scan()));
  EXPECT_GE(Clock::now() - began, 4000ms) << "the first port had its 4 s";
  EXPECT_EQ(1u, log_.count("comPort.CheckForQELDevice() failed for port: 100, nRetVal: 1, keep looping."));
  // The simulated side learns of the close a little later, so it is waited for.
  EXPECT_TRUE(silent.waitForPortOpen(false, 5s));
  EXPECT_TRUE(answering.waitForPortOpen(false, 5s)) << "a scan leaves every port closed";
}

TEST_F(EiIrBenchTest, ConnectedPressesAreVotesUntilTheReceiverIsDestroyed) {
  EiIrDevice device;
  const int com = attach(device);
  // Declared before the receiver and so destroyed after it, because the receiver's thread calls
  // into this object.
  VoteSink votes;
  auto receiver = std::make_unique<QELReceiverEIIR>();
  receiver->assignCallback(VoteSink::listener, &votes);
  ASSERT_TRUE(receiver->connect(std::to_string(com), false));
  // Set by connect(), along with the 8 data bits.
  EXPECT_EQ(9600, receiver->m_nBaudRate);
  EXPECT_EQ(8, receiver->m_nDataBits);
  ASSERT_TRUE(device.waitForPortOpen(true, 5s));
  // The simulated receiver answers the open of the connection too: that chunk
  // is a vote with pad and key "0", left out below.
  ASSERT_TRUE(device.press(1, 'D'));
  ASSERT_TRUE(device.press(254, 'E'));
  EXPECT_TRUE(receiver->disconnect());  // changes nothing at the port
  ASSERT_TRUE(device.press(17, 'A'));
  const std::vector<std::string> expected{irVote("D", "1"), irVote("E", "254"), irVote("A", "17")};
  const auto until = Clock::now() + 20s;
  std::vector<std::string> presses;
  while (Clock::now() < until) {
    // texts() returns all the votes so far, so the list is built anew on each pass; adding to the
    // old one would count presses twice.
    presses.clear();
    for (const auto& v : votes.texts()) {
      if (v != irVote("0", "0")) presses.push_back(v);
    }
    if (presses.size() >= expected.size()) break;
    std::this_thread::sleep_for(10ms);
  }
  // Comparing the whole list checks order as well as content, and shows what did arrive if the 20
  // s ran out.
  EXPECT_EQ(expected, presses);
  // Destroying the receiver is what closes the port; disconnect() above left it open, as the third
  // press shows.
  receiver.reset();
  EXPECT_TRUE(device.waitForPortOpen(false, 5s));
  EXPECT_EQ(1u, log_.count("inside DESTRUCTOR of QELReceiverEIIR"));
}

TEST_F(EiIrBenchTest, ConnectFailsWhenNothingAnswers) {
  EiIrDevice device;
  const int com = attach(device);
  // Silenced before connecting, so the port opens but the detection gets no answer.
  device.setSilent(true);
  QELReceiverEIIR receiver;
  const auto began = Clock::now();
  EXPECT_FALSE(receiver.connect(std::to_string(com), false));
  // Connecting waits at least 5 s for an answer, longer than the 4 s a scan gives a port.
  EXPECT_GE(Clock::now() - began, 5000ms);
  // A failed attempt must leave the port closed, or it could not be opened again.
  EXPECT_FALSE(receiver.m_comPort.connected());
  EXPECT_FALSE(receiver.connect("COM100", false)) << "not a number: no port";
  EXPECT_FALSE(receiver.m_comPort.connected());
}

}  // namespace

// The PELM RF receiver: its poll-timer routine on frames handed to it, and
// the whole driver against the simulated base behind the virtual bridge.
#include "receivers/middleware.h"
#include "tests/receivers/receiver_rf_support.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

namespace {

using namespace qeltest;
using Clock = std::chrono::steady_clock;

// ===================================================== the poll timer's routine

TEST(ReceiverRFTimer, ReplyKindsAndTheShortestFrameEachNeeds) {
  // A frame is 3 header bytes, the payload and 2 CRC bytes, so a payload of 11 makes the 16 bytes
  // a press needs and 10 falls one short. The pairs in the table stand on both sides of each such
  // limit.
  struct Case {
    const char* name;
    Bytes frame;
    int state;      // m_DataReceived afterwards (6: unchanged)
    size_t votes;
    const char* log;  // a line the frame must log, or null
  } cases[] = {
      {"acknowledge, no payload", replyFrame(0x80, {}), 1, 0, "TimerRoutine detected an Acknowledge"},
      {"base properties, 12 bytes", replyFrame(0x81, Bytes(7, 1)), 2, 0, "TimerRoutine detected BaseProperties"},
      {"base properties, 11 bytes", replyFrame(0x81, Bytes(6, 1)), 6, 0, nullptr},
      {"press, 16 bytes", replyFrame(0x90, Bytes(11, 0x31)), 6, 1, nullptr},
      {"press, 15 bytes", replyFrame(0x90, Bytes(10, 0x31)), 6, 0, nullptr},
      {"training press, 16 bytes", replyFrame(0x91, Bytes(11, 0x31)), 6, 1, nullptr},
      {"training press, 15 bytes", replyFrame(0x91, Bytes(10, 0x31)), 6, 0, nullptr},
      {"keypad list 0x93, no payload", replyFrame(0x93, {}), 3, 0, "0x94 - TimerRoutine detected an Keypad serial list"},
      {"keypad list 0x94", replyFrame(0x94, {0x00, 0xAB, 0xCD}), 3, 0, "0x94 - TimerRoutine detected an Keypad"},
      {"base error, 6 bytes", replyFrame(0xFF, {0x01}), 4, 0, "TimerRoutine detected an error from the receiver"},
      {"base error, 5 bytes", replyFrame(0xFF, {}), 6, 0, nullptr},
      {"unknown directive", replyFrame(0x55, {1, 2, 3}), 6, 0, "TimerRoutine could not recognized directive[1]"},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TickedReceiver t;
    t.accepting(true, true);
    // 6 is the value that WriteTheData sets before it sends and that stands while a reply is
    // awaited. A reply the routine recognises must replace it, while presses and dropped frames
    // must leave it, or a waiting request would end early.
    t.receiver.m_DataReceived = 6;
    t.feed(c.frame);
    t.tick();
    EXPECT_EQ(c.state, t.receiver.m_DataReceived.load()) << c.name;
    EXPECT_EQ(c.votes, t.votes.size()) << c.name;
    EXPECT_EQ(0u, t.queued()) << c.name;
    if (c.log) {
      EXPECT_EQ(1u, log.count(c.log)) << c.name;
    }
  }
}

TEST(ReceiverRFTimer, ATickWithAnEmptyQueueChangesNothing) {
  TickedReceiver t;
  t.accepting(true, false);
  t.receiver.m_DataReceived = 6;
  t.tick();
  EXPECT_EQ(6, t.receiver.m_DataReceived.load());
  EXPECT_EQ(0u, t.votes.size());
  EXPECT_TRUE(t.receiver.keypressMap().empty());
}

TEST(ReceiverRFTimer, FramesOfOneTickAreHandledInArrivalOrder) {
  TickedReceiver t;
  t.accepting(true, false);
  for (char key : {'1', '2', '3'}) t.feed(pressFrame({.serial = 0x0A0B0C, .key = key}));
  // The acknowledgement comes behind three presses and is still handled in the same tick, so one
  // tick empties the whole queue.
  t.feed(replyFrame(0x80, {}));
  t.tick();
  std::vector<std::string> votes = t.votes.texts();
  ASSERT_EQ(3u, votes.size());
  EXPECT_NE(std::string::npos, votes[0].find("\"keyid\":\"A\""));
  EXPECT_NE(std::string::npos, votes[1].find("\"keyid\":\"B\""));
  EXPECT_NE(std::string::npos, votes[2].find("\"keyid\":\"C\""));
  EXPECT_EQ(1, t.receiver.m_DataReceived.load());
}

TEST(ReceiverRFTimer, VotesFromPressFrames) {
  // The status byte holds the revision major in bits 0 to 2, the charge level in bits 3 and 4 and
  // the charge flag in bit 5. 0x1A is major 2, level 3, flag off. A 0x90 press reports the level
  // and joined 1; a 0x91 press reports joined 0 and charge 4 with the flag or 0 without, whatever
  // the level.
  struct Case {
    const char* name;
    PressBytes press;
    std::string vote;
  } cases[] = {
      {"worked press", {0x90, 0x0A0B0C, 0x1A, 4, '3', 0x45, 1}, voteText("3", "1", "C", "5", "2.4", "0a0b0c")},
      {"worked press as 0x91", {0x91, 0x0A0B0C, 0x22, 4, '3', 0x45, 1}, voteText("4", "0", "C", "5", "2.4", "0a0b0c")},
      {"0x91 without the charge flag", {0x91, 0x0A0B0C, 0x1A, 4, '3', 0x45, 1},
       voteText("0", "0", "C", "5", "2.4", "0a0b0c")},
      {"charge level 2", {0x90, 0xABCDEF, 0x10, 0, '1', 1, 1}, voteText("2", "1", "A", "1", "0.0", "abcdef")},
      {"charge level 1", {0x90, 0x000001, 0x09, 12, '7', 63, 1}, voteText("1", "1", "L", "63", "1.12", "000001")},
      {"charge level 0, flag only", {0x90, 0x100000, 0x23, 255, '6', 0xFF, 1},
       voteText("0", "1", "R", "63", "3.255", "100000")},
      {"key outside the answers", {0x90, 0x123456, 0x18, 1, '8', 0x40, 1}, voteText("3", "1", "0", "0", "0.1", "123456")},
  };
  // The pad id is the low six bits of its byte: 0x45 gives 5, 0xFF gives 63 and 0x40 gives 0. The
  // minor revision is printed as a plain decimal, so major 1 and minor 12 read 1.12. Keys '6' and
  // '7' are R and L, and '8' has no answer and gives 0.
  for (const Case& c : cases) {
    TickedReceiver t;
    t.accepting(true, true);
    t.feed(pressFrame(c.press));
    t.tick();
    EXPECT_EQ(std::vector<std::string>{c.vote}, t.votes.texts()) << c.name;
  }
}

TEST(ReceiverRFTimer, TrainingRepeatFilter) {
  TickedReceiver t;
  t.accepting(true, true);
  const uint32_t a = 0x00ABCD, b = 0xDEF012;
  // A training press is dropped when its number equals the last one of the same keypad. The second
  // {a, 5} and the second {b, 6} fall to this; {b, 6} right after {a, 6} does not, as each keypad
  // has its own last number, and {a, 5} after {a, 6} is a new press again.
  const std::pair<uint32_t, unsigned char> presses[] = {{a, 5}, {a, 5}, {a, 6}, {b, 6}, {b, 6}, {a, 5}};
  for (const auto& p : presses) t.feed(pressFrame({.directive = 0x91, .serial = p.first, .sequence = p.second}));
  // Bit 7 of the sequence byte is not part of the number.
  t.feed(pressFrame({.directive = 0x91, .serial = a, .sequence = 0x85}));
  t.tick();
  std::vector<std::string> votes = t.votes.texts();
  // Seven frames give four votes. The last, with 0x85, has the number 5 after bit 7 is masked off
  // and so repeats the {a, 5} before it.
  ASSERT_EQ(4u, votes.size());
  EXPECT_NE(std::string::npos, votes[0].find("00abcd"));
  EXPECT_NE(std::string::npos, votes[1].find("00abcd"));
  EXPECT_NE(std::string::npos, votes[2].find("def012"));
  EXPECT_NE(std::string::npos, votes[3].find("00abcd"));
  // For training presses the map holds the last sequence number of each keypad, not a count; the
  // same map holds counts while votes are not accepted.
  EXPECT_EQ((std::map<uint32_t, uint16_t>{{a, 5}, {b, 6}}), t.receiver.keypressMap());
}

TEST(ReceiverRFTimer, TrainingPressesOutsideTraining) {
  struct Case {
    const char* name;
    bool accepting, training;
    // The accepting flag decides first: with it off, a training press goes without a line in the
    // log whatever the training flag says. With it on and training off, the press is ignored with
    // a line.
    size_t logged;
  } cases[] = {
      {"votes accepted, not training", true, false, 1},
      {"votes not accepted", false, false, 0},
      {"votes not accepted, training flag left set", false, true, 0},
  };
  for (const Case& c : cases) {
    LogCapture log;
    TickedReceiver t;
    t.accepting(c.accepting, c.training);
    t.feed(pressFrame({.directive = 0x91, .serial = 0x123456}));
    t.tick();
    EXPECT_EQ(0u, t.votes.size()) << c.name;
    EXPECT_EQ(c.logged, log.count("0x91 keypress, but NOT IN TRAINING MODE so ignoring it")) << c.name;
    EXPECT_TRUE(t.receiver.keypressMap().empty()) << c.name << ": training presses are not counted";
  }
}

TEST(ReceiverRFTimer, PressesWhileVotesAreNotAcceptedAreCountedPerKeypad) {
  TickedReceiver t;
  const uint32_t a = 0x00ABCD, b = 0xDEF012;
  // A new receiver accepts no votes, so each press adds one to its keypad's count and nothing
  // reaches the listener.
  for (unsigned n = 1; n <= 3; ++n) {
    t.feed(pressFrame({.serial = a}));
    t.tick();
    EXPECT_EQ(n, t.receiver.keypressMap()[a]);
  }
  t.feed(pressFrame({.serial = b}));
  t.tick();
  EXPECT_EQ((std::map<uint32_t, uint16_t>{{a, 3}, {b, 1}}), t.receiver.keypressMap());
  EXPECT_EQ(0u, t.votes.size());
  t.receiver.stop();
  EXPECT_TRUE(t.receiver.keypressMap().empty());
}

TEST(ReceiverRFTimer, KeypressCountsWrapAt16Bits) {
  TickedReceiver t;
  const Bytes frame = pressFrame({.serial = 0x0A0B0C});
  // The count is 16 bits wide. All 65535 frames are drained in one tick, and the next press takes
  // 65535 back to 0.
  for (int i = 0; i < 65535; ++i) t.feed(frame);
  t.tick();
  EXPECT_EQ(65535, t.receiver.keypressMap()[0x0A0B0C]);
  t.feed(frame);
  t.tick();
  EXPECT_EQ(0, t.receiver.keypressMap()[0x0A0B0C]);
}

TEST(ReceiverRFTimer, VotesWithoutAListenerAreDropped) {
  QELReceiverRF r;
  r.m_pReadThread = new QELReadUSB();
  r.m_bAcceptingVotes = true;
  {
    std::lock_guard<std::mutex> guard(*r.m_pReadThread->m_pQueueLock);
    r.m_pReadThread->m_frameQueue.push_back(pressFrame({.serial = 1}));
  }
  QELReceiverRF::TimerRoutine(&r, true);
  // With votes accepted and no listener the press is lost: it is not put into the counts as a
  // substitute, and the routine must not call through the unset callback.
  EXPECT_TRUE(r.keypressMap().empty());
}

// An exception from the listener stays in the routine (on the timer's thread
// it would end the process): that vote is lost, logged; the other frames of
// the tick and the next tick are handled as usual.
TEST(ReceiverRFTimer, AListenerThatThrowsLosesOnlyItsVote) {
  struct Listener {
    static void call(Json::Value vote, void* user) {
      auto* self = static_cast<Listener*>(user);
      if (++self->calls == 2) throw std::bad_alloc();
      self->keys.push_back(vote[0]["keyid"].asString());
    }
    int calls = 0;
    std::vector<std::string> keys;
  } listener;
  LogCapture log;
  QELReceiverRF r;
  r.m_pReadThread = new QELReadUSB();
  r.assignCallback(&Listener::call, &listener);
  r.m_bAcceptingVotes = true;
  auto feed = [&](char key) {
    std::lock_guard<std::mutex> guard(*r.m_pReadThread->m_pQueueLock);
    r.m_pReadThread->m_frameQueue.push_back(pressFrame({.serial = 0x0A0B0C, .key = key}));
  };
  // The three frames share one tick, so the exception has to be caught around each frame and not
  // around the loop; otherwise key '3' would be lost with key '2'.
  for (char key : {'1', '2', '3'}) feed(key);
  EXPECT_NO_THROW(QELReceiverRF::TimerRoutine(&r, true));
  EXPECT_EQ((std::vector<std::string>{"A", "C"}), listener.keys);
  EXPECT_EQ(1u, log.count("TimerRoutine: handling a frame failed, the frame is dropped: std::bad_alloc"));
  feed('4');
  QELReceiverRF::TimerRoutine(&r, true);
  EXPECT_EQ((std::vector<std::string>{"A", "C", "D"}), listener.keys);
}

TEST(ReceiverRFTimer, WithoutAReadThreadTheRoutineDoesNothing) {
  QELReceiverRF r;
  r.m_DataReceived = 6;
  QELReceiverRF::TimerRoutine(&r, true);
  EXPECT_EQ(6, r.m_DataReceived.load());
}

TEST(ReceiverRFFrames, BasePropertiesAndBaseError) {
  // The record takes the frame byte by byte from its start, so LOM is the payload length 8 and the
  // payload begins with the base id. The flags stay one raw byte; they are split up in the
  // settings text.
  QELReceiverRF::BaseProperties p =
      QELReceiverRF::DeserializeBaseProperties(replyFrame(0x81, {9, 7, 2, 5, 0x12, 0x34, 0x56, 0x05}));
  EXPECT_EQ(2, p.STX);
  EXPECT_EQ(0x81, p.DIR);
  EXPECT_EQ(8, p.LOM);
  EXPECT_EQ(9, p.BaseID);
  EXPECT_EQ(7, p.BaseFrequencyIndex);
  EXPECT_EQ(2, p.FirmwareMajor);
  EXPECT_EQ(5, p.FirmwareMinor);
  EXPECT_EQ(0x12, p.BaseSerialMSB);
  EXPECT_EQ(0x34, p.BaseSerialMidSB);
  EXPECT_EQ(0x56, p.BaseSerialLSB);
  EXPECT_EQ(0x05, p.flags);

  QELReceiverRF::BaseError e = QELReceiverRF::DeserializeBaseError(replyFrame(0xFF, {1, 0x35}));
  EXPECT_EQ(0xFF, e.directive);
  EXPECT_EQ(1, e.baseId);
  EXPECT_EQ(0x35, e.errorCode);
}

TEST(ReceiverRFFrames, KeypressRecord) {
  Bytes f = pressFrame({0x91, 0x0A0B0C, 0x22, 4, '3', 0xC5, 0xFF});
  // Bytes 10 and 11 are changed after the CRC was computed. The record function does not check the
  // CRC, so the frame is still read.
  f[10] = 0x10;
  f[11] = 0x11;
  QELReceiverRF::Keypress k = QELReceiverRF::DeserializeKeypress(f);
  EXPECT_EQ(0x91, k.directive);
  EXPECT_EQ(4, k.revMinor);
  EXPECT_EQ(0x22, k.status);
  EXPECT_EQ(0x0A, k.serialMSB);
  EXPECT_EQ(0x0B, k.serialMidSB);
  EXPECT_EQ(0x0C, k.serialLSB);
  EXPECT_EQ(0, k.reserved);
  EXPECT_EQ(0x10, k.byte10);
  EXPECT_EQ(0x11, k.byte11);
  EXPECT_EQ('3', k.keyCode);
  // Pad byte 0xC5 loses its top two bits and gives 5; sequence byte 0xFF loses its top bit and
  // gives 0x7F.
  EXPECT_EQ(5, k.padId);
  EXPECT_EQ(0x7F, k.sequence);
}

TEST(ReceiverRFFrames, KeypadSerialList) {
  struct Case {
    const char* name;
    Bytes payload;
    std::vector<uint32_t> serials;  // empty: computed below for the CRC case
  } cases[] = {
      {"two serials", {0x00, 0xAB, 0xCD, 0xDE, 0xF0, 0x12}, {0x00ABCD, 0xDEF012}},
      {"empty payload", {}, {}},
  };
  for (const Case& c : cases) {
    TickedReceiver t;
    t.feed(replyFrame(0x93, c.payload));
    t.tick();
    EXPECT_EQ(c.serials, t.receiver.keypadSerialList()) << c.name;
  }
  // A 4-byte payload: the second serial ends in the two CRC bytes.
  Bytes f = replyFrame(0x93, {0x00, 0xAB, 0xCD, 0xDE});
  TickedReceiver t;
  t.feed(f);
  t.tick();
  EXPECT_EQ((std::vector<uint32_t>{0x00ABCD, 0xDE0000u | uint32_t{f[7]} << 8 | f[8]}), t.receiver.keypadSerialList());
}

TEST(ReceiverRFFrames, BaseErrorTexts) {
  const std::pair<uint8_t, const char*> texts[] = {
      {0x10, "Incomplete Packet"}, {0x11, "Invalid CRC"},          {0x12, "Invalid STX"},
      {0x13, "Invalid Directive"}, {0x14, "Address Overflow"},     {0x15, "Address Rollover"},
      {0x20, "Invalid Parameter"}, {0x32, "Invalid Serial"},       {0x33, "Serial List Full"},
      {0x34, "Invalid Serial Index"}, {0x35, "Invalid TG Code"},   {0x00, "Unspecified Error"},
      {0x16, "Unspecified Error"}, {0xFF, "Unspecified Error"},
  };
  // 0x00, 0x16 and 0xFF stand for codes without an entry, 0x16 being just past the 0x15 that has
  // one; they share one text.
  for (const auto& [code, text] : texts) EXPECT_EQ(text, QELReceiverRF::baseErrorText(code)) << int(code);
}

// ===================================================== finding the bridge

using ReceiverRF = ReceiverRFBenchTest;

TEST_F(ReceiverRF, ScanFindsTheBridgeAndClosesItAgain) {
  EXPECT_EQ(R"({"message":{"receivers":[{"receiver":"0"},{"type":"QEL RF"}]},"status":"found"})",
            jsonText(QELReceiverRF::scan()));
  EXPECT_EQ(0u, devbench::openHandles());
  EXPECT_EQ(1u, log_.count("SCANSCAN             inside QELReceiverRF::scan(). Calling open() sending nDevNum of 0"));
  devbench::detachAll();
  EXPECT_EQ(R"({"message":"QEL RF open() failed.","status":"0"})", jsonText(QELReceiverRF::scan()));
}

TEST_F(ReceiverRF, OpenTakesOnlyTheReceiversManufacturer) {
  // The string is compared exactly: one trailing blank or other case is enough for a refusal. A
  // string that cannot be read is no refusal, so the bridge named Someone Else is taken once both
  // its reports fail.
  struct Case {
    const char* name;
    std::wstring manufacturer;
    bool unreadable;
    bool accepted;
  } cases[] = {
      {"exact", L"Tolvaring Group, Inc.", false, true},
      {"trailing blank", L"Tolvaring Group, Inc. ", false, false},
      {"other case", L"tolvaring group, inc.", false, false},
      {"the chip maker's", L"Silicon Laboratories", false, false},
      {"unreadable string", L"Someone Else", true, true},
  };
  for (const Case& c : cases) {
    log_.clear();
    devbench::HidIdentity id = devbench::pelmBridgeIdentity();
    id.manufacturer = c.manufacturer;
    attach(id);
    if (c.unreadable) {
      rig_.chip->failFeatureReport(0x61);
      rig_.chip->failFeatureReport(0x62);
    }
    HidUartDevice d = QELReceiverRF::open(0);
    EXPECT_EQ(c.accepted, d != nullptr) << c.name;
    if (d) {
      EXPECT_EQ(1u, log_.count("QELReceiverRF::HidUart_Open() was successful. dwDevice id returned (a pointer): "));
      HidUart_Close(d);
    } else {
      std::string text(c.manufacturer.begin(), c.manufacturer.end());
      EXPECT_EQ(1u, log_.exact("\r\n   GetManufacturingString() not a Tolvaring string.  It was : " + text +
                              ", so calling HidUart_Close(device)"))
          << c.name;
    }
    EXPECT_EQ(0u, devbench::openHandles()) << c.name << ": a rejected bridge is closed again";
  }
}

TEST_F(ReceiverRF, OpenTriesBothProductIds) {
  // The log gives the product ids in decimal: 34832 is 0x8810 and 60032 is 0xEA80.
  const std::string first = "\r\n No devices found with first attempt of GetNumDevices(). Tried this PID: 34832";
  const std::string second = "\r\n ----- HidUart_GetNumDevices() returned HID_UART_SUCCESS this time trying with PID: 60032";
  const std::string none = "\r\n ----- Once again, GetNumDevices() did not fail, but found NO devices. Tried PID: 60032";
  // The second id is tried only after the first count succeeds with zero devices, so a bridge with
  // the first id leaves none of the three lines. With no bridge both counts come back empty and
  // the last line tells so.
  struct Case {
    const char* name;
    int product;  // 0: no bridge
    bool found;
    std::vector<std::string> logged, notLogged;
  } cases[] = {
      {"first product", 0x8810, true, {}, {first, second, none}},
      {"second product", 0xEA80, true, {first, second}, {none}},
      {"no bridge", 0, false, {first, none}, {second}},
  };
  for (const Case& c : cases) {
    log_.clear();
    devbench::detachAll();
    if (c.product) attach(devbench::pelmBridgeIdentity(static_cast<uint16_t>(c.product)));
    HidUartDevice d = QELReceiverRF::open(0);
    EXPECT_EQ(c.found, d != nullptr) << c.name;
    if (d) HidUart_Close(d);
    for (const auto& l : c.logged) EXPECT_EQ(1u, log_.exact(l)) << c.name << ": " << l;
    for (const auto& l : c.notLogged) EXPECT_EQ(0u, log_.exact(l)) << c.name << ": " << l;
  }
}

TEST_F(ReceiverRF, AFailedFirstCountEndsOpen) {
  // A bridge with the second id is attached, but a count that fails is not a count of zero: open
  // gives up and does not try the other id.
  attach(devbench::pelmBridgeIdentity(0xEA80));
  devbench::failInit();
  EXPECT_EQ(nullptr, QELReceiverRF::open(0));
  EXPECT_EQ(1u, log_.exact("\r\n ================ (1st Attempt) HidUart_GetNumDevices() searched for plugged-in RF "
                           "devices and FAILED with error: Device access error"));
  EXPECT_EQ(0u, log_.count("(2nd Attempt)"));
  EXPECT_EQ(0u, log_.count("Tried this PID"));
  EXPECT_EQ(R"({"message":"QEL RF open() failed.","status":"0"})", jsonText(QELReceiverRF::scan()));
}

// ===================================================== connecting

TEST_F(ReceiverRF, ConnectSetsTheLinkUpAndSwitchesPollingOn) {
  connect();
  devbench::VirtualCp2110::State chip = rig_.chip->state();
  EXPECT_EQ(115200u, chip.config.baudRate);
  EXPECT_EQ(HID_UART_EIGHT_DATA_BITS, chip.config.dataBits);
  EXPECT_EQ(HID_UART_NO_PARITY, chip.config.parity);
  EXPECT_EQ(HID_UART_LONG_STOP_BIT, chip.config.stopBits);
  EXPECT_EQ(HID_UART_RTS_CTS_FLOW_CONTROL, chip.config.flowControl);
  EXPECT_EQ("00A1B2C3", receiver_->m_strDeviceSerial);
  EXPECT_NE(nullptr, receiver_->m_pReadThread);
  EXPECT_NE(nullptr, receiver_->m_hTimer);
  EXPECT_NE(nullptr, receiver_->m_hDevice);
  // The one packet connect sends is directive 0x06 with mode 1, polling. Votes are not accepted
  // until start, so presses until then are counted.
  std::vector<devbench::PelmPacket> got = base().received();
  ASSERT_EQ(1u, got.size());
  EXPECT_EQ(0x06, got[0].directive);
  EXPECT_EQ((std::vector<uint8_t>{1, 0, 0}), got[0].payload);
  EXPECT_EQ(1, base().modeFlags());
  EXPECT_EQ(1u, log_.count("bBeginReadThread is true -- cranking up Read thread."));
  EXPECT_EQ(1u, log_.count("Exiting connect() normally. PELM RF Polling should be enabled.."));
  EXPECT_FALSE(receiver_->m_bAcceptingVotes.load()) << "connect alone accepts no votes";
}

TEST_F(ReceiverRF, ConnectFailuresCloseTheBridgeAgain) {
  struct Case {
    const char* name;
    // The rounds fail after different amounts have been set up: nothing open, the bridge open, the
    // link configured. In each of them the handle has to be closed before connect returns, there
    // is no read thread afterwards and no packet goes out.
    int failingReport;  // 0: no bridge at all
    const char* log;
  } cases[] = {
      {"no bridge", 0, "\r\n   failed attempting to open deviceNum: 0"},
      {"UART configuration refused", 0x50, "\r\nHidUart_SetUartConfig() failed.  Rrror: Device IO failed"},
      {"serial string unreadable", 0x65, "\r\n      device: "},
  };
  for (const Case& c : cases) {
    log_.clear();
    attach(devbench::pelmBridgeIdentity());
    if (c.failingReport) {
      rig_.chip->failFeatureReport(static_cast<uint8_t>(c.failingReport));
    } else {
      devbench::detachAll();
    }
    auto r = makeReceiver();
    EXPECT_FALSE(r->connect("0", true)) << c.name;
    EXPECT_EQ(1u, log_.count(c.log)) << c.name;
    EXPECT_EQ(nullptr, r->m_hDevice) << c.name;
    EXPECT_EQ(nullptr, r->m_pReadThread) << c.name;
    EXPECT_EQ(0u, devbench::openHandles()) << c.name;
    EXPECT_TRUE(rig_.base->received().empty()) << c.name;
  }
}

TEST_F(ReceiverRF, ReceiverTextSelectsTheDevice) {
  struct Case {
    // A text that is no number, such as the type name, selects device 0. With one bridge attached,
    // device 1 does not exist, and -1 is refused. Each receiver is destroyed at the end of its
    // round, which frees the bridge for the next.
    const char* id;
    bool connects;
  } cases[] = {{"0", true}, {"QEL RF", true}, {"1", false}, {"-1", false}};
  for (const Case& c : cases) {
    auto r = makeReceiver();
    EXPECT_EQ(c.connects, r->connect(c.id, true)) << c.id;
  }
}

TEST_F(ReceiverRF, ConnectWithoutAReadThreadSeesNoReply) {
  // Polling is switched on by a request that needs an answer, and answers arrive through the read
  // thread's queue. Without the thread sendToBase refuses, so connect reports failure although the
  // bridge is open.
  EXPECT_FALSE(receiver_->connect("0", false));
  EXPECT_EQ(1u, log_.count("cannot execute sendToBase(): m_pReadThread is NULL"));
  EXPECT_EQ(1u, log_.count("enablePolling() failed."));
  EXPECT_NE(nullptr, receiver_->m_hDevice) << "the device stays until DisconnectBase";
}

TEST_F(ReceiverRF, ConnectToASilentBaseTimesOutAndKeepsTheLinkUntilDisconnect) {
  // A failure at the last step is handled otherwise than one before the link is up: timer, read
  // thread and handle stay until DisconnectBase or the destructor, so a failed connect does not
  // mean that nothing is open.
  base().setSilent(true);
  EXPECT_FALSE(receiver_->connect("0", true));
  EXPECT_EQ(1u, log_.count("WaitForResponse() -- Timeout forced exit of while loop waiting on base to respond."));
  EXPECT_EQ(1u, log_.count("enablePolling() failed."));
  EXPECT_NE(nullptr, receiver_->m_pReadThread);
  EXPECT_NE(nullptr, receiver_->m_hTimer);
  EXPECT_EQ(1u, devbench::openHandles());
  receiver_.reset();
  EXPECT_EQ(0u, devbench::openHandles());
}

TEST_F(ReceiverRF, ASecondConnectReplacesTimerReadThreadAndBridgeHandle) {
  connect();
  base().addKeypad(0x00ABCD, 4);
  // connect on a connected receiver has to release the old handle, read thread and timer as it
  // sets up new ones, or the handle count would be 2 here.
  connect();
  EXPECT_EQ(1u, devbench::openHandles()) << "the first bridge handle is closed";
  receiver_->start();
  ASSERT_TRUE(press(0x00ABCD, '2'));
  ASSERT_TRUE(votes_.waitFor(1));
  sync();
  EXPECT_EQ(1u, votes_.size()) << "one timer, one reader: each press is one vote";
}

// ===================================================== voting

TEST_F(ReceiverRF, StartAcceptsVotesInPressOrder) {
  connect();
  const uint32_t pads[] = {0x00ABCD, 0xDEF012, 0x0A0B0C};
  for (int i = 0; i < 3; ++i) base().addKeypad(pads[i], static_cast<uint8_t>(i + 1));
  EXPECT_EQ(R"({"message":"PELM Start succeeded","status":"1"})", jsonText(receiver_->start()));
  EXPECT_TRUE(receiver_->m_bAcceptingVotes.load());
  EXPECT_EQ(1u, log_.count("\r\ninside QELReceiverRF::start()"));

  std::vector<std::string> expected;
  const char keys[] = {'1', '2', '3', '4', '5', '6', '7'};
  const char* answers[] = {"A", "B", "C", "D", "E", "R", "L"};
  const char* serials[] = {"00abcd", "def012", "0a0b0c"};
  // 21 = 3 x 7, so each keypad sends each key once. Press i = 8 comes from pads[2] with key '2',
  // so the vote is pad 3, answer B.
  for (int i = 0; i < 21; ++i) {
    ASSERT_TRUE(press(pads[i % 3], keys[i % 7]));
    expected.push_back(voteText("3", "1", answers[i % 7], std::to_string(i % 3 + 1), "1.4", serials[i % 3]));
  }
  ASSERT_TRUE(votes_.waitFor(expected.size()));
  sync();
  EXPECT_EQ(expected, votes_.texts());
}

TEST_F(ReceiverRF, StopTurnsPressesBackIntoCounts) {
  connect();
  base().addKeypad(0x00ABCD, 1);
  receiver_->start();
  ASSERT_TRUE(press(0x00ABCD, '1'));
  ASSERT_TRUE(votes_.waitFor(1));
  // Taken after start, because start itself sends a request to the base; the later comparison then
  // covers just what stop might send.
  const size_t sentBefore = base().received().size();
  receiver_->stop();
  EXPECT_FALSE(receiver_->m_bAcceptingVotes.load());
  EXPECT_EQ(1u, log_.count("inside QELReceiverRF::stop() -- clearing out keypress hash table"));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(press(0x00ABCD, '2'));
  ASSERT_TRUE(waitForCounted(3));
  EXPECT_EQ(sentBefore, base().received().size()) << "stop sends nothing to the base";
  sync();
  EXPECT_EQ(1u, votes_.size());
  // The press made before stop was a vote and is not in the count, so 3 remains and not 4.
  EXPECT_EQ((std::map<uint32_t, uint16_t>{{0x00ABCD, 3}}), receiver_->keypressMap());
}

TEST_F(ReceiverRF, StartAndTrainingModeKeepTheCountsStopForgetsThem) {
  connect();
  base().addKeypad(0x00ABCD, 1);
  ASSERT_TRUE(press(0x00ABCD, '1'));
  ASSERT_TRUE(waitForCounted(1));
  receiver_->start();
  EXPECT_EQ(1u, receiver_->keypressMap().size());
  // Neither start nor training mode clears the map, so a count of one outlives both; stop clears
  // it without asking the base.
  ASSERT_TRUE(receiver_->startTrainingMode());
  EXPECT_EQ(1u, receiver_->keypressMap().size());
  receiver_->stop();
  EXPECT_TRUE(receiver_->keypressMap().empty());
}

TEST_F(ReceiverRF, TrainingModeVotesTrainingPressesOnce) {
  connect();
  base().addKeypad(0x00ABCD, 2);
  ASSERT_TRUE(receiver_->startTrainingMode());
  EXPECT_TRUE(receiver_->m_bTraining.load());
  EXPECT_TRUE(receiver_->m_bAcceptingVotes.load());
  EXPECT_EQ(3, base().modeFlags());
  EXPECT_EQ((std::vector<uint8_t>{3, 0, 0}), base().received().back().payload);

  devbench::PelmKeypadPress p;
  p.serial = 0x777777;  // not in the base's list: a training press
  p.sequence = 9;
  ASSERT_TRUE(base().press(p));
  ASSERT_TRUE(base().press(p));  // the same press again
  ASSERT_TRUE(press(0x00ABCD, '4'));
  ASSERT_TRUE(votes_.waitFor(2));
  sync();
  EXPECT_EQ((std::vector<std::string>{voteText("4", "0", "A", "0", "1.4", "777777"),
                                      voteText("3", "1", "D", "2", "1.4", "00abcd")}),
            votes_.texts());

  // start ends training: training presses are ignored again.
  receiver_->start();
  EXPECT_FALSE(receiver_->m_bTraining.load());
  // A new number, so that the repeat filter cannot be the reason why no vote comes.
  p.sequence = 10;
  p.kind = 0x91;  // the base sends none outside training; this one comes all the same
  ASSERT_TRUE(base().press(p));
  // No vote will come to wait for, so the log line marks the moment when the frame has been
  // handled.
  ASSERT_TRUE(log_.waitFor("0x91 keypress, but NOT IN TRAINING MODE so ignoring it"));
  EXPECT_EQ(2u, votes_.size());
}

TEST_F(ReceiverRF, FailedStartAndTrainingModeAsTheyLeaveTheFlags) {
  connect();
  ASSERT_TRUE(receiver_->startTrainingMode());
  // Both flags are on from training mode, so the two failures can be told apart: a start that the
  // base refuses changes neither flag, while a failed startTrainingMode switches both off.
  answerNextWithError(0x20);
  EXPECT_EQ(R"({"message":"Failed to enable polling for RF receiver.","status":"0"})", jsonText(receiver_->start()));
  joinErrorReply();
  EXPECT_TRUE(receiver_->m_bTraining.load()) << "a failed start leaves both flags";
  EXPECT_TRUE(receiver_->m_bAcceptingVotes.load());

  answerNextWithError(0x20);
  EXPECT_FALSE(receiver_->startTrainingMode());
  joinErrorReply();
  EXPECT_FALSE(receiver_->m_bTraining.load()) << "a failed training mode clears both";
  EXPECT_FALSE(receiver_->m_bAcceptingVotes.load());
}

// ===================================================== exchanges

TEST_F(ReceiverRF, BaseErrorsEndTheWaitWithTheirText) {
  connect();
  const std::pair<uint8_t, const char*> cases[] = {
      {0x35, "Invalid TG Code"}, {0x16, "Unspecified Error"}, {0x11, "Invalid CRC"}};
  for (const auto& [code, text] : cases) {
    log_.clear();
    answerNextWithError(code);
    EXPECT_FALSE(receiver_->setSettings(5)) << text;
    joinErrorReply();
    EXPECT_EQ(1u, log_.exact("\r\n ****************")) << text;
    EXPECT_EQ(1u, log_.exact(std::string("Base Error received: ") + text)) << text;
    EXPECT_EQ(1u, log_.exact("****************")) << text;
    EXPECT_EQ(1u, log_.exact("DeserializeBaseError returned: " + std::to_string(code))) << text;
    EXPECT_EQ(0u, log_.count("Timeout forced exit")) << text << ": the error ends the wait";
    // 4 is the state for a base error. It ends the wait like a reply does, but the request still
    // reports false.
    EXPECT_EQ(4, receiver_->m_DataReceived.load());
  }
}

TEST_F(ReceiverRF, ASilentBaseTimesOutAfter2000msAndAStaleReplyDoesNotAnswer) {
  connect();
  base().setSilent(true);
  {
    // An acknowledgement left over from before must not pass for the reply.
    std::lock_guard<std::mutex> guard(*receiver_->m_pReadThread->m_pQueueLock);
    // Were this frame taken for the answer, the state would become 1 and setSettings would return
    // true at once, with nothing heard from the base.
    receiver_->m_pReadThread->m_frameQueue.push_back(replyFrame(0x80, {}));
  }
  auto began = Clock::now();
  EXPECT_FALSE(receiver_->setSettings(5));
  // Only a lower limit is checked: the wait may last longer on a busy machine, but it must not end
  // early.
  EXPECT_GE(Clock::now() - began, std::chrono::milliseconds(2000));
  EXPECT_EQ(1u, log_.exact("\r\n[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[ WaitForResponse() -- Timeout forced exit of while loop "
                           "waiting on base to respond."));
  EXPECT_EQ(6, receiver_->m_DataReceived.load());
}

TEST_F(ReceiverRF, APressQueuedBeforeARequestIsStillAVote) {
  connect();
  receiver_->start();
  {
    std::lock_guard<std::mutex> guard(*receiver_->m_pReadThread->m_pQueueLock);
    // Stale replies must not answer a request, but the queue may not simply be emptied before it:
    // a press waiting there is still handed to the listener.
    receiver_->m_pReadThread->m_frameQueue.push_back(pressFrame({.serial = 0x0A0B0C, .key = '5', .pad = 9}));
  }
  ASSERT_TRUE(receiver_->setSettings(5));
  ASSERT_TRUE(votes_.waitFor(1));
  sync();
  EXPECT_EQ(std::vector<std::string>{voteText("3", "1", "E", "9", "1.4", "0a0b0c")}, votes_.texts());
}

TEST_F(ReceiverRF, WaitingForNothingReturnsAtOnce) {
  EXPECT_TRUE(receiver_->WaitForResponse(0));
  EXPECT_EQ(1u, log_.count("exiting bc responseWait method param indicated not to wait for response"));
}

TEST_F(ReceiverRF, WritesAndTheirFailures) {
  connect();
  // The receiver keeps its handle after the unplugging, so the size check alone decides whether a
  // write is tried.
  rig_.unplug();  // every write that is tried now fails, and nothing reaches a base
  // One byte is added to the packet on the wire. 510 + 1 = 511 still fits; 511 + 1 = 512 is
  // refused before any write.
  struct Case {
    const char* name;
    size_t packetSize;
    bool tried;
  } cases[] = {
      {"6 bytes on the wire", 5, true},
      {"511 bytes on the wire", 510, true},
      {"512 bytes on the wire", 511, false},
  };
  for (const Case& c : cases) {
    log_.clear();
    receiver_->m_DataReceived = 1;
    EXPECT_FALSE(receiver_->WriteTheData(Bytes(c.packetSize, 0x02))) << c.name;
    EXPECT_EQ(c.tried ? 1u : 0u, log_.count("error executing HidUart_Write(). return value: 17")) << c.name;
    EXPECT_EQ(c.tried ? 0u : 1u,
              log_.count("Buffer too small.  Too many bytes in send request -- QELReceiverRF::WriteTheData()"))
        << c.name;
    EXPECT_EQ(c.tried ? 6 : 1, receiver_->m_DataReceived.load()) << c.name << ": 6 is set just before a write";
  }
  QELReceiverRF closed;
  EXPECT_FALSE(closed.WriteTheData(CDir2().GetBytes()));
  EXPECT_EQ(1u, log_.count("HidUart_Write() says it was supplied with an invalid device object"));
}

// ===================================================== taking the link down

TEST_F(ReceiverRF, DisconnectBaseTellsTheBaseThenTakesEverythingDownTwiceSafely) {
  connect();
  // The base is told with directive 0x04 while the read thread and the timer are still there to
  // bring its answer; after that they are taken down and the bridge is closed.
  EXPECT_TRUE(receiver_->DisconnectBase());
  std::vector<devbench::PelmPacket> got = base().received();
  ASSERT_EQ(2u, got.size());
  EXPECT_EQ(0x04, got.back().directive);
  EXPECT_EQ(nullptr, receiver_->m_hTimer);
  EXPECT_EQ(nullptr, receiver_->m_hTimerQueue);
  EXPECT_EQ(nullptr, receiver_->m_pReadThread);
  EXPECT_EQ(nullptr, receiver_->m_hDevice);
  EXPECT_EQ(0u, devbench::openHandles());
  EXPECT_EQ(1u, log_.count("calling HidUart_Close() from within QELReceiverRF::DisconnectBase()"));
  EXPECT_EQ(1u, log_.count("HidUart_Close() apparently succeeded"));

  // The second call finds no read thread, so it sends nothing and returns false. The handles and
  // pointers are already null, so nothing is released twice.
  EXPECT_FALSE(receiver_->DisconnectBase());
  EXPECT_EQ(1u, log_.count("cannot execute sendToBase(): m_pReadThread is NULL"));
  EXPECT_EQ(2u, base().received().size()) << "the second call sends nothing";
  EXPECT_FALSE(receiver_->disconnect());
  EXPECT_EQ(1u, log_.exact("\r\ninside QELReceiverRF::disconnect()"));
}

TEST_F(ReceiverRF, DestructorDisconnectsAndSaysHowItWent) {
  connect();
  receiver_.reset();
  EXPECT_EQ(0x04, base().received().back().directive);
  EXPECT_EQ(1u, log_.exact("\r\n ............  disconnect() succeeded. inside QELReceiverRF destructor."));
  // A receiver that never connected has no base to tell, so its destructor logs the failure line.
  auto never = makeReceiver();
  never.reset();
  EXPECT_EQ(1u, log_.exact("\r\n ............  disconnect() failed.  inside QELReceiverRF destructor."));
}

// ===================================================== bad input from the base

TEST_F(ReceiverRF, CorruptFramesAreDroppedAndTheNextGoodOneIsAVote) {
  connect();
  base().addKeypad(0x00ABCD, 1);
  receiver_->start();
  auto purges = [this] { return rig_.chip->state().purgeReceive; };
  auto waitUntil = [](auto done) {
    auto until = Clock::now() + 20s;
    while (!done()) {
      if (Clock::now() > until) return false;
      std::this_thread::sleep_for(2ms);
    }
    return true;
  };
  // Each fault alone on the line, then a good press once the link has dealt
  // with it: the read thread flushes after a bad header and a short frame,
  // so a press sent behind a fault could go with it.
  struct Fault {
    const char* name;
    std::function<void()> send;
    // A frame with a bad CRC or too few bytes for its directive was still read whole, so the next
    // frame starts where it ends and no flush is needed. After the other faults the reader cannot
    // rely on where the next frame begins.
    bool flushes;
  } faults[] = {
      {"bad STX", [&] { base().corruptFrames(devbench::PelmCorruption::kBadStx); press(0x00ABCD, '1'); }, true},
      {"directive 0x94", [&] { base().corruptFrames(devbench::PelmCorruption::kBadDirective); press(0x00ABCD, '1'); },
       true},
      {"bad CRC", [&] { base().corruptFrames(devbench::PelmCorruption::kBadCrc); press(0x00ABCD, '1'); }, false},
      {"short frame", [&] { base().corruptFrames(devbench::PelmCorruption::kShort); press(0x00ABCD, '1'); }, true},
      {"garbage", [&] { base().sendRaw({0x00, 0xFF, 0x13, 0x37}); }, true},
      {"press frame too short", [&] { base().sendFrame(0x90, {1, 2, 3}); }, false},
      {"unknown directive, good CRC", [&] { base().sendFrame(0x55, {}); }, true},
  };
  std::vector<std::string> expected;
  for (const Fault& f : faults) {
    // All three baselines are taken before the fault is sent, as the read thread may deal with it
    // before the next line runs.
    const int purged = purges();
    const size_t crcErrors = log_.count("CRC error. CRC was NOT equal to msgCRC.");
    const size_t tooShort = log_.count("TimerRoutine dropped a frame too short for its directive");
    f.send();
    if (f.flushes) {
      EXPECT_TRUE(waitUntil([&] { return purges() > purged; })) << f.name;
    } else {
      // Nothing is flushed here, so the log is watched instead: the reader logs the CRC error, the
      // timer routine the short press.
      EXPECT_TRUE(waitUntil([&] {
        return log_.count("CRC error. CRC was NOT equal to msgCRC.") > crcErrors ||
               log_.count("TimerRoutine dropped a frame too short for its directive") > tooShort;
      })) << f.name;
    }
    // The good press uses another key, '3' against '1', so a fault that slipped through as a vote
    // would differ from the expected text.
    ASSERT_TRUE(press(0x00ABCD, '3'));
    expected.push_back(voteText("3", "1", "C", "1", "1.4", "00abcd"));
    ASSERT_TRUE(votes_.waitFor(expected.size())) << f.name;
  }
  sync();
  EXPECT_EQ(expected, votes_.texts()) << "only the good presses, each once";
}

TEST_F(ReceiverRF, ABaseThatDisappearsMidExchangeFailsTheRequestAndNothingHangs) {
  connect();
  base().setSilent(true);
  std::thread pull([this] {
    // The base has had one packet from connect, so the second is the request below: the bridge is
    // pulled after that request's write went through.
    if (base().waitForReceived(2, 20s)) rig_.unplug();
  });
  EXPECT_FALSE(receiver_->setSettings(5));
  pull.join();
  // This request starts with the bridge gone, so it fails at the write; the one above got its
  // packet out and failed waiting. That is why the line is logged once up to here.
  EXPECT_FALSE(receiver_->setSettings(6));
  EXPECT_EQ(1u, log_.count("WriteTheData() failed. Returning false."));
  EXPECT_FALSE(receiver_->getSettings().isString());
  receiver_.reset();  // the destructor still takes everything down
  EXPECT_EQ(0u, devbench::openHandles());
}

// ===================================================== through the middleware

TEST(ReceiverRFMiddleware, ScanFindsCreatesAndConnectsTheReceiver) {
  // Declared outside the block so that the base outlives the middleware and can show what it
  // received when the receiver was taken down.
  devbench::PelmRig rig = devbench::attachPelmRig();
  {
    QELHostMiddleware middleware;
    // The middleware connects what it found, so the reply says connected, and the receivers stand
    // at the top level instead of under message.
    EXPECT_EQ(R"({"receivers":[{"receiver":"0"},{"type":"QEL RF"}],"status":"connected"})",
              jsonText(middleware.scan()));
    auto* receiver = dynamic_cast<QELReceiverRF*>(middleware.m_pReceiver);
    ASSERT_NE(nullptr, receiver);
    EXPECT_EQ(1, rig.base->modeFlags());
    // Reads from now on wait less, so that taking the receiver down is quick.
    HidUart_SetTimeouts(receiver->m_hDevice, 300, QELReceiverRF::kLinkTimeoutMs);
    EXPECT_EQ(1u, devbench::openHandles());
  }
  // The end of the block destroyed the middleware and with it the receiver, whose last packet is
  // 0x04.
  EXPECT_EQ(0x04, rig.base->received().back().directive);
  EXPECT_EQ(0u, devbench::openHandles());
  devbench::detachAll();
}

}  // namespace

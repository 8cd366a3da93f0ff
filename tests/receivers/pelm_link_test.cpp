// The host's directive packets, scrambled, against the simulated base, and
// the base's answers back through the read thread.
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/directives.h"
#include "receivers/protocol/pelm_scramble.h"
#include "tests/receivers/pelm_bench_support.h"

#include <gtest/gtest.h>

namespace {

using namespace std::chrono_literals;
using qeltest::Bytes;

// The reader runs before any test body, so a test can write a packet and find the base's answer in
// the queue. The tests cover the round trip: scramble, write to the bridge, decode in the base,
// answer, descramble and check in the read thread.
class PelmLinkTest : public qeltest::PelmBenchTest {
 protected:
  void SetUp() override {
    PelmBenchTest::SetUp();
    startReader();
  }

  // An ASSERT in a void helper returns from the helper alone. After a failed write the calling
  // test goes on, with the failure already recorded, and usually stops at its next wait.
  void write(const Bytes& wire) {
    uint32_t written = 0;
    ASSERT_EQ(HID_UART_SUCCESS, HidUart_Write(device_, wire.data(), static_cast<uint32_t>(wire.size()), &written));
    ASSERT_EQ(wire.size(), written);
  }

  // One exchange: the packet goes out scrambled, the base's answer comes back.
  Bytes exchange(const Bytes& packet) {
    // Frames left from an earlier exchange would satisfy the wait below and be taken for this
    // packet's answer.
    reader_->dropFrames();
    write(QELReceiverRF::scramblePacket(packet));
    if (!waitForQueued(1)) return {};
    std::vector<Bytes> frames = reader_->takeFrames();
    // A timeout or more than one queued frame gives an empty result. Callers read it with at(),
    // which throws on an empty vector and so fails the test, or check the size first.
    return frames.size() == 1 ? frames[0] : Bytes{};
  }

  // Packs three mode switches into one number: bit 0 polling, bit 1 accept all votes, bit 2
  // acknowledge all votes. So dir6(1) is plain polling and dir6(3) is polling plus accepting
  // unknown keypads, which these tests call training mode.
  static Bytes dir6(unsigned char flags) {
    CDir6 d;
    d.m_bEnablePolling = flags & 1;
    d.m_bAcceptAllVotes = flags & 2;
    d.m_bAckAllVotes = flags & 4;
    return d.GetBytes();
  }

  static Bytes dir3(unsigned char param, unsigned char channel) {
    CDir3 d;
    d.m_byParam = param;
    d.m_byChannel = channel;
    return d.GetBytes();
  }
};

TEST_F(PelmLinkTest, EveryDirectiveIsUnderstoodAndAnswered) {
  struct Case {
    const char* name;
    Bytes packet;
    unsigned char reply;
  } cases[] = {
      {"set channel", dir3(3, 5), 0x80},          {"polling", dir6(1), 0x80},
      {"training mode", dir6(3), 0x80},           {"base properties", CDir2().GetBytes(), 0x81},
      {"train", CDir13().GetBytes(0xA1B2C3, 7), 0x80}, {"serial list", CDir10().GetBytes(), 0x93},
      {"disconnect", CDir4().GetBytes(), 0x80},
  };
  // The base keeps all the packets it has received, so the wait takes a running total: 1 after the
  // first case, 7 after the last.
  size_t n = 0;
  for (const auto& c : cases) {
    Bytes reply = exchange(c.packet);
    // Five bytes is the smallest frame: STX, directive, LEN and two CRC bytes. The check also
    // keeps reply[1] in bounds.
    ASSERT_GE(reply.size(), 5u) << c.name;
    EXPECT_EQ(c.reply, reply[1]) << c.name;
    ASSERT_TRUE(rig_.base->waitForReceived(++n, 1s));
    devbench::PelmPacket got = rig_.base->received().back();
    EXPECT_TRUE(got.stxOk && got.crcOk) << c.name;
    EXPECT_LE(got.offset, kRfMaxScrambleOffset) << c.name;
    EXPECT_EQ(c.packet[1], got.directive) << c.name;
    // Skips the three leading bytes and the two CRC bytes, so what is left is the payload as the
    // base decoded it.
    EXPECT_EQ(Bytes(c.packet.begin() + 3, c.packet.end() - 2), got.payload) << c.name;
  }
}

TEST_F(PelmLinkTest, RepliesCarryWhatTheBaseKnows) {
  ASSERT_EQ(0x80, exchange(dir3(3, 9)).at(1));
  EXPECT_EQ(9, rig_.base->channel());
  ASSERT_EQ(0x80, exchange(dir6(3)).at(1));
  EXPECT_EQ(3, rig_.base->modeFlags());

  Bytes properties = exchange(CDir2().GetBytes());
  // 3 leading bytes, 8 of payload and 2 of CRC. The 9 and the 3 in the payload are the channel and
  // mode flags set just above, so the answer reflects the base's current state.
  ASSERT_EQ(13u, properties.size());
  // BaseID, frequency index, firmware major and minor, serial MSB..LSB, flags.
  EXPECT_EQ((Bytes{1, 9, 2, 5, 0x12, 0xAB, 0xCD, 3}), Bytes(properties.begin() + 3, properties.begin() + 11));

  ASSERT_EQ(0x80, exchange(CDir13().GetBytes(0x00ABCD, 1)).at(1));
  ASSERT_EQ(0x80, exchange(CDir13().GetBytes(0xDEF012, 2)).at(1));
  // The serial is known already, so its pad id changes from 1 to 3 and no second entry is added.
  // The list below therefore holds two serials of three bytes, in the order they were first
  // trained.
  ASSERT_EQ(0x80, exchange(CDir13().GetBytes(0x00ABCD, 3)).at(1)) << "training again gives a new pad id";
  Bytes list = exchange(CDir10().GetBytes());
  EXPECT_EQ((Bytes{0x00, 0xAB, 0xCD, 0xDE, 0xF0, 0x12}), Bytes(list.begin() + 3, list.end() - 2));
  EXPECT_EQ((std::vector<std::pair<uint32_t, uint8_t>>{{0x00ABCD, 3}, {0xDEF012, 2}}), rig_.base->keypads());

  ASSERT_EQ(0x80, exchange(CDir4().GetBytes()).at(1));
  // Disconnecting clears polling and training together; the flags were 3 until now.
  EXPECT_EQ(0, rig_.base->modeFlags());
}

TEST_F(PelmLinkTest, BadPacketsGetBaseErrors) {
  CQELDirHelper helper;
  Bytes badCrc = CDir2().GetBytes();
  // One flipped bit in the last CRC byte. It is done before scrambling, so STX and directive still
  // decode and the CRC is the one thing wrong.
  badCrc.back() ^= 1;
  struct Case {
    const char* name;
    Bytes packet;
    unsigned char code;
  } cases[] = {
      {"bad CRC", badCrc, 0x11},
      {"unknown directive", helper.BuildPacket({}, 0x55), 0x13},
      {"channel parameter not 3", dir3(2, 5), 0x20},
      {"mode bits too short", helper.BuildPacket({1}, 0x06), 0x20},
      {"serial 0", CDir13().GetBytes(0, 1), 0x32},
  };
  for (const auto& c : cases) {
    Bytes reply = exchange(c.packet);
    // An error answer has a two-byte payload, hence 3 + 2 + 2 = 7 bytes, with the error code
    // second in the payload, at index 4.
    ASSERT_EQ(7u, reply.size()) << c.name;
    EXPECT_EQ(0xFF, reply[1]) << c.name;
    EXPECT_EQ(c.code, reply[4]) << c.name;
  }
  // This damage has to be done to the scrambled bytes, so the packet is written directly;
  // exchange() would scramble it again.
  Bytes wire = QELReceiverRF::scramblePacket(CDir2().GetBytes());
  wire[1] ^= 0x40;  // STX no longer decodes to 0x02
  reader_->dropFrames();
  write(wire);
  ASSERT_TRUE(waitForQueued(1));
  EXPECT_EQ(0x12, reader_->takeFrames().at(0).at(4));
}

TEST_F(PelmLinkTest, KeypadPressesFollowTheBaseMode) {
  devbench::PelmKeypadPress known;
  known.serial = 0x0A0B0C;
  known.key = '3';
  known.revMajor = 2;
  known.revMinor = 4;
  known.chargeLevel = 3;
  known.chargeFlag = false;
  // The same press from a serial that is not trained. It brings its own pad id, 9, where the known
  // keypad gets 5 from the training packet below.
  devbench::PelmKeypadPress stranger = known;
  stranger.serial = 0x777777;
  stranger.padId = 9;

  ASSERT_EQ(0x80, exchange(CDir13().GetBytes(known.serial, 5)).at(1));
  // press() returns false when the base's mode keeps the press from being sent, so no frame has to
  // be waited for here.
  EXPECT_FALSE(rig_.base->press(known)) << "no polling yet";
  ASSERT_EQ(0x80, exchange(dir6(1)).at(1));
  EXPECT_FALSE(rig_.base->press(stranger)) << "an unknown keypad outside training";
  ASSERT_TRUE(rig_.base->press(known));
  ASSERT_TRUE(waitForQueued(1));
  Bytes vote = reader_->takeFrames().at(0);
  ASSERT_EQ(18u, vote.size());
  EXPECT_EQ(0x90, vote[1]);
  EXPECT_EQ(4, vote[5]);
  // Charge level and major revision share this byte: 3 * 8 + 2 = 26 = 0x1A. The minor revision, 4,
  // has the byte before it to itself.
  EXPECT_EQ(0x1A, vote[6]);
  EXPECT_EQ((Bytes{0x0A, 0x0B, 0x0C}), Bytes(vote.begin() + 7, vote.begin() + 10));
  EXPECT_EQ('3', vote[13]);
  EXPECT_EQ(5, vote[14]);
  // Without a sequence set in the press, the base numbers presses itself, from 1 for a keypad's
  // first.
  EXPECT_EQ(1, vote[15]);

  ASSERT_EQ(0x80, exchange(dir6(3)).at(1));
  // The charge flag adds 0x20 to the shared byte, which turns 0x1A into the 0x3A checked below.
  stranger.chargeFlag = true;
  ASSERT_TRUE(rig_.base->press(stranger));
  ASSERT_TRUE(rig_.base->press(stranger));
  devbench::PelmKeypadPress repeat = stranger;
  repeat.sequence = 2;
  ASSERT_TRUE(rig_.base->press(repeat));
  ASSERT_TRUE(waitForQueued(3));
  std::vector<Bytes> training = reader_->takeFrames();
  EXPECT_EQ(0x91, training[0][1]);
  EXPECT_EQ(0x3A, training[0][6]);
  EXPECT_EQ(9, training[0][14]);
  EXPECT_EQ(1, training[0][15]);
  EXPECT_EQ(2, training[1][15]);
  EXPECT_EQ(2, training[2][15]) << "a repeated press keeps its sequence number";

  devbench::PelmKeypadPress forced = known;
  // Naming the kind sets the directive of the frame, so even a trained keypad's press can go out
  // as 0x91.
  forced.kind = 0x91;
  ASSERT_TRUE(rig_.base->press(forced));
  ASSERT_TRUE(waitForQueued(1));
  EXPECT_EQ(0x91, reader_->takeFrames().at(0)[1]);
}

TEST_F(PelmLinkTest, SilentBaseHearsButDoesNotAnswer) {
  rig_.base->setSilent(true);
  write(QELReceiverRF::scramblePacket(CDir2().GetBytes()));
  // Waiting until the base has the packet makes the missing answer meaningful: it was heard, not
  // still on its way.
  ASSERT_TRUE(rig_.base->waitForReceived(1, 5s));
  EXPECT_FALSE(waitForQueued(1, 500ms));
  rig_.base->setSilent(false);
  // A normal answer afterwards shows that the silence came from the switch and not from a broken
  // link.
  EXPECT_EQ(0x81, exchange(CDir2().GetBytes()).at(1));
}

TEST_F(PelmLinkTest, PartOfAPacketThatNeverCompletesIsDiscarded) {
  Bytes wire = QELReceiverRF::scramblePacket(CDir2().GetBytes());
  write(Bytes(wire.begin(), wire.begin() + 4));
  std::this_thread::sleep_for(150ms);  // longer than the base waits for the rest of a packet
  // The test relies on the 0x10 error coming after this drop. The base reports the abandoned part
  // when the next packet arrives, so the error stands ahead of the serial list.
  reader_->dropFrames();
  write(QELReceiverRF::scramblePacket(CDir10().GetBytes()));
  ASSERT_TRUE(waitForQueued(2));
  std::vector<Bytes> frames = reader_->takeFrames();
  EXPECT_EQ(0xFF, frames[0][1]);
  EXPECT_EQ(0x10, frames[0][4]);
  EXPECT_EQ(0x93, frames[1][1]);
}

TEST_F(PelmLinkTest, WrongLineSettingsGarbleTheLink) {
  ASSERT_EQ(HID_UART_SUCCESS, HidUart_SetUartConfig(device_, 38400, 3, 0, 1, 1));
  write(QELReceiverRF::scramblePacket(CDir2().GetBytes()));
  ASSERT_TRUE(rig_.base->waitForReceived(1, 5s));
  // Garbled bytes still count as a received packet, so the test looks at the STX and CRC results.
  // One of them failing is enough.
  EXPECT_FALSE(rig_.base->received()[0].stxOk && rig_.base->received()[0].crcOk);
}

}  // namespace

/*
 * Checks the packet scrambling of QELReceiverRF by undoing it and comparing the result with the
 * input. A scrambled packet is a header byte that carries a starting offset, then the packet's
 * bytes, each combined with the table entry at offset plus position. unscramble() has to read the
 * header first, because no other byte can be decoded without the offset. Fixed wire bytes are
 * compared as well, since a mistake shared by both directions would still pass a round trip.
 */
#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/pelm_scramble.h"

#include <gtest/gtest.h>

#include <ctime>
#include <random>

namespace {

using Bytes = std::vector<unsigned char>;

// at() throws for an index past the end, so a table that came out too short fails the test instead
// of being read out of bounds.
unsigned char table(size_t i) { return static_cast<unsigned char>(QELReceiverRF::m_rfScrambleTable.at(i)); }

unsigned char headerOffset(const Bytes& wire) { return QELReceiverRF::descrambleByte(wire.at(0), 0); }

// Wire byte i holds packet byte i - 1, so it is decoded at table position k + i - 1: with k = 5,
// wire[3] uses position 7. The cast wraps that sum at 256, which does no harm because 256 is a
// multiple of the 128 table entries.
Bytes unscramble(const Bytes& wire) {
  unsigned char k = headerOffset(wire);
  Bytes plain;
  for (size_t i = 1; i < wire.size(); ++i) {
    plain.push_back(QELReceiverRF::descrambleByte(wire[i], static_cast<unsigned char>(k + i - 1)));
  }
  return plain;
}

TEST(Scramble, TableHoldsAllOfItsBytes) {
  ASSERT_EQ(128u, QELReceiverRF::m_rfScrambleTable.size()) << "zero bytes inside must not cut the table";
}

TEST(Scramble, SwapNibbles) {
  struct Case {
    unsigned char in, out;
  } cases[] = {{0x00, 0x00}, {0x12, 0x21}, {0xF0, 0x0F}, {0xAB, 0xBA}, {0xFF, 0xFF}};
  for (const auto& c : cases) EXPECT_EQ(c.out, QELReceiverRF::swapNibbles(c.in));
}

TEST(Scramble, RandomPacketsRoundTrip) {
  std::mt19937 random(99);
  for (int round = 0; round < 200; ++round) {
    // Lengths range from 0 to 299, so an empty packet, which gives a header alone, and packets
    // longer than the table are both possible.
    Bytes packet(random() % 300);
    for (auto& b : packet) b = static_cast<unsigned char>(random());
    Bytes wire = QELReceiverRF::scramblePacket(packet);
    ASSERT_EQ(packet.size() + 1, wire.size());
    ASSERT_LE(headerOffset(wire), kRfMaxScrambleOffset);
    ASSERT_EQ(packet, unscramble(wire)) << "round " << round;
  }
}

TEST(Scramble, EveryOffsetRoundTripsAndEveryByteValueDecodes) {
  Bytes packet(256);
  for (size_t i = 0; i < packet.size(); ++i) packet[i] = static_cast<unsigned char>(i);
  for (unsigned k = 0; k < 128; ++k) {
    // scramblePacket() takes no offset, so the variant with an explicit one is needed to reach all
    // 128.
    Bytes wire = scramblePacketWithOffset(packet, static_cast<unsigned char>(k));
    ASSERT_EQ(k, headerOffset(wire));
    ASSERT_EQ(packet, unscramble(wire)) << "offset " << k;
  }
}

TEST(Scramble, HeaderAndBytesFollowTheTable) {
  const Bytes packet{0x02, 0x06, 0x03, 0x01, 0x00, 0x00, 0x84, 0xD9};
  Bytes wire = scramblePacketWithOffset(packet, 5);
  // Worked out by hand from the table, not with the code's own helpers.
  EXPECT_EQ((Bytes{0xD6, 0x7D, 0x08, 0x86, 0x8E, 0xC5, 0x42, 0xBC, 0x62}), wire);
  EXPECT_EQ(QELReceiverRF::swapNibbles(static_cast<unsigned char>(~5 ^ table(0))), wire[0]);
  for (size_t i = 0; i < packet.size(); ++i) {
    EXPECT_EQ(QELReceiverRF::swapNibbles(static_cast<unsigned char>(~packet[i] ^ table(i + 5))), wire[i + 1]);
  }
}

TEST(Scramble, TableIndexWrapsAt128) {
  Bytes packet(40, 0x5C);
  // The 40 bytes cover positions 108 to 147, and 108 + 20 = 128 is the first that starts the table
  // over.
  Bytes wire = scramblePacketWithOffset(packet, 108);
  // Packet byte 20 with offset 108 uses entry 0, byte 21 entry 1.
  EXPECT_EQ(0x43, wire[21]);
  EXPECT_EQ(0xB1, wire[22]);
  EXPECT_EQ(QELReceiverRF::swapNibbles(static_cast<unsigned char>(~0x5C ^ table(0))), wire[21]);
  EXPECT_EQ(QELReceiverRF::swapNibbles(static_cast<unsigned char>(~0x5C ^ table(1))), wire[22]);
  for (unsigned b = 0; b < 256; ++b) {
    auto x = static_cast<unsigned char>(b);
    ASSERT_EQ(QELReceiverRF::descrambleByte(x, 0), QELReceiverRF::descrambleByte(x, 128));
    ASSERT_EQ(QELReceiverRF::descrambleByte(x, 127), QELReceiverRF::descrambleByte(x, 255));
  }
}

TEST(Scramble, SameHeaderWithinOneSecond) {
  const Bytes packet{0x02, 0x02, 0x00, 0x60, 0x01};
  // An attempt counts only if the clock shows the same second before and after both calls. The two
  // packets differ in content, so equal headers show that the offset does not follow from these
  // bytes.
  for (int attempt = 0; attempt < 20; ++attempt) {
    std::time_t before = std::time(nullptr);
    Bytes first = QELReceiverRF::scramblePacket(packet);
    Bytes second = QELReceiverRF::scramblePacket(Bytes{0x02, 0x04, 0x00, 0xC0, 0x02});
    if (std::time(nullptr) != before) continue;  // a second boundary fell between them
    EXPECT_EQ(first[0], second[0]);
    EXPECT_LE(headerOffset(first), kRfMaxScrambleOffset);
    return;
  }
  FAIL() << "never two calls within one second";
}

}  // namespace

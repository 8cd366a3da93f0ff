/*
 * Checks the packets sent to a receiver byte by byte, along with the checksum that closes them. A
 * packet is 0x02, a command byte, a length byte, the payload, then a CRC-16/ARC of everything
 * after the first byte. That checksum exists as a bitwise step and as a table-driven function; the
 * first tests tie both to known values and to each other, which lets the packet tests use either
 * one to work out the expected bytes.
 */
#include "receivers/protocol/directives.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

using Bytes = std::vector<unsigned char>;

// Starts from 0 and feeds each result into the next step, so empty input gives 0.
uint16_t bitwiseCrc(const Bytes& bytes) {
  CQELDirHelper helper;
  uint16_t crc = 0;
  for (unsigned char b : bytes) crc = helper.UpdateCRC(crc, b);
  return crc;
}

TEST(Crc16Arc, CheckValueThroughBothForms) {
  const std::string digits = "123456789";
  Bytes bytes(digits.begin(), digits.end());
  // 0xBB3D is the published check value of CRC-16/ARC for these nine digits.
  EXPECT_EQ(0xBB3D, bitwiseCrc(bytes));
  EXPECT_EQ(0xBB3D, crc16Arc(bytes.data(), bytes.size()));
}

TEST(Crc16Arc, KnownTableEntries) {
  EXPECT_EQ(0x0000, kCrc16ArcTable[0]);
  EXPECT_EQ(0xC0C1, kCrc16ArcTable[1]);
  EXPECT_EQ(0xC181, kCrc16ArcTable[2]);
  // Index 128 has only its top bit set, which leaves the register on the last of eight shifts, so
  // the entry is the reflected polynomial 0xA001 itself.
  EXPECT_EQ(0xA001, kCrc16ArcTable[128]);
  EXPECT_EQ(0x4040, kCrc16ArcTable[255]);
}

TEST(Crc16Arc, TableStepEqualsBitwiseStepOnRandomInput) {
  // The fixed seed makes a failing round repeatable.
  std::mt19937 random(12345);
  CQELDirHelper helper;
  for (int round = 0; round < 500; ++round) {
    Bytes bytes(random() % 300);
    for (auto& b : bytes) b = static_cast<unsigned char>(random());
    ASSERT_EQ(crc16Arc(bytes.data(), bytes.size()), bitwiseCrc(bytes)) << "round " << round;
  }
  // Every single step, from every running value class that matters.
  for (unsigned crc : {0x0000u, 0xFFFFu, 0x1234u, 0xBB3Du}) {
    for (unsigned b = 0; b < 256; ++b) {
      unsigned char byte = static_cast<unsigned char>(b);
      // The low byte of the running value selects the entry and the high byte moves down: from 0
      // with byte 1 this is entry 1, 0xC0C1.
      uint16_t tableStep = static_cast<uint16_t>((crc >> 8) ^ kCrc16ArcTable[(crc ^ byte) & 0xFF]);
      ASSERT_EQ(tableStep, helper.UpdateCRC(static_cast<uint16_t>(crc), byte));
    }
  }
}

struct WorkedPacket {
  const char* name;
  Bytes packet;
  Bytes expected;
};

Bytes dir6(bool polling, bool acceptAll, bool ackAll) {
  CDir6 d;
  d.m_bEnablePolling = polling;
  d.m_bAcceptAllVotes = acceptAll;
  d.m_bAckAllVotes = ackAll;
  return d.GetBytes();
}

// The parameter is held at 3 and becomes the first payload byte; the channel follows it, then a
// zero.
Bytes dir3(unsigned char channel) {
  CDir3 d;
  d.m_byParam = 3;
  d.m_byChannel = channel;
  return d.GetBytes();
}

// CDir2 by hand: the CRC covers 02 00. Byte 02 gives entry 2, 0xC181; byte 00 then gives 0x00C1
// xor entry 0x81, 0x60C0, which is 0x6001, sent as 60 01.
TEST(Directives, WorkedPacketsComeOutByteForByte) {
  const WorkedPacket cases[] = {
      {"CDir2", CDir2().GetBytes(), {0x02, 0x02, 0x00, 0x60, 0x01}},
      {"CDir4", CDir4().GetBytes(), {0x02, 0x04, 0x00, 0xC0, 0x02}},
      {"CDir10", CDir10().GetBytes(), {0x02, 0x10, 0x00, 0xC0, 0x0D}},
      {"CDir6 polling", dir6(true, false, false), {0x02, 0x06, 0x03, 0x01, 0x00, 0x00, 0x84, 0xD9}},
      {"CDir6 polling+accept", dir6(true, true, false), {0x02, 0x06, 0x03, 0x03, 0x00, 0x00, 0x44, 0x78}},
      {"CDir3 channel 5", dir3(5), {0x02, 0x03, 0x03, 0x03, 0x05, 0x00, 0x14, 0xB7}},
      {"CDir13", CDir13().GetBytes(0x123456, 7), {0x02, 0x13, 0x04, 0x12, 0x34, 0x56, 0x07, 0xB7, 0xC9}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.expected, c.packet) << c.name;
}

// Polling counts 1, accepting all votes 2 and acknowledging all votes 4, so the last two together
// give 6.
TEST(Directives, Dir6FlagsAreTheSumOfTheBits) {
  struct Case {
    bool polling, acceptAll, ackAll;
    unsigned char flags;
  } cases[] = {{false, false, false, 0}, {true, false, false, 1}, {false, true, false, 2},
               {false, false, true, 4},  {true, true, true, 7},   {false, true, true, 6}};
  for (const auto& c : cases) {
    Bytes p = dir6(c.polling, c.acceptAll, c.ackAll);
    ASSERT_EQ(8u, p.size());
    EXPECT_EQ(c.flags, p[3]);
    EXPECT_EQ(0, p[4]);
    EXPECT_EQ(0, p[5]);
    // Five bytes from the command on: command, length and the three payload bytes.
    uint16_t crc = crc16Arc(p.data() + 1, 5);
    EXPECT_EQ(crc >> 8, p[6]);
    EXPECT_EQ(crc & 0xFF, p[7]);
  }
}

TEST(Directives, Dir13SendsOnlyTheLowThreeSerialBytes) {
  Bytes p = CDir13().GetBytes(0xFF123456u, 7);
  // The same packet as for 0x123456: the top byte 0xFF is dropped, not rejected.
  EXPECT_EQ((Bytes{0x02, 0x13, 0x04, 0x12, 0x34, 0x56, 0x07, 0xB7, 0xC9}), p);
  Bytes q = CDir13().GetBytes(0x00A1B2C3u, 0x3F);
  EXPECT_EQ((Bytes{0xA1, 0xB2, 0xC3, 0x3F}), Bytes(q.begin() + 3, q.begin() + 7));
}

TEST(BuildPacket, LayoutForPayloadSizes) {
  CQELDirHelper helper;
  std::mt19937 random(7);
  // The sizes from 255 on cross the limit of the one-byte length: 300 bytes are all sent, but the
  // length byte says 44.
  for (size_t n : {size_t{0}, size_t{1}, size_t{2}, size_t{13}, size_t{255}, size_t{256}, size_t{300}}) {
    Bytes payload(n);
    for (auto& b : payload) b = static_cast<unsigned char>(random());
    Bytes p = helper.BuildPacket(payload, 0x5A);
    ASSERT_EQ(n + 5, p.size());
    EXPECT_EQ(0x02, p[0]);
    EXPECT_EQ(0x5A, p[1]);
    EXPECT_EQ(n % 256, p[2]) << "the length byte keeps the low 8 bits";
    EXPECT_EQ(payload, Bytes(p.begin() + 3, p.begin() + 3 + static_cast<long>(n)));
    uint16_t crc = bitwiseCrc(Bytes(p.begin() + 1, p.begin() + 3 + static_cast<long>(n)));
    EXPECT_EQ(crc >> 8, p[n + 3]) << "CRC high byte first, STX not covered";
    EXPECT_EQ(crc & 0xFF, p[n + 4]);
  }
}

}  // namespace

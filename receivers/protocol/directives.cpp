/*
 * Frames requests so that the CDir classes supply just a directive number and payload bytes. Each
 * GetBytes passes these to BuildPacket, which checksums through crc16Arc and the compile-time
 * table. UpdateCRC reaches the same value without the table, and nothing here keeps state between
 * calls.
 */
#include "receivers/protocol/directives.h"

namespace {

// Entry i is what eight shifts make of the byte i, low bit first: 128 is shifted down to 1 in
// seven steps, and the eighth leaves 0xA001.
constexpr std::array<uint16_t, 256> makeCrcTable() {
  std::array<uint16_t, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    uint16_t crc = static_cast<uint16_t>(i);
    for (int bit = 0; bit < 8; ++bit) {
      crc = (crc & 1) ? static_cast<uint16_t>((crc >> 1) ^ 0xA001) : static_cast<uint16_t>(crc >> 1);
    }
    table[i] = crc;
  }
  return table;
}

constexpr unsigned char kStx = 0x02;

}  // namespace

// Built at compile time, so it is ready before any code runs.
constexpr std::array<uint16_t, 256> kCrc16ArcTable = makeCrcTable();
static_assert(kCrc16ArcTable[1] == 0xC0C1 && kCrc16ArcTable[128] == 0xA001 &&
              kCrc16ArcTable[255] == 0x4040);

uint16_t crc16Arc(const unsigned char* bytes, size_t count) {
  uint16_t crc = 0;
  for (size_t i = 0; i < count; ++i) {
    crc = static_cast<uint16_t>((crc >> 8) ^ kCrc16ArcTable[(crc ^ bytes[i]) & 0xFF]);
  }
  return crc;
}

std::vector<unsigned char> CQELDirHelper::BuildPacket(const std::vector<unsigned char>& payload,
                                                      unsigned char directive) {
  const size_t n = payload.size();
  std::vector<unsigned char> packet(n + 5);
  packet[0] = kStx;
  packet[1] = directive;
  packet[2] = static_cast<unsigned char>(n & 0xFF);
  for (size_t i = 0; i < n; ++i) packet[3 + i] = payload[i];
  // The STX is left out, hence the start at 1 and n + 2 bytes. Directive 0x02 with no payload
  // gives 0x6001, so the packet is 02 02 00 60 01.
  uint16_t crc = crc16Arc(packet.data() + 1, n + 2);
  packet[n + 3] = static_cast<unsigned char>(crc >> 8);
  packet[n + 4] = static_cast<unsigned char>(crc & 0xFF);
  return packet;
}

// Ends with t equal to the table entry for the first d, because comparing one bit of d per step
// gives the same result as loading d whole.
uint16_t CQELDirHelper::UpdateCRC(uint16_t crc, unsigned char byte) {
  unsigned d = (crc ^ byte) & 0xFF;
  unsigned t = 0;
  for (int bit = 0; bit < 8; ++bit) {
    t = ((t ^ d) & 1) ? (t >> 1) ^ 0xA001 : t >> 1;
    d >>= 1;
  }
  return static_cast<uint16_t>((crc >> 8) ^ t);
}

std::vector<unsigned char> CDir2::GetBytes() {
  CQELDirHelper helper;
  return helper.BuildPacket({}, 0x02);
}

std::vector<unsigned char> CDir3::GetBytes() {
  CQELDirHelper helper;
  return helper.BuildPacket({m_byParam, m_byChannel, 0x00}, 0x03);
}

std::vector<unsigned char> CDir4::GetBytes() {
  CQELDirHelper helper;
  return helper.BuildPacket({}, 0x04);
}

std::vector<unsigned char> CDir6::GetBytes() {
  // Polling and acknowledging without accept-all gives 1 + 4 = 5.
  unsigned char flags = static_cast<unsigned char>((m_bEnablePolling ? 1 : 0) |
                                                   (m_bAcceptAllVotes ? 2 : 0) |
                                                   (m_bAckAllVotes ? 4 : 0));
  CQELDirHelper helper;
  return helper.BuildPacket({flags, 0x00, 0x00}, 0x06);
}

std::vector<unsigned char> CDir10::GetBytes() {
  CQELDirHelper helper;
  return helper.BuildPacket({}, 0x10);
}

// Serial bits 24 to 31 are dropped: 0x12345678 with pad 9 sends 34 56 78 09.
std::vector<unsigned char> CDir13::GetBytes(uint32_t serial, unsigned char padId) {
  CQELDirHelper helper;
  return helper.BuildPacket({static_cast<unsigned char>((serial >> 16) & 0xFF),
                             static_cast<unsigned char>((serial >> 8) & 0xFF),
                             static_cast<unsigned char>(serial & 0xFF), padId},
                            0x13);
}

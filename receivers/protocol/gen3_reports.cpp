/*
 * Builds the Gen3 receiver's 64-byte request packets and judges the reports that come back. The
 * GetBytes methods lay down exactly 62 bytes, take their CRC with packetCrc and let appendCrc
 * complete the packet; outputReport then puts the report number in front. Incoming bytes go
 * through checkInputReport, which recomputes the CRC and compares it with storedCrc.
 */
#include "receivers/protocol/gen3_reports.h"

#include "platform/debug_output.h"
#include "receivers/protocol/directives.h"

#include <algorithm>

namespace gen3 {

uint16_t packetCrc(const std::vector<unsigned char>& packet, std::string* steps) {
  CQELDirHelper helper;
  uint16_t crc = 0;
  // Stopping at 62 bytes lets the same function serve a packet still without its CRC and a
  // received one of 64 bytes.
  const size_t n = std::min(packet.size(), kCrcCovered);
  for (size_t i = 0; i < n; ++i) {
    crc = helper.UpdateCRC(crc, packet[i]);
    if (steps != nullptr) *steps += std::to_string(crc) + ",";
  }
  return crc;
}

uint16_t storedCrc(const std::vector<unsigned char>& packet) {
  // A short packet has no CRC field to read, and the 0 returned for it looks like a real CRC of 0,
  // so callers check the length first.
  if (packet.size() < kPacketSize) return 0;
  return static_cast<uint16_t>(packet[62] + 256 * packet[63]);
}

void appendCrc(std::vector<unsigned char>& packet, uint16_t crc) {
  // Mirrors storedCrc: 0x1234 is stored as 34 12 and read back as 0x34 + 256 x 0x12. The packet
  // must hold 62 bytes by now, or the CRC lands at the wrong offsets.
  packet.push_back(static_cast<unsigned char>(crc & 0xFF));
  packet.push_back(static_cast<unsigned char>(crc >> 8));
}

std::vector<unsigned char> outputReport(const std::vector<unsigned char>& packet) {
  std::vector<unsigned char> report(kOutputReportSize, 0);
  const size_t n = std::min(packet.size(), kPacketSize);
  std::copy(packet.begin(), packet.begin() + static_cast<long>(n), report.begin() + 1);
  return report;
}

InputVerdict checkInputReport(const unsigned char* bytes, int count) {
  // The length is tested before any byte is read, so a null pointer, a zero count or a negative
  // count ends here.
  if (bytes == nullptr || count != static_cast<int>(kPacketSize)) return InputVerdict::kWrongLength;
  if (bytes[0] != kVoteReport && bytes[0] != kReplyReport) return InputVerdict::kWrongKind;
  std::vector<unsigned char> packet(bytes, bytes + kPacketSize);
  return packetCrc(packet) == storedCrc(packet) ? InputVerdict::kGood : InputVerdict::kBadCrc;
}

}  // namespace gen3

namespace {

void appendRun(std::vector<unsigned char>& bytes, size_t count, unsigned char value) {
  bytes.insert(bytes.end(), count, value);
}

}  // namespace

// The offsets follow from the order of the pushes: flags at 12, the run of 0xFF at 42 to 50, the
// last zeros at 57 to 61. A byte added or removed shifts all that follow and moves the CRC away
// from 62 and 63.
std::vector<unsigned char> CDir16::GetBytes() {
  using platform::debugOutput;
  debugOutput("\r\n inside CDir16::GetBytes()");
  std::vector<unsigned char> bytes;
  bytes.reserve(gen3::kPacketSize);
  bytes.push_back(0x10);
  bytes.push_back(static_cast<unsigned char>(m_nWord1 >> 8));
  bytes.push_back(static_cast<unsigned char>(m_nWord1 & 0xFF));
  bytes.push_back(static_cast<unsigned char>(m_nWord2 >> 8));
  bytes.push_back(static_cast<unsigned char>(m_nWord2 & 0xFF));
  bytes.push_back(0x00);
  bytes.push_back(0x30);
  appendRun(bytes, 5, 0x00);

  unsigned char flags = 0;
  if (m_bStartAcceptingVotes) {
    debugOutput("\r\n setting bit to make receiver start accepting votes. m_bStartAcceptingVotes is interpreted to be true");
    flags = static_cast<unsigned char>(flags + 4);
  } else {
    debugOutput(
        "\r\n NOT setting bit to  make receiver start accepting votes. m_bStartAcceptingVotes is interpreted to be false");
  }
  if (m_bTurnPowerOn) {
    debugOutput("\r\n setting bit to turn power on. m_bTurnPowerOn is interpreted to be true. AAA");
    flags = static_cast<unsigned char>(flags + 1);
  } else {
    debugOutput("\r\n NOT setting bit to turn power on. m_bTurnPowerOn is interpreted to be false. BBB");
  }
  // This is a sum, not an OR: with power on, an extra flag of 1 gives 2, so extra flags must keep
  // clear of bits 0 and 2.
  bytes.push_back(static_cast<unsigned char>(flags + m_nExtraFlags));

  bytes.push_back(static_cast<unsigned char>(0x40 + m_nByte13));
  bytes.push_back(m_nByte14);
  bytes.push_back(0x1D);
  bytes.push_back(0x08);
  bytes.push_back(0x0D);
  appendRun(bytes, 24, 0x00);
  appendRun(bytes, 9, 0xFF);
  bytes.push_back(0x07);
  appendRun(bytes, 4, 0x01);
  bytes.push_back(0x20);
  appendRun(bytes, 5, 0x00);

  std::string steps;
  const uint16_t crc = gen3::packetCrc(bytes, &steps);
  debugOutput("\r\n CDir16::GetBytes() CRCs: " + steps);
  gen3::appendCrc(bytes, crc);
  return bytes;
}

std::vector<unsigned char> CDir17::GetBytes() {
  using platform::debugOutput;
  debugOutput("\r\n inside CDir17::GetBytes()");
  std::vector<unsigned char> bytes;
  bytes.reserve(gen3::kPacketSize);
  bytes.push_back(0x11);
  // One directive byte and 61 zeros make up the 62 bytes the CRC covers.
  appendRun(bytes, 61, 0x00);
  std::string steps;
  const uint16_t crc = gen3::packetCrc(bytes, &steps);
  debugOutput("  CRCs ----------  " + steps);
  debugOutput("-- CRC: " + std::to_string(crc));
  gen3::appendCrc(bytes, crc);
  return bytes;
}

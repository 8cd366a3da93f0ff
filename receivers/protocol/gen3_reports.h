// The reports of the RF Gen3 receiver, a USB HID device: 65-byte output
// reports (report number 0, then 64 bytes) and 64-byte input reports. Gen3
// packets end in a CRC-16/ARC of bytes 0 to 61, stored low byte first in
// bytes 62 and 63 (the PELM packets store theirs high byte first).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace gen3 {

inline constexpr size_t kPacketSize = 64;
inline constexpr size_t kOutputReportSize = 65;
inline constexpr size_t kCrcCovered = 62;

// Input report kinds, byte 0.
inline constexpr unsigned char kVoteReport = 0x80;
inline constexpr unsigned char kReplyReport = 0x90;
// Byte 1 of the configuration reply; any other value is an acknowledgement.
inline constexpr unsigned char kConfigurationReply = 0x11;

// The CRC of bytes 0 to 61, computed bit by bit. With `steps`, the running
// value after each byte is appended to it in decimal, each followed by ",".
uint16_t packetCrc(const std::vector<unsigned char>& packet, std::string* steps = nullptr);

// The CRC as the packet stores it: byte 62 + 256 x byte 63.
uint16_t storedCrc(const std::vector<unsigned char>& packet);

// Bytes 0 to 61 followed by their CRC, low byte first.
void appendCrc(std::vector<unsigned char>& packet, uint16_t crc);

// Report number 0, the packet's bytes (at most 64), zeros up to 65 bytes.
std::vector<unsigned char> outputReport(const std::vector<unsigned char>& packet);

// What the read loop makes of one hid_read_timeout result.
enum class InputVerdict { kGood, kWrongLength, kWrongKind, kBadCrc };
InputVerdict checkInputReport(const unsigned char* bytes, int count);

}  // namespace gen3

// Directive 0x10: power, vote acceptance and polling parameters.
class CDir16 {
 public:
  virtual ~CDir16() {}
  std::vector<unsigned char> GetBytes();

  uint16_t m_nWord1 = 0;
  uint16_t m_nWord2 = 0;
  bool m_bTurnPowerOn = false;
  bool m_bStartAcceptingVotes = false;
  uint8_t m_nByte13 = 0;
  uint8_t m_nByte14 = 0;
  uint8_t m_nExtraFlags = 0;
};

// Directive 0x11: ask for the receiver's configuration.
class CDir17 {
 public:
  virtual ~CDir17() {}
  std::vector<unsigned char> GetBytes();
};

// A 0x90 reply, byte for byte as the receiver keeps it in memory.
struct BaseConfiguration {
  uint8_t BaseStationType = 0;
  uint8_t BaseStationPowerLevel = 0;
  uint8_t ChannelNumberBaseID = 0;
  uint8_t FirmwareMajor = 0;
  uint8_t FirmwareMinor = 0;
  uint8_t NumClickersInRosterLSB = 0;
  uint8_t NumClickersInRosterMSB = 0;
  uint8_t StatusCode = 0;
  uint8_t StatusData = 0;
  uint8_t NumKeypadsBeingPolledLSB = 0;
  uint8_t NumKeypadsBeingPolledMSB = 0;
  uint8_t Byte12FailureCodes = 0;
  uint8_t RFActivityChannel[18] = {};  // channels 1 to 18
};

// A decoded 0x80 vote report.
struct Gen3Vote {
  uint8_t charge = 0;     // byte 5 AND 0xC0, not shifted
  uint8_t padIdHigh = 0;  // byte 5 AND 0x0F
  uint8_t padIdLow = 0;   // byte 6
  uint8_t serialMSB = 0;  // bytes 2, 3, 4
  uint8_t serialMidSB = 0;
  uint8_t serialLSB = 0;
  char keyText[3] = {};   // bytes 11, 12, 13
};

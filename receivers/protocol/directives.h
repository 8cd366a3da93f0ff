// Directive packets of the RF receivers: STX, directive, length, payload and
// a CRC-16/ARC over directive, length and payload, stored high byte first.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

// Builds framed packets; it keeps no state, so any instance will do.
class CQELDirHelper {
 public:
  virtual ~CQELDirHelper() {}

  // [0x02, directive, size mod 256, payload..., CRC high, CRC low].
  std::vector<unsigned char> BuildPacket(const std::vector<unsigned char>& payload,
                                         unsigned char directive);

  // One CRC-16/ARC step computed bit by bit; start from 0 and feed the bytes
  // in order.
  uint16_t UpdateCRC(uint16_t crc, unsigned char byte);
};

// CRC-16/ARC of a byte run, table-driven (the same value UpdateCRC gives).
uint16_t crc16Arc(const unsigned char* bytes, size_t count);

// The standard 256-entry CRC-16/ARC table (reflected polynomial 0xA001).
extern const std::array<uint16_t, 256> kCrc16ArcTable;

// Request the base properties.
class CDir2 {
 public:
  virtual ~CDir2() {}
  std::vector<unsigned char> GetBytes();
};

// Set the channel; the parameter byte is always 3.
class CDir3 {
 public:
  virtual ~CDir3() {}
  std::vector<unsigned char> GetBytes();

  unsigned char m_byParam = 0;
  unsigned char m_byChannel = 0;
};

// Disconnect the base.
class CDir4 {
 public:
  virtual ~CDir4() {}
  std::vector<unsigned char> GetBytes();
};

// The base's mode bits: polling, accept all votes, acknowledge all votes.
class CDir6 {
 public:
  virtual ~CDir6() {}
  std::vector<unsigned char> GetBytes();

  bool m_bEnablePolling = false;
  bool m_bAcceptAllVotes = false;
  bool m_bAckAllVotes = false;
};

// Request the keypad serial list.
class CDir10 {
 public:
  virtual ~CDir10() {}
  std::vector<unsigned char> GetBytes();
};

// Train a keypad: the keypad with this 24-bit serial gets this pad id.
class CDir13 {
 public:
  virtual ~CDir13() {}
  std::vector<unsigned char> GetBytes(uint32_t serial, unsigned char padId);
};

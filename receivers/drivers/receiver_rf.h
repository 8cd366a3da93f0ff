// The PELM RF receiver.
#pragma once

#include <string>
#include <vector>

class QELReceiverRF {
 public:
  // The packet as it goes on the wire: a header byte announcing a random
  // table offset, then every byte scrambled. One byte longer than packet.
  static std::vector<unsigned char> scramblePacket(std::vector<unsigned char> packet);
  // Undoes one scrambled byte, given its table index (taken modulo 128).
  static unsigned char descrambleByte(unsigned char scrambled, unsigned char index);
  static unsigned char swapNibbles(unsigned char x);

  // The link's 128-byte scramble table, the same in both directions.
  static const std::string m_rfScrambleTable;
};

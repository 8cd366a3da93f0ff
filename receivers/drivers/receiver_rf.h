// The PELM RF receiver.
#pragma once

#include <string>
#include <vector>

class QELReceiverRF {
 public:
  static std::vector<unsigned char> scramblePacket(std::vector<unsigned char> packet);
  static unsigned char descrambleByte(unsigned char scrambled, unsigned char index);
  static unsigned char swapNibbles(unsigned char x);

  static const std::string m_rfScrambleTable;
};

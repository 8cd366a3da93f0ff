/*
 * Scrambles outgoing packets and descrambles single bytes with one shared table. scramblePacket
 * draws the offset k and leaves the work to scramblePacketWithOffset, which sends k ahead in the
 * header. A reader must therefore descramble the header first, then use k plus the position for
 * the bytes after it.
 */
#include "receivers/protocol/pelm_scramble.h"

#include <cstdlib>
#include <ctime>

namespace {

constexpr unsigned char kTable[kRfScrambleTableSize] = {
    0x97, 0xB8, 0x2A, 0x88, 0xCE, 0x2A, 0x79, 0x94, 0x16, 0xA3, 0xDB, 0xB0, 0x00, 0x67, 0x33, 0x97,
    0x09, 0x08, 0xE7, 0x63, 0x77, 0x12, 0x30, 0x05, 0x9D, 0x30, 0x3D, 0xB9, 0xBF, 0x58, 0x45, 0xB3,
    0x54, 0x8B, 0x9E, 0xE3, 0x20, 0xED, 0x4C, 0xA0, 0x29, 0x69, 0xEB, 0x87, 0xFA, 0x97, 0xDE, 0xCA,
    0x63, 0x72, 0x01, 0xEE, 0x92, 0x5A, 0x33, 0xEB, 0xFC, 0x4A, 0x7E, 0x53, 0x60, 0x45, 0x14, 0x74,
    0x19, 0x43, 0xC4, 0x0E, 0x3E, 0x70, 0x52, 0x6A, 0x64, 0x03, 0x0E, 0x3A, 0x03, 0xB1, 0x7D, 0xC7,
    0xAB, 0x13, 0x47, 0x76, 0x27, 0x99, 0xD1, 0xD1, 0x2E, 0xE5, 0x88, 0x4C, 0x5D, 0xD7, 0xE0, 0x2F,
    0xAA, 0x11, 0xFD, 0x22, 0x84, 0xE6, 0x3A, 0xFB, 0x44, 0x0F, 0x8A, 0xF9, 0x27, 0xB1, 0xD0, 0x21,
    0xD4, 0xDB, 0x4E, 0x25, 0xAD, 0xF1, 0x16, 0x36, 0x29, 0x25, 0x8A, 0xEA, 0x83, 0x2B, 0x92, 0x13,
};

// The modulo wraps the index: k = 100 and packet byte 30 use entry 130 - 128 = 2. The cast keeps
// entries from 0x80 up from turning negative where char is signed.
unsigned char tableAt(size_t index) {
  return static_cast<unsigned char>(QELReceiverRF::m_rfScrambleTable[index % kRfScrambleTableSize]);
}

// With a table byte of 0x0F, plain 0x02 is inverted to 0xFD, becomes 0xF2 by the XOR and 0x2F by
// the swap. descrambleByte takes the steps back: 0xF2, 0xFD, 0x02.
unsigned char scrambleByte(unsigned char plain, size_t index) {
  return QELReceiverRF::swapNibbles(static_cast<unsigned char>(~plain ^ tableAt(index)));
}

}  // namespace

// The table holds zero bytes, so the string is built with its length.
const std::string QELReceiverRF::m_rfScrambleTable(reinterpret_cast<const char*>(kTable),
                                                   kRfScrambleTableSize);

unsigned char QELReceiverRF::swapNibbles(unsigned char x) {
  return static_cast<unsigned char>(((x << 4) | (x >> 4)) & 0xFF);
}

// An index that overflows the byte still finds its entry, since 256 is a multiple of the table
// size.
unsigned char QELReceiverRF::descrambleByte(unsigned char scrambled, unsigned char index) {
  return static_cast<unsigned char>(~(swapNibbles(scrambled) ^ tableAt(index)));
}

std::vector<unsigned char> scramblePacketWithOffset(const std::vector<unsigned char>& packet,
                                                    unsigned char k) {
  std::vector<unsigned char> out(packet.size() + 1);
  // Index 0 is fixed because the other side cannot know k before it has read this byte.
  out[0] = scrambleByte(k, 0);
  for (size_t i = 0; i < packet.size(); ++i) out[i + 1] = scrambleByte(packet[i], i + k);
  return out;
}

std::vector<unsigned char> QELReceiverRF::scramblePacket(std::vector<unsigned char> packet) {
  // Seeded from the clock in whole seconds on every call: packets sent within
  // one second share their offset.
  std::srand(static_cast<unsigned>(std::time(nullptr)));
  // Draws from 109 to 127 are thrown away and repeated rather than folded back, which would favour
  // some offsets.
  unsigned k = static_cast<unsigned>(std::rand()) % kRfScrambleTableSize;
  while (k > kRfMaxScrambleOffset) k = static_cast<unsigned>(std::rand()) % kRfScrambleTableSize;
  return scramblePacketWithOffset(packet, static_cast<unsigned char>(k));
}

// Scrambling of the PELM link, the statics of QELReceiverRF:
// - scramblePacket: the packet as it goes on the wire, one byte longer: a
//   header announcing a random table offset k (0 to 108; the same for all
//   packets sent within one second), then packet byte i scrambled with table
//   index k + i;
// - descrambleByte: undoes one scrambled byte given its table index (taken
//   modulo 128); the header is descrambled with index 0;
// - m_rfScrambleTable: the link's 128-byte table, the same in both directions.
#pragma once

#include "receivers/drivers/receiver_rf.h"

#include <cstddef>
#include <vector>

inline constexpr size_t kRfScrambleTableSize = 128;
// Offsets the host picks: 0 to this value.
inline constexpr unsigned kRfMaxScrambleOffset = 108;

// scramblePacket with a given offset k instead of a random one.
std::vector<unsigned char> scramblePacketWithOffset(const std::vector<unsigned char>& packet,
                                                    unsigned char k);

// Scrambling of the PELM link. The entry points are the statics of
// QELReceiverRF; this adds the deterministic step they are built on.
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

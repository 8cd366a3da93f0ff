// The QEL IR receiver's read thread: reads the base's scrambled 6-byte frames
// from the bridge, unscrambles them and queues them for the receiver's poll
// timer.
#pragma once

#include "receivers/protocol/bridge_read_thread.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

class QELReadUSB_QELIR : public QELBridgeReadThread {
 public:
  static constexpr size_t kFrameSize = 6;
  // A frame's bytes come together; once its first byte is in, a pause this
  // long before the rest ends it: what came is a piece, not a frame.
  static constexpr uint32_t kFrameGapMs = 20;

  QELReadUSB_QELIR();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  ~QELReadUSB_QELIR() override;

  // A wire frame unscrambled: [':', byte 1, pad high, pad low, byte 4, key].
  // Nothing when its seed byte puts the frame outside the scramble table.
  static std::optional<std::array<unsigned char, kFrameSize>> unscramble(const unsigned char raw[kFrameSize]);
  // A keypad writes its pad id as two characters '0' + 4 bits each.
  static bool isKeypadFrame(const std::array<unsigned char, kFrameSize>& frame);

  // The read time-out between frames, which the receiver also gives the
  // bridge; the loop sets it back after reading a frame's rest.
  uint32_t m_linkReadTimeoutMs = 5000;

 private:
  void readLoop() override;
};

// The QEL IR link's scramble table, 133 values, shared by the keypads and
// the base.
extern const std::string m_irScrambleTable;

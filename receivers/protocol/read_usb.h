// The PELM RF receiver's read thread: reads scrambled frames from the bridge,
// unscrambles and checks them and queues the good ones for the receiver's
// poll timer.
#pragma once

#include "receivers/protocol/bridge_read_thread.h"

#include <cstddef>
#include <vector>

class QELReadUSB : public QELBridgeReadThread {
 public:
  QELReadUSB();
  // Stops and waits for a thread that still runs, so the object is never
  // freed under it.
  ~QELReadUSB() override;

  // Where in these scrambled bytes the next frame may begin: the first
  // offset whose bytes unscramble to a start byte and an accepted directive,
  // or that lies too near the end to tell. bytes.size() when none can.
  static size_t nextFrameStart(const std::vector<unsigned char>& bytes, size_t from);

 private:
  void readLoop() override;
};

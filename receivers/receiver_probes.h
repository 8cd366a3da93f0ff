// The probes that the middleware's scan runs, each with the construction of
// its receiver kind. A driver plugs its static scan and its constructor in
// here (receiver_probes.cpp); until then its probe finds nothing. Tests give
// the middleware probes of their own.
#pragma once

#include "receivers/receiver.h"

#include <json/value.h>

#include <functional>

struct ReceiverProbe {
  std::function<Json::Value()> scan;     // the driver's DriverScanReply
  std::function<QELReceiver*()> create;  // a new receiver of that kind, not yet connected
};

// One probe per receiver kind; scan runs them in this order.
struct ReceiverProbes {
  ReceiverProbe rfGen3;  // QELReceiverRFGen3
  ReceiverProbe pelmRF;  // QELReceiverRF
  ReceiverProbe qelIR;   // QELReceiverQELIR
  ReceiverProbe eiIR;    // QELReceiverEIIR
};

// The probes of the drivers that this build has.
ReceiverProbes builtInReceiverProbes();

// The not-found reply of a probe whose driver this build does not have.
Json::Value driverNotInBuildReply(const char* kind);

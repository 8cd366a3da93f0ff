/*
 * Ties each receiver kind to its driver's static scan and to a lambda that makes a new receiver of
 * that kind on the heap.
 */
#include "receivers/receiver_probes.h"

#include "receivers/drivers/receiver_eiir.h"
#include "receivers/drivers/receiver_gen3.h"
#include "receivers/drivers/receiver_qelir.h"
#include "receivers/drivers/receiver_rf.h"
#include "receivers/status_reply.h"

#include <string>

Json::Value driverNotInBuildReply(const char* kind) {
  return buildStatusJSONVal("0", std::string("No ") + kind + " receiver driver in this build.");
}

// Filling the table scans nothing and constructs no receiver. The lambdas keep no hold of what
// they create, so the caller must.
ReceiverProbes builtInReceiverProbes() {
  ReceiverProbes probes;
  probes.rfGen3 = {QELReceiverRFGen3::scan, []() -> QELReceiver* { return new QELReceiverRFGen3; }};
  probes.pelmRF = {QELReceiverRF::scan, []() -> QELReceiver* { return new QELReceiverRF; }};
  probes.qelIR = {QELReceiverQELIR::scan, []() -> QELReceiver* { return new QELReceiverQELIR; }};
  probes.eiIR = {QELReceiverEIIR::scan, []() -> QELReceiver* { return new QELReceiverEIIR; }};
  return probes;
}

#include "receivers/middleware.h"

#include "platform/debug_output.h"
#include "receivers/status_reply.h"

#include <exception>
#include <string>
#include <utility>

namespace {

using platform::debugOutput;

const char* const kTrainingModeRefusal = "Unavailable while in training mode.";
const char* const kReceiverIsNull = "RF receiver object is NULL.";
const char* const kNoReceiverToStop = "No receiver object in place. Unable to stop flow of pad responses.";
const char* const kNoReceiverToStart = "Unable to start flow of pad responses. No receiver object in place.";

// A member of an object, or null for anything else: replies from drivers are
// looked into without trusting their shape.
Json::Value memberOf(const Json::Value& value, const char* key) {
  // The type check comes first because JsonCpp's find asserts on values such as strings or arrays.
  // As a missing member comes back as null, lookups can be nested without a check between them.
  if (!value.isObject()) return Json::Value();
  const Json::Value* m = value.find(key, key + std::char_traits<char>::length(key));
  return m ? *m : Json::Value();
}

bool isFound(const Json::Value& answer) {
  // Only the exact string "found" counts; the null answer of a failed or absent probe ends up as
  // not found.
  Json::Value status = memberOf(answer, "status");
  return status.isString() && status.asString() == "found";
}

// A probe that throws has found nothing: scan must end and clear its busy flag.
Json::Value runProbe(const ReceiverProbe& probe) {
  // A probe without a scan function gives the same null answer as one that fails.
  if (!probe.scan) return Json::Value();
  try {
    return probe.scan();
  } catch (const std::exception& e) {
    debugOutput(std::string("\r\nSCANSCAN       receiver probe failed: ") + e.what());
  } catch (...) {
    debugOutput("\r\nSCANSCAN       receiver probe failed");
  }
  return Json::Value();
}

// The user pointer is the middleware that scan passed to assignCallback, so the middleware has to
// outlive the deliveries. Data that arrives while the gate is closed is dropped, not queued for a
// later start.
void passOn(Json::Value data, void* user, const char* droppedLine) {
  if (!user) return;
  auto* middleware = static_cast<QELHostMiddleware*>(user);
  if (!middleware->m_bReturnResponses.load()) {
    debugOutput(droppedLine);
    return;
  }
  // The pointer is loaded once into a local, so the test and the call use the same callback even
  // if another thread replaces it in between.
  if (PadDataCallback callback = middleware->m_pResponseCallback.load()) callback(std::move(data));
}

}  // namespace

QELHostMiddleware::QELHostMiddleware() : QELHostMiddleware(builtInReceiverProbes()) {}

QELHostMiddleware::QELHostMiddleware(ReceiverProbes probes) : m_probes(std::move(probes)) {}

QELHostMiddleware::~QELHostMiddleware() {
  delete m_pReceiver;
  m_pReceiver = nullptr;
}

Json::Value QELHostMiddleware::scan() {
  // Refusing before the cleanup below keeps the receiver that is in training from being deleted.
  if (m_bTrainingMode) return buildStatusJSONVal("0", kTrainingModeRefusal);
  if (m_pReceiver) {
    debugOutput("\r\n       >>>>>>>>>>>>>>>>>   QELHostMiddleware::scan -- Clean up previous m_pReceiver (call its destructor)");
    // The old receiver goes before any probe runs, and it is not restored if nothing is found.
    // Resetting the pointer makes the other methods answer that there is no receiver instead of
    // using a deleted one.
    delete m_pReceiver;
    m_pReceiver = nullptr;
  }
  if (m_bBusyScanning) {
    debugOutput("\r\n       >>>>>>>>>>>>>>>>>   QELHostMiddleware::scan -- Busy scanning at the moment. Returning.");
    return buildStatusJSONVal("0", "scan() method is busy scanning at the moment.");
  }
  // Nothing returns between here and the reset at the end. An early return added in between would
  // leave the flag set, and later scans would answer that they are busy.
  m_bBusyScanning = true;
  debugOutput("\r\nSCANSCANSCANSCAN       inside QELHostMiddleware::scan");
  // Closes the gate, so data from the new receiver is dropped until start or startTrainingMode
  // opens it, even though scan already connects.
  m_bReturnResponses.store(false);
  // Stays null when a receiver is found but its connect fails; callers must handle that third
  // outcome beside "connected" and "notconnected".
  Json::Value reply;

  enum class Kind { kNone, kRFGen3, kPelmRF, kQelIR, kEIIR };
  Kind kind = Kind::kNone;
  Json::Value message;
  std::string receiverId;

  // Creates the receiver of a probe that found one and gives it its listener.
  auto take = [&](Kind k, const ReceiverProbe& probe, const Json::Value& answer, ListenerFunction listener) {
    // When nothing can be created, kind stays kNone, so the later probes still get their turn as
    // if this device had not been found.
    QELReceiver* receiver = probe.create ? probe.create() : nullptr;
    if (!receiver) {
      debugOutput("\r\nSCANSCAN       this build cannot create the receiver that was found");
      return;
    }
    m_pReceiver = receiver;
    // The listener is set before connect is called further down, so a receiver that starts reading
    // there already has somewhere to deliver.
    m_pReceiver->assignCallback(listener, this);
    message = memberOf(answer, "message");
    // An answer whose message is {"receivers":[{"receiver":"X"}]} gives the id "X". If the shape
    // differs, the id becomes the failure text of extractRFReceiver, and that text is what connect
    // receives.
    receiverId = extractRFReceiver(memberOf(message, "receivers"));
    kind = k;
  };

  debugOutput("\r\nSCANSCAN       Begin scanning process by looking for Gen3 RF.");
  Json::Value answer = runProbe(m_probes.rfGen3);
  if (isFound(answer)) {
    debugOutput("\r\nSCANSCAN       Gen3 RF device was detected by scan. Creating and setting up Gen3 receiver object.");
    take(Kind::kRFGen3, m_probes.rfGen3, answer, RFListenerFunction);
  } else {
    debugOutput("\r\nSCANSCAN        succeeded parsing json from RF scan, but no 'found' receiver in RFGen3 json\r\n");
  }

  debugOutput("\r\nSCANSCAN       Now scan for a PELM RF device.");
  // This probe runs even when a Gen3 receiver was taken; its answer is then ignored. Between the
  // two, Gen3 therefore has priority.
  answer = runProbe(m_probes.pelmRF);
  if (kind == Kind::kNone) {
    debugOutput("\r\nSCANSCAN       No Gen3 was detected earlier, so see if scan found PELM device.");
    if (isFound(answer)) {
      debugOutput("\r\nSCANSCAN       PELM RF device detected by scan. Creating and setting up PELM receiver object.");
      take(Kind::kPelmRF, m_probes.pelmRF, answer, RFListenerFunction);
    } else {
      debugOutput("\r\nSCANSCAN        succeeded parsing json from scan, but no 'found' receiver in PELM json\r\n");
    }
  }

  // Unlike the PELM and EI probes, this one is skipped altogether once a receiver has been taken.
  if (kind == Kind::kNone) {
    debugOutput("\r\nSCANSCAN       Now scan for an QEL IR device.");
    answer = runProbe(m_probes.qelIR);
    debugOutput("\r\nSCANSCAN       No Gen3 or PELM RF device was detected earlier, so see if scan found QEL IR device.");
    if (isFound(answer)) {
      debugOutput("\r\nSCANSCAN       QEL IR device detected by scan. Creating and setting up QEL IR receiver object.");
      take(Kind::kQelIR, m_probes.qelIR, answer, QELIRListenerFunction);
    } else {
      debugOutput("\r\nSCANSCAN       succeeded parsing json from scan, but no 'found' receiver in json\r\n");
    }
  }

  debugOutput("\r\nSCANSCAN       Now scan for an EI IR device.");
  // Runs whatever was found before, but the answer counts only if no receiver has been taken yet.
  answer = runProbe(m_probes.eiIR);
  if (kind == Kind::kNone) {
    debugOutput(
        "\r\nSCANSCAN       No QEL IR or Gen3 or PELM RF device was detected earlier, so see if scan found EI IR device.");
    if (isFound(answer)) {
      debugOutput("\r\nSCANSCAN       EI IR device found. Creating and setting up EI IR receiver object.");
      take(Kind::kEIIR, m_probes.eiIR, answer, EIIRListenerFunction);
    } else {
      debugOutput("\r\nSCANSCAN       succeeded parsing json from scan, but no 'found' receiver in json\r\n");
    }
  }

  // What differs between the kinds in the connect step: the log line before it, whether connect is
  // asked to begin the read thread, and the log line on failure. For kNone it stays zeroed and is
  // not used.
  struct Connect {
    const char* line;
    bool beginReadThread;
    const char* failed;
  };
  Connect finish{};
  switch (kind) {
    case Kind::kNone:
      break;
    case Kind::kRFGen3:
      finish = {"\r\nSCANSCAN       Finished with scanning for devices and a Gen3 receiver was detected. Try to connect "
                 "to it permanently for voting.",
                 true, "\r\nSCANSCAN        QEL Gen3 RF m_pReceiver->connect() failed\r\n"};
      break;
    case Kind::kPelmRF:
      finish = {"\r\nSCANSCAN       Finished with scanning for devices and a PELM RF receiver was detected. Try to "
                 "connect to it permanently for voting.",
                 true, "\r\nSCANSCAN        QEL RF m_pReceiver->connect() failed\r\n"};
      break;
    case Kind::kQelIR:
      finish = {"\r\nSCANSCAN       Finished with scanning for devices and an QEL IR receiver was detected. Try to "
                 "connect to it permanently for voting.",
                 true, "\r\nSCANSCAN        QEL IR m_pReceiver->connect() failed\r\n"};
      break;
    case Kind::kEIIR:
      // The EI receiver is the one kind that scan connects without asking for the read thread.
      finish = {"\r\nSCANSCAN       Finished with scanning for devices and an EI IR receiver was detected. Try to "
                 "connect to it permanently for voting.",
                 false, "\r\nSCANSCAN        eI IR m_pReceiver->connect() failed\r\n"};
      break;
  }

  if (kind == Kind::kNone) {
    debugOutput("\r\nSCANSCAN       Finished with scanning for devices.  NO receiver was detected.");
    reply = buildScanResultJSONVal("notconnected", Json::Value());
  } else {
    debugOutput(finish.line);
    // m_pReceiver cannot be null here, since take sets kind only after storing the receiver.
    if (m_pReceiver->connect(receiverId, finish.beginReadThread)) {
      reply = buildScanResultJSONVal("connected", memberOf(message, "receivers"));
    } else {
      debugOutput(finish.failed);  // the receiver stays in place, unconnected
    }
  }

  debugOutput("\r\nSCANSCANSCANSCAN     EXITING QELHostMiddleware::scan() -- returning RetVal of: " +
              reply.toStyledString());
  m_bBusyScanning = false;
  return reply;
}

bool QELHostMiddleware::releaseGoneReceiver() {
  if (!m_pReceiver || !m_pReceiver->isDeviceGone()) return false;
  debugOutput("\r\n       >>>>>>>>>>>>>>>>>   QELHostMiddleware -- the receiver's device is gone (unplugged). Releasing it.");
  m_bReturnResponses.store(false);
  m_bTrainingMode = false;
  delete m_pReceiver;
  m_pReceiver = nullptr;
  return true;
}

Json::Value QELHostMiddleware::connect(std::string receiver) {
  debugOutput("\r\ninside QELHostMiddleware::connect()");
  if (m_bTrainingMode) return buildStatusJSONVal("0", kTrainingModeRefusal);
  if (!m_pReceiver) return buildStatusJSONVal("0", "Unable to connect because no receiver object in place.");
  // This always asks for the read thread, whatever the kind. It also serves to retry a receiver
  // that scan created but could not connect.
  if (m_pReceiver->connect(std::move(receiver), true)) return buildStatusJSONVal("1", "Attempt to connect succeeded.");
  return buildStatusJSONVal("0", "Attempt to connect failed.");
}

Json::Value QELHostMiddleware::start() {
  debugOutput("\r\ninside the QELHostMiddleware::start() method.");
  if (!m_pReceiver) {
    debugOutput("\r\n inside QELHostMiddleware::start() ----------------- m_pReceiver is NULL. exiting. ------------------");
    return buildStatusJSONVal("0", kNoReceiverToStart);
  }
  m_pReceiver->start();  // its own failure is not passed on
  // The gate opens after the receiver's own start has been called. Clearing the training flag next
  // makes the calls refused during training available again, so start also serves as the way out
  // of that mode.
  m_bReturnResponses.store(true);
  m_bTrainingMode = false;
  return buildStatusJSONVal("1", "Successfully started response system.");
}

Json::Value QELHostMiddleware::startTrainingMode() {
  if (!m_pReceiver) return buildStatusJSONVal("0", kNoReceiverToStart);
  // Only success opens the gate. A failure clears the training flag but leaves the gate as it was,
  // so a flow already started goes on.
  if (m_pReceiver->startTrainingMode()) {
    m_bTrainingMode = true;
    m_bReturnResponses.store(true);
    return buildStatusJSONVal("1", "Successfully put RF receiver into training mode.");
  }
  m_bTrainingMode = false;
  return buildStatusJSONVal("0", "Failed attempting to put RF receiver into training mode.");
}

Json::Value QELHostMiddleware::stop() {
  debugOutput("inside QELHostMiddleware::stop()");
  if (!m_pReceiver) return buildStatusJSONVal("0", kNoReceiverToStop);
  // Closing the gate before the receiver is told to stop means that data arriving during the stop
  // is already dropped.
  m_bReturnResponses.store(false);
  m_bTrainingMode = false;
  m_pReceiver->stop();
  return buildStatusJSONVal("1", "Successfully stopped receiver responses.");
}

Json::Value QELHostMiddleware::getKeyPressCounts() {
  if (m_bTrainingMode) return buildStatusJSONVal("0", "Function unavailable while in training mode.");
  debugOutput("inside QELHostMiddleware::getKeyPressCounts()");
  if (!m_pReceiver) return buildStatusJSONVal("0", kNoReceiverToStop);
  // The receiver's answer is passed on unwrapped. From the PELM driver that is an array of counts,
  // or a status object when no keypad was pressed.
  return m_pReceiver->getKeypressCounts();
}

Json::Value QELHostMiddleware::resetKeyPressCounts() {
  if (!m_pReceiver) return buildStatusJSONVal("0", kReceiverIsNull);
  if (m_pReceiver->resetKeyPressCounts()) return buildStatusJSONVal("1", "Request to reset keypresses succeeded.");
  return buildStatusJSONVal("0", "Failed attempting to reset keypresses.");
}

Json::Value QELHostMiddleware::notYetImplemented1(int /*ignored*/) {
  return buildStatusJSONVal("0", "Not yet implemented.");
}

// The argument is ignored; the list comes from whichever receiver is in place.
Json::Value QELHostMiddleware::getSerialNumberList(std::string& /*receiver*/) {
  if (m_bTrainingMode) {
    debugOutput("     Inside QELHostMiddleware::getSerialNumberList(). RETURNING immediately bc in training mode.\r\n");
    return buildStatusJSONVal("0", kTrainingModeRefusal);
  }
  if (!m_pReceiver) {
    debugOutput(
        "     Inside QELHostMiddleware::getSerialNumberList(). RETURNING without calling getSerialNumberList() bc "
        "receiver object is NULL.\r\n");
    return buildStatusJSONVal("0", kReceiverIsNull);
  }
  return m_pReceiver->getSerialNumberList();
}

Json::Value QELHostMiddleware::getFactorySerialNumberList(int /*ignored*/) {
  if (m_bTrainingMode) return buildStatusJSONVal("0", kTrainingModeRefusal);
  if (!m_pReceiver) return buildStatusJSONVal("0", kReceiverIsNull);
  return m_pReceiver->getFactorySerialNumberList();
}

Json::Value QELHostMiddleware::train(int padNumber, std::string serialNumber) {
  debugOutput(std::to_string(padNumber));
  if (!m_pReceiver) return buildStatusJSONVal("0", kReceiverIsNull);
  // Training mode does not block this call. On success the reply carries the pad number as text:
  // pad 5 gives {"status":"1","padid":"5"}.
  if (m_pReceiver->train(std::move(serialNumber), padNumber)) {
    return buildPadIdJSONVal("1", std::to_string(padNumber));
  }
  debugOutput("\r\n      Inside QELHostMiddleware::train() -- FAILED to train pad.");
  return buildStatusJSONVal("0", "Attempt to train keypad failed.");
}

Json::Value QELHostMiddleware::getSettings() {
  debugOutput("\r\n      Inside QELHostMiddleware::getSettings()");
  if (m_bTrainingMode) return buildStatusJSONVal("0", kTrainingModeRefusal);
  if (!m_pReceiver) return buildStatusJSONVal("0", kReceiverIsNull);
  Json::Value reply = m_pReceiver->getSettings();
  debugOutput("Inside QELHostMiddleware::getSetting() -- jsonRet.toStyledString(): " + reply.toStyledString());
  return reply;
}

Json::Value QELHostMiddleware::setSettings(int channel) {
  debugOutput("\n\r\n inside QELHostMiddleware::setSettings. channel: " + std::to_string(channel));
  if (!m_pReceiver) {
    return buildStatusJSONVal("0", "Unable to send settings to receiver. No receiver object in place.");
  }
  // There is no training mode check here, unlike in getSettings, so the channel can be changed
  // while training.
  if (m_pReceiver->setSettings(channel)) {
    debugOutput("\r\n      SUCCESSFULLY sent new properties to receiver");
    return buildStatusJSONVal("1", "Successfully sent new properties to receiver.");
  }
  return buildStatusJSONVal("0", "Failed attempting set Receiver's properties.");
}

Json::Value QELHostMiddleware::notYetImplemented2(int /*ignored*/) {
  return buildStatusJSONVal("0", "Not yet implemented.");
}

Json::Value QELHostMiddleware::notYetImplemented3() { return buildStatusJSONVal("0", "Not yet implemented."); }

Json::Value buildScanResultJSONVal(std::string status, Json::Value receivers) {
  Json::Value result(Json::objectValue);
  // The comparison has to come before the status is moved into the result. For "notconnected" the
  // receivers argument is replaced by an empty array, so a client always finds an array in that
  // case.
  bool notConnected = status == "notconnected";
  result["status"] = std::move(status);
  result["receivers"] = notConnected ? Json::Value(Json::arrayValue) : std::move(receivers);
  return result;
}

Json::Value buildPadIdJSONVal(std::string status, std::string padId) {
  Json::Value result(Json::objectValue);
  result["status"] = std::move(status);
  result["padid"] = std::move(padId);
  return result;
}

// Failure is reported as descriptive text in place of an id, never as an empty string, so a caller
// cannot detect it by testing for empty. Only the first array item is looked at.
std::string extractRFReceiver(Json::Value receivers) {
  if (!receivers.isArray() || receivers.empty()) {
    return "\r\n inside extractRFReceiver() - failure - receiverList is an empty Array";
  }
  const Json::Value& first = receivers[0u];
  if (!first.isObject()) return "\r\n inside extractRFReceiver() - failure - receiverList item 0 is not an Object";
  // On a const object a missing key yields a null value and adds nothing, so the string check
  // below covers both a missing and a wrongly typed member.
  const Json::Value& receiver = first["receiver"];
  if (!receiver.isString()) {
    return "\r\n inside extractRFReceiver() - failure - receiverList item 0 is an Object but it there is no key:value "
           "pair for 'receiver'";
  }
  return receiver.asString();
}

// The three listeners differ only in the line logged for dropped data; gate and callback are
// shared through passOn.
void RFListenerFunction(Json::Value data, void* user) {
  passOn(std::move(data), user,
         "\r\n           Plugin voting has been 'Stopped'. Click start() to begin. Returning immediately.");
}

void QELIRListenerFunction(Json::Value data, void* user) {
  passOn(std::move(data), user, "\r\n          QEL IR Plugin voting has been 'Stopped'.  Returning immediately.");
}

void EIIRListenerFunction(Json::Value data, void* user) {
  passOn(std::move(data), user,
         "\r\n Inside EIIRListenerFunction() but flag for returning EI IR responses is turned off.  Not calling "
         "middleware callback");
}

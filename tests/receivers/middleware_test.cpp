// The receiver middleware against receivers and probes of the test's own.
#include "receivers/middleware.h"

#include "receivers/status_reply.h"
#include "tests/host/pipe_support.h"
#include "tests/receivers/fake_receiver.h"

#include <gtest/gtest.h>
#include <json/reader.h>
#include <json/writer.h>

#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using qeltest::DebugCapture;
using qeltest::FakeReceiver;

// An empty indentation setting makes the writer put the value on one line with no added spaces,
// and JsonCpp writes object members in key order. Equal values therefore give equal strings
// whatever order their members were set in, which is what lets the tests compare whole replies as
// text, e.g. {"padid":"7","status":"1"}.
std::string text(const Json::Value& v) {
  Json::StreamWriterBuilder b;
  b["indentation"] = "";
  return Json::writeString(b, v);
}

// Goes through buildStatusJSONVal itself, so the expected replies pin the status digit and the
// message wording, not the layout that function gives them.
std::string status(const char* s, const char* message) { return text(buildStatusJSONVal(s, message)); }

// ---------------------------------------------------------------- operations

struct OperationRow {
  const char* name;
  // Takes the middleware as an argument so that one row can be run on several fresh instances,
  // each put into a different state first.
  std::function<Json::Value(QELHostMiddleware&)> call;
  std::optional<std::string> trainingMode;  // the refusal, or none when training mode is not checked
  std::string noReceiver;
  // The replies for a FakeReceiver built to answer true or false. Where both texts are equal, as
  // for start and stop, the row states that the reply does not depend on the receiver's answer.
  std::string receiverTrue;
  std::string receiverFalse;
  // Empty for the notYetImplemented rows: even with a receiver in place those must not reach it.
  std::vector<std::string> receiverCalls;  // what the receiver is asked, when it is asked at all
};

// Initialisers follow the field order: name, call, trainingMode, noReceiver, receiverTrue,
// receiverFalse, receiverCalls. Four neighbouring fields accept a string, so two swapped texts
// still compile and show up only as failed expectations.
std::vector<OperationRow> operationRows() {
  const std::string training = status("0", "Unavailable while in training mode.");
  const std::string rfNull = status("0", "RF receiver object is NULL.");
  const std::string noStart = status("0", "Unable to start flow of pad responses. No receiver object in place.");
  const std::string noStop = status("0", "No receiver object in place. Unable to stop flow of pad responses.");
  // Fills all four reply columns of the notYetImplemented rows, as neither training mode nor a
  // receiver may change that reply.
  const std::string notYet = status("0", "Not yet implemented.");
  // The reply when the fake receiver's own JSON is handed on unchanged: passed("getSettings")
  // gives {"from":"r.getSettings"}. The "r" has to match the name RepliesByState gives its
  // receivers.
  auto passed = [](const char* op) { return "{\"from\":\"r." + std::string(op) + "\"}"; };
  return {
      {"connect", [](QELHostMiddleware& m) { return m.connect("QEL RF"); }, training,
       status("0", "Unable to connect because no receiver object in place."), status("1", "Attempt to connect succeeded."),
       status("0", "Attempt to connect failed."), {"r:connect(QEL RF,read)"}},
      {"start", [](QELHostMiddleware& m) { return m.start(); }, std::nullopt, noStart,
       status("1", "Successfully started response system."), status("1", "Successfully started response system."),
       {"r:start"}},
      {"startTrainingMode", [](QELHostMiddleware& m) { return m.startTrainingMode(); }, std::nullopt, noStart,
       status("1", "Successfully put RF receiver into training mode."),
       status("0", "Failed attempting to put RF receiver into training mode."), {"r:startTrainingMode"}},
      {"stop", [](QELHostMiddleware& m) { return m.stop(); }, std::nullopt, noStop,
       status("1", "Successfully stopped receiver responses."), status("1", "Successfully stopped receiver responses."),
       {"r:stop"}},
      {"getKeyPressCounts", [](QELHostMiddleware& m) { return m.getKeyPressCounts(); },
       status("0", "Function unavailable while in training mode."), noStop, passed("getKeypressCounts"),
       passed("getKeypressCounts"), {"r:getKeypressCounts"}},
      {"resetKeyPressCounts", [](QELHostMiddleware& m) { return m.resetKeyPressCounts(); }, std::nullopt, rfNull,
       status("1", "Request to reset keypresses succeeded."), status("0", "Failed attempting to reset keypresses."),
       {"r:resetKeyPressCounts"}},
      {"getSerialNumberList",
       [](QELHostMiddleware& m) {
         std::string receiver = "3";
         return m.getSerialNumberList(receiver);
       },
       training, rfNull, passed("getSerialNumberList"), passed("getSerialNumberList"), {"r:getSerialNumberList"}},
      {"getFactorySerialNumberList", [](QELHostMiddleware& m) { return m.getFactorySerialNumberList(0); }, training,
       rfNull, passed("getFactorySerialNumberList"), passed("getFactorySerialNumberList"),
       {"r:getFactorySerialNumberList"}},
      {"train", [](QELHostMiddleware& m) { return m.train(7, "a1b2c3"); }, std::nullopt, rfNull,
       R"({"padid":"7","status":"1"})", status("0", "Attempt to train keypad failed."), {"r:train(a1b2c3,7)"}},
      {"getSettings", [](QELHostMiddleware& m) { return m.getSettings(); }, training, rfNull, passed("getSettings"),
       passed("getSettings"), {"r:getSettings"}},
      {"setSettings", [](QELHostMiddleware& m) { return m.setSettings(5); }, std::nullopt,
       status("0", "Unable to send settings to receiver. No receiver object in place."),
       status("1", "Successfully sent new properties to receiver."),
       status("0", "Failed attempting set Receiver's properties."), {"r:setSettings(5)"}},
      {"notYetImplemented1", [](QELHostMiddleware& m) { return m.notYetImplemented1(1); }, notYet, notYet, notYet,
       notYet, {}},
      {"notYetImplemented2", [](QELHostMiddleware& m) { return m.notYetImplemented2(2); }, notYet, notYet, notYet,
       notYet, {}},
      {"notYetImplemented3", [](QELHostMiddleware& m) { return m.notYetImplemented3(); }, notYet, notYet, notYet,
       notYet, {}},
  };
}

// Takes each row through no receiver, a receiver answering true and then false, and a receiver in
// training mode. Each of these has a middleware of its own, so a flag changed by one call, such as
// start clearing training mode, cannot colour the next.
TEST(MiddlewareOperations, RepliesByState) {
  for (const OperationRow& row : operationRows()) {
    SCOPED_TRACE(row.name);
    {
      QELHostMiddleware m;
      EXPECT_EQ(row.noReceiver, text(row.call(m))) << "no receiver";
      // With training mode on and no receiver, both refusals apply and the training text must win,
      // so the mode has to be checked before the receiver pointer. For connect that is
      // "Unavailable while in training mode." and not "Unable to connect because no receiver
      // object in place."
      if (row.trainingMode) {
        m.m_bTrainingMode = true;
        EXPECT_EQ(*row.trainingMode, text(row.call(m))) << "training mode, no receiver";
      }
    }
    for (bool answer : {true, false}) {
      // Declared before the middleware on purpose. Locals are destroyed in reverse order, and the
      // middleware's destructor deletes the receiver, which then records its own destruction here;
      // the list must still exist at that moment.
      std::vector<std::string> events;
      QELHostMiddleware m;
      // The middleware owns the receiver from here on and deletes it, so the test must not.
      m.m_pReceiver = new FakeReceiver("r", &events, answer);
      EXPECT_EQ(answer ? row.receiverTrue : row.receiverFalse, text(row.call(m))) << "receiver answers " << answer;
      // Compares the whole list, so an extra, repeated or reordered call fails too. It is read
      // while the middleware is alive, before "r:destroyed" is added.
      EXPECT_EQ(row.receiverCalls, events) << "receiver answers " << answer;
    }
    {
      std::vector<std::string> events;
      QELHostMiddleware m;
      m.m_pReceiver = new FakeReceiver("r", &events, true);
      m.m_bTrainingMode = true;
      // Called once and the reply kept, because a second call would add to events and spoil the
      // comparison of receiverCalls.
      Json::Value reply = row.call(m);
      // A row without a training refusal must behave as if the mode were off: same reply and same
      // receiver calls as with an answer of true.
      if (row.trainingMode) {
        EXPECT_EQ(*row.trainingMode, text(reply)) << "training mode";
        EXPECT_TRUE(events.empty()) << "a refused operation must not reach the receiver";
      } else {
        EXPECT_EQ(row.receiverTrue, text(reply)) << "not refused in training mode";
        EXPECT_EQ(row.receiverCalls, events);
      }
    }
  }
}

// The pad number is written as a signed decimal, so -1 comes back as "-1". The receiver has to
// answer true here, since a failed train gives a status message without a padid.
TEST(MiddlewareOperations, TrainRepliesWithTheNegativePadNumber) {
  std::vector<std::string> events;
  QELHostMiddleware m;
  m.m_pReceiver = new FakeReceiver("r", &events, true);
  EXPECT_EQ(R"({"padid":"-1","status":"1"})", text(m.train(-1, "ff")));
}

// Each expected line belongs to its own branch, so the calls are made in two states: first without
// a receiver, then with one that answers false.
TEST(MiddlewareOperations, DiagnosticLines) {
  std::vector<std::string> events;
  QELHostMiddleware m;
  DebugCapture log;
  m.start();
  m.train(12, "ab");
  m.setSettings(9);
  // The earlier train(12, "ab") had no receiver to ask. Only a receiver that answers false leads
  // to the "FAILED to train pad" line.
  m.m_pReceiver = new FakeReceiver("r", &events, false);
  m.train(3, "ab");
  EXPECT_TRUE(log.contains("\r\ninside the QELHostMiddleware::start() method."));
  EXPECT_TRUE(log.contains(
      "\r\n inside QELHostMiddleware::start() ----------------- m_pReceiver is NULL. exiting. ------------------"));
  // The pad number of the first train call; the other calls pass 9 and 3, so they do not supply
  // it.
  EXPECT_TRUE(log.contains("12"));
  EXPECT_TRUE(log.contains("\n\r\n inside QELHostMiddleware::setSettings. channel: 9"));
  EXPECT_TRUE(log.contains("\r\n      Inside QELHostMiddleware::train() -- FAILED to train pad."));
}

// -------------------------------------------------------------------- flags

struct FlagRow {
  const char* name;
  std::function<void(QELHostMiddleware&)> call;
  bool receiverAnswer;
  // Before values are written straight into m_bTrainingMode and m_bReturnResponses, after values
  // are read back from them. The first start row, "true, true, false, false, true", reads:
  // receiver answers true, training goes from true to false, returning goes from false to true.
  bool trainingBefore, returnBefore;
  bool trainingAfter, returnAfter;
};

// The rules the rows hold: start ends training mode and switches responses on whatever the
// receiver answers; stop switches both off; train and setSettings leave both alone.
// startTrainingMode switches both on if the receiver agrees. If it does not, training mode ends up
// off, even if it was on before, and the response flag keeps its value.
TEST(MiddlewareFlags, ChangesByOperation) {
  const FlagRow rows[] = {
      {"start", [](QELHostMiddleware& m) { m.start(); }, true, true, false, false, true},
      {"start whose receiver failed", [](QELHostMiddleware& m) { m.start(); }, false, false, false, false, true},
      {"startTrainingMode true", [](QELHostMiddleware& m) { m.startTrainingMode(); }, true, false, false, true, true},
      {"startTrainingMode false, votes off", [](QELHostMiddleware& m) { m.startTrainingMode(); }, false, true, false,
       false, false},
      {"startTrainingMode false, votes on", [](QELHostMiddleware& m) { m.startTrainingMode(); }, false, false, true,
       false, true},
      {"stop", [](QELHostMiddleware& m) { m.stop(); }, true, true, true, false, false},
      {"train", [](QELHostMiddleware& m) { m.train(1, "ab"); }, true, true, true, true, true},
      {"setSettings", [](QELHostMiddleware& m) { m.setSettings(2); }, true, true, false, true, false},
  };
  for (const FlagRow& row : rows) {
    std::vector<std::string> events;
    QELHostMiddleware m;
    m.m_pReceiver = new FakeReceiver("r", &events, row.receiverAnswer);
    m.m_bTrainingMode = row.trainingBefore;
    m.m_bReturnResponses = row.returnBefore;
    row.call(m);
    EXPECT_EQ(row.trainingAfter, m.m_bTrainingMode) << row.name;
    EXPECT_EQ(row.returnAfter, m.m_bReturnResponses.load()) << row.name;
  }
}

// Both starting values are needed, since one alone could hide a write. If start() set
// m_bReturnResponses without a receiver, a run beginning with true would not notice; the run
// beginning with false does.
TEST(MiddlewareFlags, OperationsWithoutAReceiverChangeNothing) {
  const std::function<void(QELHostMiddleware&)> calls[] = {
      [](QELHostMiddleware& m) { m.start(); },
      [](QELHostMiddleware& m) { m.startTrainingMode(); },
      [](QELHostMiddleware& m) { m.stop(); },
  };
  for (const auto& call : calls) {
    for (bool before : {false, true}) {
      QELHostMiddleware m;
      m.m_bTrainingMode = before;
      m.m_bReturnResponses = before;
      call(m);
      EXPECT_EQ(before, m.m_bTrainingMode);
      EXPECT_EQ(before, m.m_bReturnResponses.load());
    }
  }
}

// ---------------------------------------------------------------- listeners

std::vector<std::string>* g_delivered = nullptr;
// The callback gets the pad data and no context argument, so the target list is reached through
// g_delivered. A test must point that at its own vector before anything can be delivered, as it is
// dereferenced unchecked.
void recordPadData(Json::Value padData) { g_delivered->push_back(text(padData)); }

// Pairs a listener with the debug line it writes when it drops pad data because responses are
// switched off. The wording differs from listener to listener, and the count in the test relies on
// the exact text.
struct ListenerRow {
  ListenerFunction listener;
  const char* droppedLine;
};

// Hands the same vote to each listener four times: without a middleware, switched on, switched
// off, and switched on without a callback. Only the second may deliver, so the list stays at one
// entry from then on.
TEST(MiddlewareListeners, PassPadDataOnOnlyWhileSwitchedOn) {
  const ListenerRow rows[] = {
      {RFListenerFunction,
       "\r\n           Plugin voting has been 'Stopped'. Click start() to begin. Returning immediately."},
      {QELIRListenerFunction, "\r\n          QEL IR Plugin voting has been 'Stopped'.  Returning immediately."},
      {EIIRListenerFunction,
       "\r\n Inside EIIRListenerFunction() but flag for returning EI IR responses is turned off.  Not calling "
       "middleware callback"},
  };
  Json::Value vote(Json::arrayValue);
  vote.append(Json::Value(Json::objectValue));
  vote[0u]["padid"] = "4";
  vote[0u]["keyid"] = "B";
  for (const ListenerRow& row : rows) {
    std::vector<std::string> delivered;
    // Each listener gets a fresh list, so the expected count of one starts anew with every row.
    g_delivered = &delivered;
    QELHostMiddleware m;
    m.m_pResponseCallback = recordPadData;

    DebugCapture log;
    m.m_bReturnResponses = true;
    row.listener(vote, nullptr);  // no middleware: nothing at all
    EXPECT_TRUE(delivered.empty());

    row.listener(vote, &m);
    ASSERT_EQ(1u, delivered.size());
    // keyid stands before padid although it was set second, because the writer sorts members by
    // key.
    EXPECT_EQ(R"([{"keyid":"B","padid":"4"}])", delivered[0]);

    m.m_bReturnResponses = false;
    row.listener(vote, &m);
    EXPECT_EQ(1u, delivered.size()) << "dropped while switched off";
    // Exactly one after three calls: the call without a middleware and the delivered one must not
    // write this line.
    EXPECT_EQ(1u, log.count(row.droppedLine));

    // Switched on again so that the missing callback is the only reason left to drop the vote. The
    // count of the dropped line must stay at one, because that text is for the switched-off case.
    m.m_bReturnResponses = true;
    m.m_pResponseCallback = nullptr;
    row.listener(vote, &m);  // switched on but no outlet: dropped quietly
    EXPECT_EQ(1u, delivered.size());
    EXPECT_EQ(1u, log.count(row.droppedLine));
    g_delivered = nullptr;
  }
}

// Calls the listener the fake receiver has stored, the way a receiver would report a press. The
// listener stays assigned across stop(), so what holds back "two" is the middleware's response
// flag and not a missing listener; the second start() lets "three" through without assigning it
// again.
TEST(MiddlewareListeners, StopThenStartGatesTheReceiversListener) {
  std::vector<std::string> events, delivered;
  g_delivered = &delivered;
  QELHostMiddleware m;
  // A second pointer to an object the middleware owns, usable only as long as the middleware keeps
  // that receiver.
  auto* receiver = new FakeReceiver("r", &events, true);
  m.m_pReceiver = receiver;
  receiver->assignCallback(RFListenerFunction, &m);
  m.m_pResponseCallback = recordPadData;
  m.start();
  receiver->listener_(Json::Value("one"), receiver->user_);
  m.stop();
  receiver->listener_(Json::Value("two"), receiver->user_);
  m.start();
  receiver->listener_(Json::Value("three"), receiver->user_);
  // text() of a JSON string keeps its quotes, hence the escaped ones in the expected values.
  EXPECT_EQ((std::vector<std::string>{"\"one\"", "\"three\""}), delivered);
  g_delivered = nullptr;
}

// --------------------------------------------------------------------- scan

// Probes that answer as told and record the order in which they ran.
struct ScanWorld {
  // Shared by the probes and the receivers they create, so one list shows the order across both. A
  // world must be declared before its middleware, because receivers still write here when the
  // middleware deletes them.
  std::vector<std::string> events;
  // Borrowed pointers: the middleware that called create owns the receivers, and they may be
  // followed only while it keeps them.
  std::vector<FakeReceiver*> created;

  // What one probe is to do. The probe reads this through a pointer when it runs, so a test may
  // still change it after probes() was called, as AThrowingProbeFindsNothing does with qelir.
  struct Kind {
    bool found = false;
    // Becomes the answer of the created FakeReceiver, and so decides whether its connect succeeds.
    bool connects = true;
    Json::Value answer;  // when set, the probe's whole answer
  };
  Kind gen3, pelm, qelir, eiir;

  // Gives {"message":{"receivers":[{"receiver":id},{"type":type}]},"status":"found"}. The id and
  // the type are separate array items and their order matters, since extractRFReceiver looks for
  // the id in item 0.
  static Json::Value foundReply(const std::string& id, const std::string& type) {
    Json::Value r(Json::objectValue);
    r["status"] = "found";
    Json::Value receivers(Json::arrayValue);
    receivers.append(Json::Value(Json::objectValue));
    receivers[0u]["receiver"] = id;
    receivers.append(Json::Value(Json::objectValue));
    receivers[1u]["type"] = type;
    r["message"]["receivers"] = receivers;
    return r;
  }

  // Both functions keep this and the Kind pointer, so the world must stay where it is and outlive
  // every middleware using its probes.
  ReceiverProbe probe(const char* name, Kind* kind) {
    ReceiverProbe p;
    p.scan = [this, name, kind] {
      events.push_back(std::string("probe:") + name);
      // A null answer means that none was set; found then chooses between a complete found reply
      // and a plain status reply.
      if (!kind->answer.isNull()) return kind->answer;
      return kind->found ? foundReply(std::string(name) + "-id", name) : buildStatusJSONVal("0", "not here");
    };
    p.create = [this, name, kind] {
      auto* r = new FakeReceiver(name, &events, kind->connects);
      created.push_back(r);
      return r;
    };
    return p;
  }

  // The names given here come back in the event texts and the ids: the Gen3 probe logs
  // "probe:gen3" and reports "gen3-id".
  ReceiverProbes probes() {
    ReceiverProbes p;
    p.rfGen3 = probe("gen3", &gen3);
    p.pelmRF = probe("pelm", &pelm);
    p.qelIR = probe("qelir", &qelir);
    p.eiIR = probe("eiir", &eiir);
    return p;
  }
};

struct ScanRow {
  const char* name;
  bool gen3, pelm, qelir, eiir;
  std::vector<std::string> events;  // probes, then the chosen receiver's calls
  const char* taken;                // nullptr: none
  ListenerFunction listener;
};

// Probes run in the order Gen3, PELM, QEL IR, EI IR, and the first find is the receiver taken.
// PELM and EI IR are probed even after a find, while QEL IR is passed over once an RF receiver was
// found, as in "only PELM", where qelir is true yet never asked. The listener is assigned right
// after the find; connect waits until the probing is over, and EI IR alone connects with noread.
TEST(MiddlewareScan, ProbeOrderAndTheReceiverTaken) {
  const ScanRow rows[] = {
      {"nothing attached", false, false, false, false,
       {"probe:gen3", "probe:pelm", "probe:qelir", "probe:eiir"}, nullptr, nullptr},
      {"Gen3 and PELM attached", true, true, false, false,
       {"probe:gen3", "gen3:assignCallback", "probe:pelm", "probe:eiir", "gen3:connect(gen3-id,read)"}, "gen3",
       RFListenerFunction},
      {"only PELM", false, true, true, true,
       {"probe:gen3", "probe:pelm", "pelm:assignCallback", "probe:eiir", "pelm:connect(pelm-id,read)"}, "pelm",
       RFListenerFunction},
      {"only QEL IR", false, false, true, false,
       {"probe:gen3", "probe:pelm", "probe:qelir", "qelir:assignCallback", "probe:eiir",
        "qelir:connect(qelir-id,read)"},
       "qelir", QELIRListenerFunction},
      {"QEL IR and EI IR", false, false, true, true,
       {"probe:gen3", "probe:pelm", "probe:qelir", "qelir:assignCallback", "probe:eiir",
        "qelir:connect(qelir-id,read)"},
       "qelir", QELIRListenerFunction},
      {"only EI IR", false, false, false, true,
       {"probe:gen3", "probe:pelm", "probe:qelir", "probe:eiir", "eiir:assignCallback",
        "eiir:connect(eiir-id,noread)"},
       "eiir", EIIRListenerFunction},
  };
  for (const ScanRow& row : rows) {
    SCOPED_TRACE(row.name);
    ScanWorld world;
    world.gen3.found = row.gen3;
    world.pelm.found = row.pelm;
    world.qelir.found = row.qelir;
    world.eiir.found = row.eiir;
    QELHostMiddleware m(world.probes());
    Json::Value reply = m.scan();
    // Compared while the middleware is alive, so the list ends with connect and holds no
    // destruction entry.
    EXPECT_EQ(row.events, world.events);
    EXPECT_FALSE(m.m_bBusyScanning);
    if (!row.taken) {
      EXPECT_EQ(R"({"receivers":[],"status":"notconnected"})", text(reply));
      EXPECT_EQ(nullptr, m.m_pReceiver);
      continue;
    }
    std::string t = row.taken;
    // For "gen3" this is
    // {"receivers":[{"receiver":"gen3-id"},{"type":"gen3"}],"status":"connected"}: the list from
    // the probe's message, with the status changed from found to connected.
    EXPECT_EQ(R"({"receivers":[{"receiver":")" + t + R"(-id"},{"type":")" + t + R"("}],"status":"connected"})",
              text(reply));
    // Guards the index below, and shows that a second device that was found, such as PELM beside
    // Gen3, never had a receiver created for it.
    ASSERT_EQ(1u, world.created.size());
    EXPECT_EQ(world.created[0], m.m_pReceiver);
    EXPECT_EQ(row.listener, world.created[0]->listener_);
    // The listener gets this pointer back as its second argument and finds the response flag and
    // callback through it, so it has to be this very middleware.
    EXPECT_EQ(&m, world.created[0]->user_);
  }
}

// A failed connect gives a null reply, not the "notconnected" one, and the new receiver is neither
// deleted nor taken out of m_pReceiver. The busy flag must be cleared on this path too, or the
// next scan would be refused.
TEST(MiddlewareScan, AFoundReceiverThatDoesNotConnectStaysInPlace) {
  ScanWorld world;
  world.pelm.found = true;
  world.pelm.connects = false;
  QELHostMiddleware m(world.probes());
  DebugCapture log;
  Json::Value reply = m.scan();
  EXPECT_TRUE(reply.isNull());
  ASSERT_EQ(1u, world.created.size());
  EXPECT_EQ(world.created[0], m.m_pReceiver);
  EXPECT_TRUE(log.contains("\r\nSCANSCAN        QEL RF m_pReceiver->connect() failed\r\n"));
  EXPECT_TRUE(log.contains("\r\nSCANSCANSCANSCAN     EXITING QELHostMiddleware::scan() -- returning RetVal of: null\n"));
  EXPECT_FALSE(m.m_bBusyScanning);
}

TEST(MiddlewareScan, ReplacesTheReceiverInPlaceBeforeProbingAndSwitchesPadDataOff) {
  ScanWorld world;
  world.eiir.found = true;
  QELHostMiddleware m(world.probes());
  // Writes to the same list as the probes, so its destruction can be placed in time against the
  // first probe.
  m.m_pReceiver = new FakeReceiver("old", &world.events);
  // Set to true beforehand, otherwise the check that scan switches it off would prove nothing.
  m.m_bReturnResponses = true;
  m.scan();
  ASSERT_GE(world.events.size(), 2u);
  EXPECT_EQ("old:destroyed", world.events[0]);
  EXPECT_EQ("probe:gen3", world.events[1]);
  EXPECT_FALSE(m.m_bReturnResponses.load());
}

TEST(MiddlewareScan, RefusalsKeepOrDropTheReceiverAsTold) {
  {
    // Training mode is checked before anything is touched: the old receiver stays in place, is not
    // destroyed, and no probe runs.
    ScanWorld world;
    world.gen3.found = true;
    QELHostMiddleware m(world.probes());
    auto* old = new FakeReceiver("old", &world.events);
    m.m_pReceiver = old;
    m.m_bTrainingMode = true;
    EXPECT_EQ(status("0", "Unavailable while in training mode."), text(m.scan()));
    EXPECT_EQ(old, m.m_pReceiver);
    EXPECT_TRUE(world.events.empty());
  }
  {
    ScanWorld world;
    QELHostMiddleware m(world.probes());
    m.m_pReceiver = new FakeReceiver("old", &world.events);
    // Set by hand to stand for a scan under way. This refusal comes after the old receiver was
    // dropped, so the pointer is null and the destruction recorded, yet no probe has run.
    m.m_bBusyScanning = true;
    EXPECT_EQ(status("0", "scan() method is busy scanning at the moment."), text(m.scan()));
    EXPECT_EQ(nullptr, m.m_pReceiver);
    EXPECT_EQ((std::vector<std::string>{"old:destroyed"}), world.events);
  }
}

// The first two answers are complete found replies with only the status changed, to "Found" and to
// the number 1; the others are not objects at all. Each must end in the ordinary notconnected
// reply, with no receiver created.
TEST(MiddlewareScan, OnlyTheExactStatusFoundCounts) {
  const Json::Value found = ScanWorld::foundReply("x", "t");
  Json::Value upper = found;
  upper["status"] = "Found";
  Json::Value number = found;
  number["status"] = 1;
  const Json::Value answers[] = {upper, number, Json::Value("found"), Json::Value(Json::arrayValue), Json::Value()};
  for (const Json::Value& answer : answers) {
    ScanWorld world;
    world.gen3.answer = answer;
    QELHostMiddleware m(world.probes());
    EXPECT_EQ(R"({"receivers":[],"status":"notconnected"})", text(m.scan())) << text(answer);
    EXPECT_TRUE(world.created.empty()) << text(answer);
  }
}

// The status alone decides that a device was found, so a receiver is created although message is a
// string and holds no list. extractRFReceiver reports its failure as text in place of an id, and
// scan passes that text on to connect.
TEST(MiddlewareScan, AMalformedReceiversListBecomesTheReceiverId) {
  ScanWorld world;
  Json::Value answer(Json::objectValue);
  answer["status"] = "found";
  answer["message"] = "no object";
  world.gen3.answer = answer;
  QELHostMiddleware m(world.probes());
  m.scan();
  EXPECT_EQ("gen3:connect(\r\n inside extractRFReceiver() - failure - receiverList is an empty Array,read)",
            world.events.back());
}

TEST(MiddlewareScan, AThrowingProbeFindsNothing) {
  ScanWorld world;
  ReceiverProbes probes = world.probes();
  // Replaces only the scan function of the Gen3 probe. The return type must be spelled out,
  // because a lambda that only throws would otherwise be deduced to return void.
  probes.rfGen3.scan = []() -> Json::Value { throw std::runtime_error("device went away"); };
  world.qelir.found = true;
  QELHostMiddleware m(std::move(probes));
  // The exception counts as "not found" for that one probe: the scan goes on and takes the QEL IR
  // receiver.
  EXPECT_EQ("connected", m.scan()["status"].asString());
  // The flag must be cleared even though a probe threw, or later scans would be refused as busy.
  EXPECT_FALSE(m.m_bBusyScanning);
}

// Built without probes of the test's own, so the result depends on the machine: it holds only
// where no receiver is attached that the built-in probes would find.
TEST(MiddlewareScan, TheBuiltInProbesFindNothingWhenNothingIsAttached) {
  QELHostMiddleware m;
  EXPECT_EQ(R"({"receivers":[],"status":"notconnected"})", text(m.scan()));
  EXPECT_EQ(nullptr, m.m_pReceiver);
}

// The inner block ends the middleware's life before the list is read. One entry means the receiver
// was deleted exactly once.
TEST(Middleware, DestructorDeletesTheReceiver) {
  std::vector<std::string> events;
  {
    QELHostMiddleware m;
    m.m_pReceiver = new FakeReceiver("r", &events);
  }
  EXPECT_EQ((std::vector<std::string>{"r:destroyed"}), events);
}

// ------------------------------------------------------------ free functions

TEST(MiddlewareJson, ExtractRFReceiver) {
  Json::Reader reader;
  // Input and expected return value. Failures come back as text through the same return value as
  // an id, so a caller cannot tell them apart by type. An object and null give the same text as an
  // empty array, and a receiver that is not a string counts as missing.
  const std::pair<const char*, const char*> rows[] = {
      {R"([{"receiver":"QEL RF"},{"type":"PELM"}])", "QEL RF"},
      {R"([])", "\r\n inside extractRFReceiver() - failure - receiverList is an empty Array"},
      {R"({"receiver":"x"})", "\r\n inside extractRFReceiver() - failure - receiverList is an empty Array"},
      {R"(null)", "\r\n inside extractRFReceiver() - failure - receiverList is an empty Array"},
      {R"(["QEL RF"])", "\r\n inside extractRFReceiver() - failure - receiverList item 0 is not an Object"},
      {R"([{"type":"PELM"}])",
       "\r\n inside extractRFReceiver() - failure - receiverList item 0 is an Object but it there is no key:value pair "
       "for 'receiver'"},
      {R"([{"receiver":5}])",
       "\r\n inside extractRFReceiver() - failure - receiverList item 0 is an Object but it there is no key:value pair "
       "for 'receiver'"},
  };
  for (const auto& [json, expected] : rows) {
    Json::Value v;
    ASSERT_TRUE(reader.parse(json, v)) << json;
    EXPECT_EQ(expected, extractRFReceiver(v)) << json;
  }
}

// With "notconnected" the given list is replaced by an empty array, even though it holds "r"; with
// "connected" it is passed on as it is, null included. buildPadIdJSONVal takes the status first
// and the pad number second.
TEST(MiddlewareJson, BuildScanResultAndPadId) {
  Json::Value list(Json::arrayValue);
  list.append("r");
  EXPECT_EQ(R"({"receivers":[],"status":"notconnected"})", text(buildScanResultJSONVal("notconnected", list)));
  EXPECT_EQ(R"({"receivers":["r"],"status":"connected"})", text(buildScanResultJSONVal("connected", list)));
  EXPECT_EQ(R"({"receivers":null,"status":"connected"})", text(buildScanResultJSONVal("connected", Json::Value())));
  EXPECT_EQ(R"({"padid":"12","status":"1"})", text(buildPadIdJSONVal("1", "12")));
}

}  // namespace

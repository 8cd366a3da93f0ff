// Receiver requests from the browser reaching a middleware whose probes and
// receivers are the test's own, with the replies and votes as frames.
#include "host/dispatch.h"

#include "host/host_state.h"
#include "host/message_writer.h"
#include "receivers/middleware.h"
#include "tests/host/pipe_support.h"
#include "tests/receivers/fake_receiver.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using qeltest::FakeReceiver;

// Requests go in through request(), votes through vote(), and both come back as frames read from
// the one pipe, while the fake probes and receivers log their calls in events. A test must call
// attach() first, and a scan must have created the receiver before vote() can be used.
class ReceiverRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    platform::ignoreBrokenPipe();
    setFrameOutputForTesting(out.write);
  }
  void TearDown() override {
    delete m_pMiddleware;
    m_pMiddleware = nullptr;
    setFrameOutputForTesting(platform::kInvalidStream);
    // The callback name lives outside the fixture, so a name left by one test would wrap the votes
    // of the next. It is emptied under the writer's lock.
    std::lock_guard<std::mutex> g(writerLock());
    m_strPadDataCallback.clear();
  }

  // One receiver kind is attached; its receiver connects as told.
  void attach(const char* kind, bool connects) {
    ReceiverProbes probes;
    // The four probes are all filled in, but only the one whose name equals kind finds something;
    // the others answer with status 0. The lambdas run after this loop has ended, so they copy
    // name and here instead of referring to them.
    for (auto entry : {std::pair{"gen3", &probes.rfGen3}, std::pair{"pelm", &probes.pelmRF},
                       std::pair{"qelir", &probes.qelIR}, std::pair{"eiir", &probes.eiIR}}) {
      const char* name = entry.first;
      auto* probe = entry.second;
      bool here = std::string(name) == kind;
      probe->scan = [this, name, here] {
        events.push_back(std::string("probe:") + name);
        if (!here) return buildStatusJSONVal("0", "not here");
        Json::Value r(Json::objectValue);
        r["status"] = "found";
        // For qelir this gives [{"receiver":"qelir-1"},{"type":"qelir"}], the list that the scan's
        // reply must pass on in the same order, though with status connected in place of found.
        r["message"]["receivers"][0u]["receiver"] = std::string(name) + "-1";
        r["message"]["receivers"][1u]["type"] = name;
        return r;
      };
      probe->create = [this, name, connects] {
        receiver = new FakeReceiver(name, &events, connects);
        return receiver;
      };
    }
    m_pMiddleware = new QELHostMiddleware(std::move(probes));
  }

  // Feeds one browser message to handleMessage and returns the frames found afterwards. Frames
  // still unread from earlier would come first, so a vote has to be read with frames() before the
  // next request.
  std::vector<std::string> request(const std::string& json) {
    Request doc;
    doc.Parse(json.c_str());
    handleMessage(doc, doc["message"].GetString());
    return frames();
  }

  std::vector<std::string> frames() {
    std::vector<std::string> texts;
    // An empty list means that nothing arrived in the 20 ms given to drain, which is how the tests
    // show that a vote was dropped.
    EXPECT_TRUE(qeltest::splitFrames(qeltest::drain(out.read, 20), &texts));
    return texts;
  }

  // Plays the receiver's part: hands a list of one vote to the listener registered with the fake,
  // together with its user pointer.
  void vote(const char* padid) {
    Json::Value padData(Json::arrayValue);
    padData[0u]["padid"] = padid;
    padData[0u]["keyid"] = "A";
    receiver->listener_(padData, receiver->user_);
  }

  qeltest::Pipe out;
  std::vector<std::string> events;
  FakeReceiver* receiver = nullptr;
};

TEST_F(ReceiverRequests, AReceiverThatDoesNotConnectIsAnsweredNullAndLaterScansAreRefused) {
  attach("pelm", false);
  EXPECT_EQ((std::vector<std::string>{"{\"callback\":\"s\",\"results\":null}\n"}),
            request(R"({"message":"scan","callback":"s"})"));
  // The receiver that failed to connect is kept, and it is this kept object that makes the next
  // scan answer with the refusal.
  EXPECT_EQ(receiver, m_pMiddleware->m_pReceiver);
  size_t probed = events.size();
  const std::string refusal =
      "{\"message\":\"Receiver object already in place. Do not want to call open() on already opened Hid device.\","
      "\"status\":\"0\"}";
  EXPECT_EQ((std::vector<std::string>{"{\"callback\":\"s\",\"results\":" + refusal + "}\n"}),
            request(R"({"message":"scan","callback":"s"})"));
  EXPECT_EQ((std::vector<std::string>{refusal + "\n"}), request(R"({"message":"scan"})"));
  EXPECT_EQ(probed, events.size()) << "a refused scan probes nothing";
}

TEST_F(ReceiverRequests, VotesGoOutUnderTheNameOfTheRequestThatSwitchedThemOn) {
  attach("qelir", true);
  EXPECT_EQ((std::vector<std::string>{
                "{\"callback\":\"s\",\"results\":{\"receivers\":[{\"receiver\":\"qelir-1\"},{\"type\":\"qelir\"}],"
                "\"status\":\"connected\"}}\n"}),
            request(R"({"message":"scan","callback":"s"})"));
  ASSERT_NE(nullptr, receiver);
  EXPECT_EQ(QELIRListenerFunction, receiver->listener_);

  vote("1");
  EXPECT_TRUE(frames().empty()) << "pad data is off until start";

  EXPECT_TRUE(request(R"({"message":"start","callback":"onVote"})").empty());
  vote("2");
  // JsonCpp writes object members in sorted order, so keyid precedes padid although vote() sets
  // padid first.
  EXPECT_EQ((std::vector<std::string>{R"({"callback":"onVote","results":[{"keyid":"A","padid":"2"}]})"
                                      "\n"}),
            frames());

  EXPECT_TRUE(request(R"({"message":"stop"})").empty());
  vote("3");
  EXPECT_TRUE(frames().empty()) << "dropped after stop";

  EXPECT_TRUE(request(R"({"message":"start","callback":""})").empty());
  vote("4");
  EXPECT_EQ((std::vector<std::string>{"[{\"keyid\":\"A\",\"padid\":\"4\"}]\n"}), frames()) << "bare without a name";

  EXPECT_EQ((std::vector<std::string>{
                "{\"callback\":\"t\",\"results\":{\"message\":\"Successfully put RF receiver into training mode.\","
                "\"status\":\"1\"}}\n"}),
            request(R"({"message":"startTrainingMode","callback":"t","responsecallback":"r"})"));
  // The mode's own reply went out under callback t, but from here votes carry the responsecallback
  // r, which replaces the empty name given with the last start.
  vote("5");
  EXPECT_EQ((std::vector<std::string>{R"({"callback":"r","results":[{"keyid":"A","padid":"5"}]})"
                                      "\n"}),
            frames());

  EXPECT_EQ((std::vector<std::string>{"{\"callback\":\"p\",\"results\":{\"padid\":\"12\",\"status\":\"1\"}}\n"}),
            request(R"({"message":"train","padid":"12","serialnumber":"a1b2c3","callback":"p"})"));
  EXPECT_EQ("qelir:train(a1b2c3,12)", events.back());
}

TEST_F(ReceiverRequests, TheKeypadListComesFromTheReceiver) {
  attach("gen3", true);
  request(R"({"message":"scan","callback":"s"})");
  EXPECT_EQ((std::vector<std::string>{"{\"callback\":\"l\",\"results\":{\"from\":\"gen3.getSerialNumberList\"}}\n"}),
            request(R"({"message":"getSerialNumberList","callback":"l","data":3})"));
}

}  // namespace

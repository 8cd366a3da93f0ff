// Frames written from many threads at once stay whole and never interleave.
#include "host/dispatch.h"
#include "host/host_state.h"
#include "host/message_reader.h"
#include "host/message_writer.h"
#include "platform/std_streams.h"
#include "tests/host/pipe_support.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Eight threads report votes through the pad callback while the read loop answers version
// requests, all into one output pipe. A drainer collects the bytes, and after every thread has
// ended the test splits and parses them, proving that no frame was cut, lost or sent twice. The
// callback name, input stream and output stream are globals, set before the threads start and
// reset after they are joined.
TEST(FrameConcurrency, PadDataFromManyThreadsWhileTheReaderReplies) {
  platform::ignoreBrokenPipe();
  qeltest::Pipe in, out;
  setFrameOutputForTesting(out.write);
  hStdIn = in.read;
  {
    // The callback name is set under the writer lock, before any thread that uses it exists.
    std::lock_guard<std::mutex> g(writerLock());
    m_strPadDataCallback = "onVote";
  }

  std::string output;
  std::thread drainer([&] { output = qeltest::drain(out.read, 2000); });
  std::thread reader([] { messageProcessingThread(nullptr); });

  constexpr int kThreads = 8, kVotesEach = 250, kRequests = 200;
  std::vector<std::thread> voters;
  for (int t = 0; t < kThreads; ++t) {
    voters.emplace_back([t] {
      for (int i = 0; i < kVotesEach; ++i) {
        Json::Value vote(Json::objectValue);
        // Gives each vote its own id across threads: thread 3, vote 10 is "760", so the ids run
        // from 0 to 1999.
        vote["padid"] = std::to_string(t * kVotesEach + i);
        vote["keyid"] = std::string(1 + (i % 300), 'K');  // frames of varied size
        Json::Value data(Json::arrayValue);
        data.append(vote);
        OnPadDataCallback(data);
      }
    });
  }
  std::string requests;
  for (int i = 0; i < kRequests; ++i) {
    requests += qeltest::frameOf("{\"message\":\"isVersionVorlenSupported\",\"callback\":\"v" + std::to_string(i) + "\"}");
  }
  ASSERT_TRUE(qeltest::writeAll(in.write, requests));
  in.closeWrite();
  // Voters and reader must both be finished before the output is detached and closed, or late
  // replies would miss the pipe.
  for (auto& v : voters) v.join();
  reader.join();
  setFrameOutputForTesting(platform::kInvalidStream);
  out.closeWrite();
  drainer.join();
  hStdIn = platform::kInvalidStream;
  m_strPadDataCallback.clear();

  std::vector<std::string> texts;
  ASSERT_TRUE(qeltest::splitFrames(output, &texts)) << "a frame was cut";
  // 8 * 250 votes plus 200 replies make 2200 frames; a missing or extra one fails here.
  ASSERT_EQ(static_cast<size_t>(kThreads * kVotesEach + kRequests), texts.size());
  std::set<std::string> pads, callbacks;
  for (const std::string& text : texts) {
    Json::Value v;
    std::string errors;
    std::unique_ptr<Json::CharReader> parser(Json::CharReaderBuilder().newCharReader());
    ASSERT_TRUE(parser->parse(text.data(), text.data() + text.size(), &v, &errors)) << text;
    ASSERT_TRUE(v.isObject());
    std::string cb = v["callback"].asString();
    if (cb == "onVote") {
      // The insert reports false for an id already seen, which exposes a duplicated frame that the
      // total alone could not explain.
      EXPECT_TRUE(pads.insert(v["results"][0]["padid"].asString()).second);
    } else {
      EXPECT_EQ("QELExtension-WIN-1.3.1.0000", v["results"].asString());
      EXPECT_TRUE(callbacks.insert(cb).second);
    }
  }
  EXPECT_EQ(static_cast<size_t>(kThreads * kVotesEach), pads.size());
  EXPECT_EQ(static_cast<size_t>(kRequests), callbacks.size());
}

}  // namespace

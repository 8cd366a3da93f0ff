// The PELM read thread against the simulated base.
#include "receivers/protocol/read_usb.h"

#include "receivers/drivers/receiver_rf.h"
#include "receivers/protocol/directives.h"
#include "tests/receivers/pelm_bench_support.h"

#include <gtest/gtest.h>

#include <random>
#include <thread>

namespace {

using namespace std::chrono_literals;
using qeltest::Bytes;
using devbench::PelmCorruption;

// Builds the plain, unscrambled form of a frame, which is the form the read thread queues, so
// whole frames can be compared with ==.
Bytes frame(unsigned char directive, const Bytes& payload) {
  CQELDirHelper helper;
  return helper.BuildPacket(payload, directive);
}

// The expected log texts have to match the reader's wording character for character, line breaks
// included, since some checks compare the whole entry.
const std::string kInvalidStx = " ================  Invalid STX.  Flushing buffers.";
const std::string kCrcError =
    "\r\n ================ CRC error. CRC was NOT equal to msgCRC. Clearing data and breaking from loop.";
const std::string kExitLine =
    "\r\n ================ Exiting Run(). If bc of an error, look at earlier output statements (above).\r\n";

// The reader is not started in a SetUp here, because some tests need a reader without a thread or
// without a device.
class ReadUsbTest : public qeltest::PelmBenchTest {};

// Sends one frame for each of the six directives the reader accepts, five times over, and expects
// 30 frames back in order.
TEST_F(ReadUsbTest, GoodFramesAreQueuedInArrivalOrder) {
  startReader();
  const std::vector<std::pair<unsigned char, Bytes>> sent = {
      {0x80, {}},
      {0x81, {1, 7, 2, 5, 0x12, 0xAB, 0xCD, 0x01}},
      {0x90, {1, 0, 4, 0x1A, 0x0A, 0x0B, 0x0C, 0, 0, 0, '3', 0x45, 0x11}},
      {0x91, {1, 0, 4, 0x22, 0x0A, 0x0B, 0x0C, 0, 0, 0, '1', 0x05, 0x12}},
      {0x93, {0x00, 0xAB, 0xCD, 0xDE, 0xF0, 0x12}},
      {0xFF, {1, 0x35}},
  };
  for (int round = 0; round < 5; ++round) {  // the base picks a new offset for every frame
    for (const auto& [directive, payload] : sent) rig_.base->sendFrame(directive, payload);
  }
  ASSERT_TRUE(waitForQueued(5 * sent.size()));
  std::vector<Bytes> frames = reader_->takeFrames();
  ASSERT_EQ(5 * sent.size(), frames.size());
  for (size_t i = 0; i < frames.size(); ++i) {
    // The table repeats, so frame 7 is compared with entry 7 % 6 = 1, the 0x81 frame.
    const auto& [directive, payload] = sent[i % sent.size()];
    EXPECT_EQ(frame(directive, payload), frames[i]) << "frame " << i;
  }
  // No purge of the receive buffer means the reader stayed in step through all the frames.
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

TEST_F(ReadUsbTest, OffsetsNearTheEndOfTheTableWrap) {
  startReader();
  // 40 bytes of payload make a 45-byte frame, so with one table position per byte, starting at 100
  // or later runs past position 127 before the frame ends. Offset 0 is the case without a wrap.
  const Bytes payload(40, 0x77);
  for (unsigned k : {0u, 100u, 108u, 120u, 127u}) {
    // Fixes the offset the base would otherwise pick for itself.
    rig_.base->setOffset(static_cast<uint8_t>(k));
    rig_.base->sendFrame(0x93, payload);
  }
  ASSERT_TRUE(waitForQueued(5));
  for (const Bytes& f : reader_->takeFrames()) EXPECT_EQ(frame(0x93, payload), f);
}

TEST_F(ReadUsbTest, FrameWithLenZeroIsFiveBytes) {
  startReader();
  // With LEN 0 the two CRC bytes follow the header directly, so the reader still has to fetch them
  // although there is no payload.
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
  std::vector<Bytes> frames = reader_->takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(5u, frames[0].size());
  EXPECT_EQ(frame(0x80, {}), frames[0]);
}

TEST_F(ReadUsbTest, BadStxFlushesAndQueuesNothing) {
  startReader();
  rig_.base->corruptFrames(PelmCorruption::kBadStx, 1);
  rig_.base->sendFrame(0x80, {});
  // The next frame must wait for the purge. Sent earlier, it could be thrown away with the bad
  // one.
  ASSERT_TRUE(waitForPurges(1));
  EXPECT_TRUE(log_.waitFor(kInvalidStx));
  EXPECT_EQ(0u, queued());
  rig_.base->sendFrame(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  ASSERT_TRUE(waitForQueued(1)) << "the next frame after the flush is read normally";
  EXPECT_EQ(frame(0x81, {1, 2, 3, 4, 5, 6, 7, 8}), reader_->takeFrames().at(0));
}

TEST_F(ReadUsbTest, DirectivesOutsideTheAcceptedSetAreLoggedInDecimalAndFlushed) {
  startReader();
  const std::pair<unsigned char, const char*> rejected[] = {
      {0x94, "148"}, {0x00, "0"}, {0x02, "2"}, {0x82, "130"}, {0x92, "146"}, {0xFE, "254"}};
  // Purges are counted from the start of the test, so each rejected directive must raise the total
  // by one.
  int purges = 0;
  for (const auto& [directive, decimal] : rejected) {
    // The last argument replaces the directive of the next frame, so the 0x80 given to sendFrame
    // below is not what reaches the reader.
    rig_.base->corruptFrames(PelmCorruption::kBadDirective, 1, directive);
    rig_.base->sendFrame(0x80, {});
    ASSERT_TRUE(waitForPurges(++purges)) << decimal;
    EXPECT_TRUE(log_.waitFor(std::string("\r\n ================ Invalid directive received: ") + decimal));
  }
  // An exact match shows that the entry ends with the number; the waits above would also accept
  // longer text.
  EXPECT_EQ(1u, log_.exact("\r\n ================ Invalid directive received: 148"));
  EXPECT_EQ(0u, queued());
}

TEST_F(ReadUsbTest, CrcMismatchIsDroppedWithoutAFlush) {
  startReader();
  rig_.base->corruptFrames(PelmCorruption::kBadCrc, 1);
  rig_.base->sendFrame(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  // Sent straight after the bad frame, with no wait. LEN was sound, so the reader has consumed
  // exactly the bad frame and stands at the start of this one; a flush could have lost it.
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
  EXPECT_TRUE(log_.waitFor(kCrcError));
  std::vector<Bytes> frames = reader_->takeFrames();
  ASSERT_EQ(1u, frames.size());
  EXPECT_EQ(frame(0x80, {}), frames[0]) << "the frame right after the bad one is read normally";
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

TEST_F(ReadUsbTest, ShortFrameIsFlushedAndTheLinkRecovers) {
  startReader();
  // Fewer bytes arrive than LEN promises. The reader cannot tell where the next frame begins, so
  // it flushes, unlike after a CRC error.
  rig_.base->corruptFrames(PelmCorruption::kShort, 1);
  rig_.base->sendFrame(0x93, {1, 2, 3});
  ASSERT_TRUE(waitForPurges(1)) << "the second read times out";
  EXPECT_EQ(0u, queued());
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
  EXPECT_EQ(frame(0x80, {}), reader_->takeFrames().at(0));
}

// A frame cut short with others close behind it: its length takes in the
// start of the next one, the CRC fails, and the next frame is found in what
// was read, not flushed with it.
TEST_F(ReadUsbTest, AShortFrameCloselyFollowedLosesOnlyItself) {
  startReader();
  for (int round = 0; round < 20; ++round) {  // a new offset for every frame
    rig_.base->corruptFrames(PelmCorruption::kShort, 1);
    rig_.base->sendFrame(0x93, {1, 2, 3});
    rig_.base->sendFrame(0x80, {});
    rig_.base->sendFrame(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  }
  ASSERT_TRUE(waitForQueued(40));
  std::vector<Bytes> frames = reader_->takeFrames();
  ASSERT_EQ(40u, frames.size());
  for (size_t i = 0; i < frames.size(); i += 2) {
    EXPECT_EQ(frame(0x80, {}), frames[i]) << i;
    EXPECT_EQ(frame(0x81, {1, 2, 3, 4, 5, 6, 7, 8}), frames[i + 1]) << i;
  }
  EXPECT_EQ(20u, log_.count(kCrcError));
  EXPECT_EQ(0u, log_.count(kInvalidStx));
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

TEST_F(ReadUsbTest, SplitOutputIsReassembled) {
  startReader();
  // The base now hands over its frames in pieces, so a single read may return less than was asked
  // for and the reader has to collect the rest.
  rig_.base->setSplitOutput(true);
  rig_.base->sendFrame(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
  rig_.base->sendFrame(0x93, Bytes(60, 0x33));
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(3));
  std::vector<Bytes> frames = reader_->takeFrames();
  EXPECT_EQ(frame(0x81, {1, 2, 3, 4, 5, 6, 7, 8}), frames[0]);
  EXPECT_EQ(frame(0x93, Bytes(60, 0x33)), frames[1]);
  EXPECT_EQ(frame(0x80, {}), frames[2]);
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

// A header read that times out with part of a header keeps it: the frame is
// read whole once the rest comes, and the frames after it are not lost
// behind a bad STX.
TEST_F(ReadUsbTest, AReadTimeOutInsideAHeaderKeepsTheLinkInStep) {
  startReader();
  // The reader's first read asks for 4 bytes, so these cuts leave 3, 2 and 1 header bytes
  // outstanding when it times out.
  for (size_t cut : {1u, 2u, 3u}) {
    SCOPED_TRACE(cut);
    // sendRaw() puts bytes on the wire as they are, so the frame has to be scrambled here;
    // sendFrame() does that itself.
    const Bytes split = QELReceiverRF::scramblePacket(frame(0x93, {1, 2, 3}));
    rig_.base->sendRaw(Bytes(split.begin(), split.begin() + static_cast<std::ptrdiff_t>(cut)));
    std::this_thread::sleep_for(std::chrono::milliseconds(3 * kReadTimeoutMs));  // the read timed out on it
    rig_.base->sendRaw(Bytes(split.begin() + static_cast<std::ptrdiff_t>(cut), split.end()));
    rig_.base->sendFrame(0x80, {});
    rig_.base->sendFrame(0x81, {1, 2, 3, 4, 5, 6, 7, 8});
    ASSERT_TRUE(waitForQueued(3));
    std::vector<Bytes> frames = reader_->takeFrames();
    ASSERT_EQ(3u, frames.size());
    EXPECT_EQ(frame(0x93, {1, 2, 3}), frames[0]);
    EXPECT_EQ(frame(0x80, {}), frames[1]);
    EXPECT_EQ(frame(0x81, {1, 2, 3, 4, 5, 6, 7, 8}), frames[2]);
  }
  // Checked once after all three cuts: had the reader forgotten a partial header, it would have
  // taken a later byte for the STX.
  EXPECT_EQ(0u, log_.count(kInvalidStx));
  EXPECT_EQ(0, rig_.chip->state().purgeReceive);
}

TEST_F(ReadUsbTest, ThreeFramesBetweenTwoTicksAreHandedOverInOneTick) {
  startReader();
  rig_.base->sendFrame(0x80, {});
  rig_.base->sendFrame(0xFF, {1, 0x11});
  rig_.base->sendFrame(0x93, {0, 0, 1});
  ASSERT_TRUE(waitForQueued(3));
  // One call empties the queue, so a timer that calls takeFrames() once per tick gets everything
  // that arrived since the last tick, in order.
  std::vector<Bytes> tick = reader_->takeFrames();
  ASSERT_EQ(3u, tick.size());
  EXPECT_EQ(0x80, tick[0][1]);
  EXPECT_EQ(0xFF, tick[1][1]);
  EXPECT_EQ(0x93, tick[2][1]);
  EXPECT_EQ(0u, queued());
  EXPECT_TRUE(reader_->takeFrames().empty());
}

TEST_F(ReadUsbTest, DropFramesForgetsWhatIsQueued) {
  startReader();
  rig_.base->sendFrame(0x80, {});
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(2));
  reader_->dropFrames();
  EXPECT_EQ(0u, queued());
}

TEST_F(ReadUsbTest, StopWhileBlockedInARead) {
  startReader();
  // The entry line proves that Run() has begun, so the stop below meets a working thread and not
  // one still starting.
  ASSERT_TRUE(log_.waitFor("\r\n ================ Inside Run() of a QELReadUSB thread."));
  std::this_thread::sleep_for(50ms);  // the thread now waits in a read with nothing to come
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader_->stopThread(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 20s);
  // A requested stop gives exit code 0. The 99 stands in for no exit code at all, so that case
  // fails too.
  EXPECT_EQ(0, reader_->exitCode().value_or(99));
  EXPECT_EQ(1u, log_.exact(kExitLine));
  // The thread has ended but its handle is still held; the destructor closes it and logs that.
  reader_.reset();
  EXPECT_EQ(1u, log_.exact(
      "\r\n //////////////// calling CloseHandle() on m_thrBaseResponse. inside QELReadUSB destructor."));
}

TEST_F(ReadUsbTest, NoDeviceEndsAtOnceWithMinusOne) {
  QELReadUSB bare;
  // Run() is called on the test's own thread here, so its return value can be checked directly.
  EXPECT_EQ(-1, QELReadUSB::Run(&bare));
  EXPECT_EQ(1u, log_.exact("\r\n ================ Device handle not set.  You must connect to the base."));
  EXPECT_TRUE(bare.m_frameQueue.empty());

  QELReadUSB threaded;
  // Starting succeeds even without a device. The failure shows later, as the thread's exit code
  // -1.
  ASSERT_TRUE(threaded.startThread());
  ASSERT_TRUE(threaded.stopThread(20s));
  EXPECT_EQ(-1, threaded.exitCode().value_or(99));
  // The early return for a missing device comes before the loop and skips the closing log line of
  // Run().
  EXPECT_EQ(0u, log_.exact(kExitLine));
}

TEST_F(ReadUsbTest, DestructorWithoutAThreadSaysSo) {
  { QELReadUSB never; }
  EXPECT_EQ(1u, log_.exact(
      "\r\n ////////////////   no m_thrBaseResponse so not calling CloseHandle(). inside QELReadUSB destructor."));
}

TEST_F(ReadUsbTest, DeletingARunningReaderStopsItFirst) {
  startReader();
  ASSERT_TRUE(log_.waitFor("Inside Run()"));
  reader_.reset();  // no stop beforehand: the destructor must not free the object under the thread
  // Run() logs this line as it ends, so finding it right after the reset shows that the destructor
  // waited for the thread.
  EXPECT_EQ(1u, log_.exact(kExitLine));
}

TEST_F(ReadUsbTest, SecondStartWhileRunningStartsNoSecondReader) {
  QELReadUSB& reader = startReader();
  // A second start reports success because a reader is running already; the count of entry lines
  // below shows that Run() was entered once.
  EXPECT_TRUE(reader.startThread());
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
  ASSERT_TRUE(log_.waitFor("Inside Run()"));
  EXPECT_EQ(1u, log_.count("Inside Run()"));
}

TEST_F(ReadUsbTest, RestartAfterStop) {
  QELReadUSB& reader = startReader();
  ASSERT_TRUE(reader.stopThread(20s));
  // A stopped reader can be started again on the same object: the earlier stop request must not
  // end the new thread.
  ASSERT_TRUE(reader.startThread());
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
}

// A bridge that vanished answers nothing more: the loop ends at once, says
// so, and the receiver can tell, instead of failing reads for the rest of
// the lesson.
TEST_F(ReadUsbTest, AnUnpluggedBridgeEndsTheLoopAndIsReportedGone) {
  startReader();
  rig_.base->sendFrame(0x80, {});
  ASSERT_TRUE(waitForQueued(1));
  EXPECT_FALSE(reader_->deviceGone());
  rig_.unplug();
  const std::string failed =
      "\r\n ================ HidUart_Read() attempted to read 4 bytes and FAILED with error: Read error. Breaking "
      "from thread Run() loop.";
  ASSERT_TRUE(log_.waitFor(kExitLine));
  EXPECT_EQ(1u, log_.count(failed));
  EXPECT_EQ(1u, log_.count("The device does not answer any more (unplugged). The read thread ends."));
  EXPECT_TRUE(reader_->deviceGone());
  // The line is written inside the loop; its exit code is set a moment after it returns.
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!reader_->exitCode() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(1ms);
  EXPECT_EQ(0, reader_->exitCode().value_or(99));
}

// Whatever arrives, only checked frames are queued and the thread goes on.
TEST_F(ReadUsbTest, GarbageNeverGetsThroughAndNeverStopsTheThread) {
  startReader();
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 random(2024);
  for (int round = 0; round < 200; ++round) {
    // Lengths run from 1 to 80 bytes, enough to pass for a partial header, a whole frame or
    // several.
    Bytes garbage(1 + random() % 80);
    for (auto& b : garbage) b = static_cast<unsigned char>(random());
    rig_.base->sendRaw(garbage);
    if (round % 3 == 0) rig_.base->sendFrame(0x80, {});
    if (round % 7 == 0) rig_.base->corruptFrames(static_cast<PelmCorruption>(1 + random() % 4), 1);
  }
  // 200 chunks of garbage plus one good frame in rounds 0, 3, ... 198, which makes 67.
  ASSERT_TRUE(rig_.base->waitForSent(200 + 67, 20s));
  // The stream may still be out of step; keep offering a good frame until one lands.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  std::vector<Bytes> frames;
  bool marker = false;
  // Garbage that passes for a header with a large LEN makes the reader swallow the good frames
  // after it as payload, so one marker might not be enough.
  while (!marker && std::chrono::steady_clock::now() < deadline) {
    rig_.base->sendFrame(0x93, {0xC0, 0xFF, 0xEE});
    std::this_thread::sleep_for(20ms);
    for (Bytes& f : reader_->takeFrames()) {
      marker = marker || f == frame(0x93, {0xC0, 0xFF, 0xEE});
      frames.push_back(std::move(f));
    }
  }
  EXPECT_TRUE(marker);
  EXPECT_FALSE(reader_->exitCode().has_value());
  // Random bytes can form a valid frame by chance, so the content is not checked, only that each
  // queued frame obeys the format.
  for (const Bytes& f : frames) {
    ASSERT_GE(f.size(), 5u);
    EXPECT_EQ(0x02, f[0]);
    EXPECT_TRUE(f[1] == 0x80 || f[1] == 0x81 || f[1] == 0x90 || f[1] == 0x91 || f[1] == 0x93 || f[1] == 0xFF);
    ASSERT_EQ(f[2] + 5u, f.size());
    // The CRC covers directive, LEN and payload, but not STX, and is stored high byte first. For
    // LEN 3 that is 5 bytes from index 1, with the CRC at indexes 6 and 7.
    EXPECT_EQ(crc16Arc(f.data() + 1, f[2] + 2u), f[f[2] + 3u] << 8 | f[f[2] + 4u]);
  }
}

}  // namespace

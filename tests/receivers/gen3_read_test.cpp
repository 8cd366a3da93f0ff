// The Gen3 read thread against the simulated receiver: what it queues, what
// it drops and what it logs.
#include "tests/receivers/gen3_bench_support.h"

#include <sys/resource.h>

namespace {

using namespace qeltest;
using namespace std::chrono_literals;

// Runs the read thread on its own, with no poll timer to empty the queue, so frames stay there
// until a test takes them.
class Gen3ReadTest : public Gen3BenchTest {
 protected:
  void SetUp() override {
    Gen3BenchTest::SetUp();
    // The base set-up must have attached the device first. A null serial number accepts any unit
    // with these ids.
    device_ = hid_open(0x078C, 0x0700, nullptr);
    ASSERT_NE(nullptr, device_);
  }
  void TearDown() override {
    // The thread must be stopped before its device is closed, and the device closed before the
    // base tear-down, which expects no open handles.
    if (reader_) {
      EXPECT_TRUE(reader_->stopThread(20s));
      reader_.reset();
    }
    if (device_ != nullptr) hid_close(device_);
    Gen3BenchTest::TearDown();
  }

  QELReadUSBGen3& startReader(int timeoutMs = kReadTimeoutMs) {
    reader_ = std::make_unique<QELReadUSBGen3>();
    // Device and time-out are set before the thread starts, because the thread uses them. The
    // handle stays the fixture's, which closes it in TearDown.
    reader_->m_hDevice = device_;
    reader_->m_readTimeoutMs = timeoutMs;
    EXPECT_TRUE(reader_->startThread());
    return *reader_;
  }

  size_t queued() {
    std::lock_guard<std::mutex> guard(*reader_->m_pQueueLock);
    return reader_->m_frameQueue.size();
  }

  // True once at least n frames are queued. Gives up after 20 s, so a lost frame fails the test
  // instead of hanging it.
  bool waitForQueued(size_t n) {
    auto until = std::chrono::steady_clock::now() + 20s;
    while (queued() < n) {
      if (std::chrono::steady_clock::now() > until) return false;
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }

  hid_device* device_ = nullptr;
  std::unique_ptr<QELReadUSBGen3> reader_;
};

TEST_F(Gen3ReadTest, GoodReportsAreQueuedInOrderAndBadOnesDroppedWithTheirLine) {
  startReader();
  Bytes highFirst = gen3Report(0x80, {{6, 9}});
  Bytes short63 = gen3Report(0x80);
  short63.pop_back();
  // Spoils a valid report without touching its data: a CRC of 0x1234, stored as 34 12, becomes 12
  // 34 and is read as 0x3412.
  std::swap(highFirst[62], highFirst[63]);
  struct Bad {
    const char* name;
    Bytes bytes;
    const char* logged;
  } bad[] = {
      {"63 bytes", short63,
       "  ================  hid_read_timeout() returned with unexpected number of bytes read. nNumBytesRead: 63"},
      {"first byte 0x81", gen3Report(0x81),
       "\r\n ================ Byte 0 of return value from receiver was not 0x90 or 0x80."},
      {"CRC stored high byte first", highFirst, "\r\n ======== CRC error. Calculated CRC ("},
  };
  size_t good = 0;
  for (const Bad& b : bad) {
    base().sendReport(b.bytes);
    // Byte 6 numbers the good reports 1, 2, 3, so a lost or reordered one shows in the comparison
    // below.
    base().sendReport(gen3Report(0x80, {{6, static_cast<unsigned char>(++good)}}));
    ASSERT_TRUE(log_.waitFor(b.logged)) << b.name;
    ASSERT_TRUE(waitForQueued(good)) << b.name;
  }
  base().sendReport(gen3Report(0x90, {{1, 0x11}}));
  ASSERT_TRUE(waitForQueued(good + 1));
  std::vector<Bytes> frames = reader_->takeFrames();
  ASSERT_EQ(good + 1, frames.size());
  for (size_t i = 0; i < good; ++i) EXPECT_EQ(gen3Report(0x80, {{6, static_cast<unsigned char>(i + 1)}}), frames[i]);
  EXPECT_EQ(gen3Report(0x90, {{1, 0x11}}), frames.back());
  const uint16_t crc = gen3::packetCrc(highFirst);
  EXPECT_EQ(1u, log_.exact("\r\n ======== CRC error. Calculated CRC (" + std::to_string(crc) +
                           ") was NOT equal what was expected in the directive, nCRCMSB (" +
                           std::to_string(highFirst[62] + 256 * highFirst[63]) + ")"));
  EXPECT_EQ(0u, queued()) << "the hand-over empties the queue";
}

TEST_F(Gen3ReadTest, EveryEighthTimeOutIsLogged) {
  const std::string line = "\r\n ================         read is timing out properly when no data found, continue \r\n";
  // The count belongs to the bench, not to this reader, so only the difference is used.
  const size_t before = devbench::timedOutReads();
  startReader(5);
  ASSERT_TRUE(log_.waitFor(line, 2));
  // A report between time-outs does not restart the count.
  base().sendReport(gen3Report(0x80, {{6, 1}}));
  ASSERT_TRUE(waitForQueued(1));
  ASSERT_TRUE(log_.waitFor(line, 3));
  // Stopped before counting, so neither number moves between the two readings.
  ASSERT_TRUE(reader_->stopThread(20s));
  const size_t timeOuts = devbench::timedOutReads() - before;
  EXPECT_GE(timeOuts, 24u);
  // Integer division: 27 time-outs give 3 lines, and the remaining 3 time-outs log nothing.
  EXPECT_EQ(timeOuts / 8, log_.exact(line)) << timeOuts << " time-outs";
}

TEST_F(Gen3ReadTest, WithoutADeviceRunEndsAtOnceWithMinusOne) {
  // Built without startReader, so m_hDevice is left unset.
  reader_ = std::make_unique<QELReadUSBGen3>();
  ASSERT_TRUE(reader_->startThread());
  ASSERT_TRUE(reader_->stopThread(20s));
  EXPECT_EQ(-1, reader_->exitCode());
  EXPECT_EQ(1u, log_.exact("\r\n ================ Device handle not set.  You must connect to the base."));
}

// A stop does not wait out the read in progress.
TEST_F(Gen3ReadTest, StopEndsTheLoopBeforeTheReadTimesOut) {
  startReader(6000);
  // Gives the thread time to enter its 6 s read, so that a stop in under 3 s shows the read was
  // not waited out.
  std::this_thread::sleep_for(50ms);
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader_->stopThread(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  EXPECT_EQ(0, reader_->exitCode());
  EXPECT_EQ(1u, log_.exact("\r\n ================ Exiting QELReadUSBGen3::Run(). If bc of an error, examine output "
                           "statements (above).\r\n"));
}

double cpuSeconds() {
  // Counts user and system time of the whole process, so the read thread is included.
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Unplugged, every read fails at once: the loop logs each failure but backs
// off instead of spinning, and stops promptly when told to.
TEST_F(Gen3ReadTest, AnUnpluggedDeviceEndsTheLoopAndIsReportedGone) {
  const std::string failed = "\r\n ================ hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED.";
  startReader();
  EXPECT_FALSE(reader_->deviceGone());
  devbench::detach(base_);
  ASSERT_TRUE(log_.waitFor("Exiting QELReadUSBGen3::Run()"));
  EXPECT_EQ(1u, log_.exact(failed)) << "the device list is asked at once";
  EXPECT_TRUE(reader_->deviceGone());
  ASSERT_TRUE(reader_->stopThread(20s));
}

// A handle that fails while a receiver of the kind is still listed (one
// plugged in again at once answers on a new handle): the loop backs off,
// and gives up after a bounded run of failures.
TEST_F(Gen3ReadTest, ADeadHandleOfAListedDeviceBacksOffThenCountsAsGone) {
  const std::string failed = "\r\n ================ hid_read_timeout() attempted to read REPORT_LEN bytes and FAILED.";
  startReader();
  auto other = devbench::attachGen3Base();
  devbench::detach(base_);
  ASSERT_TRUE(log_.waitFor(failed));
  const double cpuBefore = cpuSeconds();
  std::this_thread::sleep_for(1500ms);
  const double cpu = cpuSeconds() - cpuBefore;
  const size_t failures = log_.exact(failed);
  EXPECT_GE(failures, 2u) << "it keeps trying";
  EXPECT_LE(failures, 12u) << "20 ms doubling up to a second: a handful in 1.5 s, not thousands";
  EXPECT_LT(cpu, 0.5) << "seconds of processor time in 1.5 s";
  EXPECT_FALSE(reader_->deviceGone());
  ASSERT_TRUE(log_.waitFor("Exiting QELReadUSBGen3::Run()"));
  EXPECT_EQ(static_cast<size_t>(QELReadUSBGen3::kFailuresWhenGone), log_.exact(failed));
  EXPECT_TRUE(reader_->deviceGone());
  const auto began = std::chrono::steady_clock::now();
  ASSERT_TRUE(reader_->stopThread(20s));
  EXPECT_LT(std::chrono::steady_clock::now() - began, 3s);
  devbench::detach(other);
}

}  // namespace

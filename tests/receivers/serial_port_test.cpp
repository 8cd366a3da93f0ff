// The serial port on pseudo-terminals, its detection handshake, and the
// port listing over a stand-in serial tree.
#include "receivers/serial/port_enumeration.h"
#include "tests/receivers/serial_support.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

namespace {

using namespace qeltest;
using devbench::EiIrDevice;
using Clock = std::chrono::steady_clock;

// ===================================================== detection

TEST_F(SerialBenchTest, DetectionChunkByChunk) {
  EiIrDevice device;
  ASSERT_TRUE(device.ok());
  const int com = attach(device);
  struct Case {
    const char* name;
    std::string chunk;
    int result;  // 0 answered, 1 timed out
  } cases[] = {
      {"one letter, CR LF", "A\r\n", 1},
      {"two letters, CR LF", "AB\r\n", 0},
      {"CR LF, then a letter", "\r\nA", 1},
      {"a letter, CR LF, a letter, CR LF", "A\r\nB\r\n", 0},
      {"text and LF alone", "AB\n", 0},
      {"text and CR alone", "AB\r", 0},
      {"fewer than 3 bytes", "A\n", 1},
      {"no line end", "ABCDEF", 1},
      {"line ends before the text", "\n\nAB", 1},
      {"a receiver's packet", "33FD00\r\n", 0},
  };
  // The cases add up to one rule: a chunk is an answer if it has at least 3 bytes and a CR or LF
  // with two or more letters somewhere before it. "A\r\nB\r\n" passes because A and B both precede
  // the last line end, while "\n\nAB" has nothing before its line ends.
  for (const Case& c : cases) {
    device.setAnswer(c.chunk);
    QELComPort port;
    // A case that expects an answer returns as soon as one arrives, so its long limit costs
    // nothing. A case without an answer waits out its whole limit, hence the short one.
    EXPECT_EQ(c.result, port.CheckForQELDevice(com, c.result == 0 ? 10000 : 700)) << c.name;
    EXPECT_FALSE(port.connected()) << c.name;
    // The next case opens the same device again, so the device must have seen this close first.
    ASSERT_TRUE(device.waitForPortOpen(false, 5s)) << c.name << ": the port is closed again";
  }
}

// Detection judges each chunk by itself and does not join them: "AB" lacks a line end and "\r\n"
// lacks text, so both are refused although together they would pass.
TEST_F(SerialBenchTest, ALineSplitOverTwoChunksIsNoAnswer) {
  EiIrDevice device;
  const int com = attach(device);
  device.setAnswer("AB");
  QELComPort port;
  // CheckForQELDevice() blocks until it has a result, so it runs on another thread while this one
  // sends the second chunk.
  auto result = std::async(std::launch::async, [&] { return port.CheckForQELDevice(com, 1500); });
  ASSERT_TRUE(device.waitForSent(1, 5s));
  device.sendRaw("\r\n");  // goes out more than 200 ms after the text
  EXPECT_EQ(1, result.get());
  // One answer and one raw send make two, which shows that the line end did go out and was not
  // simply missing.
  EXPECT_EQ(2u, device.sent());
}

TEST_F(SerialBenchTest, APortThatCannotBeOpenedGivesMinusOneAtOnce) {
  EiIrDevice device;
  const int com = attach(device);
  tree_.addUsbSerial("ttyACM0", "", "/nonexistent/pts/99");  // listed, but its node leads nowhere
  // COM150 would be ttyUSB50, which the tree does not list; COM200 is ttyACM0, listed with a node
  // that does not exist. Both must give -1, which tells a failed open apart from the 1 of a
  // timeout.
  for (int port : {150, 200}) {
    QELComPort p;
    const auto began = Clock::now();
    EXPECT_EQ(-1, p.CheckForQELDevice(port, 4000)) << port;
    EXPECT_LT(Clock::now() - began, 4000ms) << port << ": no wait for an answer";
    EXPECT_FALSE(p.connected());
  }
  EXPECT_EQ(2u, log_.count("CreateFile() to open returned: INVALID_HANDLE_VALUE"));
  EXPECT_EQ(0u, device.opens());
  (void)com;
}

TEST_F(SerialBenchTest, ASilentDeviceTimesOutWithThePortClosedAgain) {
  EiIrDevice device;
  const int com = attach(device);
  device.setSilent(true);
  QELComPort port;
  const auto began = Clock::now();
  EXPECT_EQ(1, port.CheckForQELDevice(com, 500));
  // Only a lower bound is checked: the wait must not be cut short, but a busy machine may return
  // late.
  EXPECT_GE(Clock::now() - began, 500ms);
  EXPECT_FALSE(port.connected());
  EXPECT_TRUE(device.waitForPortOpen(false, 5s));
  EXPECT_EQ(1u, device.opens());
  // Detection opens the port with RTS disabled, whereas Connect() opens it with RTS enabled, as
  // the next tests' log line shows.
  EXPECT_EQ(1u, log_.count("m_bDetect is true. setting RTS flag to DISABLE"));
}

TEST_F(SerialBenchTest, OpeningWithoutPermissionNamesTheRemedy) {
  EiIrDevice device;
  const int com = attach(device);
  // Mode 0 shuts out even the owner of the node, so only root can still open it.
  ASSERT_EQ(0, ::chmod(device.portPath().c_str(), 0));
  const std::string expected = "Cannot open serial port " + tree_.devRoot() + "/ttyUSB0 (COM" +
                               std::to_string(com) +
                               "): permission denied. Add the user to the dialout group (sudo usermod -aG dialout "
                               "\"$USER\"), then log out and in again.";
  if (::geteuid() != 0) {
    QELComPort port;
    EXPECT_EQ(-1, port.CheckForQELDevice(com, 2000));
    EXPECT_EQ(1u, log_.exact(expected));
    return;
  }
  // Root opens anything: the attempt runs as another user, in a child.
  int pipeFds[2];
  ASSERT_EQ(0, ::pipe(pipeFds));
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(pipeFds[0]);
    std::string lines;
    // After fork() the child has its own copy of memory, so nothing it logs reaches the parent's
    // log_. It gathers its lines in a string and sends them through the pipe.
    platform::setDebugSink([&](std::string_view line) { lines.append(line).append("\n"); });
    // The group has to change first, because once setuid() has given up root, setgid() would be
    // refused. Exit code 2 marks this failure, apart from 1 for a wrong result, and _exit() keeps
    // the child from running the parent's exit handlers.
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    QELComPort port;
    const int result = port.CheckForQELDevice(com, 2000);
    platform::setDebugSink({});
    [[maybe_unused]] ssize_t n = ::write(pipeFds[1], lines.data(), lines.size());
    ::_exit(result == -1 ? 0 : 1);
  }
  ::close(pipeFds[1]);
  std::string lines;
  char buf[4096];
  // read() reports the end only when all write ends are closed, which is why the parent closed its
  // own before this loop. Reading comes before waitpid(), since a child with more output than the
  // pipe holds would block in write() and never exit.
  for (ssize_t n; (n = ::read(pipeFds[0], buf, sizeof buf)) > 0;) lines.append(buf, static_cast<size_t>(n));
  ::close(pipeFds[0]);
  int status = 0;
  ASSERT_EQ(child, ::waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(0, WEXITSTATUS(status)) << lines;
  EXPECT_NE(std::string::npos, lines.find(expected + "\n")) << lines;
}

// ===================================================== the connected port

TEST_F(SerialBenchTest, ChunksEndAtAGapOrAtTheBufferSize) {
  EiIrDevice device;
  const int com = attach(device);
  // A silent device sends no answer of its own, so the sink receives just what sendRaw() puts out.
  device.setSilent(true);
  QELComPort port;
  ChunkSink sink;
  ASSERT_EQ(S_OK, port.Connect(com, 9600, 8, NOPARITY, ONESTOPBIT, ChunkSink::callback, &sink));
  EXPECT_EQ(1u, log_.count("m_bDetect is false. setting RTS flag to ENABLE"));
  ASSERT_TRUE(device.waitForPortOpen(true, 5s));
  // The gap between two sends ends a chunk, so "abc" is delivered alone although no line end
  // follows it: chunks are not lines.
  device.sendRaw("abc");
  device.sendRaw("def\r\n");
  // These bytes come without a gap and overflow the 1024-byte buffer, so they arrive as 1024 and
  // 1500 - 1024 = 476.
  device.sendRaw(std::string(1500, 'x'));
  ASSERT_TRUE(sink.waitFor(4));
  EXPECT_EQ((std::vector<std::string>{"abc", "def\r\n", std::string(1024, 'x'), std::string(476, 'x')}),
            sink.chunks());
  port.Disconnect();
  EXPECT_FALSE(port.connected());
  // Exit code 0 stands for a thread ended by Disconnect(). The fallback of -1 makes a missing exit
  // code fail the comparison.
  EXPECT_EQ(0, port.readThreadExitCode().value_or(-1));
}

TEST_F(SerialBenchTest, ConnectOnAConnectedPortClosesItFirst) {
  EiIrDevice device;
  const int com = attach(device);
  device.setSilent(true);
  QELComPort port;
  ChunkSink first, second;
  ASSERT_EQ(S_OK, port.Connect(com, 9600, 8, NOPARITY, ONESTOPBIT, ChunkSink::callback, &first));
  ASSERT_EQ(S_OK, port.Connect(com, 9600, 8, NOPARITY, ONESTOPBIT, ChunkSink::callback, &second));
  EXPECT_EQ(1u, log_.count("port already connected, so calling Disconnect() and continuing."));
  // The single Disconnect() so far is the one that the second Connect() ran on the first
  // connection.
  EXPECT_EQ(1u, log_.count("exiting QELComPort::Disconnect()."));
  ASSERT_TRUE(device.waitForPortOpen(true, 5s));
  device.sendRaw("hello\r\n");
  ASSERT_TRUE(second.waitFor(1));
  EXPECT_EQ(std::vector<std::string>{"hello\r\n"}, second.chunks());
  // The new connection replaces the callback's user pointer too, so data must no longer reach the
  // first sink.
  EXPECT_TRUE(first.chunks().empty());
}

TEST_F(SerialBenchTest, ADeviceThatHangsUpMidReadEndsTheReadThread) {
  EiIrDevice device;
  const int com = attach(device);
  device.setSilent(true);
  QELComPort port;
  ChunkSink sink;
  ASSERT_EQ(S_OK, port.Connect(com, 9600, 8, NOPARITY, ONESTOPBIT, ChunkSink::callback, &sink));
  ASSERT_TRUE(device.waitForPortOpen(true, 5s));
  device.sendRaw("33F");
  // The bytes must be out before the hang-up, or there would be no partial chunk to keep.
  ASSERT_TRUE(device.waitForSent(1, 5s));
  device.hangUp();  // within the 200 ms that would end the chunk
  ASSERT_TRUE(sink.waitFor(1));
  EXPECT_EQ(std::vector<std::string>{"33F"}, sink.chunks()) << "what came before the hang-up is kept";
  // The read thread ends by itself here, some time after it has delivered the chunk, so its exit
  // code is polled up to a deadline.
  const auto until = Clock::now() + 5s;
  while (!port.readThreadExitCode() && Clock::now() < until) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(E_FAIL, port.readThreadExitCode().value_or(0));
  EXPECT_TRUE(port.connected()) << "the port stays open until it is disconnected";
  // Disconnect() must also work when the read thread has already ended.
  port.Disconnect();
  EXPECT_FALSE(port.connected());
}

TEST_F(SerialBenchTest, DisconnectWaitsOnForADataCallbackThatTakesLong) {
  EiIrDevice device;
  const int com = attach(device);
  device.setSilent(true);
  struct Slow {
    std::atomic<bool> inside{false};
    std::atomic<bool> returned{false};
    // The callback is a plain function, so it reaches the test's flags through the user pointer
    // given to Connect().
    static void callback(std::vector<unsigned char>*, void* user) {
      auto* self = static_cast<Slow*>(user);
      self->inside = true;
      // 1500 ms outlasts the 1000 ms after which Disconnect() logs that it is still waiting, so
      // that line is expected exactly once.
      std::this_thread::sleep_for(1500ms);
      self->returned = true;
    }
  } slow;
  QELComPort port;
  ASSERT_EQ(S_OK, port.Connect(com, 9600, 8, NOPARITY, ONESTOPBIT, &Slow::callback, &slow));
  ASSERT_TRUE(device.waitForPortOpen(true, 5s));
  device.sendRaw("x");
  const auto until = Clock::now() + 5s;
  while (!slow.inside && Clock::now() < until) std::this_thread::sleep_for(1ms);
  // Disconnect() may be called only once the callback is running, otherwise the test would not
  // exercise the long wait.
  ASSERT_TRUE(slow.inside);
  port.Disconnect();  // the read thread is in the callback: no termination, a wait
  EXPECT_TRUE(slow.returned) << "Disconnect returned only once the thread had ended";
  EXPECT_EQ(1u, log_.count("the port's read thread has not ended within 1000 ms; waiting for it to return."));
  EXPECT_EQ(0, port.readThreadExitCode().value_or(-1));
}

// ===================================================== the port list

TEST(SerialPortNames, OnlyComFollowedByDigits) {
  struct Case {
    const char* name;
    bool taken;
    uint32_t number;
  } cases[] = {
      {"COM3", true, 3},  {"com12", true, 12}, {"Com7", true, 7}, {"COM100", true, 100},
      {"COM", false, 0},  {"COM1A", false, 0}, {"LPT1", false, 0}, {"COMX", false, 0},
      {"", false, 0},     {"CO", false, 0},    {"COM-1", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t number = 0;
    EXPECT_EQ(c.taken, portNumberOfName(c.name, &number)) << c.name;
    // For a refused name this compares 0 with 0, so the content of number is left open in that
    // case.
    EXPECT_EQ(c.number, c.taken ? number : 0u) << c.name;
  }
  EXPECT_FALSE(IsNumeric(""));
  EXPECT_TRUE(IsNumeric("0123"));
  EXPECT_FALSE(IsNumeric("12 "));
}

// Each family of names has its own range: ttyS counts from COM1, ttyUSB from 100, ttyACM from 200
// and ttyAMA from 300. A name that would run into the next range gets no number: ttyS99 would be
// COM100, which is ttyUSB0. A leading zero is refused, so ttyUSB01 cannot share COM101 with
// ttyUSB1.
TEST(SerialPortNames, KernelNamesToComNumbers) {
  struct Case {
    const char* name;
    unsigned com;  // 0: none
  } cases[] = {
      {"ttyS0", 1},     {"ttyS98", 99},    {"ttyS99", 0},     {"ttyUSB0", 100}, {"ttyUSB99", 199},
      {"ttyUSB100", 0}, {"ttyACM3", 203},  {"ttyAMA0", 300},  {"ttySAC0", 0},   {"tty1", 0},
      {"ttyUSB", 0},    {"ttyUSB01", 0},   {"console", 0},    {"ptmx", 0},      {"ttyUSBx", 0},
  };
  for (const Case& c : cases) {
    auto com = platform::comNumberOfKernelName(c.name);
    EXPECT_EQ(c.com, com.value_or(0)) << c.name;
  }
}

TEST_F(SerialBenchTest, NoPortsAtAll) {
  // Both vectors start with an entry to show that old content is cleared. An empty list counts as
  // success.
  std::vector<uint32_t> ports{1};
  std::vector<std::string> descriptions{"x"};
  EXPECT_TRUE(EnumerateSerialPorts(&ports, &descriptions));
  EXPECT_TRUE(ports.empty());
  EXPECT_TRUE(descriptions.empty());
}

TEST_F(SerialBenchTest, RealSerialDevicesOnlyWithTheirProductTexts) {
  tree_.addVirtual("tty1");
  tree_.addVirtual("console");
  tree_.addVirtual("ptmx");
  tree_.addUart("ttyS0", 4, "/dev/null");
  tree_.addUart("ttyS1", 0, "/dev/null");  // a slot with no UART behind it
  // This one has a UART, but its name maps to no COM number, so it stays out of the list.
  tree_.addUart("ttySAC0", 1, "/dev/null");
  // Added before ttyUSB0, yet expected after it, because the list is in order of COM numbers.
  tree_.addUsbSerial("ttyUSB1", "", "/dev/null");
  tree_.addUsbSerial("ttyUSB0", "FT232R USB UART", "/dev/null");
  tree_.addUsbSerial("ttyACM3", "EI IR Receiver", "/dev/null");

  std::vector<platform::SerialPortEntry> entries;
  ASSERT_TRUE(platform::listSerialPorts(&entries));
  std::vector<std::string> seen;
  // The description comes last, so a port without one leaves a trailing space in the expected
  // strings.
  for (const auto& e : entries) seen.push_back(e.portName + " " + e.device + " " + e.kernelName + " " + e.description);
  const std::string dev = tree_.devRoot();
  EXPECT_EQ((std::vector<std::string>{"COM1 " + dev + "/ttyS0 ttyS0 ",
                                      "COM100 " + dev + "/ttyUSB0 ttyUSB0 FT232R USB UART",
                                      "COM101 " + dev + "/ttyUSB1 ttyUSB1 ",
                                      "COM203 " + dev + "/ttyACM3 ttyACM3 EI IR Receiver"}),
            seen);

  std::vector<uint32_t> ports;
  std::vector<std::string> descriptions;
  ASSERT_TRUE(EnumerateSerialPorts(&ports, &descriptions));
  EXPECT_EQ((std::vector<uint32_t>{1, 100, 101, 203}), ports);
  // The two vectors run in parallel, so a port without a product text keeps an empty entry;
  // dropping it would shift the later texts to the wrong ports.
  EXPECT_EQ((std::vector<std::string>{"", "FT232R USB UART", "", "EI IR Receiver"}), descriptions);
  EXPECT_EQ(1u, log_.count("serial port COM100 is " + dev + "/ttyUSB0 (FT232R USB UART)"));

  EXPECT_EQ(dev + "/ttyUSB0", platform::serialPortDevice(100));
  // COM2 would be ttyS1, the slot without a UART, so it has no device path.
  EXPECT_EQ("", platform::serialPortDevice(2));
  // Numbers come from the kernel name and not from the place in the list, so removing COM100 does
  // not move COM101.
  tree_.remove("ttyUSB0");
  EXPECT_EQ("", platform::serialPortDevice(100)) << "an unplugged adapter's number is free again";
  EXPECT_EQ(dev + "/ttyUSB1", platform::serialPortDevice(101)) << "and the others keep theirs";
}

TEST_F(SerialBenchTest, NoTerminalListAtAllIsAFailure) {
  // A missing directory differs from an empty one: with no ports the call succeeds, but here the
  // list cannot be read at all.
  platform::setSerialDeviceRoots(tree_.sysRoot() + "/missing", tree_.devRoot());
  std::vector<uint32_t> ports;
  std::vector<std::string> descriptions;
  EXPECT_FALSE(EnumerateSerialPorts(&ports, &descriptions));
  // The cause is passed on in errno, so cleanup after the failed access must not overwrite it.
  EXPECT_EQ(ENOENT, errno);
  EXPECT_TRUE(ports.empty());
}

}  // namespace

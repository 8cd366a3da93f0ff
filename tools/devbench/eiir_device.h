// A simulated EI IR receiver on a pseudo-terminal. The host opens the
// terminal's far end as it would the receiver's serial port; a
// pseudo-terminal has no DTR or RTS to watch, so the device answers every
// open (seen by the purge of its input that follows each open) with a line
// of text, which is what the host's detection waits for. Unlike a real
// receiver it also answers the open of the connection after detection. Key presses go out as the receiver's packets, "33" + two pad
// characters + one ignored character + the key character + CR LF, each far
// enough from the last that the host reads it as a chunk of its own.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace devbench {

class EiIrDevice {
 public:
  // How long after an open the answer goes out: after the host's purge.
  static constexpr std::chrono::milliseconds kAnswerDelay{50};
  // The gap between two things the device sends, past the host's 200 ms.
  static constexpr std::chrono::milliseconds kSendGap{300};

  EiIrDevice();
  ~EiIrDevice();  // hangs up
  EiIrDevice(const EiIrDevice&) = delete;
  EiIrDevice& operator=(const EiIrDevice&) = delete;

  bool ok() const { return master_ >= 0; }
  // What the host opens: /dev/pts/N.
  const std::string& portPath() const { return slave_; }

  // The packet of a press: key letters "A" to "H" as the receiver has them,
  // pad ids 1 to 256. Empty for a key or pad the receiver has not.
  static std::string packet(int padId, char key);
  // False, sending nothing, for a key or pad the receiver has not.
  bool press(int padId, char key);
  // Any bytes, as one send.
  void sendRaw(const std::string& bytes);
  // Faults: answer no open (detection times out), or a different answer.
  void setSilent(bool silent);
  void setAnswer(const std::string& line);
  // Closes the line: reads on the host's end fail from then on.
  void hangUp();

  size_t opens() const;            // opens of the host's end seen so far
  bool portOpen() const;           // the host holds its end open now (as last seen, within 5 ms)
  bool waitForPortOpen(bool open, std::chrono::milliseconds limit) const;
  size_t sent() const;             // sends put on the line so far
  bool waitForOpens(size_t count, std::chrono::milliseconds limit) const;
  bool waitForSent(size_t count, std::chrono::milliseconds limit) const;

 private:
  void loop();

  int master_ = -1;
  std::string slave_;
  mutable std::mutex lock_;
  mutable std::condition_variable changed_;
  std::deque<std::string> outbox_;
  std::string answer_ = "EI IR 2.1\r\n";
  bool silent_ = false;
  bool stopping_ = false;
  bool hungUp_ = false;
  size_t opens_ = 0;
  bool open_ = false;
  size_t sent_ = 0;
  std::thread thread_;
};

// The reply to "eiir press|raw|silent|hangup|opens|sent ..." (bench_control.h)
// for this device; the test build's bench and a test under Wine share it.
std::string eiIrDeviceCommand(EiIrDevice& device, const std::vector<std::string>& words);

}  // namespace devbench

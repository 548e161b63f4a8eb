// Test hooks of the serial-port driver. Not for the door: only tests include
// this header.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "driver/platform/unique_fd.h"
#include "driver/serial/link.h"

namespace com::testing {

// An in-memory device. The driver's service thread and the test touch it
// under its mutex; the test feeds caller bytes and reads what was sent.
struct MockDevice {
  MockDevice();
  ~MockDevice();

  // Bytes the caller sends (read by the driver).
  void Feed(std::string_view bytes);
  // Sets the line bits (kDcd, kRi, kDsr, kCts) and wakes the driver.
  void SetLines(int lines);
  // While on, the device keeps what it was fed (a queue the driver has not
  // read yet); off wakes the driver to read it.
  void HoldInput(bool on);
  // The link fails from now on: reads and writes report a lost link.
  void Lose();
  // Results of the next writes, oldest first: a number >= 0 accepts at most
  // that many bytes, kAgain reports EAGAIN, kLost reports EIO.
  static constexpr long kAgain = -1;
  static constexpr long kLost = -2;
  void ScriptWrites(std::initializer_list<long> results);
  std::string Output();
  // Waits (up to `timeout`) until the device took at least `size` bytes of
  // output, without waking the driver; false when it did not.
  bool WaitForOutput(size_t size, std::chrono::milliseconds timeout = std::chrono::seconds(5));
  // A line slower than the port: from the first call on, the device takes
  // only the bytes it was given room for, and lowers CTS while it has none
  // left (a modem whose buffer is full). Raises CTS again.
  void AddRoom(long bytes);
  // Set before the open: the device takes bytes at the line's own pace, as
  // a network serial port does (the RFC 2217 link's pace, on the pacing
  // clock below).
  bool paced = false;
  // Set before the open: the device is a connection (a socket), which the
  // program's thread writes itself (Link::WritesAtOnce).
  bool connection = false;
  // Runs inside each write the device takes, on the thread that writes (a
  // program that sends more while a write goes out); empty: nothing.
  std::function<void()> duringWrite;
  // Each write the device took: its size and the thread that made it.
  struct Write {
    size_t size;
    std::thread::id by;
  };
  std::vector<Write> writes;

  std::mutex m;
  std::condition_variable written;
  std::string input;
  std::string output;
  std::deque<long> writeScript;
  int lines = 0x10 | 0x20 | 0x80;  // CTS, DSR, DCD
  bool lost = false;
  bool holdInput = false;
  long room = -1;  // bytes the device still takes; -1: no limit
  bool reachable = true;    // false: binding gives -9
  bool openFails = false;   // true: ComOpen gives -9
  bool dtr = false, rts = false, ctsFlow = false;
  int opens = 0, closes = 0, configures = 0;
  LineSettings settings;
  dos::UniqueFd fd;  // eventfd: readable while input or a change waits
};

// Devices named "mock:NAME" (as VERIDIAL_COMn values) reach the device
// registered under NAME; other names work as usual. Registering nullptr
// removes it.
void RegisterMock(const std::string& name, std::shared_ptr<MockDevice> dev);

// Manual ticks: time-based timers stop and only AdvanceTicks moves them.
void UseManualTicks(bool on);
void AdvanceTicks(int ticks);

// The pacing clock of the links that send at the line's pace. A fake one
// stands at `at` and moves only when it is set again, or by `step` at each
// reading (the time that passes between two looks at the clock); a port
// waiting for a time it has not reached waits for the next setting. Setting
// it wakes the open ports.
void UseFakePaceClock(std::chrono::steady_clock::time_point at, std::chrono::nanoseconds step = {});
void UseRealPaceClock();
// The time at which the open port's link takes more of what waits, as its
// last pass was told; empty when it was told none.
std::optional<std::chrono::steady_clock::time_point> PacedUntil(int port);
// True while the open port gathers a burst of output into a larger write.
bool Gathering(int port);
// The times the open port's service thread was asked to look (woken)
// since the port was opened.
long WakeUps(int port);
// Waits (up to 5 s) until the open port's service thread is in its wait,
// with what wakes it decided; false when it is not open or it timed out.
bool WaitUntilAsleep(int port);

// Waits (up to 5 s) until the port's service thread has run a full pass that
// began after this call. False when the port is not open or it timed out.
bool Settle(int port);

// Operations the door does not use, for tests of the service logic.
void SetPacing(int port, int ticks);
void SetXonXoff(int port, bool on);
void SetTxHold(int port, bool on);
int OverrunCount(int port);
// Reads a port table entry (I/O base address and IRQ); false for a port
// number outside 1 to 16.
bool PortTableEntry(int port, int& base, int& irq);
// The open port's link's last answer to a setting command (Link::Answer).
long LinkAnswer(int port, int code);

// Stands `fake` in for the tty back end's modem-line requests (TIOCMGET,
// TIOCMSET, TIOCMBIS, TIOCMBIC), so that a pseudo-terminal has modem lines;
// nullptr goes back to the device's own.
void SetTtyModemIoctl(int (*fake)(int fd, unsigned long request, int* bits));

// Directory of the UUCP lock files (default /var/lock).
void SetLockDir(const std::string& dir);

}  // namespace com::testing

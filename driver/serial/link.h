// The narrow interface between the ring/timer logic of the driver and the
// device that stands where the UART stood: a tty, an RFC 2217 server, or a
// test's in-memory device.
//
// A link is used by one thread at a time: ComOpen/ComClose on the caller's
// thread, everything else on the port's service thread (the driver's guard
// mutex orders the modem-control calls from the caller's thread, and a
// connection's writes, which the caller's thread makes itself).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "driver/serial/pace.h"

namespace com {

// Modem status bits, laid out as the UART's modem status register.
enum : int {
  kCtsChanged = 0x01,
  kDsrChanged = 0x02,
  kRiTrailing = 0x04,
  kDcdChanged = 0x08,
  kCts = 0x10,
  kDsr = 0x20,
  kRi = 0x40,
  kDcd = 0x80,
  kLineBits = 0xF0,
};

struct LineSettings {
  long rate = 2400;   // bits per second
  int parity = 0;     // 0 none, 1 odd, 2 even, 3 mark, 4 space
  int stopBits = 1;   // 1 or 2
  int dataBits = 8;   // 5 to 8
  bool ctsFlow = false;
};

// Results of Read and Write besides a byte count.
constexpr ssize_t kLinkAgain = 0;   // nothing now (EAGAIN)
constexpr ssize_t kLinkLost = -1;   // hang-up, EIO, connection reset

class Link {
 public:
  virtual ~Link() = default;
  // Takes the device and applies the settings; false with a message in `error`.
  virtual bool Open(const LineSettings& s, std::string& error) = 0;
  // Applies new line settings to an open link.
  virtual bool Configure(const LineSettings& s, std::string& error) = 0;
  // Data bytes received (never more than n), kLinkAgain or kLinkLost.
  virtual ssize_t Read(uint8_t* buf, size_t n) = 0;
  // Data bytes accepted (possibly fewer than n), kLinkAgain or kLinkLost.
  virtual ssize_t Write(const uint8_t* buf, size_t n) = 0;
  // Drops every byte received so far and what the device still holds for
  // the program, so that only what arrives afterwards is read: ComOpen
  // starts with nothing from before (a caller's early key, a modem's
  // CONNECT text). A wait for the device to confirm is bounded.
  virtual void DropInput() = 0;
  // Output the link itself still holds (protocol commands, escaped data).
  virtual bool WantsWrite() { return false; }
  virtual void FlushPending() {}
  virtual void SetDtr(bool on) = 0;
  virtual void SetRts(bool on) = 0;
  virtual void SetCtsFlow(bool on) = 0;
  // Line bits (kDcd, kRi, kDsr, kCts) plus any change bits the device itself
  // reported since the last call.
  virtual int ModemLines() = 0;
  // Readable when data or a line change may be waiting; writable when Write
  // may make progress again.
  virtual int Fd() const = 0;
  // Where Write goes, when that is another descriptor (standard output).
  virtual int WriteFd() const { return Fd(); }
  // True when modem lines can only be learnt by asking (a tty): the service
  // thread then asks every two ticks.
  virtual bool NeedsLinePolling() const { return false; }
  // True when the device itself holds output while CTS is off (CRTSCTS on a
  // tty): the driver then does not.
  virtual bool HandlesCtsFlow() const { return false; }
  // True for a connection (a socket, a pipe, a terminal the BBS hands on):
  // no line paces it and a write that finds no room fails at once, so the
  // program's thread may write what is ready itself (under the driver's
  // guard) and leave to the service thread only what the device did not
  // take.
  virtual bool WritesAtOnce() const { return false; }
  // When the last Write took fewer bytes than offered because the link sends
  // at the line's own pace (a network serial port): the time at which it
  // takes more, decided by that Write. Empty when the last Write was not held
  // back by the pace (the device is full: wait until it is writable).
  virtual std::optional<PaceClock::time_point> PacedUntil() const { return std::nullopt; }
  // The value of the device's last answer to a setting command (RFC 2217
  // code 101 to 105, as a number), -1 when none came. For tests.
  virtual long Answer(int /*code*/) const { return -1; }
  // Restores the device and releases it (lock file, connection).
  virtual void Close() = 0;
};

// Makes the link for a device name (the VERIDIAL_COMn value); nullptr and
// `error` when the name names nothing that could be reached.
std::unique_ptr<Link> MakeLink(const std::string& device, std::string& error);

std::unique_ptr<Link> MakeTtyLink(const std::string& path);
std::unique_ptr<Link> MakeRfc2217Link(const std::string& host, const std::string& port);

// "stdio" and "fd:N": a connection the program inherited (a BBS's socket);
// "tcp:HOST:PORT": one it makes to a BBS's door socket. Each may end in
// ",telnet" or ",raw" (how the stream is spoken, where the kind of
// descriptor does not tell it).
bool IsStreamDevice(const std::string& device);
bool StreamReachable(const std::string& device, std::string& error);
std::unique_ptr<Link> MakeStreamLink(const std::string& device, std::string& error);
// ComHangUpConnection and ComForgetConnections of serial.h.
void HangUpStream(const std::string& device);
void ForgetStreams();

// Checks that a tty path can be reached without touching the device.
bool TtyReachable(const std::string& path, std::string& error);
// The live holder of a tty's UUCP lock other than this process, as
// ComDeviceInUse says it; empty when none.
std::string TtyInUse(const std::string& path);
// Whether the link for a device name could be reached, by its kind.
bool DeviceReachable(const std::string& device, std::string& error);

// Puts the terminal devices back as they were found on an emergency exit
// (a fatal signal): registered once, at the serial start-up.
void RegisterTtyEmergencyRestore();

}  // namespace com

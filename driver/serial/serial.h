// The serial-port driver: the door's only way to the modem.
//
// Ports 1 to 16 map to devices through ComSetDevice or the setting
// VERIDIAL_COMn (a tty path or rfc2217://host:port; default /dev/ttyS(n-1)). Every operation takes the
// port number first (except ComUsePs2Ports) and reports through its last
// argument: 0 success, or one of ComError (negative; the numbers are the
// ones the door's messages show).
// Rate codes: rates up to 32767 as themselves; 38400, 57600, 115200 as -384,
// -576, -1152. Parity: 0 none, 1 odd, 2 even, 3 mark, 4 space.
//
// Sending and receiving go on in a service thread per open port while the
// program computes or waits; the rings hold 8192 bytes each.
#pragma once

#include <string>
#include <string_view>

namespace com {

enum ComError : int {
  kComOk = 0,
  kBadPort = -1,         // port outside 1..16
  kBadRate = -2,         // rate code not accepted
  kBadParity = -3,       // parity code above 4
  kBadStopBits = -4,     // stop bits other than 1 or 2
  kBadDataBits = -5,     // data bits outside 5..8
  kNotOpen = -7,         // port not open
  kRingFull = -8,        // text does not fit the free transmit ring
  kNoDevice = -9,        // no device at the port (cannot be opened / reached)
  kNotSetUp = -13,       // port not set up yet (modem control before the first ComOpen)
  kBadIrq = -14,         // IRQ above 15
  kSplitRefused = -19,   // buffer split refused
  kChannelsBound = -26,  // both channel records bound to other ports
  kStillOpen = -27,      // port still open (release refused)
};
// What an error number means, in words ("" for 0, "unknown error" for a
// number that is none of them).
const char* ComErrorText(int err);

constexpr int kRingSize = 8192;
// A connection's burst (a socket's, a pipe's) goes in writes of up to this.
constexpr int kBurstWrite = 8 * kRingSize;
constexpr int kMaxRead = 1024;

void ComSetPort(int port, int base, int irq, int& err);
void ComUsePs2Ports();
// Names the device of a port over VERIDIAL_COMn (empty: the setting again):
// a tty path, rfc2217://host:port, "stdio" (standard input and output),
// "fd:N" (an inherited descriptor, a BBS's socket) or "tcp:HOST:PORT" (a
// connection the door makes to a BBS's door socket), the last three with
// ",telnet" or ",raw" after them where the stream's kind does not tell how
// it is spoken (a socket or pipe is taken for telnet, a terminal and a
// tcp: connection for raw). -27 while the port is
// open on another device; a closed port is bound afresh at its next use.
void ComSetDevice(int port, const std::string& device, int& err);
// True for "stdio", "fd:N" and "tcp:HOST:PORT": a connection, not a serial line. Its carrier
// is the connection, a DTR drop ends it, raising DTR does nothing.
bool ComStreamDevice(const std::string& device);
// The hang-up of a connection whose port is closed already (a process that
// leaves the caller to another): a socket, the door's own tcp: connection
// too, is shut down for every holder of it; a terminal or pipe is left to
// the BBS, which ends it when the door's process is gone.
void ComHangUpConnection(const std::string& device);
// In a process that another has handed the caller over from: the door's own
// tcp: connection is let go without a word on it (it stays the other's).
void ComForgetConnections();
// True for a device reached over the network (rfc2217://host:port): to open
// it is to connect, and a server that serves one client may drop the one it
// has for it.
bool ComNetworkDevice(const std::string& device);
// For a tty whose UUCP lock a live process other than this one holds: "in
// use by process N (lock file ...)"; empty otherwise. Looks, takes nothing.
std::string ComDeviceInUse(const std::string& device);
void ComOpen(int port, int rate, int parity, int stopBits, int dataBits, int& err);
void ComSend(int port, std::string_view text, int& err);
// The program is about to wait: what waits in the transmit ring goes now.
// (A burst of texts is gathered into larger writes for a moment; a wait
// ends the moment.) Nothing to do for a port that is not open.
void ComPush(int port);
std::string ComRead(int port, int largest, int& err);
void ComRxCount(int port, int& count, int& err);
void ComTxStatus(int port, int& sent, int& waiting, int& err);
void ComClearTx(int port, int& err);
void ComClearRx(int port, int& err);
void ComSuspend(int port, int& err);
void ComResume(int port, int& err);
void ComCtsFlowOn(int port, int& err);
void ComCtsFlowOff(int port, int& err);
void ComDtrOn(int port, int& err);
void ComDtrOff(int port, int& err);
void ComRtsOn(int port, int& err);
void ComRtsOff(int port, int& err);
void ComModemStatus(int port, int& dcd, int& ri, int& dsr, int& cts, int& dcdChanged,
                    int& riTrailing, int& dsrChanged, int& ctsChanged, int& err);
// The carrier-detect output of ComModemStatus alone (1 or 0; 0 for a port
// that is not open), as cheap as a look after every text must be. Like
// ComModemStatus, it takes the port's event.
int ComCarrier(int port);
void ComClose(int port, int& err);
// Runs at every program end (registered by the driver itself).
void ComShutdown();

// For waits: an eventfd that becomes readable when something happened on the
// port since the last call of ComRxCount, ComRead, ComModemStatus or
// ComTxStatus: bytes received, a modem line changed, the transmit ring
// emptied or fell below half full, the link was lost. Those four operations
// clear it before they look, so the wait is: call them, then poll() the
// descriptor (with a time-out, together with the keyboard), then call them
// again. The caller never reads it. -1 when the port is not open.
int ComEventFd(int port);

// The text of the port's last failure (binding or ComOpen refused with -9: the
// device, the reason, a lock holder's PID and lock file) or note (opened
// without a lock file). Empty when there is none.
std::string ComLastError(int port);

}  // namespace com

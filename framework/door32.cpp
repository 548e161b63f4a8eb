// DOOR32.SYS, the drop file of today's BBSes: eleven lines, one value each,
// read once, at the first start-up (the new call after the callback takes
// what it gave then), and never written back (the BBSes that write it do
// not read it again, and may delete it when the door's process ends).
//
//  1 comm type: 0 local, 1 serial, 2 telnet   7 the user's handle
//  2 the COM port number or socket handle     8 security level
//  3 the rate                                 9 minutes left
//  4 the BBS software and its version        10 emulation: 0 ASCII, 1 ANSI, ...
//  5 the user's record number (1-based)      11 the node
//  6 the user's real name
//
// It holds no password: the check after the callback is a one-time code.
#include <string>

#include "driver/platform/errors.h"
#include "driver/platform/numbers.h"
#include "driver/platform/program.h"
#include "driver/platform/strings.h"
#include "driver/platform/text.h"
#include "framework/door.h"
#include "framework/dropfiles_internal.h"
#include "session/session.h"
#include "sessionio/output.h"
#include "sessionio/timing.h"

void ReadDoor32(std::string_view irq, std::string_view addr) {
  dropfile_detail::BeginRead();
  std::string lines[11];
  try {
    dos::TextFile f;
    f.OpenReading(dropfile_detail::MemoryFile(dropfile_detail::TakeDropFile()), S.DROPFILE);
    // A file that ends early reads as empty lines, as the other drop files do.
    for (auto& l : lines) l = f.Eof() ? std::string() : dos::TrimRight(dos::TrimLeft(f.ReadLine()));
  } catch (const dos::DosError& e) {
    dropfile_detail::ReadFailed(e);
  }
  auto number = [&](int line) { return dos::NumericValue(lines[line - 1]); };
  const int comm = dos::ToInteger(number(1));
  const int32_t handle = dos::ToLong(number(2));
  const int32_t rate = dos::ToLong(number(3));
  S.DATABITS = 8;
  SetDropFileDevice({});
  if (comm == 0) {
    S.BAUD = 1;
    S.COMNUM = 0;
  } else if (comm == 2) {
    // The socket is the session's line, on the first port's channel.
    S.BAUD = rate > 1 ? rate : 38400;
    S.COMNUM = 1;
    // A BBS that hands over no socket (handle -1) has the door connect to
    // it or talks on standard input and output: PORT= says which.
    if (handle < 0 && StartOptions().port.empty()) {
      ShowFailure("DOOR32.SYS ( " + S.DROPFILE + " ) gives no socket (handle " + std::to_string(handle) +
                  "): give the door PORT=tcp:HOST:PORT (the BBS's door socket) or PORT=stdio");
      dos::EndProgram();
    }
    SetDropFileDevice("fd:" + std::to_string(handle));
  } else {
    S.BAUD = rate == 1 ? 0 : rate;
    S.COMNUM = static_cast<float>(handle);
  }
  S.USERRECNO = static_cast<float>(number(5));
  S.USERNAME = lines[5];
  S.USERHANDLE = lines[6];
  S.PASSWORD = "";
  S.SECURITY = dos::ToInteger(number(8));
  S.TIMEALLOWED = static_cast<float>(number(9));
  S.GRAPHICS = number(10) >= 1 ? 1 : 0;
  // The halves keep the blank between them, as DOOR.SYS's do.
  const std::size_t p = S.USERNAME.find(' ');
  S.FIRSTNAME = p == std::string::npos ? S.USERNAME : S.USERNAME.substr(0, p + 1);
  S.LASTNAME = p == std::string::npos ? S.USERNAME : S.USERNAME.substr(p);
  S.PAGEBELL = 0;
  S.CALLERALARM = 0;
  dropfile_detail::LocalHasNoPort();
  if (!S.IsLocal()) OpenComPort(irq, addr);
  StartTimeLimit();
  const float node = static_cast<float>(number(11));
  S.NODE = node >= 1 ? node : 1;
  S.FGCOLOR = 7;
}

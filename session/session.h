// The session record: the door's shared state for the whole run. Filled by
// the start-up and the drop-file readers, changed by the session I/O and the
// application, written back to the BBS at the door exit. Field names are the
// record's own, in upper case.
//
// Types: text = std::string (code page 437 bytes); fixed N = Fixed<N>;
// integer = int16_t; long = int32_t; number = float; double = double;
// flags are numbers: 1 yes / 0 no, the sysop toggles -1 on / 0 off.
// Before the start-up every number is 0 and every text empty (fixed fields
// hold their blanks). A session is local when BAUD is 1 (IsLocal).
#pragma once

#include <array>
#include <cstdint>
#include <string>

#include "session/fixed.h"

struct Session {
  // Configuration and environment
  std::string DROPFILE, BBSNAME, SYSOPFIRST, SYSOPLAST, SYSOPNAME, DROPTYPE;
  float NETWORK = 0;
  int32_t LOCKEDRATE = 0;
  int16_t VIDEOSEG = 0;
  int16_t CURWINDOW = 0;
  float BIGSTATUS = 0;
  std::string LOGFILE, BBSTYPE, BBSDIR, LOCALAREA, LDPREFIX, ASKLD, ALLOWLD, OLDLEVEL,
      NEWLEVEL, WCLEVEL;
  std::string PROGNAME, PROGVERSION;
  // The sysop's controls from the command line, as typed (empty: not given):
  // NEVER= the never-call list, REFUSALS= the refusal log, MAXDIALS= the
  // dial limit, QUIET= the quiet hours.
  std::string NEVERFILE, REFUSALFILE, MAXDIALS, QUIETHOURS;

  // Caller and user data
  std::string USERNAME, FIRSTNAME, LASTNAME;
  Fixed<12> PASSWORD;
  int16_t SECURITY = 0;
  float USERRECNO = 0;
  Fixed<24> CITY;
  Fixed<13> HOMEPHONE, DATAPHONE;
  int16_t NUMTIMESON = 0;
  Fixed<20> LASTDATEON;
  Fixed<5> LASTTIMEON;
  Fixed<1> EXPERT;
  Fixed<5> PROTOCOL;
  int16_t PAGELEN = 0, UPFILES = 0, DLFILES = 0;
  double UPBYTES = 0, DLBYTES = 0, BYTESLEFT = 0, BYTELIMIT = 0;
  Fixed<20> EXPDATE;
  Fixed<50> CONFERENCES;
  int16_t CONFERENCE = 0;
  Fixed<10> EXPIRATION;
  Fixed<30> COMMENT1, COMMENT2;
  int32_t PCBCARRY = 0;
  int16_t WCFIELD9 = 0, WCFIELD13 = 0, WCFIELD24 = 0;
  double WCFIELD14 = 0;
  Fixed<5> WCFIELD10;
  Fixed<10> WCFIELD21;
  // Fields of the PCBoard USERS record that only that record has, kept as
  // read so that its write-back returns them unchanged. The flag bytes and
  // pointers are raw bytes held as text.
  Fixed<25> USERRECNAME;                // caller's name as the record holds it
  Fixed<1> USERFLAGS;                   // the packed flags byte
  Fixed<20> EXPIREDLEVEL;               // level after expiry: one raw byte
  Fixed<50> CONFEXPIRED, CONFSELECTED;  // 5 flag bytes each
  Fixed<1> DELETEFLAG;
  std::array<Fixed<4>, 40> LASTMSGREAD;  // last message read, conferences 0 to 39
  Fixed<15> USERRESERVED;

  // The caller's number as entered (area code, exchange, last four digits)
  std::string AREACODE, PREFIX, SUFFIX;

  // Line and port
  int32_t BAUD = 0;  // kLocalBaud for a session at the sysop's keyboard
  static constexpr int32_t kLocalBaud = 1;
  bool IsLocal() const { return BAUD == kLocalBaud; }
  std::string COMPORT;
  float COMNUM = 0;
  float DATABITS = 0;

  // Time
  float TIMEALLOWED = 0, LOGOFFMINUTE = 0, TIMELEFT = 0, TIMEADDED = 0;
  std::string STARTTIME;

  // Display, status and output
  float GRAPHICS = 0;
  float DISPLAY = 0, PRINTER = 0, PAGEBELL = 0, CALLERALARM = 0, SYSOPNEXT = 0, EXITAFTER = 0;
  float NODE = 0;
  float FGCOLOR = 0, BGCOLOR = 0, INPUTCOLOR = 0;
  std::string FILENOTFOUND;
  float NOINPUTBREAK = 0;

  // Input
  std::string INPUTCHARS, ALLCHARS, ECHOCHAR;
  float KEYTIMEOUT = 0;
  float UPCASEINPUT = 0;
  std::string INPUTTEXT;

  // Carrier and exit. CARRIERLOST: 1 once the caller is lost (or sent back
  // by F8) on the way to the door exit. TRAPCARRIER: 1 while the application
  // takes a lost caller and F8 itself (SessionEnd::ToApplication).
  // IGNORECARRIER: 1 while the door hangs up itself, so the carrier counts
  // as there.
  float CARRIERLOST = 0, TRAPCARRIER = 0, IGNORECARRIER = 0;
  std::string CLOSELINE1, CLOSELINE2;
  // 1 once the application has written its user data into the BBS's files:
  // an ending by a lost carrier or a hang-up signal then writes no drop file
  // over what it wrote.
  int16_t KEEPDROPFILE = 0;
  // The first line the reader looked for past the end of the drop file (0:
  // the file held every line its type has). A file the door could not read
  // whole is never written back.
  int16_t DROPFILESHORT = 0;

  // --- DOOR32.SYS ---
  // The caller's handle (line 7), for the caller log: the BBS itself is not
  // written to, so the log names whom to raise.
  std::string USERHANDLE;
};

// The one session record of the run.
extern Session S;

// Empties the record again, and what a layer above keeps beside it (tests).
void ResetSession();
// Registers what ResetSession empties beside the record: a layer's own
// state of the session (session I/O's).
void OnSessionReset(void (*reset)());

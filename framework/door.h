// Door start-up and exit.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "driver/platform/text.h"

// Prepares the windows, reads the command line, the configuration file's
// four framework lines and the drop file, opens the port for a remote call.
// Ends the program on a start-up failure. What the drop file gave is kept
// (FirstDropFile).
void StartDoor();
// The start-up again for the new call after the callback. DOOR32.SYS is not
// read again: the new call takes what it gave at the first start-up. The
// other drop files are read again and must name the caller the first read
// named (name and record number). Empty when the new call goes on; else why
// it cannot ("the drop file could not be read again", "the drop file names
// another caller: NAME, record N"), the start-up's own message on the
// sysop's screen and standard error, and the session record as it was
// before the call.
std::string StartNewCall();

// What the drop file gave at the first start-up, kept in memory for the
// rest of the run: the file's name and type, its bytes as the reader read
// them (at most a few megabytes), and the caller it named. A step that must
// outlive the file (a BBS may delete it when the door's process ends) can
// take it along. Empty before a start-up has read a drop file, and for a
// local log-on.
struct DropFileCopy {
  std::string name, type;  // DROPFILE, DROPTYPE
  std::string bytes;
  std::string userName;    // USERNAME
  float userRecNo = 0;     // USERRECNO
  int16_t security = 0;    // SECURITY
};
const DropFileCopy& FirstDropFile();

// The callback's own process (HandOffCallback), once the door's process the
// BBS started has ended: from then on the BBS may remove its files, or write
// them anew for its next caller on the node (MayWriteOver).
void SetHandedOff(bool on);
// What the door itself last left in a BBS file that it rewrites (the drop
// file, door.sys, USERINFO.DAT): the bytes its start-up read, then each of
// its own rewrites. Without `bytes`, the file as it is now (nothing when it
// cannot be read).
void NoteLeftThere(std::string_view dosName, std::string_view bytes);
void NoteLeftThere(std::string_view dosName);
// Whether the door may write the BBS file over (or make it again). Always in
// the BBS's own process: a board waits for its door and reads its files
// once the door has ended. In the callback's own process only while the
// file still holds what the door last left there (compared by contents: the
// door's own rewrites put a new file at the name); a file that cannot be
// read is left to the write, which refuses it as everywhere else. Otherwise
// `line` is the caller log's line that says why and, with a `level`, whom
// to raise by hand ("door.sys was written again meanwhile (the BBS's next
// caller), not written: raise JOHN DOE to level 20 by hand"); empty without
// a level, and once the file's line has been given.
bool MayWriteOver(std::string_view dosName, std::string_view level, std::string& line);
// The door exit: closing texts, write-back, port release, program end. An
// ending of the session met on the way (the time limit while the closing
// texts show, a hang-up) starts the exit again; a lost caller that the
// application traps (SessionEnd::ToApplication) goes on up to it.
[[noreturn]] void CloseDoor();
// Runs `body` with the framework's ending in place: a SessionEnd raised
// inside it is the door exit (CloseDoor), except one the application takes
// itself, which goes on up.
void RunDoor(const std::function<void()>& body);
// The characters from `first` to `last` (1-based, both included) removed.
std::string CutText(std::string_view text, int first, int last);
// Turns BAUD, DATABITS, LOCKEDRATE and COMNUM into driver calls; ends the
// program when the port cannot be set up or opened.
void OpenComPort(std::string_view irqWord, std::string_view addressWord);

// What the command line says, as the start-up reads it: the first word (with
// the blank that ends it), the IRQ and address words, the options found, and
// the rest. `dropType` is empty unless a type option was given. The line is
// read upper-cased; `configName` is the first word as typed, without its
// blank: the name the configuration file is found by, so that of two files
// whose names differ only in case the one typed is read.
struct DoorOptions {
  std::string configWord;
  std::string configName;
  std::string irq, addr;
  bool ps2 = false;
  int32_t lockedRate = 0;
  std::string dropType;
  bool network = false;
  // DROP= and NODE=, their values as typed: the drop file over configuration
  // line 1, and the node number (digits) for the session and for %NODE%.
  bool hasDropFile = false, hasNode = false;
  std::string dropFile, node;
  // The sysop's controls, values as typed (a path keeps its case): the
  // never-call list, the refusal log, the dial limit, the quiet hours.
  std::string never, refusals, maxDials, quiet;
  // PORT= and DIALOUT=, as typed: the session's device over VERIDIAL_COMn,
  // and the line a callback goes out on when the session is a connection.
  std::string port, dialOut;
  // HIDENAME: a duplicate refusal does not name the other account.
  bool hideName = false;
  // TELNET=: Y or N, whether the caller's connection speaks telnet (empty:
  // as its kind says).
  std::string telnet;
  // ONVERIFY=: the command run after a verification, the rest of the line
  // as typed.
  bool hasOnVerify = false;
  std::string onVerify;
  std::string rest;
};
DoorOptions ParseCommandLine(std::string_view line);
// The drop-file type that configuration line 1 names, its name taken
// ignoring case ("PCB14" by default).
std::string DropTypeFromName(std::string_view dropFile);

// NODE='s value is one a path may take: one to four digits.
bool NodeWordValid(std::string_view node);
// A path of the configuration with %NODE% (any case) replaced by NODE='s
// digits. Without NODE= the path stays as written.
std::string WithNode(std::string_view path);

// The check of a configuration (veridial --check): StartDoor reads what a
// start-up reads, but takes no terminal, no local log-on and no port;
// OpenComPort only keeps its words for OpenCheckedPort.
void SetCheckMode(bool on);
// veridial --try: every start-up is a local log-on whatever the options
// say, and `afterStart` runs at the end of each (it points the files the
// start-up named at their copies).
void SetTryOut(void (*afterStart)());
// Opens the session's port as OpenComPort would have (the check's own
// opening); ends the program, as OpenComPort does, when it cannot.
void OpenCheckedPort();
// The same on the dial-out line (DIALOUT=): the check's own opening of it.
void OpenCheckedDialOut();
// The command line as the last start-up read it.
const DoorOptions& StartOptions();

// The device the session's port is opened on: PORT=, or the socket a
// DOOR32.SYS of comm type 2 names, or (after MoveToDialOut) DIALOUT=; empty
// for VERIDIAL_COMn.
std::string SessionDevice();
// The setting that named the device the session's port opens on, for
// messages: "PORT=", "DIALOUT=", "VERIDIAL_COM1" ...; and that device.
std::string PortSetting();
std::string PortDevice();
// Why the port could not be opened (its error code `err`), naming the
// cause the driver saw and the setting used.
std::string PortFailure(int err);
// True when the session runs over a connection (a BBS's socket, standard
// input and output), which no number can be called back over.
bool StreamSession();
// TELNET='s value: 1 for Y or YES, 0 for N or NO (any case), -1 for
// anything else (none included).
int TelnetSetting(std::string_view value);
// DIALOUT= as given (empty without it).
std::string DialOutDevice();
// After the hang-up of a connection: the session's port is opened again on
// the dial-out line, which the rest of the session (the new call's start-up
// included) uses. Ends the program when it cannot be opened. From then on
// every ending hangs up the call there before the port is given back, the
// session local by then or not: no BBS waits behind that line.
void MoveToDialOut();
// The callback on the session's own line, from the caller's hang-up until
// the caller's modem answers (`on` false): an ending meanwhile hangs up the
// door's own call there (the dial) before the port is given back, so that
// the BBS does not get its line back with the door's call still going out.
void HangUpAtTheEndWhileDialling(bool on);
// The callback handed to a process of its own, which outlives the door's
// process the BBS started: this process's port lets the caller's connection
// go without hanging it up, and the new call's start-up takes the drop file
// as the first start-up read it, whatever its type (the BBS may delete it
// once the door's process has ended).
void ReleaseConnection();
// Then, in the door's process the BBS started: the connection is hung up
// (a socket for every holder of it: the gateway's call ends).
void HangUpConnection();
// And in the callback's own process: the door's own tcp: connection is not
// its to keep.
void ForgetConnection();
// Set by the DOOR32.SYS reader: the socket of a telnet session ("fd:N").
void SetDropFileDevice(const std::string& device);

// Defines the two local windows for the current BIGSTATUS: the caller window
// above, the status window on the bottom rows.
void DefineWindows();

// The door configuration file, left open after its fourth line.
dos::TextFile& ConfigFile();
// True when the configuration file began with a UTF-8 byte-order mark (an
// editor's), which the start-up skipped.
bool ConfigHadByteOrderMark();
// For a DOS name with a drive letter whose VERIDIAL_DRIVE_x is not set: that
// the letter was dropped, where the file was looked for, and the setting
// that maps it. Empty otherwise.
std::string DroppedDriveNote(std::string_view dosName);
// A file name as DOS took it: trailing blanks (and tabs) do not count.
std::string FileNameAsDos(std::string_view name);

// The command line after the program name, as the start-up takes it
// (main sets it; tests may too).
void SetCommandLine(std::string_view line);

// The readers and the write-back of each drop-file type.
void LocalLogon();
void ReadPcbSys14(std::string_view irq, std::string_view addr);
void ReadPcbSys12(std::string_view irq, std::string_view addr);
void ReadDoorSys(std::string_view irq, std::string_view addr);
void ReadCallInfo(std::string_view irq, std::string_view addr);
void ReadDorInfo(std::string_view irq, std::string_view addr);
void ReadDoor32(std::string_view irq, std::string_view addr);
void WritePcbSys14();
void WritePcbSys12();
void WriteDoorSys();
void WriteCallInfo();
void WriteDorInfo();
// The write-back that DROPTYPE selects, at the door exit. A drop file that is
// gone, was not read whole (DROPFILESHORT), ends early at exit or cannot be
// rewritten is reported on the local screen; the original stays intact and
// the exit goes on. In the callback's own process one the BBS removed or
// wrote again is left as it is (MayWriteOver).
void WriteBackDropFile();

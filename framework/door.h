// Door start-up and exit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "driver/platform/text.h"

// Prepares the windows, reads the command line, the configuration file's
// four framework lines and the drop file, opens the port for a remote call.
// Ends the program on a start-up failure.
void StartDoor();
// The door exit: closing texts, write-back, port release, program end.
// After a carrier loss while TRAPCARRIER is 1 it raises error 255 instead.
[[noreturn]] void CloseDoor();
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
  // The sysop's controls, values as typed (a path keeps its case): the
  // never-call list, the refusal log, the dial limit, the quiet hours.
  std::string never, refusals, maxDials, quiet;
  std::string rest;
};
DoorOptions ParseCommandLine(std::string_view line);
// The drop-file type that configuration line 1 names, its name taken
// ignoring case ("PCB14" by default).
std::string DropTypeFromName(std::string_view dropFile);

// Defines the two local windows for the current BIGSTATUS: the caller window
// above, the status window on the bottom rows.
void DefineWindows();

// The door configuration file, left open after its fourth line.
dos::TextFile& ConfigFile();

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
void WritePcbSys14();
void WritePcbSys12();
void WriteDoorSys();
void WriteCallInfo();
void WriteDorInfo();
// The write-back that DROPTYPE selects, at the door exit. A drop file that is
// gone, was not read whole (DROPFILESHORT), ends early at exit or cannot be
// rewritten is reported on the local screen; the original stays intact and
// the exit goes on.
void WriteBackDropFile();

// The callback verification: the door's main line and its own state.
#pragma once

#include <string>
#include <vector>

#include "driver/platform/text.h"

// What the application keeps beside the session record.
struct AppState {
  std::string CURLEVEL;
  std::string DONE;
  std::vector<std::string> WCLINES;    // USERINFO.DAT, first 18 lines
  std::vector<std::string> DOORLINES;  // door.sys lines 1-31 (or 1-52)
  bool SHORTDOORSYS = false;
  std::string DOORLINE15;              // door.sys line 15 without leading blanks
  std::string USERFILE;
  std::string VERSIONTEXT, VERSIONLINE;
  dos::TextFile LOG;                   // the caller log, open from the level check on
};

extern AppState A;

// The program's main line. Never returns: the program ends inside it.
[[noreturn]] void DoorMain();
void ShowWelcome();
// The normal end of a session that reached the caller: closing credits, then
// the hang-up unless `hangUp` is false (the caller goes back to the BBS).
[[noreturn]] void EndSession(bool hangUp = true);
// The one error handler of the application (error 255 = carrier lost).
[[noreturn]] void ErrorHandler(int code);

// The level line shown on the sysop's bottom row.
std::string LevelLine();
// Appends one line to the caller log.
void WriteLog(const std::string& line);

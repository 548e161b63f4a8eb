// What session I/O keeps of the session beside the session record: fields
// no other layer reads. Emptied with the record (ResetSession).
#pragma once

#include <cstdint>
#include <string>

struct SessionIoState {
  // The column the next text shown starts at when CenterNext has centred it
  // (0: none pending).
  float CENTERCOL = 0;
  // "N": the next ShowText skips its look at the time left (a warning, or
  // the time-up words, is being shown).
  std::string TIMECHECK;
  // The last time warning given (5, 3, 1; 99 once the time is up).
  float TIMEWARNED = 0;
  // The command a macro runs, its argument and its result.
  std::string CMDNAME, CMDARG, CMDRESULT;
  // The day LOGOFFMINUTE's minute count starts from, as a Julian day number,
  // set together with it (StartTimeLimit). The count may run past 1439, so
  // TimeLeft needs the days gone by since then to read it after midnight.
  // 0: not known; the count is then read as one of the current day.
  int32_t LOGONDAY = 0;
  // 1 while "@Xb" or "@Xi" may have left blink or reverse on at the caller's
  // end: a colour sequence of intensity 1 keeps them, so the next colour
  // sequence sent to the caller starts with a reset.
  int16_t ATTRPENDING = 0;
  // The modem's escape characters ('+') at the end of what went to the
  // caller, fewer than three (the third is followed by a NUL).
  int16_t ESCAPERUN = 0;
  // 1 once the session's line was seen with its carrier: a caller has been
  // online. A carrier never seen means nobody called (the door started from
  // a shell, a BBS that ran it after the caller left).
  int16_t CARRIERSEEN = 0;
  // 1 when the carrier was lost before it was ever seen: nobody called.
  int16_t NOCALLER = 0;
};

// Session I/O's state of the one session of the run.
extern SessionIoState SIO;

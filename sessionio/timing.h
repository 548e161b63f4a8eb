// Time accounting, warnings and the sysop's status rows.
#pragma once

// Minutes left until LOGOFFMINUTE.
int TimeLeft();
// Gives the 5-, 3- and 1-minute warnings, or ends the session at 0
// (SessionEnd, time up; a lost carrier while it warns ends it too).
void TimeWarnings(int minutes);
// Gives back the whole minutes since `startSecond` (seconds of the day).
void CreditTime(long startSecond);
void DrawStatusLine();
// Sets LOGOFFMINUTE, TIMELEFT and STARTTIME from TIMEALLOWED and the clock,
// as every drop-file reader does once the file is read.
void StartTimeLimit();

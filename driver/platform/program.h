// Program end, exit handlers and signals.
//
// The programs end with exit code 0 on every ending. EndProgram unwinds to
// main (throws ProgramEnd), which runs the exit handlers in reverse order of
// registration and returns 0. SIGHUP, SIGTERM, SIGINT and SIGQUIT do not end the
// program by themselves: they raise the hang-up flag and make HangupFd()
// readable, so that every wait wakes and the door treats the signal as a loss
// of carrier. If the program has not ended a second after the signal (or a
// second signal arrives), the emergency restorers run, a line on standard
// error says "PROGRAM: forced exit: WHY", and the process exits with code 0
// at once.
#pragma once

#include <functional>

namespace dos {

struct ProgramEnd {};

// Ends the program (exit code 0): throws ProgramEnd.
[[noreturn]] void EndProgram();

// Registers a handler run at every ending, also when main returns through
// RunProgram after an exception. Handlers run once, newest first.
void AtProgramEnd(std::function<void()> handler);
// Runs the handlers now (idempotent). RunProgram calls it.
void RunExitHandlers();

// Registers an async-signal-safe restorer (tcsetattr and the like) for the
// forced exit after a signal. At most 16.
void AtEmergencyExit(void (*restore)());

// Installs the handlers for SIGHUP, SIGTERM, SIGINT and SIGQUIT (and ignores
// SIGPIPE).
void InstallSignalHandlers();
// True once a hang-up signal has arrived.
bool HangupRequested();
// A descriptor that becomes readable when a hang-up signal arrives.
int HangupFd();
// In a child process after fork(), before exec: puts back the default
// actions (SIGPIPE too, whose ignoring a child would otherwise inherit) and
// cancels a pending alarm. Async-signal-safe.
void ResetSignalsForChild();
// In a child that goes on by itself (fork without exec): a hang-up pipe of
// its own, so that a signal to the parent wakes nothing here; no hang-up
// pending.
void RenewHangupPipe();
// After `seconds` the hang-up flag rises as a hang-up signal raises it (and
// the forced exit follows a second later if the program has not ended by
// then): a bound on the rest of the run, whatever it waits for. 0 cancels.
void HangUpAfter(int seconds);
// For tests: raise or clear the hang-up flag.
void SetHangupForTest(bool on);

// True when descriptors `a` and `b` reach one and the same thing: one
// terminal (the same device number, whatever node or open reached it),
// else one file, pipe or socket (the same device and inode).
bool SameEndpoint(int a, int b);
// The session runs on descriptor `fd` (the caller's terminal or socket,
// a serial line). When standard error reaches the very same one, as where a
// BBS runs the door with its pseudo-terminal as all three, what the program
// writes there for the sysop would land on the caller's screen, inside the
// session: from then on, to the program's end, nothing more is written to
// standard error (the caller log and the sysop's screen keep their lines).
void NoteSessionDescriptor(int fd);
// True once standard error has been found to be the caller's (above).
// Async-signal-safe.
bool StandardErrorIsTheCallers();

// A program's only argument "--help" prints `usage`, "--version" prints
// `name` and its version; true when one of them was answered (the program
// then ends with 0 and does nothing else).
bool AnswerHelpOrVersion(int argc, char** argv, const char* name, const char* usage);

// Runs `body` with the exit handlers and signal handling in place and returns
// the program's exit code (always 0). ProgramEnd ends it normally; any other
// escaping exception is reported on stderr and also ends with 0.
int RunProgram(const std::function<void()>& body);

}  // namespace dos

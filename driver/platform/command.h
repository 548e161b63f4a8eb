// A program run without a shell, for a bounded time: the sysop's hook after
// a verification.
#pragma once

#include <string>
#include <vector>

namespace dos {

struct CommandResult {
  bool started = false;
  std::string error;     // why it did not start (strerror of the exec)
  int exitStatus = -1;   // its exit code, -1 when a signal ended it
  int signal = 0;        // the signal that ended it, 0 when it exited
  bool timedOut = false; // ended by the door after `seconds`
  std::string output;    // standard output and error together, at most the limit
  bool outputCut = false;
  int pid = 0;           // the program's, which was its group's number too
};

// Runs `words` (the program, found on PATH when it has no slash, and its
// arguments, each passed as it is) in a process group of its own, standard
// input from /dev/null, standard output and error into the result. After
// `seconds` the group gets SIGTERM, and SIGKILL two seconds later; once the
// program has ended, whatever it left running in its group is killed too,
// so that nothing of it outlives the call. Blocks until then; a hang-up
// signal of the door's does not cut it short (the forced exit kills the
// group). Keeps at most `outputLimit` bytes of its output.
CommandResult RunCommand(const std::vector<std::string>& words, int seconds, std::size_t outputLimit);

}  // namespace dos

// A process that goes on after the one its parent (a BBS) started has
// ended: a session of its own, without the parent's descriptors.
#pragma once

#include <sys/types.h>

#include <string>

namespace dos {

// Notes the descriptors the program was started with (the BBS's): called
// first thing in main, before the program opens anything itself.
void NoteInheritedDescriptors();

// Forks. The child leaves the parent's session and process group (setsid:
// no controlling terminal, so neither the terminal's hang-up nor a signal
// to the BBS's process group reaches it), ignores SIGHUP, has a hang-up pipe
// of its own (a signal to the parent wakes nothing in it), /dev/null for
// standard input, output and error, closes every other descriptor noted at
// the start that is still the file it was, and then waits (at most
// `waitSeconds`) until the parent has ended, so that what follows happens
// once the BBS has its caller back. The child gets 0; the parent the
// child's pid, or -1 with `error` when there is none.
// Only for a program with no other thread running.
pid_t Detach(int waitSeconds, std::string& error);

}  // namespace dos

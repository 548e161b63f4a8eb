// The callback of a caller who came over a connection (a BBS's socket, its
// terminal): it goes out on the dial-out line, and the BBS must not be in
// its way. A BBS ends the door's process once the caller's side closes (or
// kills it then), deletes the drop file when that process ends, and keeps
// its caller as long as it runs. So the callback goes on in a process of
// its own, out of the BBS's session and process group and without its
// descriptors, and the process the BBS started hangs up and returns at
// once: the BBS logs the caller off, the gateway hangs up, and the line is
// free for the call back.
//
// One node's callbacks never overlap: each holds a lock of its node (one
// byte of VERIDIAL.CBK) from before the caller is told of it to its end.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <string>

#include "app/app.h"
#include "driver/platform/appendlock.h"
#include "driver/platform/detach.h"
#include "driver/platform/errors.h"
#include "driver/platform/places.h"
#include "driver/platform/program.h"
#include "driver/platform/unique_fd.h"
#include "driver/windows/console.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/colors.h"
#include "sessionio/output.h"

namespace {

constexpr char kCallbackLockFile[] = "VERIDIAL.CBK";
// How long the BBS's process may take to end before the callback goes on
// anyway.
constexpr int kParentEndSeconds = 10;

// The node's lock: an open-file-description lock, which the callback's own
// process shares with the one that took it and keeps after it has ended.
// Held until the program ends.
dos::UniqueFd g_nodeLock;

std::string NodeText() { return std::to_string(std::lround(S.NODE)); }

}  // namespace

void TakeNodeCallbackLock() {
  // A lock file by the rule of the door's others (driver/platform/appendlock.h):
  // one that another user put at the name is never opened, so no one else
  // can hold a node's byte.
  const dos::FilePlace place(kCallbackLockFile, dos::FilePlace::Last::Entry);
  place.RequireSafeDirectory();
  dos::UniqueFd fd = dos::TakeLockFile(place, kCallbackLockFile, nullptr, true, [](int fd) {
    struct flock lock {};
    lock.l_type = F_WRLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = std::max(0L, std::lround(S.NODE));
    lock.l_len = 1;
    if (fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
    if (errno != EAGAIN && errno != EACCES) throw dos::DosError(70, std::string(kCallbackLockFile) + ": cannot be locked");
    return false;
  });
  if (fd) {
    g_nodeLock = std::move(fd);
    return;
  }
  NewLines(2);
  ShowText("Sorry, a callback of this node is still under way.", {.colour = kYellow, .breaks = 1});
  ShowText("Please call again in a few minutes.", {.colour = kYellow, .breaks = 1});
  WriteLog("No callback: another callback of node " + NodeText() + " is under way");
  LogRefusal("another callback of this node under way");
  EndSession(false);
}

void HandOffCallback() {
  // The port lets the connection go as it stands; the caller still hears
  // from nobody until the hang-up below.
  ReleaseConnection();
  std::string error;
  const pid_t pid = dos::Detach(kParentEndSeconds, error);
  if (pid < 0) {
    // No process of its own: the callback goes on here, and the BBS may
    // cut it short.
    WriteLog("The callback stays in the BBS's process: " + error);
    HangUpConnection();
    return;
  }
  if (pid > 0) {
    WriteLog("The callback goes on in process " + std::to_string(pid) + ", detached from the BBS");
    A.ENDINGLOGGED = true;  // the callback's own process logs how it ends
    CloseAllFiles();
    HangUpConnection();
    dos::EndProgram();
  }
  SetHandedOff(true);
  win::ConsoleForget();
  ForgetConnection();
  dos::HangUpAfter(kHandedOffSeconds);
}

// The abnormal endings of a session: the caller's carrier gone (or the BBS's
// hang-up signal), the sysop's F8 that sends the caller back to the BBS, the
// keyboard time-out and the time limit. Session I/O finds them and raises a
// SessionEnd where it finds them; the calls that may raise one say so. The
// framework's RunDoor turns one into the door exit (CloseDoor); the
// application takes a lost caller itself while TRAPCARRIER is 1 (DoorMain).
#pragma once

#include <exception>

enum class EndReason { CarrierLost, SysopReturn, KeyboardTimeout, TimeUp };

class SessionEnd : public std::exception {
 public:
  SessionEnd(EndReason reason, bool toApplication) : reason_(reason), toApplication_(toApplication) {}
  EndReason reason() const noexcept { return reason_; }
  // A lost caller or F8 while the application traps them (TRAPCARRIER 1):
  // its own handler ends the session. Every other ending is the door exit.
  bool ToApplication() const noexcept { return toApplication_; }
  // "carrier lost" for a lost caller and F8, as the error it stands for.
  const char* what() const noexcept override;

 private:
  EndReason reason_;
  bool toApplication_;
};

// Raises the ending. A lost caller and F8 leave CARRIERLOST 1 for the
// door exit, 0 when the application takes them.
[[noreturn]] void EndSessionFor(EndReason reason);

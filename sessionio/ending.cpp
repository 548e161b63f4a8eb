#include "sessionio/ending.h"

#include "session/session.h"

const char* SessionEnd::what() const noexcept {
  switch (reason_) {
    case EndReason::KeyboardTimeout: return "keyboard time-out";
    case EndReason::TimeUp: return "time up";
    default: return "carrier lost";
  }
}

void EndSessionFor(EndReason reason) {
  // F8 ends as a lost caller does: the exit writes nothing over what the
  // application wrote into the BBS's files (KEEPDROPFILE).
  const bool lost = reason == EndReason::CarrierLost || reason == EndReason::SysopReturn;
  const bool toApplication = lost && S.TRAPCARRIER == 1;
  if (lost) S.CARRIERLOST = toApplication ? 0 : 1;
  throw SessionEnd(reason, toApplication);
}

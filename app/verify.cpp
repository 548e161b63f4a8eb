// The verification flow that follows the welcome screen.
#include <string>

#include "app/app.h"
#include "driver/serial/serial.h"
#include "framework/door.h"
#include "sessionio/macros.h"

void VerifyCaller() {
  ShowFile("WELCOME", 1, 1, 1);
  // Before the caller types a number that could not be called back.
  // (A dial-out "line" that is a connection again could not dial either.)
  if (StreamSession() && (DialOutDevice().empty() || com::ComStreamDevice(DialOutDevice())))
    RefuseStreamCallback();
  std::string ldflag;  // "Y": an in-area number the caller says is long distance
  do {
    EnterNumber(ldflag);
    SearchNumbers();
  } while (AskReenter());
  Callback(ldflag);
}

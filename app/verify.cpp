// The verification flow that follows the welcome screen.
#include <string>

#include "app/app.h"
#include "sessionio/macros.h"

void VerifyCaller() {
  ShowFile("WELCOME", 1, 1, 1);
  std::string ldflag;  // "Y": an in-area number the caller says is long distance
  do {
    EnterNumber(ldflag);
    SearchNumbers();
  } while (AskReenter());
  Callback(ldflag);
}

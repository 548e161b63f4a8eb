// veridial: the callback-verifier door. Its command line is the door's own:
// the configuration file name, then options.
#include <string>

#include "app/app.h"
#include "driver/platform/program.h"
#include "framework/door.h"

int main(int argc, char** argv) {
  std::string line;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) line += ' ';
    line += argv[i];
  }
  SetCommandLine(line);
  return dos::RunProgram([] { DoorMain(); });
}

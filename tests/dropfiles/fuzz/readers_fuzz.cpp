// Fuzz target: every drop-file reader, then its write-back, over one random
// file. A reader may end the program (a port that cannot be had, a missing
// file); nothing may crash, hang or leave an exception other than the
// program's end.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "driver/platform/clock.h"
#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"

namespace {

constexpr int kPorts = 16;  // every port the driver knows: none reaches a real device

struct Bench {
  std::string dir;
  dos::FakeClock clock{12, 0, 0};
  std::vector<std::shared_ptr<com::testing::MockDevice>> lines;

  Bench() {
    char tmpl[] = "/tmp/veridial-fuzz-XXXXXX";
    if (!mkdtemp(tmpl)) abort();
    dir = tmpl;
    dos::SetClock(&clock);
    com::testing::SetLockDir(dir);
    for (int p = 1; p <= kPorts; ++p) {
      lines.push_back(std::make_shared<com::testing::MockDevice>());
      std::string name = "fuzz" + std::to_string(p);
      com::testing::RegisterMock(name, lines.back());
      setenv(("VERIDIAL_COM" + std::to_string(p)).c_str(), ("mock:" + name).c_str(), 1);
    }
  }
};

Bench& TheBench() {
  static Bench b;
  return b;
}

struct Type {
  const char* dropType;
  const char* name;
  void (*read)(std::string_view, std::string_view);
};

const Type kTypes[] = {
    {"DOORSYS", "DOOR.SYS", ReadDoorSys},       {"WILDCAT", "CALLINFO.BBS", ReadCallInfo},
    {"RBBS", "DORINFO1.DEF", ReadDorInfo},      {"PCB14", "PCBOARD.SYS", ReadPcbSys14},
    {"PCB121", "PCBOARD.SYS", ReadPcbSys12},
};

void Put(const std::string& path, const uint8_t* data, size_t size) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bench& b = TheBench();
  for (const Type& t : kTypes) {
    const std::string path = b.dir + "/" + t.name;
    Put(path, data, size);
    ResetSession();
    win::WinResetAll();
    DefineWindows();  // as the start-up does
    S.SYSOPFIRST = "SAM";
    S.SYSOPLAST = "SYSOP";
    S.DROPTYPE = t.dropType;
    S.DROPFILE = path;
    b.clock.Set(12, 0, 0);
    bool ended = false;
    try {
      t.read("", "");
    } catch (const dos::ProgramEnd&) {
      ended = true;
    }
    if (!ended) {
      // The write-back reads the file again as it is at exit.
      Put(path, data, size);
      WriteBackDropFile();
    }
    int err = 0;
    for (int p = 1; p <= kPorts; ++p) com::ComClose(p, err);
  }
  return 0;
}

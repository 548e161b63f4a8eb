// CPU of the door's waits in a remote session, through the virtual modem
// exchange, while the port has things to tell:
//   1. a 40-second WaitSeconds with IGNORECARRIER 1 while the caller's side
//      sends a byte every 100 ms (the callback waits so while the modem's
//      result codes arrive);
//   2. the waits of the ending as EndSession runs them (WaitSent, 2 seconds,
//      DTR off, 3 seconds) with IGNORECARRIER 1, a caller's key pending, and
//      DCD dropping when the modem hangs up;
//   3. the real door: from the caller's number (one verified before, with
//      one more key left pending) to its exit, the refusal and the ending's
//      waits included.
// A wait that spins costs about a second of CPU per second; one that blocks
// costs nothing measurable.
//
//   door_wait_bench PATH-TO-VMODEM PATH-TO-VERIDIAL [RATE]
#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "bench/door/call.h"
#include "bench/results.h"
#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"

namespace {

namespace fs = std::filesystem;
using bench::Call;
using bench::ReadUntil;
using Clock = std::chrono::steady_clock;

double Cpu(int who) {
  rusage u{};
  getrusage(who, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

void Report(const char* what, double wall, double door, double process) {
  std::printf("%s\n  %.1f s: door's thread %.3f s of CPU (%.2f %% of a core), process %.3f s\n",
              what, wall, door, 100 * door / wall, process);
}

// Runs `body` and reports the CPU the door's thread and the whole process
// (the driver's service thread included) used meanwhile; the process's is
// the figure recorded as `name`.
void Measure(const std::string& name, const char* what, const std::function<void()>& body) {
  const double self = Cpu(RUSAGE_SELF), thread = Cpu(RUSAGE_THREAD);
  const auto start = Clock::now();
  body();
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double process = Cpu(RUSAGE_SELF) - self;
  Report(what, wall, Cpu(RUSAGE_THREAD) - thread, process);
  bench::Record(name + "_cpu_s", process);
  bench::Record(name + "_wall_s", wall);
}

int InProcess(const char* vmodem, const std::string& rate) {
  Call call;
  if (!call.Start(vmodem, rate)) {
    std::fprintf(stderr, "no call\n");
    return 1;
  }
  setenv("VERIDIAL_COM1", call.Com1().c_str(), 1);
  int err = 0;
  win::WinDefine(1, 0, 1, 1, 23, 80, err);
  S.CURWINDOW = 1;
  S.BAUD = std::atoi(rate.c_str());
  S.COMNUM = 1;
  S.DATABITS = 8;
  S.LOGOFFMINUTE = 3000;
  S.TRAPCARRIER = 0;
  OpenComPort("", "");

  // The caller's side types from another process, so that only the door and
  // its driver count in this one.
  const pid_t typist = fork();
  if (typist == 0) {
    for (int i = 0; i < 400; ++i) {
      if (write(call.caller, "x", 1) != 1) break;
      usleep(100000);
    }
    _exit(0);
  }
  S.IGNORECARRIER = 1;
  Measure("wait40", "WaitSeconds 40 with IGNORECARRIER 1, the caller's side sending a byte every 100 ms",
          [] { WaitSeconds(40); });
  waitpid(typist, nullptr, 0);

  if (write(call.caller, "k", 1) != 1) return 1;
  usleep(300000);  // the key is in the receive ring, unread
  Measure("ending",
          "EndSession's waits (WaitSent, 2 s, DTR off, 3 s), a caller's key pending, DCD dropping", [] {
    WaitSent();
    WaitSeconds(2);
    SetDTR(0);
    WaitSeconds(3);
  });
  int dcd = 0, ri = 0, dsr = 0, cts = 0, c1 = 0, c2 = 0, c3 = 0, c4 = 0;
  com::ComModemStatus(1, dcd, ri, dsr, cts, c1, c2, c3, c4, err);
  std::printf("  DCD after the hang-up: %d\n", dcd);
  com::ComClose(1, err);
  return 0;
}

// /proc/PID/stat: user and system time of a process, in seconds.
double ProcessCpu(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(f)), {});
  const auto close = stat.rfind(')');
  if (close == std::string::npos) return 0;
  char state = 0;
  unsigned long utime = 0, stime = 0;
  std::sscanf(stat.c_str() + close + 2, "%c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %lu %lu", &state,
              &utime, &stime);
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

int RealDoor(const char* vmodem, const char* veridial, const std::string& rate) {
  Call call;
  if (!call.Start(vmodem, rate)) {
    std::fprintf(stderr, "no call\n");
    return 1;
  }
  const fs::path dir = fs::temp_directory_path() / ("veridial-wait-bench-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "DOOR.CFG", std::ios::binary)
      << (dir / "DOOR.SYS").string() << "\r\nBench BBS\r\nPat\r\nSysop\r\nCALLERS.LOG\r\nGAP\r\n"
      << dir.string() << "\r\n312\r\n1\r\nN\r\nY\r\nx\r\n10,20\r\n";
  const char* lines[] = {"COM1:", rate.c_str(), "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE",
                         "CHICAGO, IL", "312 555-0123", "312 555-0124", "SECRET", "10", "5",
                         "01-01-93", "3600", "60", "GR", "23", "Y", "1,2,3", "1", "12/31/99", "7",
                         "Z", "0", "0", "0", "9999"};
  {
    std::ofstream sys(dir / "DOOR.SYS", std::ios::binary);
    for (const char* l : lines) sys << l << "\r\n";
  }
  // The number the caller gives is there already: the door refuses it and ends.
  std::ofstream(dir / "VERIDIAL.NUM", std::ios::binary) << "\"3125550123\",\"MARY ROE\"\r\n";
  const std::string com1 = "VERIDIAL_COM1=" + call.Com1();
  const std::string program = fs::absolute(veridial).string();
  const pid_t door = fork();
  if (door == 0) {
    if (chdir(dir.c_str()) != 0) _exit(127);
    const int null = open("/dev/null", O_RDWR);
    const int err = open("door.err", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(null, 0);
    dup2(null, 1);
    dup2(err, 2);
    putenv(const_cast<char*>(com1.c_str()));
    execl(program.c_str(), "veridial", "DOOR.CFG", static_cast<char*>(nullptr));
    _exit(127);
  }
  int rc = 1;
  // The welcome's prompt, the missing WELCOME file's prompt, the area code.
  bool atNumber = ReadUntil(call.caller, "Press [", 60000) && write(call.caller, " ", 1) == 1 &&
                  ReadUntil(call.caller, "Press [", 30000) && write(call.caller, " ", 1) == 1 &&
                  ReadUntil(call.caller, "Area code : ", 30000);
  if (atNumber) {
    usleep(500000);  // the prompt is waiting
    const double before = ProcessCpu(door);
    const auto start = Clock::now();
    const int ended = static_cast<int>(syscall(SYS_pidfd_open, door, 0));
    pollfd p{ended, POLLIN, 0};
    const std::string keys = "312\r555\r0123\rk";
    if (write(call.caller, keys.data(), keys.size()) != static_cast<ssize_t>(keys.size()) || ended < 0 ||
        poll(&p, 1, 30000) != 1) {
      std::fprintf(stderr, "the door did not end within 30 s of the caller's number\n");
      kill(door, SIGKILL);
      waitpid(door, nullptr, 0);
    } else {
      int status = 0;
      rusage ru{};
      wait4(door, &status, 0, &ru);
      const double wall = std::chrono::duration<double>(Clock::now() - start).count();
      const double total = ru.ru_utime.tv_sec + ru.ru_stime.tv_sec +
                           (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
      std::printf("The real door's ending: the number refused, closing credits, 2 s, hang-up, 3 s "
                  "(a caller's key pending)\n"
                  "  %.1f s: %.3f s of CPU (%.2f %% of a core)\n",
                  wall, total - before, 100 * (total - before) / wall);
      bench::Record("door_ending_cpu_s", total - before);
      bench::Record("door_ending_wall_s", wall);
      rc = 0;
    }
    if (ended >= 0) close(ended);
  } else {
    std::ifstream err(dir / "door.err");
    std::fprintf(stderr, "the door's number prompt did not come; its errors:\n%s\n",
                 std::string((std::istreambuf_iterator<char>(err)), {}).c_str());
    kill(door, SIGKILL);
    waitpid(door, nullptr, 0);
  }
  fs::remove_all(dir);
  return rc;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: %s PATH-TO-VMODEM PATH-TO-VERIDIAL [RATE]\n", argv[0]);
    return 2;
  }
  const std::string rate = argc > 3 ? argv[3] : "115200";
  int rc = 1;
  // The driver's exit handlers stop its service threads.
  dos::RunProgram([&] { rc = InProcess(argv[1], rate); });
  if (rc != 0) return rc;
  return RealDoor(argv[1], argv[2], rate);
}

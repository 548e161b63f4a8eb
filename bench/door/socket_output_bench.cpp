// Output on a socket session against cat through the same socket: the door's
// texts to the caller (SendText, a line and its line break at a time, as the
// door sends them) through the serial driver onto a loopback TCP connection
// handed over as a BBS hands one to a door (fd:N), and cat writing the same
// bytes into the same kind of connection. The far end of each reads
// everything as fast as it comes, in a process of its own. Measured: the CPU
// (user and system) per byte, the door's from its own process (both of the
// port's threads) over the sending, cat's from wait4 less that of a cat of
// one line (its start-up). The two are interleaved over five rounds; the
// medians are recorded.
//
//   socket_output_bench
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bench/results.h"
#include "driver/platform/program.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"
#include "tests/support/listener.h"

namespace {

constexpr long kBytes = 8L << 20;  // per round
constexpr int kRounds = 5;

double Cpu(const rusage& u) {
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double SelfCpu() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return Cpu(u);
}

// A loopback TCP connection: the sending end and, in a child process that
// reads it to its end, the other; the child's pid.
int Connection(pid_t& readerPid) {
  doortest::Listener listener;
  const int far = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(listener.port()));
  if (connect(far, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  const int near = listener.Accept(std::chrono::seconds(10), true);  // inheritable: cat gets it
  readerPid = fork();
  if (readerPid == 0) {
    close(near);
    static char buf[1 << 20];
    while (read(far, buf, sizeof buf) > 0) {
    }
    _exit(0);
  }
  close(far);
  return near;
}

void EndReader(int fd, pid_t reader) {
  shutdown(fd, SHUT_WR);
  close(fd);
  waitpid(reader, nullptr, 0);
}

// cat of `file` into a fresh connection: its CPU seconds.
double Cat(const std::string& file) {
  pid_t reader = -1;
  const int fd = Connection(reader);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    execlp("cat", "cat", file.c_str(), static_cast<char*>(nullptr));
    _exit(127);
  }
  int status = 0;
  rusage u{};
  wait4(pid, &status, 0, &u);
  EndReader(fd, reader);
  return Cpu(u);
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int Bench() {
  const std::string line = [] {
    std::string l;
    for (int i = 0; i < 78; ++i) l += static_cast<char>(32 + (i * 7) % 95);
    return l;
  }();
  const long lines = kBytes / 80;
  const std::filesystem::path dir = std::filesystem::temp_directory_path() /
                                    ("veridial-socket-output-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  const std::string big = (dir / "big").string(), small = (dir / "small").string();
  {
    std::ofstream b(big, std::ios::binary), s(small, std::ios::binary);
    for (long i = 0; i < lines; ++i) b << line << "\r\n";
    s << line << "\r\n";
  }

  // The door's side: a remote session on COM1, the connection its port.
  pid_t reader = -1;
  const int fd = Connection(reader);
  setenv("VERIDIAL_COM1", ("fd:" + std::to_string(fd)).c_str(), 1);
  int err = 0;
  win::WinDefine(1, 0, 1, 1, 23, 80, err);
  S.CURWINDOW = 1;
  S.BAUD = 38400;
  S.COMNUM = 1;
  S.DATABITS = 8;
  S.LOGOFFMINUTE = 3000;
  OpenComPort("", "");

  std::vector<double> door, cat;
  for (int round = 0; round < kRounds; ++round) {
    const double before = SelfCpu();
    for (long i = 0; i < lines; ++i) {
      SendText(line);
      SendText("\r\n");
    }
    WaitSent();
    door.push_back((SelfCpu() - before) / (lines * 80.0));
    const double c = Cat(big) - Cat(small);
    cat.push_back(c / ((lines - 1) * 80.0));
  }
  EndReader(fd, reader);
  std::filesystem::remove_all(dir);
  const double doorNs = Median(door) * 1e9, catNs = Median(cat) * 1e9;
  std::printf("output on a socket session, %ld bytes a round, %d rounds interleaved\n", lines * 80, kRounds);
  std::printf("  CPU per byte: the door's texts %.2f ns, cat %.2f ns (ratio %.2f)\n", doorNs, catNs,
              doorNs / catNs);
  std::printf("target: at most 2 times cat's\n");
  bench::Record("socket_output_door_ns_per_byte", doorNs);
  bench::Record("socket_output_cat_ns_per_byte", catNs);
  return 0;
}

int main() {
  int rc = 1;
  // The driver's exit handlers stop its service threads.
  dos::RunProgram([&] { rc = Bench(); });
  return rc;
}

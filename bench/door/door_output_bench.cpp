// The door's output to a caller through the virtual modem exchange: the rate
// at which text shown with ShowCodedText reaches the caller, against the
// line rate.
//
//   door_output_bench PATH-TO-VMODEM [RATE]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "driver/platform/program.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "framework/session.h"
#include "sessionio/output.h"

namespace {

using Clock = std::chrono::steady_clock;

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(port));
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  return fd;
}

bool ReadUntil(int fd, const std::string& want, int ms) {
  std::string got;
  const auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count();
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, static_cast<int>(left)) <= 0) return false;
    char b[4096];
    const ssize_t r = read(fd, b, sizeof b);
    if (r <= 0) return false;
    got.append(b, static_cast<size_t>(r));
  }
  return true;
}

}  // namespace

int Bench(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-VMODEM [RATE]\n", argv[0]);
    return 2;
  }
  const int rate = argc > 2 ? std::atoi(argv[2]) : 115200;
  const std::string r = std::to_string(rate);
  int out[2];
  if (pipe(out) != 0) return 1;
  const pid_t vm = fork();
  if (vm == 0) {
    dup2(out[1], 1);
    const std::string a = "5551000:rfc2217:0:" + r + ":ATS0=1", b = "5552000:raw:0:" + r;
    execl(argv[1], "vmodem", "--line", a.c_str(), "--line", b.c_str(), "--ring-interval", "0.2",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  close(out[1]);
  FILE* ready = fdopen(out[0], "r");
  int bbsPort = 0, callerPort = 0;
  for (int i = 0; i < 2; ++i) {
    char number[32], kind[16], addr[64];
    if (std::fscanf(ready, "%31s %15s %63s", number, kind, addr) != 3) return 1;
    const int port = std::atoi(std::strrchr(addr, ':') + 1);
    (std::string(number) == "5551000" ? bbsPort : callerPort) = port;
  }
  const int caller = Connect(callerPort);
  const std::string dial = "ATDT5551000\r";
  if (write(caller, dial.data(), dial.size()) < 0 || !ReadUntil(caller, "CONNECT", 10000)) {
    std::fprintf(stderr, "no call\n");
    return 1;
  }

  // The door's side: a remote session on COM1.
  const std::string url = "rfc2217://127.0.0.1:" + std::to_string(bbsPort);
  setenv("VERIDIAL_COM1", url.c_str(), 1);
  int err = 0;
  win::WinDefine(1, 0, 1, 1, 23, 80, err);
  S.CURWINDOW = 1;
  S.BAUD = rate;
  S.COMNUM = 1;
  S.DATABITS = 8;
  S.LOGOFFMINUTE = 3000;
  OpenComPort("", "");

  const long total = static_cast<long>(rate) / 10 * 10;  // about ten seconds of line time
  std::atomic<long> received{0};
  Clock::time_point first{}, last{};
  std::thread reader([&] {
    char buf[65536];
    while (received < total) {
      pollfd p{caller, POLLIN, 0};
      if (poll(&p, 1, 20000) <= 0) break;
      const ssize_t n = read(caller, buf, sizeof buf);
      if (n <= 0) break;
      if (received == 0) first = Clock::now();
      received += n;
      last = Clock::now();
    }
  });
  const std::string line(78, 'x');
  try {
    for (long sent = 0; sent < total; sent += 80) {
      ShowCodedText(line);
      SendText("\r\n");
    }
    WaitSent();
  } catch (...) {
    std::fprintf(stderr, "the session ended early (carrier lost?)\n");
    shutdown(caller, SHUT_RDWR);
    reader.join();
    return 1;
  }
  reader.join();
  const double secs = std::chrono::duration<double>(last - first).count();
  // The first byte's own time is not in the interval: count one byte less.
  const double bits = (received - 1) * 10.0 / secs;
  std::printf("door output at %d bit/s: %ld bytes in %.2f s = %.0f bit/s, %.1f %% of the line rate\n",
              rate, received.load(), secs, bits, 100.0 * bits / rate);
  kill(vm, SIGTERM);
  waitpid(vm, nullptr, 0);
  return received == total ? 0 : 1;
}

int main(int argc, char** argv) {
  int rc = 1;
  // The driver's exit handlers stop its service threads.
  dos::RunProgram([&] { rc = Bench(argc, argv); });
  return rc;
}

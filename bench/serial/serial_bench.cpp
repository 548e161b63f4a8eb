// Serial driver benchmarks through the virtual modem exchange at 115200 bit/s:
// throughput of ComSend to a caller, the delay from a caller's byte to
// ComRxCount counting it, and the CPU an open idle port costs.
//
//   serial_bench PATH-TO-VMODEM
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "bench/results.h"
#include "driver/serial/serial.h"

namespace {

using Clock = std::chrono::steady_clock;

double Seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

// Sums user and system time over all threads of the process, so the work of the driver's service
// thread counts too. A single reading means little; the idle test takes the difference of two.
double CpuSeconds() {
  rusage u;
  getrusage(RUSAGE_SELF, &u);
  return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

int Connect(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(port);
  if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  // Without this, TCP may hold back a small write until earlier data is acknowledged, which would
  // distort the delay measured for single bytes.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Searches all of `got` after each read, so a word split across two reads is still found. The
// deadline is set once, so bytes trickling in don't extend it.
bool ReadUntil(int fd, const std::string& want, std::string& got, int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (got.find(want) == std::string::npos) {
    int left = static_cast<int>(std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now()).count());
    pollfd p{fd, POLLIN, 0};
    if (left <= 0 || poll(&p, 1, left) <= 0) return false;
    char b[4096];
    ssize_t r = read(fd, b, sizeof b);
    if (r <= 0) return false;
    got.append(b, r);
  }
  return true;
}

int Dcd() {
  int d, x, err;
  com::ComModemStatus(1, d, x, x, x, x, x, x, x, err);
  return d;
}

bool WaitCarrier(int ms) {
  auto end = Clock::now() + std::chrono::milliseconds(ms);
  while (!Dcd()) {
    if (Clock::now() > end) return false;
    // The wait is capped at 100 ms, so the status and the deadline are checked again even when no
    // event comes.
    pollfd p{com::ComEventFd(1), POLLIN, 0};
    poll(&p, 1, 100);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: serial_bench PATH-TO-VMODEM\n");
    return 2;
  }
  // A write to a closed socket then returns an error, which the checks on write can handle,
  // instead of ending the process.
  signal(SIGPIPE, SIG_IGN);
  int out[2];
  if (pipe(out) != 0) return 1;
  pid_t vm = fork();
  if (vm == 0) {
    dup2(out[1], 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execl(argv[1], argv[1], "--line", "100:rfc2217:0:115200:ATS0=1", "--line", "200:raw:0:115200",
          "--ring-interval", "0.2", static_cast<char*>(nullptr));
    _exit(127);
  }
  // With the parent's copy of the write end closed, the read below sees end of file if the
  // exchange exits before reporting its ports.
  close(out[1]);
  int doorPort = 0, callerPort = 0;
  std::string lines;
  // Counts complete lines, not reads: one read may bring half a line or both, and the unfinished
  // rest stays in `lines`.
  for (int n = 0; n < 2;) {
    char b[256];
    ssize_t r = read(out[0], b, sizeof b);
    if (r <= 0) {
      std::fprintf(stderr, "vmodem did not start\n");
      return 1;
    }
    lines.append(b, r);
    size_t nl;
    while ((nl = lines.find('\n')) != std::string::npos) {
      std::string l = lines.substr(0, nl);
      lines.erase(0, nl + 1);
      int port = std::atoi(l.substr(l.rfind(':') + 1).c_str());
      (l.find("rfc2217") != std::string::npos ? doorPort : callerPort) = port;
      ++n;
    }
  }
  std::string url = "rfc2217://127.0.0.1:" + std::to_string(doorPort);
  setenv("VERIDIAL_COM1", url.c_str(), 1);
  int err;
  com::ComOpen(1, -1152, 0, 1, 8, err);
  if (err) {
    std::fprintf(stderr, "ComOpen: %d %s\n", err, com::ComLastError(1).c_str());
    return 1;
  }
  int caller = Connect(callerPort);
  std::string heard;
  // Checked in order: the dial string goes out whole, the caller reads CONNECT, then the door's
  // own port shows carrier.
  if (write(caller, "ATDT100\r", 8) != 8 || !ReadUntil(caller, "CONNECT", heard, 10000) ||
      !WaitCarrier(10000)) {
    std::fprintf(stderr, "no call\n");
    return 1;
  }
  // Let the door's own CONNECT line arrive, then forget it.
  pollfd pe{com::ComEventFd(1), POLLIN, 0};
  poll(&pe, 1, 500);
  com::ComClearRx(1, err);

  // 1. Throughput: 128 KiB through the transmit ring, the caller reading.
  const size_t total = 128 * 1024;
  std::string chunk(4096, 'x');
  size_t queued = 0, received = 0;
  Clock::time_point first{}, last{};
  while (received < total) {
    while (queued < total) {
      int sent, waiting;
      com::ComTxStatus(1, sent, waiting, err);
      // A chunk is sent only if it fits whole beside what is waiting, which is why `queued` can
      // grow by the full chunk. The total is exactly 32 chunks.
      if (waiting + static_cast<int>(chunk.size()) > com::kRingSize) break;
      com::ComSend(1, chunk, err);
      queued += chunk.size();
    }
    // Wakes for bytes at the caller or for a port event, and either way the loop then tries to top
    // up the ring.
    pollfd p[2] = {{caller, POLLIN, 0}, {com::ComEventFd(1), POLLIN, 0}};
    poll(p, 2, 1000);
    if (p[0].revents & POLLIN) {
      char b[65536];
      ssize_t r = read(caller, b, sizeof b);
      if (r <= 0) break;
      // The clock starts at the first arrival, so the time taken to fill the ring and get going is
      // left out.
      if (received == 0) first = Clock::now();
      received += r;
      last = Clock::now();
    }
  }
  double secs = Seconds(last - first);
  // For example, 11521 bytes with 1 s between first and last read give 11520 * 10 / 1 = 115200
  // bit/s.
  double bps = (received - 1) * 10.0 / secs;  // 8N1: ten bit times per byte
  std::printf("throughput: %zu bytes in %.3f s = %.0f bit/s (%.1f%% of 115200)\n", received, secs,
              bps, 100.0 * bps / 115200);
  bench::Record("serial_throughput_bps", bps);

  // 2. Delay from a byte leaving the caller to ComRxCount counting it.
  std::vector<double> us;
  for (int i = 0; i < 300; ++i) {
    // Emptying the ring each round means that a count above zero can only come from a byte that
    // arrived afterwards.
    com::ComClearRx(1, err);
    int n;
    com::ComRxCount(1, n, err);
    auto t0 = Clock::now();
    if (write(caller, "k", 1) != 1) break;
    // An event need not mean a received byte, so only the count ends the wait.
    for (;;) {
      pollfd p{com::ComEventFd(1), POLLIN, 0};
      poll(&p, 1, 1000);
      com::ComRxCount(1, n, err);
      if (n > 0) break;
    }
    us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    // With no descriptors this is a plain 10 ms sleep, which keeps the samples apart.
    poll(nullptr, 0, 10);
  }
  // The figures are picked by position: with all 300 samples, index 150 is the median and 297 the
  // 99th percentile.
  std::sort(us.begin(), us.end());
  std::printf("caller byte to ComRxCount: median %.0f us, 99th percentile %.0f us (%zu samples)\n",
              us[us.size() / 2], us[us.size() * 99 / 100], us.size());
  bench::Record("serial_rx_median_us", us[us.size() / 2]);
  bench::Record("serial_rx_p99_us", us[us.size() * 99 / 100]);

  // 3. CPU of an open idle port during a call: the door at a prompt waits
  // on the event descriptor with a one-second time-out.
  double c0 = CpuSeconds();
  auto w0 = Clock::now();
  // The time is checked only between polls, so the run can last up to about a second over 10 s;
  // the percentage therefore divides by the measured time.
  while (Seconds(Clock::now() - w0) < 10) {
    pollfd p{com::ComEventFd(1), POLLIN, 0};
    poll(&p, 1, 1000);
    int n;
    com::ComRxCount(1, n, err);
    Dcd();
  }
  double cpu = CpuSeconds() - c0;
  const double wall = Seconds(Clock::now() - w0);
  std::printf("idle open port, 10 s at a prompt: %.4f s CPU (%.3f%%)\n", cpu, 100.0 * cpu / wall);
  bench::Record("serial_idle_cpu_s", cpu);
  bench::Record("serial_idle_wall_s", wall);

  com::ComClose(1, err);
  close(caller);
  kill(vm, SIGTERM);
  waitpid(vm, nullptr, 0);
  return 0;
}

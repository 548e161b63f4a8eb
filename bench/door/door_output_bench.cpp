// The door's output to a caller through the virtual modem exchange: the rate
// at which text shown with ShowCodedText reaches the caller, against the
// line rate.
//
//   door_output_bench PATH-TO-VMODEM [RATE]
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>

#include "bench/door/call.h"
#include "bench/results.h"
#include "driver/platform/program.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"

namespace {

using Clock = std::chrono::steady_clock;

}  // namespace

int Bench(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PATH-TO-VMODEM [RATE]\n", argv[0]);
    return 2;
  }
  const int rate = argc > 2 ? std::atoi(argv[2]) : 115200;
  bench::Call call;
  if (!call.Start(argv[1], std::to_string(rate))) {
    std::fprintf(stderr, "no call\n");
    return 1;
  }
  const int caller = call.caller;

  // The door's side: a remote session on COM1.
  setenv("VERIDIAL_COM1", call.Com1().c_str(), 1);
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
  if (received != total) return 1;
  bench::Record("door_output_bps_" + std::to_string(rate), bits);
  return 0;
}

int main(int argc, char** argv) {
  int rc = 1;
  // The driver's exit handlers stop its service threads.
  dos::RunProgram([&] { rc = Bench(argc, argv); });
  return rc;
}

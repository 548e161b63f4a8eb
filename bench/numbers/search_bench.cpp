// The search of the verified-numbers file as a local session with the
// screen in memory runs it, against grep -c of the same number on the same
// file and against the floor of any search (a C scan: the file mapped, one
// memmem), the three interleaved run by run: median times, and the search's
// peak memory, for files of 100 000 and 1 000 000 records without a match.
//
// Then, given the virtual modem exchange, the search as a caller at 2400
// bit/s sees it (graphics off: a dot is one byte), from its first text to
// "Not Found" at the caller's end, with 1 000 000 records against 1 000,
// interleaved: medians. A run that takes longer than kLineTimeout counts as
// that long (a lower bound), and its door is stopped.
//
//   search_bench [PATH-TO-VMODEM]
#include <fcntl.h>
#include <sys/mman.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench/door/call.h"
#include "bench/results.h"
#include "driver/platform/clock.h"
#include "driver/platform/program.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "sessionio/output.h"

namespace {

using Clock = std::chrono::steady_clock;
using Seconds = std::chrono::duration<double>;

constexpr int kRuns = 9;
constexpr char kPhone[] = "3125550123";

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void WriteNumbers(const std::string& path, long records) {
  std::ofstream out(path, std::ios::binary);
  std::string buf;
  for (long i = 0; i < records; ++i) {
    buf += "\"" + std::to_string(2000000000L + i * 7) + "\",\"CALLER NUMBER " + std::to_string(i) + "\"\r\n";
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

double TimeGrep(const std::string& path) {
  std::fflush(nullptr);
  const auto t0 = Clock::now();
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execlp("grep", "grep", "-c", kPhone, path.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  waitpid(pid, &st, 0);
  return Seconds(Clock::now() - t0).count();
}

// What no search of the file can beat: it mapped, one memmem over it.
double TimeFloor(const std::string& path) {
  const auto t0 = Clock::now();
  const int fd = open(path.c_str(), O_RDONLY);
  struct stat st;
  fstat(fd, &st);
  void* at = mmap(nullptr, static_cast<std::size_t>(st.st_size), PROT_READ, MAP_PRIVATE, fd, 0);
  volatile bool found = memmem(at, static_cast<std::size_t>(st.st_size), kPhone, 10) != nullptr;
  static_cast<void>(found);
  munmap(at, static_cast<std::size_t>(st.st_size));
  close(fd);
  return Seconds(Clock::now() - t0).count();
}

// The door's side: one search in a child of its own, as grep is a process
// of its own each run (and its peak memory is the search's alone).
struct DoorRun {
  double seconds = 0;
  long peakKiB = 0;
};

DoorRun Search(const std::string& dir) {
  int p[2];
  if (pipe(p) != 0) return {};
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    close(p[0]);
    if (chdir(dir.c_str()) != 0) _exit(1);
    // A local session without a terminal: the screen is in memory only.
    S.BIGSTATUS = 1;
    DefineWindows();
    S.BAUD = 1;
    S.FGCOLOR = 7;
    S.TIMEALLOWED = 500;
    S.LOGOFFMINUTE = static_cast<float>(dos::SecondsNow() / 60 + 500);
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "0123";
    const auto t0 = Clock::now();
    SearchNumbers();
    DoorRun r{Seconds(Clock::now() - t0).count(), 0};
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    r.peakKiB = ru.ru_maxrss;
    if (write(p[1], &r, sizeof r) != sizeof r) _exit(2);
    _exit(0);
  }
  close(p[1]);
  DoorRun r;
  if (read(p[0], &r, sizeof r) != sizeof r) r = {};
  close(p[0]);
  waitpid(pid, nullptr, 0);
  return r;
}

constexpr int kLineRuns = 3;
constexpr int kLineTimeout = 60;  // seconds

// One search on a call at 2400 bit/s, the door in a child: the seconds from
// its start to the caller's "Not Found" (kLineTimeout when it did not come).
double SearchAtTheCaller(const char* vmodem, const std::string& dir) {
  bench::Call call;
  if (!call.Start(vmodem, "2400")) {
    std::fprintf(stderr, "no call\n");
    return -1;
  }
  int ready[2];
  if (pipe(ready) != 0) return -1;
  std::fflush(nullptr);
  const pid_t door = fork();
  if (door == 0) {
    close(ready[0]);
    if (chdir(dir.c_str()) != 0) _exit(1);
    setenv("VERIDIAL_COM1", call.Com1().c_str(), 1);
    S.BIGSTATUS = 1;
    DefineWindows();
    S.BAUD = 2400;
    S.COMNUM = 1;
    S.DATABITS = 8;
    S.GRAPHICS = 0;
    S.FGCOLOR = 7;
    S.TIMEALLOWED = 500;
    S.LOGOFFMINUTE = static_cast<float>(dos::SecondsNow() / 60 + 500);
    S.AREACODE = "312";
    S.PREFIX = "555";
    S.SUFFIX = "0123";
    OpenComPort("", "");
    if (write(ready[1], "r", 1) != 1) _exit(2);
    SearchNumbers();
    WaitSent();
    _exit(0);
  }
  close(ready[1]);
  char c;
  const bool started = read(ready[0], &c, 1) == 1;
  close(ready[0]);
  const auto t0 = Clock::now();
  const bool seen = started && bench::ReadUntil(call.caller, " Not Found ", kLineTimeout * 1000);
  const double s = seen ? Seconds(Clock::now() - t0).count() : kLineTimeout;
  kill(door, SIGKILL);
  waitpid(door, nullptr, 0);
  return started ? s : -1;
}

void LineRuns(const char* vmodem, const std::string& dir) {
  const std::string small = dir + "/small", big = dir + "/big";
  std::filesystem::create_directories(small);
  std::filesystem::create_directories(big);
  WriteNumbers(small + "/VERIDIAL.NUM", 1000);
  WriteNumbers(big + "/VERIDIAL.NUM", 1000000);
  std::vector<double> few, many;
  for (int k = 0; k < kLineRuns; ++k) {
    few.push_back(SearchAtTheCaller(vmodem, small));
    many.push_back(SearchAtTheCaller(vmodem, big));
  }
  if (*std::min_element(few.begin(), few.end()) < 0 || *std::min_element(many.begin(), many.end()) < 0) {
    std::fprintf(stderr, "a search at 2400 bit/s could not run\n");
    return;
  }
  const double f = Median(few), m = Median(many);
  std::printf("the search as a caller at 2400 bit/s sees it (graphics off): 1000000 records %.1f s%s, "
              "1000 records %.1f s, ratio %.2f (medians of %d interleaved runs)\n",
              m, m >= kLineTimeout ? " (cut off: at least)" : "", f, m / f, kLineRuns);
  bench::Record("search_line_s_1000000", m);
  bench::Record("search_line_s_1000", f);
}

}  // namespace

int Bench(int argc, char** argv) {
  const std::string dir = std::filesystem::temp_directory_path() / ("veridial-search-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%9s %9s %9s %9s %7s %7s %9s   (medians of %d interleaved runs)\n", "records", "door ms", "grep ms",
              "floor ms", "ratio", "floor", "peak KiB", kRuns);
  for (long n : {100000L, 1000000L}) {
    const std::string file = dir + "/VERIDIAL.NUM";
    WriteNumbers(file, n);
    std::vector<double> door, grep, floor;
    long peak = 0;
    for (int k = 0; k < kRuns; ++k) {
      const DoorRun r = Search(dir);
      door.push_back(r.seconds);
      peak = std::max(peak, r.peakKiB);
      grep.push_back(TimeGrep(file));
      floor.push_back(TimeFloor(file));
    }
    const double d = Median(door), g = Median(grep), f = Median(floor);
    std::printf("%9ld %9.2f %9.2f %9.2f %7.2f %7.2f %9ld\n", n, d * 1e3, g * 1e3, f * 1e3, d / g, f / g, peak);
    const std::string size = std::to_string(n);
    bench::Record("search_ms_" + size, d * 1e3);
    bench::Record("grep_ms_" + size, g * 1e3);
    bench::Record("floor_ms_" + size, f * 1e3);
    bench::Record("search_peak_kib_" + size, static_cast<double>(peak));
  }
  std::printf("target: ratio (door / grep -c) at most 1.0, peak memory the same for both sizes\n");
  if (argc > 1) {
    LineRuns(argv[1], dir);
    std::printf("target: the search of 1000000 records at most 1.25 times as long at the caller as of 1000\n");
  }
  std::filesystem::remove_all(dir);
  return 0;
}

int main(int argc, char** argv) {
  int rc = 1;
  // The driver's exit handlers stop its service threads.
  dos::RunProgram([&] { rc = Bench(argc, argv); });
  return rc;
}

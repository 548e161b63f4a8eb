// The search of the verified-numbers file as a local session with the
// screen in memory runs it, against grep -c of the same number on the same
// file: time (median of five runs) and the search's peak memory, for files
// of 100 000 and 1 000 000 records without a match.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/app.h"
#include "bench/results.h"
#include "driver/platform/clock.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"

namespace {

using Seconds = std::chrono::duration<double>;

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
  std::vector<double> runs;
  for (int k = 0; k < 5; ++k) {
    std::fflush(nullptr);
    const auto t0 = std::chrono::steady_clock::now();
    const pid_t pid = fork();
    if (pid == 0) {
      freopen("/dev/null", "w", stdout);
      execlp("grep", "grep", "-c", "3125550123", path.c_str(), nullptr);
      _exit(127);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    runs.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
  }
  return Median(runs);
}

// In a child of its own, so that its peak memory is the search's alone.
struct DoorRun {
  double seconds = 0;
  long peakKiB = 0;
};

DoorRun TimeSearch(const std::string& dir) {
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
    std::vector<double> runs;
    for (int k = 0; k < 5; ++k) {
      const auto t0 = std::chrono::steady_clock::now();
      SearchNumbers();
      runs.push_back(Seconds(std::chrono::steady_clock::now() - t0).count());
    }
    rusage ru{};
    getrusage(RUSAGE_SELF, &ru);
    const DoorRun r{Median(runs), ru.ru_maxrss};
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

}  // namespace

int main() {
  const std::string dir = std::filesystem::temp_directory_path() / ("veridial-search-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::printf("%10s %10s %10s %8s %12s\n", "records", "door ms", "grep ms", "ratio", "peak KiB");
  for (long n : {100000L, 1000000L}) {
    WriteNumbers(dir + "/VERIDIAL.NUM", n);
    const double grep = TimeGrep(dir + "/VERIDIAL.NUM");
    const DoorRun door = TimeSearch(dir);
    std::printf("%10ld %10.1f %10.1f %8.2f %12ld\n", n, door.seconds * 1e3, grep * 1e3, door.seconds / grep,
                door.peakKiB);
    const std::string size = std::to_string(n);
    bench::Record("search_ms_" + size, door.seconds * 1e3);
    bench::Record("grep_ms_" + size, grep * 1e3);
    bench::Record("search_peak_kib_" + size, static_cast<double>(door.peakKiB));
  }
  std::filesystem::remove_all(dir);
  std::printf("target: ratio at most 5, peak memory the same for both sizes\n");
}

// The never-call list of 1 000 000 entries as a caller meets it: the CPU a
// session spends on it for one number entered (the area code, the exchange
// and the whole number looked up, none of them on the list), against the
// CPU grep -c spends reading the same list once for that number, the two
// interleaved run by run: medians.
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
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

constexpr int kRuns = 9;
constexpr long kEntries = 1000000;

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Entries in the forms sysops write: whole numbers with and without the
// long-distance 1, exchanges, patterns, some with a description.
void WriteList(const std::string& path) {
  std::ofstream out(path, std::ios::binary);
  std::string buf = "# numbers never called back\r\n";
  char line[64];
  for (long i = 0; i < kEntries; ++i) {
    const long area = 200 + i % 700, exchange = 200 + (i / 700) % 700, last = i % 10000;
    switch (i % 10) {
      case 0: std::snprintf(line, sizeof line, "%ld-%ld\r\n", area, exchange); break;
      case 1: std::snprintf(line, sizeof line, "%ld-%ld-%02ldxx\r\n", area, exchange, last % 100); break;
      case 2: std::snprintf(line, sizeof line, "1-%ld-%ld-%04ld\r\n", area, exchange, last); break;
      case 3: std::snprintf(line, sizeof line, "(%ld) %ld-%04ld   asked not to be called\r\n", area, exchange, last); break;
      default: std::snprintf(line, sizeof line, "%ld%ld%04ld\r\n", area, exchange, last); break;
    }
    buf += line;
    if (buf.size() > (1 << 20)) {
      out << buf;
      buf.clear();
    }
  }
  out << buf;
}

double CpuNow() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// One caller's number as the entry looks it up, in this program run again
// as a session of its own (a new process, as the door is and as grep is):
// the CPU it used for the look-ups, as it says.
double DoorCaller(const char* self, const std::string& dir) {
  const std::string command = std::string(self) + " --caller " + dir;
  FILE* out = popen(command.c_str(), "r");
  if (out == nullptr) return -1;
  double used = -1;
  if (std::fscanf(out, "%lf", &used) != 1) used = -1;
  pclose(out);
  if (used < 0) std::fprintf(stderr, "the caller did not run, or its number is on the list\n");
  return used;
}

// The caller's side (--caller DIR): a local session without a terminal.
int Caller(const char* dir) {
  if (chdir(dir) != 0) return 1;
  S.BIGSTATUS = 1;
  DefineWindows();
  S.BAUD = 1;
  S.TIMEALLOWED = 500;
  S.LOGOFFMINUTE = static_cast<float>(dos::SecondsNow() / 60 + 500);
  const double t0 = CpuNow();
  const bool listed = OnNeverCallList("999") || OnNeverCallList("999555") || OnNeverCallList("9995550123");
  std::printf("%.6f\n", listed ? -1 : CpuNow() - t0);
  return 0;
}

// grep -c reading the list once for the number: its CPU, as its parent sees it.
double GrepCpu(const std::string& path) {
  std::fflush(nullptr);
  const pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout)) _exit(126);
    execlp("grep", "grep", "-c", "999-555-0123", path.c_str(), nullptr);
    _exit(127);
  }
  int st = 0;
  rusage ru{};
  wait4(pid, &st, 0, &ru);
  return static_cast<double>(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) +
         static_cast<double>(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-6;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--caller") return Caller(argv[2]);
  const std::string dir = std::filesystem::temp_directory_path() / ("veridial-never-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  WriteList(dir + "/VERIDIAL.NEV");
  std::vector<double> door, grep;
  for (int k = 0; k < kRuns; ++k) {
    door.push_back(DoorCaller(argv[0], dir));
    grep.push_back(GrepCpu(dir + "/VERIDIAL.NEV"));
  }
  const double d = Median(door), g = Median(grep);
  std::printf("never-call list of %ld entries, one caller's number: door %.1f ms CPU, grep -c %.1f ms CPU, "
              "ratio %.2f (medians of %d interleaved runs)\n",
              kEntries, d * 1e3, g * 1e3, d / g, kRuns);
  std::printf("target: at most 0.05 s of CPU per caller\n");
  bench::Record("never_cpu_s", d);
  bench::Record("never_grep_cpu_s", g);
  std::filesystem::remove_all(dir);
}

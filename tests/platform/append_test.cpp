// Appends of whole records by several processes at once, and a reader that
// looks at the file meanwhile: no record is lost, none is interleaved with
// another, and the reader never meets half a record.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
#include "tests/platform/helpers.h"

namespace {

using namespace dos;
using namespace testing_platform;

// Record i of writer w: a number and a name of a length that varies, so
// that bytes of two records mixed up could not pass for one.
std::string RecordOf(int w, int i) {
  const std::string number = std::to_string(1000000000L + w * 100000L + i);
  return QuotedLine({number, "WRITER " + std::to_string(w) + " " + std::string(1 + (i * 37 + w) % 90, 'x')}) +
         "\r\n";
}

TEST(Append, WritersNeverInterleaveAndTheReaderSeesOnlyWholeRecords) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  constexpr int kWriters = 8, kRecords = 1000;
  std::vector<pid_t> writers;
  for (int w = 0; w < kWriters; ++w) {
    std::fflush(nullptr);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      SetSharingRetry(100000, 1);  // the test is about interleaving, not giving up
      try {
        for (int i = 0; i < kRecords; ++i) AppendRecord(file, RecordOf(w, i));
      } catch (...) {
        _exit(1);
      }
      _exit(0);
    }
    writers.push_back(pid);
  }
  // The reader reads the whole file again and again while they write.
  const pid_t reader = fork();
  ASSERT_GE(reader, 0);
  if (reader == 0) {
    int passes = 0;
    for (;;) {
      try {
        TextFile f;
        f.Open(file, TextFile::Mode::Read);
        f.StopAtSettledEnd();
        long records = 0;
        while (!f.Eof()) {
          const std::string number = f.ReadItem();
          const std::string name = f.ReadItem();
          if (number.size() != 10 || name.rfind("WRITER ", 0) != 0 || name.back() != 'x') _exit(2);
          ++records;
        }
        ++passes;
        if (records == kWriters * kRecords) _exit(passes > 1 ? 0 : 3);
      } catch (const DosError& e) {
        if (e.code() != kFileNotFound) _exit(4);  // 62: half a record was read
      }
    }
  }
  for (pid_t pid : writers) {
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  int status = 0;
  waitpid(reader, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "2: a broken record, 3: saw no pass while writing, 4: error";

  // Every record once, whole, each writer's in its own order.
  std::map<int, int> next;
  std::size_t lines = 0;
  for (const std::string& line : SplitLines(ReadBytes(file))) {
    ++lines;
    bool matched = false;
    for (int w = 0; w < kWriters && !matched; ++w) {
      if (next[w] < kRecords && line + "\r\n" == RecordOf(w, next[w])) {
        ++next[w];
        matched = true;
      }
    }
    ASSERT_TRUE(matched) << "line " << lines << ": " << line;
  }
  EXPECT_EQ(lines, static_cast<std::size_t>(kWriters * kRecords));
}

TEST(Append, FailuresLeaveTheFileAsItWas) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  const std::string before = RecordOf(0, 0) + RecordOf(0, 1);
  struct Case {
    const char* name;
    std::function<void()> around;  // run in the child before the append
    int code;
  } cases[] = {
      {"a full disk in the middle of the record",
       [&] {
         signal(SIGXFSZ, SIG_IGN);
         rlimit lim{before.size() + 10, before.size() + 10};
         setrlimit(RLIMIT_FSIZE, &lim);
       },
       kDiskFull},
      {"locked for good by another process",
       [&] {
         SetSharingRetry(2, 1);
         // An open file description of its own holds the lock.
         const int fd = open(file.c_str(), O_RDWR);
         if (!LockWholeFile(fd, true, file)) _exit(97);
       },
       kPermissionDenied},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WriteBytes(file, before);
    auto r = RunChild([&] {
      c.around();
      try {
        AppendRecord(file, RecordOf(1, 0));
      } catch (const DosError& e) {
        _exit(e.code());
      }
    });
    ASSERT_TRUE(r.exited) << r.output;
    EXPECT_EQ(r.code, c.code) << r.output;
    EXPECT_EQ(ReadBytes(file), before);
  }
}

TEST(Append, CreatesTheFileAndDropsAFinalCtrlZ) {
  ScratchDir dir;
  const std::string file = dir / "VERIDIAL.NUM";
  AppendRecord(file, RecordOf(0, 0));
  EXPECT_EQ(ReadBytes(file), RecordOf(0, 0));
  WriteBytes(file, RecordOf(0, 0) + "\x1a");
  AppendRecord(file, RecordOf(0, 1));
  EXPECT_EQ(ReadBytes(file), RecordOf(0, 0) + RecordOf(0, 1));
}

}  // namespace

#include "driver/platform/records.h"

#include <gtest/gtest.h>
#include <pwd.h>

#include <chrono>
#include <cstring>

#include "driver/platform/errors.h"
#include "tests/platform/helpers.h"
#include "tests/support/skip.h"

namespace dos {
namespace {

using testing_platform::ReadBytes;
using testing_platform::RunChild;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

int CodeOf(const std::function<void()>& f) {
  try {
    f();
  } catch (const DosError& e) {
    return e.code();
  }
  return 0;
}

std::string Pattern(size_t n) {
  std::string s(n, 0);
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('A' + i % 26);
  return s;
}

class RecordsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetSharingRetry(3, 1);
    SetLockWait(30);
  }
  void TearDown() override {
    SetSharingRetry(3, 1);
    SetLockWait(30);
  }
  ScratchDir dir_;
};

TEST_F(RecordsTest, ReadsRecordsAndTheShortTail) {
  std::string bytes = Pattern(300);
  WriteBytes(dir_ / "PCBOARD.SYS", bytes);
  RecordFile f;
  f.Open(dir_ / "pcboard.sys", 128);
  EXPECT_EQ(f.LengthBytes(), 300);
  struct Case {
    long n;
    int got;
  };
  for (Case c : {Case{1, 128}, Case{2, 128}, Case{3, 44}, Case{4, 0}, Case{1000, 0}}) {
    char buf[128];
    std::memset(buf, 'z', sizeof buf);
    EXPECT_EQ(f.Read(c.n, buf), c.got) << c.n;
    std::string want = c.got > 0 ? bytes.substr((c.n - 1) * 128, c.got) : "";
    want.resize(128, '\0');
    EXPECT_EQ(std::string(buf, 128), want) << c.n;
  }
  char buf[128];
  EXPECT_EQ(CodeOf([&] { f.Read(0, buf); }), kBadRecordNumber);
  EXPECT_EQ(CodeOf([&] { f.Read(-5, buf); }), kBadRecordNumber);
}

TEST_F(RecordsTest, WritesInPlace) {
  WriteBytes(dir_ / "USERS", std::string(20, '.'));
  RecordFile f;
  f.Open(dir_ / "USERS", 8);
  f.Write(2, "ABCDEFGH");
  f.WritePart(1, "xy", 2);
  f.WritePart(4, "end", 3);  // past the end: the gap reads as NUL bytes
  EXPECT_EQ(ReadBytes(dir_ / "USERS"),
            std::string("xy......ABCDEFGH....") + std::string(4, '\0') + "end");
  EXPECT_EQ(f.LengthBytes(), 27);
  EXPECT_EQ(CodeOf([&] { f.WritePart(1, "x", 9); }), kBadRecordLength);
  EXPECT_EQ(CodeOf([&] { f.Write(0, "ABCDEFGH"); }), kBadRecordNumber);
  f.Close();
  EXPECT_FALSE(f.IsOpen());
  EXPECT_EQ(CodeOf([&] { f.Write(1, "ABCDEFGH"); }), kBadFileNumber);
}

TEST_F(RecordsTest, OpenErrors) {
  std::filesystem::create_directory(dir_ / "sub");
  WriteBytes(dir_ / "f", "x");
  RecordFile f;
  EXPECT_EQ(CodeOf([&] { f.Open(dir_ / "missing", 128); }), kFileNotFound);
  EXPECT_EQ(CodeOf([&] { f.Open(dir_ / "sub", 128); }), kPathFileAccess);
  EXPECT_EQ(CodeOf([&] { f.Open(dir_ / "f", 0); }), kBadRecordLength);
  EXPECT_FALSE(f.IsOpen());
}

// Root may write any file, so the read-only case runs as an ordinary user.
TEST_F(RecordsTest, ReadOnlyFileReadsButRefusesWrites) {
  WriteBytes(dir_ / "ro", Pattern(16));
  ASSERT_EQ(chmod((dir_ / "ro").c_str(), 0444), 0);
  ASSERT_EQ(chmod(dir_.path().c_str(), 0755), 0);
  auto r = RunChild([&] {
    if (geteuid() == 0) {
      passwd* nobody = getpwnam("nobody");
      if (!nobody || setgid(nobody->pw_gid) != 0 || setuid(nobody->pw_uid) != 0) _exit(77);
    }
    RecordFile f;
    f.Open(dir_ / "ro", 8);
    char buf[8];
    if (f.Read(2, buf) != 8 || std::memcmp(buf, "IJKLMNOP", 8) != 0) _exit(1);
    f.Lock(1);  // a read lock
    f.Unlock(1);
    try {
      f.Write(1, "ABCDEFGH");
    } catch (const DosError& e) {
      _exit(e.code());
    }
    _exit(2);
  });
  if (r.exited && r.code == 77) VERIDIAL_SKIP() << "cannot become an ordinary user";
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, kPermissionDenied) << r.output;
  EXPECT_EQ(ReadBytes(dir_ / "ro"), Pattern(16));
}

TEST_F(RecordsTest, LockConflictBetweenProcesses) {
  WriteBytes(dir_ / "USERS", std::string(400, ' '));
  RecordFile f;
  f.Open(dir_ / "USERS", 128);
  f.Lock(2);
  // The child finds record 2 locked beyond its wait, record 1 and 3 free.
  auto r = RunChild([&] {
    SetLockWait(0.3);
    RecordFile g;
    g.Open(dir_ / "users", 128);
    int second = CodeOf([&] { g.Lock(2); });
    g.Lock(1);
    g.Lock(3);
    g.Unlock(1);
    std::printf("%d", second);
  });
  ASSERT_TRUE(r.exited) << r.output;
  EXPECT_EQ(r.code, 0) << r.output;
  EXPECT_EQ(r.output, "70");

  f.Unlock(2);
  r = RunChild([&] {
    SetLockWait(0);
    RecordFile g;
    g.Open(dir_ / "USERS", 128);
    g.Lock(2);
    std::printf("locked");
  });
  EXPECT_EQ(r.output, "locked");
}

// A lock released while the other side waits is taken at once, whatever
// the sharing retries say: the wait blocks until the holder lets go (after
// 1.5 s here, far beyond no retries at all), and not much longer.
TEST_F(RecordsTest, WaitTakesALockReleasedMeanwhile) {
  WriteBytes(dir_ / "USERS", std::string(256, ' '));
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  std::fflush(nullptr);
  pid_t holder = fork();
  ASSERT_GE(holder, 0);
  if (holder == 0) {
    RecordFile h;
    h.Open(dir_ / "USERS", 128);
    h.Lock(1);
    if (write(ready[1], "L", 1) != 1) _exit(1);
    usleep(1500 * 1000);
    _exit(0);  // the lock goes with the process
  }
  close(ready[1]);
  char c;
  ASSERT_EQ(read(ready[0], &c, 1), 1);
  close(ready[0]);
  SetSharingRetry(0, 0);
  RecordFile f;
  f.Open(dir_ / "USERS", 128);
  EXPECT_EQ(CodeOf([&] { f.Lock(1); }), 0);
  int status;
  waitpid(holder, &status, 0);
  // The holder is gone, so its lock was released before ours was granted.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

// The bound: a lock kept longer than the wait gives 70 after about that
// long (here 0.5 s; generous slack for a loaded machine).
TEST_F(RecordsTest, WaitEndsAtItsBound) {
  WriteBytes(dir_ / "USERS", std::string(256, ' '));
  RecordFile a, b;
  a.Open(dir_ / "USERS", 128);
  b.Open(dir_ / "USERS", 128);
  a.Lock(1);
  SetLockWait(0.5);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(CodeOf([&] { b.Lock(1); }), kPermissionDenied);
  const double took = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_GE(took, 0.45);
  EXPECT_LT(took, 20);
}

// Two opens in one process are two nodes to each other, and closing one
// does not drop the other's lock.
TEST_F(RecordsTest, LocksBelongToTheOpenFile) {
  WriteBytes(dir_ / "USERS", std::string(256, ' '));
  SetLockWait(0);
  RecordFile a, b, c;
  a.Open(dir_ / "USERS", 128);
  b.Open(dir_ / "USERS", 128);
  a.Lock(1);
  EXPECT_EQ(CodeOf([&] { b.Lock(1); }), kPermissionDenied);
  c.Open(dir_ / "USERS", 128);
  c.Close();
  EXPECT_EQ(CodeOf([&] { b.Lock(1); }), kPermissionDenied);
  a.Unlock(1);
  EXPECT_EQ(CodeOf([&] { b.Lock(1); }), 0);
}

TEST(SharingRetry, NegativeSettingsCountAsZero) {
  SetSharingRetry(5, 2);
  EXPECT_EQ(SharingRetries(), 5);
  EXPECT_EQ(SharingPause(), 2);
  SetSharingRetry(-1, -4);
  EXPECT_EQ(SharingRetries(), 0);
  EXPECT_EQ(SharingPause(), 0);
  SetSharingRetry(3, 1);
}

}  // namespace
}  // namespace dos

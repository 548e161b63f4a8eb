// The owners of descriptors and locks: what they hold goes with them, on
// every way out, and nothing is let go twice or too early.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <stdexcept>
#include <utility>

#include "driver/platform/appendlock.h"
#include "driver/platform/errors.h"
#include "driver/platform/records.h"
#include "driver/platform/unique_fd.h"
#include "tests/platform/helpers.h"

namespace dos {
namespace {

using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

// fcntl fails on a closed descriptor. Numbers are reused, so ask before anything else is opened.
bool IsOpen(int fd) { return fcntl(fd, F_GETFD) != -1; }

// Throws because the ASSERT macros need a function that returns void.
int NewFd() {
  const int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (fd < 0) throw std::runtime_error("no /dev/null");
  return fd;
}

TEST(UniqueFd, ClosesWhatItHoldsOnceAndHandsItOver) {
  int a = NewFd();
  {
    UniqueFd owner(a);
    EXPECT_TRUE(owner);
    UniqueFd moved(std::move(owner));
    EXPECT_FALSE(owner);
    EXPECT_EQ(moved.get(), a);
    EXPECT_TRUE(IsOpen(a));
  }
  EXPECT_FALSE(IsOpen(a)) << "closed when its owner went";

  a = NewFd();
  const int b = NewFd();
  UniqueFd owner(a);
  owner.reset(b);
  EXPECT_FALSE(IsOpen(a)) << "reset closes the old descriptor";
  EXPECT_TRUE(IsOpen(b));
  // Opened after the check on a, as this call may get a's old number.
  UniqueFd other(NewFd());
  const int c = other.get();
  owner = std::move(other);
  EXPECT_FALSE(IsOpen(b)) << "an assignment closes what was held";
  EXPECT_EQ(owner.get(), c);

  const int handed = owner.release();
  EXPECT_FALSE(owner);
  // The owner is empty by now, so this must not close the descriptor it handed out.
  owner.reset();
  EXPECT_TRUE(IsOpen(handed)) << "a released descriptor is its new owner's";
  UniqueFd last(handed);
  EXPECT_EQ(last.close(), 0);
  EXPECT_FALSE(IsOpen(handed));
  EXPECT_EQ(last.close(), 0) << "nothing left to close";
}

class FileLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No retries and no waiting: a refused lock fails at once, which lets OtherGets answer without
    // delay.
    SetSharingRetry(0, 0);
    SetLockWait(0);
    // Three records of 128 bytes, so record 3 is the last.
    WriteBytes(dir_ / "USERS", std::string(384, ' '));
    a_.Open(dir_ / "USERS", 128);
    b_.Open(dir_ / "USERS", 128);  // another node: open-file locks conflict
  }
  void TearDown() override {
    SetSharingRetry(3, 1);
    SetLockWait(kWaited);
  }
  // Read as the fixture is constructed, before SetUp sets the wait to 0, so TearDown can restore
  // it.
  const double kWaited = LockWait();
  // Whether the other node can lock record n now (and lets it go again).
  bool OtherGets(long n) {
    try {
      b_.Lock(n);
    } catch (const DosError&) {
      return false;
    }
    b_.Unlock(n);
    return true;
  }
  ScratchDir dir_;
  RecordFile a_, b_;
};

TEST_F(FileLockTest, ARecordHeldIsLetGoOnEveryWayOut) {
  {
    FileLock held = a_.Hold(2);
    EXPECT_FALSE(OtherGets(2));
    EXPECT_TRUE(OtherGets(1)) << "the record only";
  }
  EXPECT_TRUE(OtherGets(2)) << "let go as the guard goes, the file still open";

  try {
    FileLock held = a_.Hold(2);
    throw std::runtime_error("a failed access");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(OtherGets(2)) << "let go on an exception";

  FileLock moved;
  {
    FileLock held = a_.Hold(3);
    // Empties held, whose destructor at the end of the block must then leave the record locked.
    moved = std::move(held);
  }
  EXPECT_FALSE(OtherGets(3)) << "a moved lock stays held";
  EXPECT_EQ(moved.Unlock(), 0);
  EXPECT_TRUE(OtherGets(3));
  EXPECT_EQ(moved.Unlock(), 0) << "nothing left to let go";

  a_.Lock(1);  // by hand: kept past any guard
  EXPECT_FALSE(OtherGets(1));
  a_.Unlock(1);
  EXPECT_TRUE(OtherGets(1));
}

TEST_F(FileLockTest, AWholeFileLockIsRefusedWhileARecordIsHeld) {
  FileLock record = b_.Hold(2);
  // An open of its own, so its locks conflict with those of b_ even within one process.
  UniqueFd fd(open((dir_ / "USERS").c_str(), O_RDWR | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_FALSE(FileLock::WholeFile(fd.get(), true, "USERS")) << "an empty guard: kept by the other";
  // The whole-file lock below can succeed only after this.
  record.Unlock();
  {
    FileLock whole = FileLock::WholeFile(fd.get(), true, "USERS");
    ASSERT_TRUE(whole);
    // Record 3 was never locked by itself, so the refusal comes from the whole-file lock.
    EXPECT_FALSE(OtherGets(3));
  }
  EXPECT_TRUE(OtherGets(3));
}

TEST_F(FileLockTest, TheAppendLockIsLetGoAtItsEnd) {
  const std::string file = dir_ / "VERIDIAL.NUM";
  WriteBytes(file, "");
  UniqueFd probe;
  {
    AppendLock lock(file);
    // The lock is of the lock file beside the data, made by the first lock.
    probe.reset(open((file + ".LCK").c_str(), O_RDWR | O_CLOEXEC));
    ASSERT_TRUE(probe);
    EXPECT_FALSE(FileLock::WholeFile(probe.get(), true, file));
  }
  EXPECT_TRUE(FileLock::WholeFile(probe.get(), true, file));
}

}  // namespace
}  // namespace dos

// The tty back end on a pseudo-terminal: data, line settings, the lock file
// and the restore at every ending. (A pseudo-terminal has no modem lines,
// and reports no carrier; the lines are covered through a fake modem
// register here and through RFC 2217 against the virtual modem.)
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "driver/platform/program.h"
#include "driver/serial/serial.h"
#include "driver/serial/testing.h"

namespace {

namespace fs = std::filesystem;

std::string Slurp(const fs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// A modem control register for a pseudo-terminal, which has none: DTR and
// RTS as last set; carrier, DSR and CTS on.
std::atomic<int> gFakeLines{0};
int FakeModemIoctl(int, unsigned long request, int* bits) {
  constexpr int kOut = TIOCM_DTR | TIOCM_RTS;
  switch (request) {
    case TIOCMGET: *bits = gFakeLines.load() | TIOCM_CAR | TIOCM_DSR | TIOCM_CTS; return 0;
    case TIOCMSET: gFakeLines.store(*bits & kOut); return 0;
    case TIOCMBIS: gFakeLines.fetch_or(*bits & kOut); return 0;
    case TIOCMBIC: gFakeLines.fetch_and(~*bits); return 0;
  }
  errno = EINVAL;
  return -1;
}

class SerialTty : public ::testing::Test {
 protected:
  void SetUp() override {
    char name[64];
    ASSERT_EQ(openpty(&master, &slave, name, nullptr, nullptr), 0);
    path = name;
    fcntl(master, F_SETFL, O_NONBLOCK);
    ASSERT_EQ(tcgetattr(slave, &before), 0);
    lockDir = fs::temp_directory_path() / ("serial-locks-" + std::to_string(getpid()));
    fs::create_directories(lockDir);
    com::testing::SetLockDir(lockDir.string());
    std::string ln = path.substr(5);
    for (char& c : ln)
      if (c == '/') c = '_';
    lockFile = lockDir / ("LCK.." + ln);
    setenv("VERIDIAL_COM1", path.c_str(), 1);
  }
  void TearDown() override {
    com::ComShutdown();
    com::testing::SetTtyModemIoctl(nullptr);
    unsetenv("VERIDIAL_COM1");
    com::testing::SetLockDir("/var/lock");
    if (master >= 0) close(master);
    close(slave);
    fs::remove_all(lockDir);
  }

  // Reads from the caller's side until `n` bytes came or 5 s passed.
  std::string FromDriver(size_t n) {
    std::string got;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{master, POLLIN, 0};
      if (poll(&p, 1, 200) <= 0) continue;
      char buf[4096];
      ssize_t r = read(master, buf, sizeof buf);
      if (r > 0) got.append(buf, r);
    }
    return got;
  }
  std::string ToDriver(size_t n) {
    std::string got;
    int err;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (got.size() < n && std::chrono::steady_clock::now() < end) {
      pollfd p{com::ComEventFd(1), POLLIN, 0};
      got += com::ComRead(1, 1024, err);
      if (got.size() < n) poll(&p, 1, 200);
    }
    return got;
  }

  struct ChildOpen {
    bool answered = false;  // false: no answer within 10 s
    int err = 99;
    std::string message;    // ComLastError
    pid_t holder = -1;      // with `hold`: the process, to be killed
  };
  // ComOpen of port 1 in a process `depth` levels below this one (the
  // levels between stand for a shell or a wrapper script); the port is
  // closed again before the process ends, or, with `hold`, kept open until
  // the caller kills the process.
  ChildOpen OpenInChild(int depth = 1, bool hold = false) {
    int out[2];
    if (pipe(out) != 0) return {};
    pid_t top = fork();
    if (top == 0) {
      setpgid(0, 0);
      close(out[0]);
      for (int level = 1; level < depth; ++level) {
        pid_t next = fork();
        if (next != 0) {
          waitpid(next, nullptr, 0);
          _exit(0);
        }
      }
      int err;
      com::ComOpen(1, 2400, 0, 1, 8, err);
      std::string text = std::to_string(err) + "\n" + com::ComLastError(1) + '\0';
      (void)!write(out[1], text.data(), text.size());
      if (hold)
        for (;;) pause();
      com::ComShutdown();
      _exit(0);
    }
    close(out[1]);
    std::string text;
    bool ended = false;
    auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (;;) {
      int left = static_cast<int>(
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()).count());
      pollfd p{out[0], POLLIN, 0};
      if (left <= 0 || poll(&p, 1, left) <= 0) break;
      char buf[512];
      ssize_t r = read(out[0], buf, sizeof buf);
      if (r <= 0) {
        ended = r == 0;
        break;
      }
      text.append(buf, r);
      if (hold && text.find('\0') != std::string::npos) break;
    }
    close(out[0]);
    ChildOpen result;
    if (hold && text.find('\0') != std::string::npos) {
      ended = true;
      result.holder = top;
    } else {
      if (!ended) kill(-top, SIGKILL);
      waitpid(top, nullptr, 0);
    }
    text = text.substr(0, text.find('\0'));
    size_t nl = text.find('\n');
    if (!ended || nl == std::string::npos) return result;
    result.answered = true;
    result.err = std::stoi(text.substr(0, nl));
    result.message = text.substr(nl + 1);
    return result;
  }

  int master = -1, slave = -1;
  std::string path;
  termios before{};
  fs::path lockDir, lockFile;
};

TEST_F(SerialTty, DataBothWaysAndLineSettings) {
  int err = 99;
  com::ComOpen(1, 9600, 2, 2, 7, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  // A pseudo-terminal keeps no data size or parity enable (always CS8, no
  // PARENB); the rest of the settings it keeps.
  EXPECT_FALSE(t.c_cflag & PARODD);
  EXPECT_TRUE(t.c_cflag & CSTOPB);
  EXPECT_TRUE(t.c_cflag & CLOCAL);
  EXPECT_FALSE(t.c_lflag & ICANON);
  EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B9600));

  std::string in = "AT\r\n\xff\x00\x11\x13 done";
  in.resize(16);
  ASSERT_EQ(write(master, in.data(), in.size()), static_cast<ssize_t>(in.size()));
  EXPECT_EQ(ToDriver(in.size()), in);
  std::string out(5000, 'x');
  out += "\xff\r\n\x7f";
  com::ComSend(1, out, err);
  ASSERT_EQ(err, 0);
  EXPECT_EQ(FromDriver(out.size()), out);

  // CTS flow asks the device for RTS/CTS.
  com::ComCtsFlowOn(1, err);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_TRUE(t.c_cflag & CRTSCTS);
  com::ComCtsFlowOff(1, err);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_FALSE(t.c_cflag & CRTSCTS);
}

// A key the caller pressed before the door opened the port is not read;
// what comes after the open is.
TEST_F(SerialTty, InputFromBeforeTheOpenIsDropped) {
  ASSERT_EQ(write(master, "z\r", 2), 2);
  int err = 99;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  ASSERT_EQ(write(master, "after", 5), 5);
  EXPECT_EQ(ToDriver(5), "after");
}

TEST_F(SerialTty, RatesAndParities) {
  struct {
    int code, parity, data;
    speed_t speed;
    tcflag_t parityBits;
  } cases[] = {
      {134, 0, 8, B134, 0},
      {2000, 1, 8, B2400, PARENB | PARODD},  // between two standard rates: the higher
      {14400, 3, 7, B19200, PARENB | PARODD | CMSPAR},
      {-384, 4, 7, B38400, PARENB | CMSPAR},
      {-1152, 0, 5, B115200, 0},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.code);
    int err = 99;
    com::ComOpen(1, c.code, c.parity, 1, c.data, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(cfgetospeed(&t), c.speed);
    EXPECT_EQ(t.c_cflag & (PARODD | CMSPAR), c.parityBits & (PARODD | CMSPAR));
    com::ComClose(1, err);
  }
}

TEST_F(SerialTty, CloseRestoresTheFirstState) {
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  com::ComClose(1, err);
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_cflag, before.c_cflag);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
  EXPECT_EQ(t.c_iflag, before.c_iflag);
  EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));

  // Someone changes the device between two opens (a callback opens the port
  // again): the state put back is still the one of before the first open.
  termios other = before;
  cfsetospeed(&other, B300);
  cfsetispeed(&other, B300);
  other.c_lflag &= ~ECHO;
  ASSERT_EQ(tcsetattr(slave, TCSANOW, &other), 0);
  com::ComOpen(1, -576, 0, 1, 8, err);
  ASSERT_EQ(err, 0);
  com::ComClose(1, err);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
  EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
}

// DTR and RTS after ComClose are as the device had them before the first
// ComOpen of the run, also when the port was opened again in between, with
// or without a close, and the lines were changed meanwhile. (The lines are a
// stand-in: a pseudo-terminal has none.)
TEST_F(SerialTty, ModemLinesAfterCloseAsBeforeTheFirstOpen) {
  com::testing::SetTtyModemIoctl(FakeModemIoctl);
  constexpr int kBoth = TIOCM_DTR | TIOCM_RTS;
  static int names = 0;
  for (int before : {0, TIOCM_DTR, TIOCM_RTS, kBoth}) {
    SCOPED_TRACE(before);
    // A name of its own, so that this device's first open is still to come.
    fs::path name = lockDir / ("line" + std::to_string(++names));
    fs::create_symlink(path, name);
    setenv("VERIDIAL_COM1", name.c_str(), 1);
    gFakeLines.store(before);
    int err;
    com::ComOpen(1, 2400, 0, 1, 8, err);
    ASSERT_EQ(err, 0) << com::ComLastError(1);
    EXPECT_EQ(gFakeLines.load(), kBoth);
    com::ComDtrOff(1, err);
    EXPECT_EQ(gFakeLines.load(), TIOCM_RTS);
    com::ComOpen(1, 2400, 0, 1, 8, err);  // again, no close
    com::ComClose(1, err);
    EXPECT_EQ(gFakeLines.load(), before);
    gFakeLines.store(kBoth & ~before);  // changed by someone else
    com::ComOpen(1, 9600, 0, 1, 8, err);
    com::ComClose(1, err);
    EXPECT_EQ(gFakeLines.load(), before);
    com::ComShutdown();
  }
}

TEST_F(SerialTty, LockFileLifeCycle) {
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  char expect[16];
  std::snprintf(expect, sizeof expect, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(Slurp(lockFile), expect);
  com::ComClose(1, err);
  EXPECT_FALSE(fs::exists(lockFile));

  // A lock whose process is gone is replaced.
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  std::ofstream(lockFile) << std::string(10 - std::to_string(dead).size(), ' ') << dead << "\n";
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  EXPECT_EQ(Slurp(lockFile), expect);
  com::ComClose(1, err);
  EXPECT_FALSE(fs::exists(lockFile));
}

// A link planted where the temporary lock file used to be made
// (LTMP.<pid>) is not followed: its target keeps its contents, and no
// temporary file is left behind.
TEST_F(SerialTty, PlantedLinkAtTheTemporaryLockIsNotFollowed) {
  fs::path victim = lockDir.string() + "-victim";
  std::ofstream(victim) << "precious";
  fs::path planted = lockDir / ("LTMP." + std::to_string(getpid()));
  fs::create_symlink(victim, planted);
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  EXPECT_EQ(Slurp(victim), "precious");
  char expect[16];
  std::snprintf(expect, sizeof expect, "%10d\n", static_cast<int>(getpid()));
  EXPECT_EQ(Slurp(lockFile), expect);
  EXPECT_EQ(fs::status(lockFile).permissions() & fs::perms::others_read, fs::perms::others_read);
  for (auto& e : fs::directory_iterator(lockDir))
    EXPECT_TRUE(e.path() == lockFile || e.path() == planted) << e.path();
  com::ComClose(1, err);
  fs::remove(victim);
}

TEST_F(SerialTty, LockHeldByAnotherProcessRefuses) {
  pid_t holder = fork();
  if (holder == 0) {
    pause();
    _exit(0);
  }
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(holder));
  std::ofstream(lockFile) << text;
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  std::string msg = com::ComLastError(1);
  EXPECT_NE(msg.find(std::to_string(holder)), std::string::npos) << msg;
  EXPECT_NE(msg.find(lockFile.string()), std::string::npos) << msg;
  EXPECT_EQ(Slurp(lockFile), text);  // not touched
  termios t;
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  // The holder is gone: its lock is stale now, and the refused attempt
  // recorded no state to restore.
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  com::ComClose(1, err);
  ASSERT_EQ(tcgetattr(slave, &t), 0);
  EXPECT_EQ(t.c_cflag, before.c_cflag);
  EXPECT_EQ(t.c_lflag, before.c_lflag);
}

// The lock is named after the device itself: a door on a symbolic link to
// the device (/dev/modem) and one on the device's own path exclude each
// other.
TEST_F(SerialTty, LockIsNamedAfterTheRealDevice) {
  fs::path link = lockDir / "modem";
  fs::create_symlink(path, link);
  setenv("VERIDIAL_COM1", link.c_str(), 1);
  setenv("VERIDIAL_COM2", path.c_str(), 1);
  ChildOpen first = OpenInChild(1, true);
  ASSERT_TRUE(first.answered);
  pid_t holder = first.holder;
  EXPECT_EQ(first.err, 0) << first.message;
  EXPECT_TRUE(fs::exists(lockFile));
  int err;
  com::ComOpen(2, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  EXPECT_NE(com::ComLastError(2).find("in use by process " + std::to_string(holder)), std::string::npos)
      << com::ComLastError(2);
  kill(holder, SIGKILL);
  waitpid(holder, nullptr, 0);
  unsetenv("VERIDIAL_COM2");
}

TEST_F(SerialTty, LockOfTheParentIsLeftAlone) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getppid()));
  std::ofstream(lockFile) << text;
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  com::ComClose(1, err);
  EXPECT_EQ(Slurp(lockFile), text);
}

// Lock files in both forms programs write them: ASCII and the older binary
// 4-byte PID. A lock is stale, and replaced, only when its process is gone;
// one that names no process is refused and kept.
TEST_F(SerialTty, LockFileForms) {
  pid_t live = fork();
  if (live == 0) {
    for (;;) pause();
  }
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  waitpid(dead, nullptr, 0);
  auto ascii = [](pid_t p) {
    char t[16];
    std::snprintf(t, sizeof t, "%10d\n", static_cast<int>(p));
    return std::string(t);
  };
  auto binary = [](pid_t p) {
    int32_t v = p;
    return std::string(reinterpret_cast<const char*>(&v), sizeof v);
  };
  struct {
    const char* name;
    std::string content;
    bool replaced;
    std::string says;
  } cases[] = {
      {"ASCII, live", ascii(live), false, "in use by process " + std::to_string(live)},
      {"ASCII unpadded, live", std::to_string(live) + "\n", false, "in use by process " + std::to_string(live)},
      {"binary, live", binary(live), false, "in use by process " + std::to_string(live)},
      {"ASCII, gone", ascii(dead), true, ""},
      {"binary, gone", binary(dead), true, ""},
      {"no number", "locked\n", false, "holds no process number"},
      {"empty", "", false, "holds no process number"},
      {"binary zero", binary(0), false, "holds no process number"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::ofstream(lockFile, std::ios::binary) << c.content;
    ChildOpen r = OpenInChild();
    ASSERT_TRUE(r.answered);
    if (c.replaced) {
      EXPECT_EQ(r.err, 0) << r.message;
      EXPECT_FALSE(fs::exists(lockFile));  // the child's own lock, gone with it
    } else {
      EXPECT_EQ(r.err, -9);
      EXPECT_NE(r.message.find(c.says), std::string::npos) << r.message;
      EXPECT_NE(r.message.find(lockFile.string()), std::string::npos) << r.message;
      EXPECT_EQ(Slurp(lockFile), c.content);
    }
    fs::remove(lockFile);
  }
  kill(live, SIGKILL);
  waitpid(live, nullptr, 0);
}

// Something other than a regular file where the lock file goes (a FIFO
// that would block a reader for good, a link) refuses the port at once
// with a message naming the file, and is left as it is.
TEST_F(SerialTty, LockThatIsNoRegularFileRefusesAndStays) {
  fs::path target = lockDir.string() + "-target";
  std::ofstream(target) << "garbage";
  struct {
    const char* name;
    std::function<void()> make;
    fs::file_type type;
  } cases[] = {
      {"FIFO", [&] { ASSERT_EQ(mkfifo(lockFile.c_str(), 0644), 0); }, fs::file_type::fifo},
      {"link", [&] { fs::create_symlink(target, lockFile); }, fs::file_type::symlink},
      {"directory", [&] { fs::create_directory(lockFile); }, fs::file_type::directory},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.make();
    ChildOpen r = OpenInChild();
    ASSERT_TRUE(r.answered) << "ComOpen blocked";
    EXPECT_EQ(r.err, -9);
    EXPECT_NE(r.message.find(lockFile.string()), std::string::npos) << r.message;
    EXPECT_EQ(fs::symlink_status(lockFile).type(), c.type);
    fs::remove(lockFile);
  }
  EXPECT_EQ(Slurp(target), "garbage");
  fs::remove(target);
}

// A BBS that starts the door through a shell or a wrapper script: the lock
// of any process above the door counts as the BBS's, used and left alone.
TEST_F(SerialTty, LockOfAnyAncestorIsLeftAlone) {
  char text[16];
  std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(getpid()));
  std::ofstream(lockFile) << text;
  for (int depth : {1, 2, 3}) {
    SCOPED_TRACE(depth);
    ChildOpen r = OpenInChild(depth);
    ASSERT_TRUE(r.answered);
    EXPECT_EQ(r.err, 0) << r.message;
    EXPECT_EQ(Slurp(lockFile), text);
  }
}

// Two PIDs that are no other program's lock: the door's own (a lock it
// left itself) is taken, used and removed at the close; init's, where every
// walk up the processes ends, is no BBS's and refuses the port, left as it
// is.
TEST_F(SerialTty, LockOfTheDoorItselfOrOfInit) {
  auto ascii = [](pid_t p) {
    char t[16];
    std::snprintf(t, sizeof t, "%10d\n", static_cast<int>(p));
    return std::string(t);
  };
  std::ofstream(lockFile) << ascii(getpid());
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0) << com::ComLastError(1);
  EXPECT_EQ(Slurp(lockFile), ascii(getpid()));
  com::ComClose(1, err);
  EXPECT_FALSE(fs::exists(lockFile));

  std::ofstream(lockFile) << ascii(1);
  com::ComOpen(1, 2400, 0, 1, 8, err);
  EXPECT_EQ(err, -9);
  EXPECT_NE(com::ComLastError(1).find("in use by process 1 "), std::string::npos) << com::ComLastError(1);
  EXPECT_EQ(Slurp(lockFile), ascii(1));
}

TEST_F(SerialTty, NoLockDirectoryIsANote) {
  com::testing::SetLockDir((lockDir / "missing").string());
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0);
  EXPECT_NE(com::ComLastError(1).find("no lock file"), std::string::npos) << com::ComLastError(1);
}

TEST_F(SerialTty, BadDevices) {
  struct {
    std::string device, says;
  } cases[] = {{"/dev/no-such-tty", "no such device"},
               {"/dev/null", "not a terminal"},
               {lockDir.string(), "not a character device"}};
  for (auto& c : cases) {
    setenv("VERIDIAL_COM1", c.device.c_str(), 1);
    int err;
    com::ComOpen(1, 2400, 0, 1, 8, err);
    EXPECT_EQ(err, -9) << c.device;
    EXPECT_NE(com::ComLastError(1).find(c.says), std::string::npos) << com::ComLastError(1);
    com::ComShutdown();
  }
}

// A pseudo-terminal has no modem lines: it can show neither a caller nor a
// hang-up, so it reports no carrier (the door then ends at once), while
// clear-to-send stays on and data still flows.
TEST_F(SerialTty, NoModemLinesIsNoCarrier) {
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0);
  int dcd = 1, ri = 1, dsr = 1, cts = 0, x;
  com::ComModemStatus(1, dcd, ri, dsr, cts, x, x, x, x, err);
  EXPECT_EQ(err, 0);
  EXPECT_EQ(dcd, 0);
  EXPECT_EQ(cts, 1);
  com::ComSend(1, "still talks", err);
  EXPECT_EQ(FromDriver(11), "still talks");
}

// A line with modem lines (the fake register, carrier on) whose other end
// goes: the carrier is lost.
TEST_F(SerialTty, HangupIsCarrierLoss) {
  com::testing::SetTtyModemIoctl(FakeModemIoctl);
  int err;
  com::ComOpen(1, 2400, 0, 1, 8, err);
  ASSERT_EQ(err, 0);
  {
    int dcd = 0, x;
    com::ComModemStatus(1, dcd, x, x, x, x, x, x, x, err);
    ASSERT_EQ(dcd, 1) << "the carrier is there before the hang-up";
  }
  close(master);
  master = -1;
  int dcd = 1, x;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (dcd && std::chrono::steady_clock::now() < end) {
    pollfd p{com::ComEventFd(1), POLLIN, 0};
    com::ComModemStatus(1, dcd, x, x, x, x, x, x, x, err);
    if (dcd) poll(&p, 1, 500);
  }
  EXPECT_EQ(dcd, 0);
  EXPECT_EQ(err, 0);
}

// The restore at the program's end, in a child process: through the exit
// handlers, and through the forced exit a second after SIGTERM.
TEST_F(SerialTty, RestoredAtEveryEnding) {
  for (bool bySignal : {false, true}) {
    SCOPED_TRACE(bySignal ? "SIGTERM" : "exit handlers");
    int ready[2];
    ASSERT_EQ(pipe(ready), 0);
    pid_t child = fork();
    if (child == 0) {
      close(ready[0]);
      dos::InstallSignalHandlers();
      int err;
      com::ComOpen(1, -1152, 1, 2, 7, err);
      char c = err == 0 ? 'R' : 'E';
      (void)!write(ready[1], &c, 1);
      if (!bySignal) {
        dos::RunExitHandlers();
        _exit(0);
      }
      for (;;) pause();
    }
    close(ready[1]);
    char c = 0;
    ASSERT_EQ(read(ready[0], &c, 1), 1);
    close(ready[0]);
    ASSERT_EQ(c, 'R');
    if (bySignal) {
      termios t;
      ASSERT_EQ(tcgetattr(slave, &t), 0);
      EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B115200));  // opened indeed
      EXPECT_TRUE(fs::exists(lockFile));
      kill(child, SIGTERM);
    }
    int status = -1;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    termios t;
    ASSERT_EQ(tcgetattr(slave, &t), 0);
    EXPECT_EQ(t.c_cflag, before.c_cflag);
    EXPECT_EQ(t.c_lflag, before.c_lflag);
    EXPECT_EQ(cfgetospeed(&t), cfgetospeed(&before));
    EXPECT_FALSE(fs::exists(lockFile));
  }
}

}  // namespace

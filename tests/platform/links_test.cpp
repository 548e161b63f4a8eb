// Links and files that someone else put where the programs write: a link of
// another user is never followed by any writer, the sysop's links are, and
// the program's own new files replace whatever stood at their name.
//
// Links of another user are made by root (symlink, then lchown to uid
// 65534); as an ordinary user those cases skip, and the planted files of
// the others are told apart by their mode instead.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/files.h"
#include "driver/platform/places.h"
#include "driver/platform/records.h"
#include "driver/platform/text.h"
#include "tests/platform/helpers.h"
#include "tests/support/links.h"
#include "tests/support/skip.h"

namespace dos {
namespace {

namespace fs = std::filesystem;
using testing_platform::ReadBytes;
using testing_platform::RunChild;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

using doortest::EntryStatus;
using doortest::IsRoot;
using doortest::kOtherUser;
using doortest::PlantLinkOfAnotherUser;

std::vector<std::string> Entries(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) {
    // The lock file an append leaves beside its file (appendlock.h) is the
    // writer's own.
    if (!e.path().filename().string().ends_with(".LCK")) names.push_back(e.path().filename());
  }
  std::sort(names.begin(), names.end());
  return names;
}


// What each writer of the platform does with the file it is given.
struct Writer {
  const char* name;
  std::function<void(const std::string&)> write;
  bool creates;  // makes the file when it is missing
};

const Writer kWriters[] = {
    {"RewriteFile", [](const std::string& n) { RewriteFile(n, "NEW\r\n"); }, true},
    {"RequireWritable", [](const std::string& n) { RequireWritable(n); }, false},
    {"TouchForAppend", [](const std::string& n) { TouchForAppend(n); }, true},
    {"TextFile append",
     [](const std::string& n) {
       TextFile f;
       f.Open(n, TextFile::Mode::Append);
       f.WriteLine("NEW");
       f.Close();
     },
     true},
    {"TextFile write",
     [](const std::string& n) {
       TextFile f;
       f.Open(n, TextFile::Mode::Write);
       f.WriteLine("NEW");
       f.Close();
     },
     true},
    {"AppendRecord", [](const std::string& n) { AppendRecord(n, "\"NEW\",\"JOHN DOE\"\r\n"); }, true},
    {"RecordFile",
     [](const std::string& n) {
       RecordFile f;
       f.Open(n, 4);
       f.Write(1, "NEW!");
     },
     false},
};

// Every writer, for every way a link of another user can stand in the path:
// error 70 naming the file and the link, and nothing written, created or
// replaced anywhere.
TEST(LinkOfAnotherUser, IsFollowedByNoWriter) {
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  struct Plant {
    const char* name;
    const char* file;  // the name the writer is given, under bbs/
    std::function<void(const ScratchDir&)> plant;
  } plants[] = {
      {"to a root-only file", "door.sys",
       [](const ScratchDir& d) { PlantLinkOfAnotherUser(d / "victim/secret", d / "bbs/door.sys"); }},
      {"dangling, to where a new file would appear", "DOOR.SYS",
       [](const ScratchDir& d) { PlantLinkOfAnotherUser(d / "victim/created", d / "bbs/door.sys"); }},
      {"a directory on the way", "sub\\secret",
       [](const ScratchDir& d) { PlantLinkOfAnotherUser(d / "victim", d / "bbs/sub"); }},
      {"the second link of a chain", "door.sys",
       [](const ScratchDir& d) {
         PlantLinkOfAnotherUser(d / "victim/secret", d / "bbs/hop");
         fs::create_symlink(d / "bbs/hop", d / "bbs/door.sys");  // ours
       }},
  };
  for (const Plant& p : plants) {
    for (const Writer& w : kWriters) {
      SCOPED_TRACE(std::string(p.name) + ", " + w.name);
      ScratchDir dir;
      WriteBytes(dir / "victim/secret", "root only\n");
      ASSERT_EQ(chmod((dir / "victim/secret").c_str(), 0600), 0);
      fs::create_directory(dir / "bbs");
      p.plant(dir);
      const std::string name = dir / ("bbs\\" + std::string(p.file));
      try {
        w.write(name);
        ADD_FAILURE() << "written through the link";
      } catch (const DosError& e) {
        EXPECT_EQ(e.code(), kPermissionDenied) << e.what();
        EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("link of another user (uid 65534)"), std::string::npos) << e.what();
      }
      EXPECT_EQ(ReadBytes(dir / "victim/secret"), "root only\n");
      EXPECT_EQ(EntryStatus(dir / "victim/secret").st_mode & 07777, 0600u);
      EXPECT_EQ(Entries(dir / "victim"), std::vector<std::string>{"secret"}) << "a file made beside the target";
      for (const auto& e : fs::directory_iterator(dir / "bbs")) {
        EXPECT_TRUE(e.is_symlink()) << e.path() << " left behind";
      }
    }
  }
}

// The sysop's own links (a shared caller log, a drop file kept elsewhere)
// take every write to their target, as a BBS set up so expects.
TEST(LinksOfTheSysop, AreFollowedByEveryWriter) {
  for (const bool dangling : {false, true}) {
    for (const Writer& w : kWriters) {
      if (dangling && !w.creates) continue;
      SCOPED_TRACE(std::string(w.name) + (dangling ? ", dangling" : ""));
      ScratchDir dir;
      if (!dangling) WriteBytes(dir / "shared/file", "OLD\r\n");
      fs::create_directories(dir / "shared");
      fs::create_directories(dir / "node1");
      fs::create_symlink("../shared", dir / "node1/logs");
      fs::create_symlink(dir / "shared/file", dir / "shared/link");
      const std::string name = dir / "node1\\logs\\link";
      ASSERT_NO_THROW(w.write(name));
      EXPECT_TRUE(fs::is_symlink(dir / "shared/link"));
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dir / "shared/file")));
      const std::string now = ReadBytes(dir / "shared/file");
      if (w.name == std::string("RequireWritable") || w.name == std::string("TouchForAppend")) {
        EXPECT_EQ(now, dangling ? "" : "OLD\r\n");
      } else {
        EXPECT_NE(now.find("NEW"), std::string::npos) << now;
      }
    }
  }
}

// A chain of the sysop's links is followed as far as the kernel follows
// links in one path (40); one more is refused as a loop would be (error 76),
// and nothing is written.
TEST(LinksOfTheSysop, AChainIsFollowedUpToTheLimit) {
  for (const int length : {10, 40, 41}) {
    for (const Writer& w : kWriters) {
      SCOPED_TRACE(std::string(w.name) + ", " + std::to_string(length) + " links");
      ScratchDir dir;
      WriteBytes(dir / "file", "OLD\r\n");
      // link0 -> link1 -> ... -> the last link -> file
      for (int i = 0; i < length; ++i) {
        fs::create_symlink(i == length - 1 ? "file" : "link" + std::to_string(i + 1), dir / ("link" + std::to_string(i)));
      }
      const std::vector<std::string> before = Entries(dir.path());
      const std::string name = dir / "link0";
      if (length <= 40) {
        ASSERT_NO_THROW(w.write(name));
        const std::string now = ReadBytes(dir / "file");
        if (w.name == std::string("RequireWritable") || w.name == std::string("TouchForAppend")) {
          EXPECT_EQ(now, "OLD\r\n");
        } else {
          EXPECT_NE(now.find("NEW"), std::string::npos) << now;
        }
        TextFile read;
        ASSERT_NO_THROW(read.Open(name, TextFile::Mode::Read));
        EXPECT_FALSE(read.Eof());
      } else {
        if (w.name != std::string("RequireWritable")) {  // it only refuses a read-only file
          try {
            w.write(name);
            ADD_FAILURE() << "written through " << length << " links";
          } catch (const DosError& e) {
            EXPECT_EQ(e.code(), kPathNotFound) << e.what();
          }
        }
        TextFile read;
        EXPECT_THROW(read.Open(name, TextFile::Mode::Read), DosError);
        EXPECT_EQ(ReadBytes(dir / "file"), "OLD\r\n");
      }
      EXPECT_EQ(Entries(dir.path()), before);
      EXPECT_TRUE(fs::is_symlink(dir / "link0"));
    }
  }
}

// A link put at the name after the path was walked is not written through
// either: the open itself does not follow it, and a new file of the
// program's own replaces it.
TEST(LinkPlantedAfterTheWalk, IsNotFollowed) {
  for (const auto last : {FilePlace::Last::Follow, FilePlace::Last::Entry}) {
    SCOPED_TRACE(last == FilePlace::Last::Follow ? "Follow" : "Entry");
    ScratchDir dir;
    WriteBytes(dir / "victim", "root only\n");
    const FilePlace place(dir / "CALLERS.LOG", last);
    fs::create_symlink(dir / "victim", dir / "CALLERS.LOG");
    try {
      close(place.OpenOrThrow(O_WRONLY | O_CREAT | O_APPEND, 0666));
      ADD_FAILURE() << "opened through the link";
    } catch (const DosError& e) {
      EXPECT_EQ(e.code(), kPermissionDenied) << e.what();
      EXPECT_NE(std::string(e.what()).find("CALLERS.LOG: a link stands at the name"), std::string::npos) << e.what();
    }
    EXPECT_TRUE(place.PutNewFile(0600, [](int fd) { return write(fd, "own", 3) == 3; }));
    EXPECT_EQ(ReadBytes(dir / "victim"), "root only\n");
    EXPECT_FALSE(fs::is_symlink(dir / "CALLERS.LOG"));
    EXPECT_EQ(ReadBytes(dir / "CALLERS.LOG"), "own");
  }
}

// The program's own new files (the backup of door.sys, the saved screen):
// whatever stands at the name, in any letter case, is replaced by a new file
// of ours with the mode the program gives it; nothing planted receives the
// bytes. Each write runs in a child, so that one that waits for a FIFO's
// reader fails the test instead of hanging it.
TEST(OwnNewFile, ReplacesWhateverStoodAtTheName) {
  const std::string bytes = "COM1:\r\nSECRET PASSWORD\r\n";
  struct Make {
    const char* name;
    std::function<bool(const ScratchDir&)> make;
  } makes[] = {
      {"CopyFile", [&](const ScratchDir& d) { return CopyFile(d / "bbs/door.sys", d / "bbs\\DOOR.VDB"); }},
      {"WriteOwnFile",
       [&](const ScratchDir& d) {
         WriteOwnFile(d / "bbs\\DOOR.VDB", bytes, 0640);
         return true;
       }},
  };
  struct Plant {
    const char* name;
    bool needsRoot;
    std::function<void(const ScratchDir&)> plant;  // something at bbs/door.vdb
    const char* heldSees = nullptr;  // what a reader that opened it before reads after
    bool copied = true;              // CopyFile too (it follows a link of the sysop's)
  } plants[] = {
      {"nothing", false, [](const ScratchDir&) {}},
      {"a file left there by another user, mode 0666", false,
       [](const ScratchDir& d) {
         WriteBytes(d / "bbs/door.vdb", "planted");
         ASSERT_EQ(chmod((d / "bbs/door.vdb").c_str(), 0666), 0);
         if (IsRoot()) {
           ASSERT_EQ(chown((d / "bbs/door.vdb").c_str(), kOtherUser, kOtherUser), 0);
         }
       },
       "planted"},
      {"a link of ours to a root-only file", false,
       [](const ScratchDir& d) { fs::create_symlink(d / "victim/secret", d / "bbs/door.vdb"); }, nullptr,
       false},
      {"a dangling link of another user", true,
       [](const ScratchDir& d) { PlantLinkOfAnotherUser(d / "victim/created", d / "bbs/door.vdb"); }},
      {"a link of another user to a root-only file", true,
       [](const ScratchDir& d) { PlantLinkOfAnotherUser(d / "victim/secret", d / "bbs/door.vdb"); }},
      {"a FIFO of another user", true,
       [](const ScratchDir& d) {
         ASSERT_EQ(mkfifo((d / "bbs/door.vdb").c_str(), 0666), 0);
         ASSERT_EQ(chown((d / "bbs/door.vdb").c_str(), kOtherUser, kOtherUser), 0);
       },
       ""},
  };
  for (const Plant& p : plants) {
    if (p.needsRoot && !IsRoot()) continue;  // reported below
    for (const Make& m : makes) {
      if (!p.copied && m.name == std::string("CopyFile")) continue;
      SCOPED_TRACE(std::string(p.name) + ", " + m.name);
      ScratchDir dir;
      WriteBytes(dir / "victim/secret", "root only\n");
      ASSERT_EQ(chmod((dir / "victim/secret").c_str(), 0600), 0);
      WriteBytes(dir / "bbs/door.sys", bytes);
      ASSERT_EQ(chmod((dir / "bbs/door.sys").c_str(), 0640), 0);
      p.plant(dir);
      // A reader that opened the planted file beforehand.
      const int held = open((dir / "bbs/door.vdb").c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW);
      const auto r = RunChild([&] { _exit(m.make(dir) ? 0 : 1); });
      EXPECT_TRUE(r.exited && r.code == 0) << r.output << (r.timedOut ? " (timed out)" : "");
      // Named as it was found, or as written when nothing was there.
      const std::string path = dir / (p.heldSees || p.name != std::string("nothing") ? "bbs/door.vdb" : "bbs/DOOR.VDB");
      const struct stat st = EntryStatus(path);
      ASSERT_TRUE(S_ISREG(st.st_mode)) << "still what was planted";
      EXPECT_EQ(st.st_mode & 07777, 0640u);
      EXPECT_EQ(st.st_uid, geteuid());
      EXPECT_EQ(ReadBytes(path), bytes);
      EXPECT_EQ(ReadBytes(dir / "victim/secret"), "root only\n");
      EXPECT_EQ(Entries(dir / "victim"), std::vector<std::string>{"secret"});
      std::vector<std::string> names{"door.sys", fs::path(path).filename()};
      std::sort(names.begin(), names.end());
      EXPECT_EQ(Entries(dir / "bbs"), names);
      ASSERT_EQ(held >= 0, p.heldSees != nullptr);
      if (held >= 0) {
        char buf[64];
        const ssize_t n = read(held, buf, sizeof buf);
        EXPECT_EQ(std::string(buf, n > 0 ? static_cast<size_t>(n) : 0), p.heldSees) << "what was planted received the copy";
        close(held);
      }
    }
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "links and FIFOs of another user need root; the other cases ran";
}

// A device or FIFO is never replaced by a file: a rewrite refuses it (75),
// a copy writes into one that the sysop put there or linked to (here a FIFO
// that nobody reads, so the copy fails). Each in a child, so that a write
// that waits for a reader fails the case instead of hanging the test.
TEST(SpecialFile, IsNeverReplaced) {
  // A rewrite that is refused as the rule says (error 75), not written.
  const auto rewrite = [](const std::string& n) {
    try {
      RewriteFile(n, "NEW");
    } catch (const DosError& e) {
      return e.code() != kPathFileAccess;
    }
    return true;
  };
  struct Case {
    const char* name;
    bool needsRoot;
    const char* at;  // the name written, a FIFO or a link to one
    std::function<bool(const std::string&)> write;  // true: written
  } cases[] = {
      {"a rewrite of a FIFO", false, "fifo", rewrite},
      {"a rewrite through the sysop's link", false, "link", rewrite},
      {"a copy through the sysop's link", false, "link",
       [](const std::string& n) { return CopyFile((fs::path(n).parent_path() / "door.sys").string(), n); }},
      {"a copy through the sysop's link to a FIFO of another user", true, "link",
       [](const std::string& n) {
         if (chown((fs::path(n).parent_path() / "fifo").c_str(), kOtherUser, kOtherUser) != 0) return true;
         return CopyFile((fs::path(n).parent_path() / "door.sys").string(), n);
       }},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    WriteBytes(dir / "door.sys", "door\r\n");
    ASSERT_EQ(mkfifo((dir / "fifo").c_str(), 0666), 0);
    fs::create_symlink(dir / "fifo", dir / "link");
    const auto r = RunChild([&] { _exit(c.write(dir / c.at) ? 1 : 0); });
    EXPECT_TRUE(r.exited && r.code == 0) << r.output << (r.timedOut ? " (timed out)" : "");
    EXPECT_TRUE(S_ISFIFO(EntryStatus(dir / "fifo").st_mode)) << "replaced";
    EXPECT_EQ(Entries(dir.path()), (std::vector<std::string>{"door.sys", "fifo", "link"}));
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a FIFO of another user needs root; the other cases ran";
}

// A link of another user on the way to the file copied is not followed: a
// root-only file never becomes a copy that others may read. The sysop's
// link at the copy's name is followed.
TEST(CopyFile, FollowsOnlyTheLinksOfTheSysop) {
  {
    ScratchDir dir;
    WriteBytes(dir / "door.sys", "door\r\n");
    fs::create_directory(dir / "shared");
    fs::create_symlink(dir / "shared/node1.vdb", dir / "DOOR.VDB");
    EXPECT_TRUE(CopyFile(dir / "door.sys", dir / "DOOR.VDB"));
    EXPECT_TRUE(fs::is_symlink(dir / "DOOR.VDB"));
    EXPECT_EQ(ReadBytes(dir / "shared/node1.vdb"), "door\r\n");
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "only root can make a link that belongs to another user";
  ScratchDir dir;
  WriteBytes(dir / "victim/secret", "root only\n");
  ASSERT_EQ(chmod((dir / "victim/secret").c_str(), 0600), 0);
  PlantLinkOfAnotherUser(dir / "victim/secret", dir / "door.sys");
  EXPECT_FALSE(CopyFile(dir / "door.sys", dir / "DOOR.VDB"));
  EXPECT_FALSE(fs::exists(dir / "DOOR.VDB"));
}

// A file of the program's own is read back only while it is one: a regular
// file of our user at the very name, as far as the limit. Anything else
// gives nothing, at once (a FIFO with no writer included).
TEST(ReadOwnFile, ReadsOnlyARegularFileOfOurs) {
  struct Case {
    const char* name;
    bool needsRoot;
    std::function<void(const ScratchDir&)> plant;  // something at WK40.BSV
    std::size_t limit;
    std::optional<std::string> want;
  } cases[] = {
      {"our file", false, [](const ScratchDir& d) { WriteBytes(d / "WK40.BSV", "0123456789"); }, 100,
       "0123456789"},
      {"our file beyond the limit", false, [](const ScratchDir& d) { WriteBytes(d / "WK40.BSV", "0123456789"); },
       4, "0123"},
      {"nothing", false, [](const ScratchDir&) {}, 100, std::nullopt},
      {"a link of ours to a file of ours", false,
       [](const ScratchDir& d) {
         WriteBytes(d / "other.bsv", "0123456789");
         fs::create_symlink(d / "other.bsv", d / "WK40.BSV");
       },
       100, std::nullopt},
      {"a link to /dev/zero", false, [](const ScratchDir& d) { fs::create_symlink("/dev/zero", d / "WK40.BSV"); },
       100, std::nullopt},
      {"a FIFO", false, [](const ScratchDir& d) { ASSERT_EQ(mkfifo((d / "WK40.BSV").c_str(), 0600), 0); }, 100,
       std::nullopt},
      {"a directory", false, [](const ScratchDir& d) { fs::create_directory(d / "WK40.BSV"); }, 100,
       std::nullopt},
      {"a file of another user", true,
       [](const ScratchDir& d) {
         WriteBytes(d / "WK40.BSV", "0123456789");
         ASSERT_EQ(chown((d / "WK40.BSV").c_str(), kOtherUser, kOtherUser), 0);
       },
       100, std::nullopt},
  };
  for (const Case& c : cases) {
    if (c.needsRoot && !IsRoot()) continue;  // reported below
    SCOPED_TRACE(c.name);
    ScratchDir dir;
    c.plant(dir);
    const auto r = RunChild([&] {
      const std::optional<std::string> got = ReadOwnFile(dir / "wk40.bsv", c.limit);
      std::printf("%s", got ? ("[" + *got + "]").c_str() : "nothing");
    });
    EXPECT_TRUE(r.exited && r.code == 0) << r.output << (r.timedOut ? " (timed out)" : "");
    EXPECT_EQ(r.output, c.want ? "[" + *c.want + "]" : "nothing");
  }
  if (!IsRoot()) VERIDIAL_SKIP() << "a file of another user needs root; the other cases ran";
}

}  // namespace
}  // namespace dos

#include "driver/platform/files.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <utility>

#include "driver/platform/errors.h"
#include "driver/platform/names.h"
#include "driver/platform/places.h"
#include "driver/platform/unique_fd.h"

namespace dos {

namespace {

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// The process's umask without changing it for other threads when /proc
// tells it.
mode_t CurrentUmask() {
  if (std::FILE* f = std::fopen("/proc/self/status", "re")) {
    char line[256];
    unsigned mask;
    while (std::fgets(line, sizeof line, f)) {
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        std::fclose(f);
        return static_cast<mode_t>(mask);
      }
    }
    std::fclose(f);
  }
  mode_t m = umask(022);
  umask(m);
  return m;
}

std::string BaseName(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

// Copies what is left of `in` to `out`; false with errno on a failure.
bool CopyBytes(int in, int out) {
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    if (n == 0) return true;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) return false;
  }
}

// Where "copy" puts its copy of a file named `base`: the name itself, or
// the name inside a directory of that name (DOS's "copy FILE DIR"). A link
// of the sysop's at the name is followed (`linked`); any other link or file
// there is the entry that the copy replaces. Nothing when there is nowhere
// to go (a directory inside the directory).
struct CopyPlace {
  FilePlace place;
  bool linked = false;
};

std::optional<CopyPlace> CopyTarget(const std::string& dstDos, const std::string& base, bool mayDescend) {
  FilePlace to(dstDos, FilePlace::Last::Entry);
  struct stat st;
  if (!to.Stat(st)) return CopyPlace{std::move(to)};
  bool linked = false;
  if (S_ISLNK(st.st_mode)) {
    if (!TrustedOwner(st.st_uid)) return CopyPlace{std::move(to)};
    FilePlace via(dstDos, FilePlace::Last::Follow);
    linked = true;
    if (!via.Stat(st)) return CopyPlace{std::move(via), linked};
    to = std::move(via);
  }
  if (!S_ISDIR(st.st_mode)) return CopyPlace{std::move(to), linked};
  if (!mayDescend) return std::nullopt;
  return CopyTarget(dstDos + "\\" + base, base, false);
}

}  // namespace

int FileExists(std::string_view dosName) {
  if (dosName.size() > 79) dosName = dosName.substr(0, 79);
  try {
    const FilePlace place(dosName, FilePlace::Last::Follow);
    const UniqueFd probe(place.OpenRegular(O_RDONLY));
    return -1;
  } catch (const DosError&) {
    return 0;  // none, a link of another user, a directory, FIFO or device
  }
}

int OpenOwnFile(std::string_view dosName, int flags) {
  const FilePlace place(dosName, FilePlace::Last::Follow);
  place.RequireSafeDirectory();
  struct stat st;
  if (place.Stat(st) && S_ISREG(st.st_mode)) place.RequireOwnedByUs(st);
  UniqueFd fd(place.OpenRegular(flags, kOwnFileMode));
  if (fstat(fd.get(), &st) != 0) ThrowErrno(errno, place.what());
  place.RequireOwnedByUs(st);
  return fd.release();  // the caller's
}

bool CopyFile(std::string_view srcDos, std::string_view dstDos) {
  try {
    const FilePlace from(srcDos, FilePlace::Last::Follow);
    const UniqueFd in(from.Open(O_RDONLY | O_NONBLOCK));
    struct stat sst;
    if (in.get() < 0 || fstat(in.get(), &sst) != 0 || !S_ISREG(sst.st_mode)) return false;
    const std::optional<CopyPlace> target = CopyTarget(std::string(dstDos), BaseName(HostPath(srcDos)), true);
    if (!target) return false;
    const FilePlace* to = &target->place;
    to->RequireSafeDirectory();
    struct stat dst;
    if (to->Stat(dst)) {
      // A file is never copied onto itself.
      if (dst.st_dev == sst.st_dev && dst.st_ino == sst.st_ino) return false;
      // A device or FIFO that the sysop put there or linked to receives the
      // bytes, as under DOS (NUL, a full disk's stand-in): it is never
      // replaced. One that another user put at the name is.
      if (!S_ISREG(dst.st_mode) && !S_ISLNK(dst.st_mode) && (target->linked || TrustedOwner(dst.st_uid))) {
        const UniqueFd out(to->Open(O_WRONLY | O_NONBLOCK));
        if (out.get() < 0) return false;
        fcntl(out.get(), F_SETFL, fcntl(out.get(), F_GETFL) & ~O_NONBLOCK);
        return CopyBytes(in.get(), out.get());
      }
    }
    return to->PutNewFile(sst.st_mode & 0777, [&](int out) { return CopyBytes(in.get(), out); });
  } catch (const DosError&) {
    return false;  // a link of another user on the way
  }
}

void TouchForAppend(std::string_view dosName) {
  const FilePlace place(dosName, FilePlace::Last::Follow);
  const UniqueFd touched(place.OpenOrThrow(O_WRONLY | O_CREAT | O_APPEND | O_NONBLOCK, kOwnFileMode));
}

bool DeleteFile(std::string_view dosName) {
  try {
    const FilePlace place(dosName, FilePlace::Last::Entry);
    struct stat st;
    if (!place.Stat(st) || S_ISDIR(st.st_mode)) return false;
    return place.Remove();
  } catch (const DosError&) {
    return false;
  }
}

namespace {

// Why a BBS file is not rewritten, with its name as this system writes it:
// marked read-only (no write bit: DOS's attribute), or not this user's to
// write.
std::string NotWritable(const std::string& dosName, const struct stat& st) {
  const std::string name = HostPath(dosName);
  if ((st.st_mode & 0222) == 0) return name + " is read-only";
  const passwd* user = getpwuid(geteuid());
  return name + " is not writable for " + (user ? std::string(user->pw_name) : "uid " + std::to_string(geteuid())) +
         ", the door's user";
}

}  // namespace

void RequireWritable(std::string_view dosName) {
  const FilePlace place(dosName, FilePlace::Last::Follow);
  struct stat st;
  if (!place.Stat(st)) return;
  if ((st.st_mode & 0222) == 0 || !place.Writable()) throw DosError(kPermissionDenied, NotWritable(place.what(), st));
}

void RewriteFile(std::string_view dosName, std::string_view contents) {
  RewriteFileWith(dosName, [&](int fd) { return WriteAll(fd, contents.data(), contents.size()); });
}

void RewriteFileWith(std::string_view dosName, const std::function<bool(int fd)>& fill, PendingSync* later) {
  // A link of the sysop's (a BBS that links its drop file elsewhere) stays a
  // link: the file it points to is rewritten.
  const FilePlace place(dosName, FilePlace::Last::Follow);
  place.RequireSafeDirectory();
  struct stat st;
  const bool existed = place.Stat(st);
  if (existed && S_ISDIR(st.st_mode)) ThrowErrno(EISDIR, place.what());
  // A device or FIFO (reached through a link, say) is no BBS file: the
  // rename would put a file in its place.
  if (existed && !S_ISREG(st.st_mode)) ThrowErrno(EINVAL, place.what());
  const mode_t mode = existed ? (st.st_mode & 07777) : (kOwnFileMode & ~CurrentUmask());
  const bool done = place.PutNewFile(mode, fill, existed ? &st : nullptr, later);
  if (!done) {
    const int err = errno;
    ThrowErrno(err == ENOENT ? ENOTDIR : err, place.what());  // no such directory: path not found
  }
}

void RemoveStaleTemporaries(std::string_view dosName) {
  for (const auto last : {FilePlace::Last::Entry, FilePlace::Last::Follow}) {
    try {
      FilePlace(dosName, last).RemoveStaleTemporaries();
    } catch (const DosError&) {
      // a link of another user on the way: nothing of ours beyond it
    }
  }
}

ReadAndReplace::ReadAndReplace(std::string_view dosName)
    : place_(dosName, FilePlace::Last::Follow), fd_(place_.OpenRegular(O_RDONLY)) {
  if (fstat(fd_.get(), &st_) != 0) ThrowErrno(errno, place_.what());
}

ReadAndReplace::~ReadAndReplace() = default;

int ReadAndReplace::NewReader() {
  UniqueFd fd(fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
  if (!fd || lseek(fd.get(), 0, SEEK_SET) != 0) ThrowErrno(errno, place_.what());
  return fd.release();  // the reader's
}

std::string ReadAndReplace::ReadAll(std::size_t limit) {
  if (lseek(fd_.get(), 0, SEEK_SET) != 0) ThrowErrno(errno, place_.what());
  std::string data;
  char buf[65536];
  while (data.size() < limit) {
    const ssize_t n = read(fd_.get(), buf, std::min(sizeof buf, limit - data.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ThrowErrno(errno, place_.what());
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

void ReadAndReplace::Replace(std::string_view contents) const {
  place_.RequireSafeDirectory();
  // What was read is what gets replaced: a file put at the name since (a
  // swap by whoever may write to the directory) is left alone.
  struct stat now;
  if (!place_.Stat(now) || now.st_dev != st_.st_dev || now.st_ino != st_.st_ino) {
    throw DosError(kPermissionDenied, place_.what() + ": another file stands at the name since it was read, not replaced (error 70)");
  }
  if ((st_.st_mode & 0222) == 0 || !place_.Writable()) throw DosError(kPermissionDenied, NotWritable(place_.what(), st_));
  if (!place_.PutNewFile(st_.st_mode & 07777,
                         [&](int fd) { return WriteAll(fd, contents.data(), contents.size()); }, &st_))
    ThrowErrno(errno, place_.what());
}

void WriteOwnFile(std::string_view dosName, std::string_view bytes, mode_t mode) {
  const FilePlace place(dosName, FilePlace::Last::Entry);
  place.RequireSafeDirectory();
  if (!place.PutNewFile(mode, [&](int fd) { return WriteAll(fd, bytes.data(), bytes.size()); }))
    ThrowErrno(errno, place.what());
}

std::optional<std::string> ReadOwnFile(std::string_view dosName, std::size_t limit) {
  try {
    const FilePlace place(dosName, FilePlace::Last::Entry);
    const UniqueFd fd(place.Open(O_RDONLY | O_NONBLOCK));
    struct stat st;
    if (fd.get() < 0 || fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != geteuid())
      return std::nullopt;
    std::string bytes;
    char buf[65536];
    while (bytes.size() < limit) {
      const ssize_t n = read(fd.get(), buf, std::min(sizeof buf, limit - bytes.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return std::nullopt;
      if (n == 0) break;
      bytes.append(buf, static_cast<size_t>(n));
    }
    return bytes;
  } catch (const DosError&) {
    return std::nullopt;  // an empty name, a link of another user on the way
  }
}

}  // namespace dos

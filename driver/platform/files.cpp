#include "driver/platform/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "driver/platform/errors.h"
#include "driver/platform/names.h"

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

}  // namespace

int FileExists(std::string_view dosName) {
  if (dosName.size() > 79) dosName = dosName.substr(0, 79);
  std::string path = HostPath(dosName);
  if (path.empty()) return 0;
  // O_NONBLOCK: a FIFO or a device must not hang the test.
  int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return 0;
  struct stat st;
  bool file = fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode);
  close(fd);
  return file ? -1 : 0;
}

bool CopyFile(std::string_view srcDos, std::string_view dstDos) {
  std::string src = HostPath(srcDos), dst = HostPath(dstDos);
  if (src.empty() || dst.empty()) return false;
  int in = open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  struct stat sst;
  if (fstat(in, &sst) != 0 || S_ISDIR(sst.st_mode)) {
    close(in);
    return false;
  }
  // "copy FILE DIR" copies into the directory under the file's own name.
  struct stat dst_st;
  if (stat(dst.c_str(), &dst_st) == 0 && S_ISDIR(dst_st.st_mode)) {
    dst += '/' + BaseName(src);
    if (stat(dst.c_str(), &dst_st) != 0) dst_st = {};
  }
  // A file is never copied onto itself (that would empty it).
  if (stat(dst.c_str(), &dst_st) == 0 && dst_st.st_dev == sst.st_dev && dst_st.st_ino == sst.st_ino) {
    close(in);
    return false;
  }
  int out = open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, sst.st_mode & 0777);
  if (out < 0) {
    close(in);
    return false;
  }
  bool ok = true;
  char buf[65536];
  for (;;) {
    ssize_t n = read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) ok = false;
    if (n <= 0) break;
    if (!WriteAll(out, buf, static_cast<size_t>(n))) {
      ok = false;
      break;
    }
  }
  close(in);
  if (close(out) != 0) ok = false;
  return ok;
}

void TouchForAppend(std::string_view dosName) {
  std::string path = HostPath(dosName);
  if (path.empty()) throw DosError(kBadFileName, "empty file name");
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK, 0666);
  if (fd < 0) ThrowErrno(errno, std::string(dosName));
  close(fd);
}

bool DeleteFile(std::string_view dosName) {
  std::string path = HostPath(dosName);
  if (path.empty()) return false;
  struct stat st;
  if (lstat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return false;
  return unlink(path.c_str()) == 0;
}

void RequireWritable(std::string_view dosName) {
  std::string path = HostPath(dosName);
  struct stat st;
  if (path.empty() || stat(path.c_str(), &st) != 0) return;
  if ((st.st_mode & 0222) == 0 || access(path.c_str(), W_OK) != 0)
    throw DosError(kPermissionDenied, std::string(dosName) + " is read-only");
}

void RewriteFile(std::string_view dosName, std::string_view contents) {
  std::string what(dosName);
  std::string path = HostPath(dosName);
  if (path.empty()) throw DosError(kBadFileName, "empty file name");

  // A link (a BBS that links its drop file elsewhere) stays a link: the file
  // it points to is rewritten.
  struct stat st;
  bool existed = false;
  if (lstat(path.c_str(), &st) == 0) {
    if (S_ISLNK(st.st_mode)) {
      if (char* real = realpath(path.c_str(), nullptr)) {
        path = real;
        std::free(real);
      }
    }
    if (stat(path.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) ThrowErrno(EISDIR, what);
      existed = true;
    }
  }

  size_t slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  std::string base = slash == std::string::npos ? path : path.substr(slash + 1);
  std::string tmpl = dir + "." + base + ".new-XXXXXX";
  std::string tmp = tmpl;
  int fd = mkstemp(tmp.data());
  if (fd < 0) {
    int err = errno;
    ThrowErrno(err == ENOENT ? ENOTDIR : err, what);  // no such directory: path not found
  }
  fcntl(fd, F_SETFD, FD_CLOEXEC);

  auto fail = [&](int err) {
    close(fd);
    unlink(tmp.c_str());
    ThrowErrno(err, what);
  };
  if (!WriteAll(fd, contents.data(), contents.size())) fail(errno);
  if (fsync(fd) != 0 && errno != EINVAL) fail(errno);
  mode_t mode = existed ? (st.st_mode & 07777) : (0666 & ~CurrentUmask());
  if (fchmod(fd, mode) != 0) fail(errno);
  if (existed && (st.st_uid != geteuid() || st.st_gid != getegid())) {
    // Keeps the BBS's ownership when we may (as root); otherwise the new
    // file is ours, as any file we write.
    if (fchown(fd, st.st_uid, st.st_gid) != 0) { /* not allowed: keep ours */ }
    fchmod(fd, mode);  // chown may have cleared set-id bits
  }
  if (close(fd) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    ThrowErrno(err, what);
  }
  if (rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    unlink(tmp.c_str());
    ThrowErrno(err, what);
  }
  // The rename itself reaches the disk with the directory.
  int dfd = open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    fsync(dfd);
    close(dfd);
  }
}

}  // namespace dos

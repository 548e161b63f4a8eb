#include "driver/platform/places.h"

#include <dirent.h>
#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/random.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <ctime>
#include <deque>
#include <utility>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/names.h"

namespace dos {

namespace {

// As many links as the kernel follows in one path before ELOOP.
constexpr int kMaxLinks = 40;

std::deque<std::string> Components(const std::string& path) {
  std::deque<std::string> parts;
  for (std::size_t i = 0; i < path.size();) {
    std::size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    if (j > i) parts.emplace_back(path.substr(i, j - i));
    i = j + 1;
  }
  return parts;
}

UniqueFd OpenDirectory(int at, const char* name) {
  return UniqueFd(openat(at, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

bool ReadLinkAt(int dir, const std::string& name, std::string& target) {
  char buf[PATH_MAX];
  const ssize_t n = readlinkat(dir, name.c_str(), buf, sizeof buf);
  if (n < 0) return false;
  if (n == 0 || static_cast<std::size_t>(n) == sizeof buf) {
    errno = n == 0 ? ENOENT : ENAMETOOLONG;
    return false;
  }
  target.assign(buf, static_cast<std::size_t>(n));
  return true;
}

constexpr char kTemporaryMark[] = ".new-";
constexpr std::size_t kSuffixLength = 6;

// Six letters or digits no one can guess in advance.
std::string RandomSuffix() {
  static const char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  unsigned char bytes[kSuffixLength];
  if (getrandom(bytes, sizeof bytes, 0) != static_cast<ssize_t>(sizeof bytes)) {
    static unsigned counter = 0;
    const unsigned long mix = static_cast<unsigned long>(getpid()) * 2654435761UL ^
                              static_cast<unsigned long>(++counter) * 40503UL ^
                              static_cast<unsigned long>(clock());
    for (std::size_t i = 0; i < sizeof bytes; ++i) bytes[i] = static_cast<unsigned char>(mix >> (i * 5));
  }
  std::string s;
  for (unsigned char b : bytes) s += kChars[b % (sizeof kChars - 1)];
  return s;
}

}  // namespace

bool TrustedOwner(uid_t uid) { return uid == 0 || uid == geteuid(); }

namespace {
std::atomic<bool> g_checkOwners{true};
}  // namespace

void CheckOwnersOfOwnFiles(bool on) { g_checkOwners.store(on); }

std::string UnguessableSuffix() { return RandomSuffix(); }

FilePlace::FilePlace(std::string_view dosName, Last last) : what_(dosName) {
  const std::string path = HostPath(dosName);
  if (path.empty()) throw DosError(kBadFileName, "empty file name");
  std::deque<std::string> parts = Components(path);
  std::string walked = path[0] == '/' ? "/" : "";  // for the message of a refusal
  dir_ = OpenDirectory(AT_FDCWD, path[0] == '/' ? "/" : ".");
  if (!dir_) {
    error_ = errno;
    return;
  }
  name_ = ".";
  for (int links = 0; !parts.empty();) {
    std::string part = std::move(parts.front());
    parts.pop_front();
    const bool final = parts.empty();
    name_ = part;
    struct stat st;
    if (fstatat(dir_.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      // A missing file is a place all the same: the one where it is created.
      if (!final || errno != ENOENT) error_ = errno;
      return;
    }
    if (S_ISLNK(st.st_mode) && (!final || last == Last::Follow)) {
      if (!TrustedOwner(st.st_uid)) {
        // The file itself, or the link on the way that stopped it.
        const std::string which = final && links == 0 ? what_ : what_ + ": " + walked + part;
        throw DosError(kPermissionDenied, which + " is a link of another user (uid " + std::to_string(st.st_uid) +
                                              "), not followed (error 70)");
      }
      std::string target;
      if (++links > kMaxLinks) {
        error_ = ELOOP;
        return;
      }
      if (!ReadLinkAt(dir_.get(), part, target)) {
        error_ = errno;
        return;
      }
      if (target[0] == '/') {
        UniqueFd root = OpenDirectory(AT_FDCWD, "/");
        if (!root) {
          error_ = errno;
          return;
        }
        dir_ = std::move(root);
        walked = "/";
      }
      std::deque<std::string> more = Components(target);
      parts.insert(parts.begin(), more.begin(), more.end());
      name_ = ".";  // a link to "/" names the directory itself
      continue;
    }
    if (final) return;
    if (!S_ISDIR(st.st_mode)) {
      error_ = ENOTDIR;
      return;
    }
    UniqueFd next = OpenDirectory(dir_.get(), part.c_str());
    if (!next) {
      error_ = errno;  // ELOOP: made a link since it was looked at
      return;
    }
    dir_ = std::move(next);
    walked += part + "/";
  }
}

FilePlace::~FilePlace() = default;

bool FilePlace::Stat(struct stat& st) const {
  if (error_) {
    errno = error_;
    return false;
  }
  return fstatat(dir_.get(), name_.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

int FilePlace::Open(int flags, mode_t mode) const {
  if (error_) {
    errno = error_;
    return -1;
  }
  int fd;
  do {
    fd = openat(dir_.get(), name_.c_str(), flags | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, mode);
  } while (fd < 0 && errno == EINTR);
  return fd;
}

void FilePlace::ThrowOpenError(int err) const {
  if (err == ELOOP && error_ == 0) {
    throw DosError(kPermissionDenied, what_ + ": a link stands at the name, not followed (error 70)");
  }
  ThrowErrno(err, what_);
}

int FilePlace::OpenOrThrow(int flags, mode_t mode) const {
  const int fd = Open(flags, mode);
  if (fd < 0) ThrowOpenError(errno);
  return fd;
}

int FilePlace::OpenRegular(int flags, mode_t mode) const {
  auto notRegular = [&](const struct stat& st) {
    if (S_ISDIR(st.st_mode)) ThrowErrno(EISDIR, what_);
    throw DosError(kPathFileAccess, what_ + ": not a regular file (error 75)");
  };
  struct stat st;
  // A device is not even opened: opening some does something.
  if (Stat(st) && !S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) notRegular(st);
  UniqueFd fd(Open(flags | O_NONBLOCK, mode));
  if (!fd) ThrowOpenError(errno);
  if (fstat(fd.get(), &st) != 0) ThrowErrno(errno, what_);
  if (!S_ISREG(st.st_mode)) notRegular(st);
  fcntl(fd.get(), F_SETFL, fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  return fd.release();  // the caller's
}

namespace {

std::string OwnerName(uid_t uid) {
  if (const struct passwd* pw = getpwuid(uid)) return pw->pw_name;
  return std::to_string(uid);
}

// The path of an open directory, for a message.
std::string DirectoryPath(int dir) {
  std::string target;
  if (!ReadLinkAt(AT_FDCWD, "/proc/self/fd/" + std::to_string(dir), target)) return "its directory";
  return target;
}

}  // namespace

std::string FilePlace::WhoElseCouldReplace(const struct stat& st) const {
  const std::string file = HostPath(what_);
  const std::string owner = OwnerName(geteuid() == 0 ? 0 : geteuid());
  if (!TrustedOwner(st.st_uid)) {
    return what_ + " belongs to another user (uid " + std::to_string(st.st_uid) + "): chown " + owner + " " + file;
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) return what_ + " may be written by group or others: chmod go-w " + file;
  return DirectoryProblem();
}

std::string FilePlace::DirectoryProblem() const {
  if (!dir_) return {};
  const std::string owner = OwnerName(geteuid() == 0 ? 0 : geteuid());
  // The directory and every one above it: whoever may rename one of them
  // may put another file in its place.
  UniqueFd dir(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
  struct stat root;
  if (!dir || stat("/", &root) != 0) return what_ + ": its directories cannot be checked";
  for (int depth = 0; depth < 256; ++depth) {
    struct stat d;
    if (fstat(dir.get(), &d) != 0) return what_ + ": its directories cannot be checked";
    if (!TrustedOwner(d.st_uid)) {
      const std::string path = DirectoryPath(dir.get());
      return what_ + ": the directory " + path + " belongs to another user (uid " + std::to_string(d.st_uid) +
             "): chown " + owner + " " + path;
    }
    if ((d.st_mode & (S_IWGRP | S_IWOTH)) && !(d.st_mode & S_ISVTX)) {
      const std::string path = DirectoryPath(dir.get());
      return what_ + ": the directory " + path + " may be written by group or others: chmod go-w " + path +
             " (or chmod +t for a shared one)";
    }
    if (d.st_dev == root.st_dev && d.st_ino == root.st_ino) break;
    dir.reset(openat(dir.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return what_ + ": its directories cannot be checked";
  }
  return {};
}

void FilePlace::RequireOwnedByUs(const struct stat& st) const {
  if (TrustedOwner(st.st_uid) || !g_checkOwners.load()) return;
  const std::string owner = OwnerName(geteuid() == 0 ? 0 : geteuid());
  std::string path = HostPath(what_);
  if (dir_ && name_ != ".") path = DirectoryPath(dir_.get()) + "/" + name_;
  throw DosError(kPermissionDenied, what_ + " belongs to another user (" + OwnerName(st.st_uid) + ", uid " +
                                        std::to_string(st.st_uid) + "), not used: remove it (rm " + path +
                                        "), or if it is the door's, chown " + owner + " " + path + " (error 70)");
}

void FilePlace::RequireSafeDirectory() const {
  if (!g_checkOwners.load()) return;
  const std::string why = DirectoryProblem();
  if (!why.empty()) throw DosError(kPermissionDenied, why + "; not used (error 70)");
}

FilePlace FilePlace::Beside(std::string_view entry, std::string what) const {
  FilePlace p;
  p.error_ = error_;
  if (dir_) {
    p.dir_.reset(fcntl(dir_.get(), F_DUPFD_CLOEXEC, 0));
    if (!p.dir_) p.error_ = errno;
  }
  p.name_ = std::string(entry);
  p.what_ = std::move(what);
  return p;
}

bool FilePlace::ExchangeWith(const FilePlace& other) const {
  if (error_ || other.error_) {
    errno = error_ ? error_ : other.error_;
    return false;
  }
  return renameat2(dir_.get(), name_.c_str(), other.dir_.get(), other.name_.c_str(), RENAME_EXCHANGE) == 0;
}

UniqueFd FilePlace::CreateTemporary(std::string& tmpName) const {
  if (error_) {
    errno = error_;
    return {};
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    tmpName = "." + name_ + kTemporaryMark + RandomSuffix();
    UniqueFd fd(openat(dir_.get(), tmpName.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd && errno == EEXIST) continue;
    if (!fd) return fd;
    // Held while the temporary exists, so that another door's start-up
    // leaves it alone. Another start-up that took it in the moment before
    // has removed it: a new one is made.
    struct stat st;
    if (flock(fd.get(), LOCK_EX) == 0 && fstat(fd.get(), &st) == 0 && st.st_nlink == 0) continue;
    return fd;
  }
  errno = EEXIST;
  return {};
}

bool FilePlace::IsTemporaryName(std::string_view entry) const {
  const std::string head = "." + name_ + kTemporaryMark;
  if (entry.size() != head.size() + kSuffixLength || entry.substr(0, head.size()) != head) return false;
  for (const char c : entry.substr(head.size()))
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

void FilePlace::RemoveStaleTemporaries() const {
  if (error_ || name_ == ".") return;
  UniqueFd listing(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!listing) return;
  DIR* d = fdopendir(listing.get());
  if (d == nullptr) return;
  static_cast<void>(listing.release());  // closedir's now
  std::vector<std::string> names;
  while (const dirent* e = readdir(d))
    if (IsTemporaryName(e->d_name)) names.emplace_back(e->d_name);
  closedir(d);
  for (const std::string& n : names) {
    // Only a regular file of our own, looked at without following a link
    // and checked again once open; one that a live writer holds is in use.
    struct stat st;
    if (fstatat(dir_.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) ||
        st.st_uid != geteuid())
      continue;
    const UniqueFd fd(openat(dir_.get(), n.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) continue;
    struct stat held;
    if (fstat(fd.get(), &held) == 0 && held.st_dev == st.st_dev && held.st_ino == st.st_ino &&
        S_ISREG(held.st_mode) && held.st_uid == geteuid() && flock(fd.get(), LOCK_EX | LOCK_NB) == 0) {
      unlinkat(dir_.get(), n.c_str(), 0);
    }
  }
}

int PendingSync::Sync() {
  int err = 0;
  for (UniqueFd* fd : {&file, &dir}) {
    if (!*fd) continue;
    if ((fd == &file ? fdatasync(fd->get()) : fsync(fd->get())) != 0 && errno != EINVAL && err == 0) err = errno;
    if (fd->close() != 0 && err == 0) err = errno;
  }
  return err;
}

bool FilePlace::ReplaceWith(const std::string& tmpName, PendingSync* later) const {
  if (renameat(dir_.get(), tmpName.c_str(), dir_.get(), name_.c_str()) != 0) return false;
  if (later) {
    later->dir.reset(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return true;
  }
  // The rename itself reaches the disk with the directory. A failed sync is
  // a failed rewrite (the caller tries again); a file system that cannot
  // sync a directory (EINVAL) has nothing more to do.
  UniqueFd d(openat(dir_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d) {
    const int rc = fsync(d.get());
    const int err = errno;
    d.reset();
    if (rc != 0 && err != EINVAL) {
      errno = err;
      return false;
    }
  }
  return true;
}

void FilePlace::RemoveTemporary(const std::string& tmpName) const { unlinkat(dir_.get(), tmpName.c_str(), 0); }

bool FilePlace::Remove() const {
  if (error_) {
    errno = error_;
    return false;
  }
  return unlinkat(dir_.get(), name_.c_str(), 0) == 0;
}

bool FilePlace::Writable() const { return Accessible(W_OK); }

bool FilePlace::Accessible(int mode) const {
  if (error_) {
    errno = error_;
    return false;
  }
  return faccessat(dir_.get(), name_.c_str(), mode, 0) == 0;
}

std::string FilePlace::ResolvedPath() const {
  if (!dir_) return HostPath(what_);
  const std::string dir = DirectoryPath(dir_.get());
  if (name_ == ".") return dir;
  return (dir == "/" ? "" : dir) + "/" + name_;
}

bool FilePlace::PutNewFile(mode_t mode, const std::function<bool(int)>& fill, const struct stat* owner,
                           PendingSync* later) const {
  std::string tmp;
  UniqueFd fd = CreateTemporary(tmp);
  if (!fd) return false;
  // The temporary's lock lasts until it is renamed or removed, past the
  // close that checks the writes.
  const UniqueFd hold(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
  auto fail = [&] {
    const int err = errno;
    fd.reset();
    RemoveTemporary(tmp);
    errno = err;
    return false;
  };
  if (!fill(fd.get())) return fail();
  if (later) {
    later->file.reset(fcntl(fd.get(), F_DUPFD_CLOEXEC, 0));
    if (!later->file) return fail();
  } else if (fsync(fd.get()) != 0 && errno != EINVAL) {
    return fail();
  }
  if (fchmod(fd.get(), mode) != 0) return fail();
  if (owner && (owner->st_uid != geteuid() || owner->st_gid != getegid())) {
    // Keeps the BBS's ownership when we may (as root); otherwise the new
    // file is ours, as any file we write.
    if (fchown(fd.get(), owner->st_uid, owner->st_gid) != 0) { /* not allowed: keep ours */ }
    fchmod(fd.get(), mode);  // chown may have cleared set-id bits
  }
  if (fd.close() != 0) {
    const int err = errno;
    RemoveTemporary(tmp);
    errno = err;
    return false;
  }
  if (!ReplaceWith(tmp, later)) {
    const int err = errno;
    RemoveTemporary(tmp);
    errno = err;
    return false;
  }
  return true;
}

}  // namespace dos

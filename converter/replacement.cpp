#include "converter/replacement.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <vector>

#include "driver/platform/errors.h"
#include "driver/platform/names.h"
#include "driver/platform/unique_fd.h"

namespace conv {
namespace {

void SyncFile(const std::string& path) {
  const dos::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) dos::ThrowErrno(errno, path);
  if (::fsync(fd.get()) != 0) dos::ThrowErrno(errno, path);
}

// Makes the rename itself durable; some file systems refuse this, and the
// file is complete under its name by then anyway.
void SyncDirectory(const std::string& dir) {
  const dos::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (fd) ::fsync(fd.get());
}

std::string DirectoryOf(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

std::string BaseOf(const std::string& path) {
  size_t slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

Replacement::Replacement(std::string_view dosName) {
  // The new file carries the name as written, in the old file's directory.
  std::string name(dosName);
  size_t sep = name.find_last_of("\\/");
  if (sep != std::string::npos) name = name.substr(sep + 1);
  std::string dir = DirectoryOf(dos::HostPath(dosName));
  dosName_ = dosName;
  wanted_ = (dir == "." ? "" : dir + "/") + name;

  std::string pattern = wanted_ + ".XXXXXX";
  std::vector<char> buf(pattern.begin(), pattern.end());
  buf.push_back('\0');
  // Only the name is wanted: the text file opens it again.
  if (!dos::UniqueFd(::mkstemp(buf.data()))) dos::ThrowErrno(errno, "a new " + name);
  tempName_ = buf.data();
  file_.Open(tempName_, dos::TextFile::Mode::Write);
}

Replacement::~Replacement() {
  if (committed_) return;
  try {
    file_.Close();
  } catch (...) {
  }
  ::unlink(tempName_.c_str());
}

void Replacement::Commit() {
  file_.Flush();
  file_.Close();

  std::string old = dos::HostPath(dosName_);
  struct stat st;
  if (::stat(old.c_str(), &st) == 0) ::chmod(tempName_.c_str(), st.st_mode & 07777);
  SyncFile(tempName_);

  // Replace the old file in one step under its own name; then, when it was
  // found under another case, give the new one the name as written (on a
  // case-blind file system that rename only changes the case, if anything;
  // the contents are in place either way).
  if (::rename(tempName_.c_str(), old.c_str()) != 0) dos::ThrowErrno(errno, old);
  committed_ = true;
  if (BaseOf(old) != BaseOf(wanted_)) ::rename(old.c_str(), wanted_.c_str());
  SyncDirectory(DirectoryOf(wanted_));
}

}  // namespace conv

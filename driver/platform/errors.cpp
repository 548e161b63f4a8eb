/*
 * Turns errno values into DOS error numbers and throws them, so that callers deal with one
 * numbering; several errno values share a number, and the system's own wording survives only in
 * the message.
 */
#include "driver/platform/errors.h"

#include <cerrno>
#include <cstring>

namespace dos {

DosError::DosError(int code, const std::string& what)
    : std::runtime_error(what.empty() ? "DOS error " + std::to_string(code) : what), code_(code) {}

int ErrnoToDos(int err) {
  switch (err) {
    case ENOENT: return kFileNotFound;
    case ENOTDIR:
    case ELOOP: return kPathNotFound;
    case EACCES:
    case EPERM:
    case EROFS:
    case EBUSY:
    case EAGAIN:
    case ETXTBSY: return kPermissionDenied;
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return kDiskFull;  // EFBIG: over the file-size limit, full for us
    case EIO: return kDeviceIoError;
    case EMFILE:
    case ENFILE: return kTooManyFiles;
    case EISDIR: return kPathFileAccess;
    case ENAMETOOLONG: return kBadFileName;
    case EEXIST: return kFileAlreadyExists;
    // Any errno not listed ends up as 75, such as the EINVAL that RewriteFileWith raises for a
    // device or FIFO.
    default: return kPathFileAccess;
  }
}

void ThrowErrno(int err, const std::string& what) {
  int code = ErrnoToDos(err);
  throw DosError(code, what + ": " + std::strerror(err) + " (error " + std::to_string(code) + ")");
}

}  // namespace dos

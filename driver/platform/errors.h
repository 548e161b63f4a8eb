// DOS-program error numbers, the one currency of failures above the drivers.
#pragma once

#include <stdexcept>
#include <string>

namespace dos {

enum ErrorCode : int {
  kIllegalFunctionCall = 5,  // a value outside what an operation takes
  kBadFileNumber = 52,  // a channel that is not open
  kBadFileMode = 54,
  kFileNotFound = 53,
  kFileAlreadyOpen = 55,
  kDeviceIoError = 57,
  kFileAlreadyExists = 58,
  kBadRecordLength = 59,
  kDiskFull = 61,
  kInputPastEnd = 62,
  kBadRecordNumber = 63,
  kBadFileName = 64,
  kTooManyFiles = 67,
  kPermissionDenied = 70,
  kDiskNotReady = 71,
  kPathFileAccess = 75,
  kPathNotFound = 76,
  kCarrierLost = 255,  // the door's own code for a lost caller
};

// An error raised into the application's one error handler.
class DosError : public std::runtime_error {
 public:
  explicit DosError(int code, const std::string& what = {});
  int code() const noexcept { return code_; }

 private:
  int code_;
};

// Maps an errno value to the DOS error number a DOS program would have seen.
int ErrnoToDos(int err);

// Throws DosError for errno `err`, naming `what` in the message.
[[noreturn]] void ThrowErrno(int err, const std::string& what);

}  // namespace dos

// The new VERIDIAL.NUM, written under a temporary name in the same directory
// and renamed over the old one only when it is complete, so that a crash or
// a full disk never leaves the numbers file missing or half written.
#pragma once

#include <string>
#include <string_view>

#include "driver/platform/text.h"

namespace conv {

class Replacement {
 public:
  // Creates the temporary file next to `dosName`. Throws DosError.
  explicit Replacement(std::string_view dosName);
  // Removes the temporary file unless Commit has run.
  ~Replacement();
  Replacement(const Replacement&) = delete;
  Replacement& operator=(const Replacement&) = delete;

  dos::TextFile& File() { return file_; }

  // Flushes and syncs the new file, gives it the old file's permissions and
  // renames it into place under `dosName` as written (an old file found
  // under another case is replaced too). Throws DosError.
  void Commit();

 private:
  std::string dosName_;
  std::string wanted_;  // host path of the new file
  std::string tempName_;
  dos::TextFile file_;
  bool committed_ = false;
};

}  // namespace conv

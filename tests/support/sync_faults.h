// Failing syncs on purpose: a test program that links
// tests/support/sync_faults.cpp replaces fsync, fdatasync and renameat for
// the code it links statically (the platform library), so a test can make
// the sync of a file or of a directory fail as a full or failing disk does,
// and see the order of the syncs and the rename.
#pragma once

#include <string>
#include <vector>

namespace doortest {

struct SyncFaults {
  int fileError = 0;  // errno of every sync of a regular file (0: it works)
  int dirError = 0;   // errno of every sync of a directory
  bool tracing = false;
  // "fsync file", "fdatasync file", "fsync directory", "rename", in order.
  std::vector<std::string> trace;
};

SyncFaults& TheSyncFaults();

// Sets the faults for one scope and clears them at its end.
class SyncFaultScope {
 public:
  SyncFaultScope(int fileError, int dirError, bool tracing = false) {
    TheSyncFaults() = SyncFaults{fileError, dirError, tracing, {}};
  }
  ~SyncFaultScope() { TheSyncFaults() = SyncFaults{}; }
  SyncFaultScope(const SyncFaultScope&) = delete;
  SyncFaultScope& operator=(const SyncFaultScope&) = delete;
  const std::vector<std::string>& trace() const { return TheSyncFaults().trace; }
};

}  // namespace doortest

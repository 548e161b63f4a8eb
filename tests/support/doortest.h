// Shared fixture pieces for the door's in-process tests: a temporary
// directory to run in, the fake clock, and a clean session.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <unistd.h>

#include "driver/platform/clock.h"
#include "driver/windows/console.h"
#include "driver/windows/windows.h"
#include "framework/door.h"
#include "session/session.h"
#include "tests/support/files.h"

namespace doortest {

// The text of screen row `row` (1-based), trailing blanks removed.
inline std::string Row(int row) {
  std::string s;
  for (int c = 0; c < win::kCols; ++c) s += static_cast<char>(win::TheScreen().at(row - 1, c).ch);
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}

// The attribute of the cell at row, column (1-based).
inline int Attr(int row, int col) { return win::TheScreen().at(row - 1, col - 1).attr; }

// Runs each test in a fresh temporary directory with a fake clock at noon,
// an empty session record and blank windows.
class DoorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    old_ = std::filesystem::current_path();
    dir_ = std::filesystem::temp_directory_path() /
           ("veridial-" + std::to_string(::getpid()) + "-" + std::to_string(counter_++));
    std::filesystem::create_directories(dir_);
    std::filesystem::current_path(dir_);
    dos::SetClock(&clock_);
    ResetSession();
    ConfigFile().Close();
    win::WinResetAll();
    win::ClearLocalKeys();
    win::SetLocalKeySource(nullptr);
  }
  void TearDown() override {
    ConfigFile().Close();
    win::SetLocalKeySource(nullptr);
    win::ClearLocalKeys();
    dos::SetClock(nullptr);
    std::filesystem::current_path(old_);
    std::filesystem::remove_all(dir_);
  }

  dos::FakeClock clock_{12, 0, 0};
  std::filesystem::path dir_, old_;
  static inline int counter_ = 0;
};

}  // namespace doortest

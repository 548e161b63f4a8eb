// A test that cannot run on this machine (a tool that is not installed, a
// case that needs root) skips. Where every tool is meant to be there
// (scripts/test, and so CI) VERIDIAL_NO_SKIP is set, and the same test fails
// instead: a missing tool must not pass for a green run.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string_view>

namespace doortest {

// True when VERIDIAL_NO_SKIP is set (to anything but empty or "0").
inline bool SkipsFail() {
  const char* v = std::getenv("VERIDIAL_NO_SKIP");
  return v && *v && std::string_view(v) != "0";
}

}  // namespace doortest

// Used as GTEST_SKIP() is, with the reason streamed after it:
//   if (!HaveTmux()) VERIDIAL_SKIP() << "tmux is not installed";
// Like GTEST_SKIP() it returns from the current (void) function.
#define VERIDIAL_SKIP()                                                                  \
  return GTEST_MESSAGE_(::doortest::SkipsFail() ? "VERIDIAL_NO_SKIP is set, so this "   \
                                                  "test fails instead of skipping:"     \
                                                : "",                                   \
                        ::doortest::SkipsFail() ? ::testing::TestPartResult::kFatalFailure \
                                                : ::testing::TestPartResult::kSkip)

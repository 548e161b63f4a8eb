// Links and files of another user, for the tests of the link rule. Only root
// can make them (a link is given away with lchown); the tests that need them
// skip otherwise.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

namespace doortest {

// The other local user of the tests ("nobody").
inline constexpr uid_t kOtherUser = 65534;

inline bool IsRoot() { return geteuid() == 0; }

// Makes a link at `at` to `target` that belongs to the other user.
inline void PlantLinkOfAnotherUser(const std::filesystem::path& target, const std::filesystem::path& at) {
  std::filesystem::create_symlink(target, at);
  ASSERT_EQ(lchown(at.c_str(), kOtherUser, kOtherUser), 0) << at;
}

// The status of the entry itself (a link is not followed).
inline struct stat EntryStatus(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(lstat(p.c_str(), &st), 0) << p;
  return st;
}

}  // namespace doortest

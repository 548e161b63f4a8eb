// Links and files of another user, for the tests of the link rule. Only root
// can make them (a link is given away with lchown); the tests that need them
// skip otherwise.
#pragma once

#include <gtest/gtest.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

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

// A process of the other user: `attack` runs in a child that has dropped
// root for uid and gid 65534; the constructor waits for its result, and the
// child then stays, with whatever it opened and locked, until the guard
// goes (it is killed and reaped).
class AnotherUsersProcess {
 public:
  explicit AnotherUsersProcess(const std::function<bool()>& attack) {
    int ready[2];
    if (pipe(ready) != 0) return;
    std::fflush(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      close(ready[0]);
      const gid_t none[] = {static_cast<gid_t>(kOtherUser)};
      const bool dropped = setgroups(1, none) == 0 && setgid(kOtherUser) == 0 && setuid(kOtherUser) == 0;
      const char result = dropped && attack() ? 'Y' : 'N';
      if (write(ready[1], &result, 1) != 1) _exit(1);
      for (;;) pause();
    }
    close(ready[1]);
    char result = 'N';
    ok_ = pid_ > 0 && read(ready[0], &result, 1) == 1 && result == 'Y';
    close(ready[0]);
  }
  ~AnotherUsersProcess() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  AnotherUsersProcess(const AnotherUsersProcess&) = delete;
  AnotherUsersProcess& operator=(const AnotherUsersProcess&) = delete;
  // The attack ran as the other user and did what it meant to.
  bool ok() const { return ok_; }

 private:
  pid_t pid_ = -1;
  bool ok_ = false;
};

}  // namespace doortest

// A setting of the environment for the length of a scope: the variable's
// earlier value (or its absence) comes back on every exit, a failed
// assertion's included.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

namespace doortest {

class ScopedEnv {
 public:
  // Sets `name` to `value`; without a value, removes it.
  explicit ScopedEnv(std::string name, std::optional<std::string> value = std::nullopt) : name_(std::move(name)) {
    if (const char* old = std::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace doortest

/*
 * Owns the session record; a reset empties it first, then runs the registered functions in order.
 */
#include "session/session.h"

#include <vector>

Session S;

namespace {

std::vector<void (*)()>& Resets() {
  static std::vector<void (*)()> resets;
  return resets;
}

}  // namespace

void OnSessionReset(void (*reset)()) { Resets().push_back(reset); }

void ResetSession() {
  S = Session{};
  for (auto reset : Resets()) reset();
}

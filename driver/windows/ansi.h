// The ANSI escape interpreter's parser: a pure state machine fed one byte at
// a time. It does no output; the window acts on what it returns. Its state
// survives between calls, so a sequence split across two writes still works.
//
// States (after ECMA-48 CSI, reduced to what ANSI.SYS-era doors send):
//   Normal    ESC -> Escape (parameters cleared); any other byte is a character.
//   Escape    "[" -> Sequence; any other byte is a character (the ESC is lost).
//   Sequence  "=" ignored; digits build the current parameter; ";" selects
//             the next one (at most ten); any other byte ends the sequence and
//             is returned as its final byte.
#pragma once

#include <array>
#include <cstdint>

namespace win::ansi {

constexpr int kMaxParams = 10;

enum class State : uint8_t { Normal, Escape, Sequence };

struct Action {
  enum Kind : uint8_t { Consumed, Char, Command } kind;
  uint8_t byte;  // the character for Char, the final byte for Command
};

class Parser {
 public:
  // Feeds one byte. For Command, Param() and LastParam() describe the
  // sequence until the next ESC.
  constexpr Action Feed(uint8_t b) {
    switch (state_) {
      case State::Normal:
        if (b == 27) {
          params_ = {};
          last_ = 0;
          state_ = State::Escape;
          return {Action::Consumed, b};
        }
        return {Action::Char, b};
      case State::Escape:
        if (b == '[') {
          state_ = State::Sequence;
          return {Action::Consumed, b};
        }
        state_ = State::Normal;
        return {Action::Char, b};
      case State::Sequence:
        if (b == '=') return {Action::Consumed, b};
        if (b >= '0' && b <= '9') {
          // Only the parameter's low byte is multiplied, as the 8-bit
          // original did; huge numbers therefore wrap rather than saturate.
          uint16_t& p = params_[last_];
          p = static_cast<uint16_t>((p & 0xFF) * 10 + (b - '0'));
          return {Action::Consumed, b};
        }
        if (b == ';') {
          if (last_ < kMaxParams - 1) ++last_;
          return {Action::Consumed, b};
        }
        state_ = State::Normal;
        return {Action::Command, b};
    }
    return {Action::Char, b};
  }

  constexpr void Reset() {
    state_ = State::Normal;
    params_ = {};
    last_ = 0;
  }

  // Parameter i (0-based); an omitted parameter reads as 0.
  constexpr int Param(int i) const { return i >= 0 && i < kMaxParams ? params_[i] : 0; }
  // Index of the last parameter given (0 when none or one).
  constexpr int LastParam() const { return last_; }
  constexpr State state() const { return state_; }

 private:
  State state_ = State::Normal;
  std::array<uint16_t, kMaxParams> params_{};
  int last_ = 0;
};

}  // namespace win::ansi

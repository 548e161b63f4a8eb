#include "tools/vmodem/telnet.h"

namespace vmodem::telnet {

void Decoder::Feed(std::string_view bytes, Listener& out) {
  size_t run = 0;  // start of the current run of plain data
  auto flush = [&](size_t end) {
    if (end > run) out.OnData(bytes.substr(run, end - run));
  };
  for (size_t i = 0; i < bytes.size(); ++i) {
    uint8_t c = static_cast<uint8_t>(bytes[i]);
    switch (state_) {
      case State::kData:
        if (c != kIac) continue;  // plain data stays in the current run
        flush(i);
        state_ = State::kIac;
        break;
      case State::kIac:
        if (c == kIac) {
          out.OnData(std::string_view("\xff", 1));
          state_ = State::kData;
        } else if (c == kSb) {
          sub_.clear();
          truncated_ = false;
          state_ = State::kSb;
        } else if (c == kWill || c == kWont || c == kDo || c == kDont) {
          verb_ = c;
          state_ = State::kVerb;
        } else {
          // A stray SE outside a subnegotiation lands here too; ignored.
          out.OnCommand(c);
          state_ = State::kData;
        }
        break;
      case State::kVerb:
        out.OnNegotiation(verb_, c);
        state_ = State::kData;
        break;
      case State::kSb:
        if (c == kIac) {
          state_ = State::kSbIac;
        } else if (sub_.size() < kMaxSubnegotiation) {
          sub_.push_back(static_cast<char>(c));
        } else {
          truncated_ = true;
        }
        break;
      case State::kSbIac:
        if (c == kSe) {
          out.OnSubnegotiation(sub_, truncated_);
          sub_.clear();
          state_ = State::kData;
        } else {
          // IAC IAC is a data 0xFF; any other IAC x inside SB is a framing
          // error that RFC 854 receivers treat as the byte itself.
          if (sub_.size() < kMaxSubnegotiation) {
            sub_.push_back(static_cast<char>(c));
          } else {
            truncated_ = true;
          }
          state_ = State::kSb;
        }
        break;
    }
    run = i + 1;
  }
  if (state_ == State::kData) flush(bytes.size());
}

void AppendEscaped(std::string& out, std::string_view bytes) {
  for (char c : bytes) {
    out.push_back(c);
    if (static_cast<uint8_t>(c) == kIac) out.push_back(c);
  }
}

void AppendNegotiation(std::string& out, uint8_t verb, uint8_t option) {
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(verb));
  out.push_back(static_cast<char>(option));
}

void AppendComPort(std::string& out, uint8_t command, std::string_view value) {
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSb));
  out.push_back(static_cast<char>(kOptComPort));
  out.push_back(static_cast<char>(command));
  AppendEscaped(out, value);
  out.push_back(static_cast<char>(kIac));
  out.push_back(static_cast<char>(kSe));
}

}  // namespace vmodem::telnet

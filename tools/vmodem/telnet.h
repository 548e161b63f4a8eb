// Telnet framing for the RFC 2217 ports: a byte-fed decoder that keeps its
// state between reads, and the encoders for the server's own output.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace vmodem::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptBinary = 0;
inline constexpr uint8_t kOptEcho = 1;
inline constexpr uint8_t kOptSga = 3;
inline constexpr uint8_t kOptComPort = 44;  // RFC 2217 COM-PORT-OPTION

// What the decoder found in the stream, in order.
class Listener {
 public:
  virtual ~Listener() = default;
  virtual void OnData(std::string_view bytes) = 0;
  // verb is kWill, kWont, kDo or kDont.
  virtual void OnNegotiation(uint8_t verb, uint8_t option) = 0;
  // body is everything between IAC SB and IAC SE with IAC doubling undone.
  // truncated is set when the body passed kMaxSubnegotiation and was cut.
  virtual void OnSubnegotiation(std::string_view body, bool truncated) = 0;
  // Any other two-byte command (NOP, AYT, BRK ...).
  virtual void OnCommand(uint8_t command) = 0;
};

// Splits a telnet byte stream into data, negotiation and subnegotiation.
// A sequence split across two Feed calls decodes the same as in one.
class Decoder {
 public:
  // A subnegotiation longer than this is cut; the stream stays in step.
  static constexpr size_t kMaxSubnegotiation = 256;

  void Feed(std::string_view bytes, Listener& out);
  // True between IAC SB and IAC SE (a client that vanished here left a
  // half command, which is simply dropped with the connection).
  bool InSubnegotiation() const { return state_ == State::kSb || state_ == State::kSbIac; }

 private:
  enum class State { kData, kIac, kVerb, kSb, kSbIac };
  State state_ = State::kData;
  uint8_t verb_ = 0;
  std::string sub_;
  bool truncated_ = false;
};

// Appends bytes to out with every 0xFF doubled.
void AppendEscaped(std::string& out, std::string_view bytes);
// Appends IAC verb option.
void AppendNegotiation(std::string& out, uint8_t verb, uint8_t option);
// Appends IAC SB 44 command value IAC SE, the value escaped.
void AppendComPort(std::string& out, uint8_t command, std::string_view value);

}  // namespace vmodem::telnet

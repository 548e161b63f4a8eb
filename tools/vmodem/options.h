// vmodem's command line.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "tools/vmodem/exchange.h"

namespace vmodem {

struct Options {
  std::vector<LineSpec> lines;
  double ring_interval = 6.0;  // seconds between RINGs
  bool help = false;
  bool version = false;
};

extern const char kUsage[];

// Fills options from argv; returns an error text for a bad argument.
std::optional<std::string> ParseOptions(const std::vector<std::string>& args, Options& options);

// One NUMBER:KIND:PORT:RATE[:COMMANDS] definition.
std::optional<std::string> ParseLine(const std::string& text, LineSpec& spec);

}  // namespace vmodem

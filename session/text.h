// Small text helpers that every layer above the drivers shares.
#pragma once

#include <string>
#include <string_view>

// The text without its leading and trailing blanks.
std::string Trim(std::string_view text);

/*
 * Trims through the platform string helpers, right end first, then left.
 */
#include "session/text.h"

#include "driver/platform/strings.h"

std::string Trim(std::string_view text) { return dos::TrimLeft(dos::TrimRight(text)); }

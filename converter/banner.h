// The start-up banner, as the console device receives it.
#pragma once

#include <string_view>

namespace conv {

// The seven banner lines, each ending CR LF: ANSI sequences and the
// code-page-437 double-line frame (69 columns wide), written after the screen
// is cleared and the cursor sits at row 3, column 3.
std::string_view Banner();

}  // namespace conv

// Fuzz target for the window writer and its escape interpreter: any bytes,
// written in any pieces, keep the cursor in (or just past) the window and
// leave every cell outside the window alone. The first bytes choose the
// window and its modes. Without libFuzzer, main() feeds random inputs from a
// fixed seed for the given number of seconds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string_view>

#include "driver/windows/windows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 6) return 0;
  using namespace win;
  WinResetAll();
  for (Cell& c : TheScreen().cells) c = {'#', 0x5A};
  const int top = 1 + data[0] % kRows, left = 1 + data[1] % kCols;
  const int bottom = top + data[2] % (kRows - top + 1), right = left + data[3] % (kCols - left + 1);
  int err = 0;
  WinDefine(1, 0, top, left, bottom, right, err);
  if (data[4] & 1) WinAnsiOn(1, err);
  WinWordWrap(1, data[4] & 2, err);
  WinSetTabWidth(1, data[4] >> 4, err);
  WinSetColor(1, data[5], err);
  // Pieces end at each 0xFE byte, so that sequences get split between writes.
  std::string_view rest(reinterpret_cast<const char*>(data + 6), size - 6);
  while (!rest.empty()) {
    const size_t cut = rest.find('\xFE');
    const std::string_view piece = rest.substr(0, cut);
    WinWrite(1, piece, err);
    if (err != 0) abort();
    int row = 0, col = 0;
    WinGetCursor(1, row, col, err);
    if (row < top || row > bottom || col < left || col > right + 1) abort();
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  for (int r = 0; r < kRows; ++r)
    for (int c = 0; c < kCols; ++c) {
      const bool inside = r >= top - 1 && r <= bottom - 1 && c >= left - 1 && c <= right - 1;
      const Cell& cell = TheScreen().at(r, c);
      if (!inside && (cell.ch != '#' || cell.attr != 0x5A)) abort();
    }
  return 0;
}

#ifndef VERIDIAL_LIBFUZZER
int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 5;
  std::mt19937 rng(437);
  // Bytes that matter to the interpreter come often.
  static constexpr uint8_t kHot[] = {27, '[', ';', '=', '0', '1', '2', '7', '9', 'A', 'B', 'C', 'D', 'H', 'f',
                                     's', 'u', 'J', 'K', 'h', 'l', 'm', 7, 8, 9, 10, 12, 13, ' ', 0xFE};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  uint8_t buf[4096];
  while (std::chrono::steady_clock::now() < end) {
    const size_t n = 6 + rng() % (sizeof buf - 6);
    for (size_t i = 0; i < n; ++i) buf[i] = (rng() & 1) ? kHot[rng() % sizeof kHot] : static_cast<uint8_t>(rng());
    LLVMFuzzerTestOneInput(buf, n);
    ++runs;
  }
  std::printf("%ld inputs\n", runs);
  return 0;
}
#endif

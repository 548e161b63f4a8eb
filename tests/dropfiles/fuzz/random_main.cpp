// Without libFuzzer: feeds the fuzz target random files for a given number
// of seconds, from pure noise and from mutated seed files (digits, commas,
// line ends, NUL bytes, cut files), with a fixed seed so a failure repeats.
// Usage: dropfile_fuzz SECONDS [SEED_FILE...]
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

int main(int argc, char** argv) {
  double seconds = argc > 1 ? std::atof(argv[1]) : 10;
  std::vector<std::string> seeds;
  for (int i = 2; i < argc; ++i) {
    std::ifstream f(argv[i], std::ios::binary);
    seeds.emplace_back(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
  }
  seeds.emplace_back();
  std::mt19937 rng(20240601);
  auto pick = [&](size_t n) { return n == 0 ? 0 : std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  const std::string tokens[] = {",", "\r\n", "\n", "\"", " ", "-", ".", "E", "D", "9", "0",
                                "COM0:", "COM1:", "Y", "GR", "LOCAL", "L", "\x1a", std::string(1, '\0'),
                                "99999999999999999999", "1E+38", "-32768", std::string(300, 'A')};
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  long runs = 0;
  while (std::chrono::steady_clock::now() < end) {
    std::string in = seeds[pick(seeds.size())];
    int edits = 1 + static_cast<int>(pick(16));
    for (int e = 0; e < edits; ++e) {
      size_t at = pick(in.size() + 1);
      switch (pick(5)) {
        case 0: in.insert(at, tokens[pick(std::size(tokens))]); break;
        case 1: if (at < in.size()) in[at] = static_cast<char>(pick(256)); break;
        case 2: in.resize(at); break;
        case 3: for (int k = 0; k < 64; ++k) in += static_cast<char>(pick(256)); break;
        default: if (at < in.size()) in.erase(at, 1 + pick(8)); break;
      }
    }
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(in.data()), in.size());
    ++runs;
  }
  std::printf("%ld random drop files, no failure\n", runs);
  return 0;
}

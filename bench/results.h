// The figures bench/run collects: with VERIDIAL_BENCH_RESULTS set, a
// benchmark adds "NAME VALUE" lines to that file; its own output stays as it is.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string>

namespace bench {

inline void Record(const std::string& name, double value) {
  const char* path = std::getenv("VERIDIAL_BENCH_RESULTS");
  if (path == nullptr || *path == '\0') return;
  if (FILE* f = std::fopen(path, "a")) {
    std::fprintf(f, "%s %.6g\n", name.c_str(), value);
    std::fclose(f);
  }
}

}  // namespace bench

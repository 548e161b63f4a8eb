// Reading and writing a test's files whole, bytes as they are (no line-end
// or encoding change): a missing file reads as "".
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>
#include <string>

namespace doortest {

// Writes a file with the given bytes, making its folder where it is missing;
// a write that fails throws, so that a test never goes on with a file short.
inline void Write(const std::filesystem::path& p, const std::string& bytes) {
  if (p.has_parent_path()) std::filesystem::create_directories(p.parent_path());
  std::ofstream f(p, std::ios::binary | std::ios::trunc);
  f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  f.close();
  if (!f) throw std::runtime_error("cannot write " + p.string());
}

inline std::string Read(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Every file below `dir` with its mode, modification time and bytes: two
// snapshots are equal only when nothing there was written.
inline std::map<std::string, std::string> Snapshot(const std::filesystem::path& dir) {
  std::map<std::string, std::string> files;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir)) {
    struct stat st;
    if (lstat(e.path().c_str(), &st) != 0) continue;
    std::string v = std::to_string(st.st_mode) + "/" + std::to_string(st.st_mtim.tv_sec) + "." +
                    std::to_string(st.st_mtim.tv_nsec) + "/";
    if (S_ISREG(st.st_mode)) v += Read(e.path());
    files[std::filesystem::relative(e.path(), dir).string()] = v;
  }
  return files;
}

}  // namespace doortest

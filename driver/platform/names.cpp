// DOS names onto the host file system.
//
// A name with a drive letter whose VERIDIAL_DRIVE_x is not set loses the
// letter and keeps the rest: "C:\PCB\PCBOARD.SYS" becomes /PCB/PCBOARD.SYS
// (resolved ignoring case), "C:FILE" becomes FILE in the working directory.
// A component ending in "." ("WELCOMEG.") is DOS's name without an extension
// and stands for the name without the dot(s).
#include "driver/platform/names.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <vector>

namespace dos {

namespace {

bool IsSep(char c) { return c == '\\' || c == '/'; }

bool Exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}

// The entry of `dir` that matches `name` ignoring case; the first in byte
// order when several do. Empty when none.
std::string FindIgnoringCase(const std::string& dir, const std::string& name) {
  DIR* d = opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return {};
  std::string best;
  while (dirent* e = readdir(d)) {
    std::string_view entry(e->d_name);
    if (entry == "." || entry == "..") continue;
    if (SameName(entry, name) && (best.empty() || entry < best)) best = entry;
  }
  closedir(d);
  return best;
}

std::string DriveBase(char letter) {
  std::string var = "VERIDIAL_DRIVE_";
  var += static_cast<char>(std::toupper(static_cast<unsigned char>(letter)));
  const char* v = std::getenv(var.c_str());
  if (!v || !*v) {
    var.back() = static_cast<char>(std::tolower(static_cast<unsigned char>(letter)));
    v = std::getenv(var.c_str());
  }
  return v && *v ? std::string(v) : std::string();
}

}  // namespace

bool SameName(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = a[i], y = b[i];
    if (x >= 'a' && x <= 'z') x -= 32;
    if (y >= 'a' && y <= 'z') y -= 32;
    if (x != y) return false;
  }
  return true;
}

std::string HostPath(std::string_view dosName) {
  std::string_view name = dosName;
  while (!name.empty() && (name.back() == ' ' || name.back() == '\t')) name.remove_suffix(1);
  if (name.empty()) return {};

  std::string path;  // what is resolved so far: "", "/..." or the drive's base
  if (name.size() >= 2 && name[1] == ':' && std::isalpha(static_cast<unsigned char>(name[0]))) {
    std::string base = DriveBase(name[0]);
    name.remove_prefix(2);
    if (!base.empty()) {
      // "C:FILE" (the drive's current directory) is taken as its root too.
      path = base;
      while (path.size() > 1 && path.back() == '/') path.pop_back();
      if (path != "/") path += '/';
      while (!name.empty() && IsSep(name.front())) name.remove_prefix(1);
      if (name.empty()) return path;
    }
  }
  if (path.empty() && !name.empty() && IsSep(name.front())) path = "/";

  std::vector<std::string> parts;
  for (size_t i = 0; i < name.size();) {
    size_t j = i;
    while (j < name.size() && !IsSep(name[j])) ++j;
    if (j > i) parts.emplace_back(name.substr(i, j - i));
    i = j + 1;
  }
  if (parts.empty()) return path.empty() ? std::string(".") : path;

  bool searching = true;  // false once a component does not exist
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string part = parts[i];
    if (part != "." && part != "..") {
      std::string bare = part;
      while (bare.size() > 1 && bare.back() == '.') bare.pop_back();
      if (bare == ".") bare = part;
      if (searching) {
        if (Exists(path + part)) {
          // as written
        } else if (bare != part && Exists(path + bare)) {
          part = bare;
        } else {
          std::string found = FindIgnoringCase(path, part);
          if (found.empty() && bare != part) found = FindIgnoringCase(path, bare);
          if (!found.empty()) {
            part = found;
          } else {
            part = bare;
            searching = false;
          }
        }
      } else {
        part = bare;
      }
    }
    path += part;
    if (i + 1 < parts.size()) path += '/';
  }
  return path;
}

}  // namespace dos

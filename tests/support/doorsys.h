// Drop files for tests from lines: a DOOR.SYS of 31 lines for one caller,
// with the lines a test cares about replaced.
#pragma once

#include <map>
#include <string>
#include <vector>

namespace doortest {

// Text file contents from lines; `eol` ends every line.
inline std::string Join(const std::vector<std::string>& lines, const std::string& eol = "\r\n") {
  std::string s;
  for (const auto& l : lines) s += l + eol;
  return s;
}

// Lines with some of them replaced (1-based line numbers); a number past
// the end lengthens them with empty lines.
inline std::vector<std::string> With(std::vector<std::string> lines, const std::map<int, std::string>& changes) {
  for (const auto& [n, text] : changes) {
    if (n > static_cast<int>(lines.size())) lines.resize(n);
    lines[n - 1] = text;
  }
  return lines;
}

// The lines of a text with CR LF ends; a last line without its end counts.
inline std::vector<std::string> SplitCrLf(const std::string& s) {
  std::vector<std::string> out;
  std::size_t i = 0;
  while (i < s.size()) {
    std::size_t e = s.find("\r\n", i);
    if (e == std::string::npos) {
      out.push_back(s.substr(i));
      break;
    }
    out.push_back(s.substr(i, e - i));
    i = e + 2;
  }
  return out;
}

// The 31 lines of a DOOR.SYS for JOHN DOE of CHICAGO, IL on COM1 at 9600
// bit/s, level 10, ANSI ("GR"), an hour left; `changes` replaces lines.
inline std::vector<std::string> DoorSysLines(const std::map<int, std::string>& changes = {}) {
  return With({"COM1:", "9600", "8", "1", "N", "Y", "N", "Y", "Y", "JOHN DOE", "CHICAGO, IL", "312 555-0123",
               "312 555-0124", "SECRET", "10", "5", "01-01-93", "3600", "60", "GR", "23", "Y", "1,2,3", "1",
               "12/31/99", "7", "Z", "0", "0", "0", "9999"},
              changes);
}

// The same DOOR.SYS as text, CR LF ends.
inline std::string DoorSysText(const std::map<int, std::string>& changes = {}) {
  return Join(DoorSysLines(changes));
}

}  // namespace doortest

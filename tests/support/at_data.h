// Data with "@" in it, as a caller may register a name or a file may hold
// one, and data without: wherever the door shows it inside a text with
// colour codes, it must reach both screens exactly as it stands.
#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace doortest {

struct AtData {
  const char* name;  // for test listings: letters, digits and _ only
  std::string data;
};

inline void PrintTo(const AtData& d, std::ostream* os) { *os << d.name; }

inline const std::vector<AtData>& AtDataCases() {
  static const std::vector<AtData> cases = {
      {"colour_code", "@X4E"},
      {"acting_macro", "@WAIT@"},
      {"value_macro", "@USER@"},
      {"lone_at", "@"},
      {"at_inside", "a@b"},
      {"double_at", "@@"},
      {"attribute_code", "@XbJOE"},
      {"codes_and_macros", "JOHN @DATAPHONE@ @X4E@SECURITY@"},
      {"no_at", "JOHN DOE"},  // as before: nothing in it is a code
  };
  return cases;
}

// For INSTANTIATE_TEST_SUITE_P.
inline std::string AtDataName(const AtData& d) { return d.name; }

}  // namespace doortest

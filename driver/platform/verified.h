// The verified-numbers file, VERIDIAL.NUM: one quoted line per verified
// number, "3125550123","JOHN DOE". The door searches it and appends to it;
// vericonv converts older files to it, lists, finds and removes records.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace dos {

inline constexpr char kVerifiedNumbersFile[] = "VERIDIAL.NUM";

// The name as a record holds it: a double quote would end the item early
// and a control character (below 32, and 127) break the line, and either
// would shift every later pair. A ' stands for the quote, a blank for the
// other; the rest stays as it is.
std::string RecordedName(std::string_view name);

// One record with its CR LF, the name as RecordedName gives it.
std::string VerifiedRecord(std::string_view number, std::string_view name);

// Removes the records (lines of two items) of `number`, and of those only
// the ones whose name is `name` (ignoring case) when one is given. Under the
// append lock and by an atomic rewrite, so that a door appending meanwhile
// loses nothing; every other line stays byte for byte. The count removed; 0
// leaves the file untouched. Throws DosError (70 read-only or locked ...).
long RemoveVerified(std::string_view dosName, std::string_view number, const std::optional<std::string>& name);

}  // namespace dos

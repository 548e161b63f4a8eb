// Records one verified number as the door does after a callback, in the
// current directory: `numbers_append 3125550123 "JOHN DOE"`. Prints
// "recorded", "refused NAME" (another name's record of the number) or
// "error CODE"; exits 0, 1 or 2. For the tests of many nodes at once and of
// failing syncs (run under the sync shim).
#include <cstdio>
#include <optional>
#include <string>

#include "app/app.h"
#include "driver/platform/errors.h"
#include "session/session.h"

int main(int argc, char** argv) {
  if (argc != 3 || std::string(argv[1]).size() != 10) {
    std::fprintf(stderr, "usage: numbers_append NUMBER NAME\n");
    return 64;
  }
  const std::string number = argv[1];
  S.AREACODE = number.substr(0, 3);
  S.PREFIX = number.substr(3, 3);
  S.SUFFIX = number.substr(6);
  S.USERNAME = argv[2];
  try {
    const std::optional<std::string> other = RecordVerifiedNumber();
    if (other) {
      std::printf("refused %s\n", other->c_str());
      return 1;
    }
    std::printf("recorded\n");
    return 0;
  } catch (const dos::DosError& e) {
    std::printf("error %d %s\n", e.code(), e.what());
    return 2;
  }
}

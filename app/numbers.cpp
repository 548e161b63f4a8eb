// The verified-numbers file: one quoted line per verified number,
// "5551234567","NAME". The door searches it before a callback and appends to
// it after one; it never rewrites it.
#include <fcntl.h>

#include <string>

#include "app/app.h"
#include "driver/platform/files.h"
#include "driver/platform/numbers.h"
#include "driver/platform/places.h"
#include "driver/platform/text.h"
#include "framework/session.h"
#include "sessionio/colors.h"
#include "sessionio/input.h"
#include "sessionio/output.h"

void SearchNumbers() {
  A.STAGE = "search";
  ShowText("Checking previous verification records for @X02(@X05" + S.AREACODE + "@X06-@X05" +
               S.PREFIX + "@X06-@X05" + S.SUFFIX + "@X02)@X0A, Please Wait ", {.colour = kYellow, .breaks = 1});
  ShowText("@X02Looking for Number", {.colour = kYellow});
  // Created when missing, as the append will want it; opened once, by the
  // link rule, and searched through that descriptor.
  dos::TextFile file;
  file.OpenReading(dos::FilePlace(kNumbersFile, dos::FilePlace::Last::Follow).OpenRegular(O_RDWR | O_CREAT, 0666),
                   kNumbersFile);
  // Another node may be appending meanwhile: its record is not there yet.
  // No lock is held while reading, so no append ever waits for a search.
  file.StopAtSettledEnd();
  const std::string phone = S.AREACODE + S.PREFIX + S.SUFFIX;
  if (!file.Eof()) {
    std::string number, name;
    for (int dots = 1;;) {
      // An older file of bare numbers is read two lines to a record; an odd
      // count of them runs past the end (error 62).
      file.ReadItem(number);
      file.ReadItem(name);
      if (number == phone) {
        file.Close();
        RefuseDuplicate(name);
      }
      if (dots == 7) ShowText("@X0C.", {.colour = kYellow});
      if (++dots == 8) dots = 1;
      if (file.Eof()) {
        ShowText("@X0C.@X0B Not Found ", {.colour = kYellow, .breaks = 1, .beep = true});
        NewLines(1);
        break;
      }
    }
  }
  file.Close();
}

bool AskReenter() {
  A.STAGE = "re-enter question";
  InputLine("(R)e-enter number or (C)ontinue with callback? ", 0, 1, 14, {.chars = "RrCc"});
  return S.INPUTTEXT == "R" || S.INPUTTEXT == "r";
}

void RefuseDuplicate(const std::string& name) {
  NewLines(2);
  ShowNoColor("Sorry, This number has already been verified - @X0DFor @X0C(@X0B" + Literal(name) + "@X0C)", 1);
  WriteLog("Duplicate number  " + DashedNumber() + " attempted! (PHONE NUMBER IS  :" + name + " NUMBER)");
  LogRefusal("duplicate of " + name);
  EndSession();
}

std::string NumbersFileProblem() {
  dos::TextFile file;
  file.Open(kNumbersFile, dos::TextFile::Mode::Read);
  if (file.Eof()) return {};
  // vericonv's own test: the current layout starts with a quoted number.
  if (const std::string first = file.ReadLine(); first.empty() || first[0] != '"') {
    return "of the older layout (bare numbers): run vericonv in the door's directory";
  }
  file.Close();
  file.Open(kNumbersFile, dos::TextFile::Mode::Read);
  file.StopAtSettledEnd();
  std::string number, name;
  for (long record = 1; !file.Eof(); ++record) {
    file.ReadItem(number);
    if (file.Eof()) {
      return "ends inside record " + std::to_string(record) +
             " (a number without its name): the search would end with error 62; keep the file as the door "
             "writes it";
    }
    file.ReadItem(name);
    // A blank line shifts the pairs: a name then stands where a number should.
    if (number.find_first_not_of("0123456789") != std::string::npos) {
      return "record " + std::to_string(record) + " holds \"" + number +
             "\" where a number should be: a blank or broken line put the records out of step; remove it";
    }
  }
  return {};
}

void RecordVerifiedNumber() {
  dos::AppendRecord(kNumbersFile, dos::VerifiedRecord(S.AREACODE + S.PREFIX + S.SUFFIX, S.USERNAME));
}

std::string DashedNumber() { return S.AREACODE + "-" + S.PREFIX + "-" + S.SUFFIX; }

void SetNewSecurity() { S.SECURITY = dos::ToInteger(dos::NumericValue(S.NEWLEVEL)); }

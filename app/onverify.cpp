// ONVERIFY=: the sysop's command after a verification, for the BBSes whose
// users the door cannot raise through a file (a user base of its own, groups
// instead of levels). The command line is split into words at blanks, with
// no shell: the caller's data goes in only through the placeholders, each
// replaced inside its own word, so a value with blanks, quotes or ';' stays
// one argument and runs nothing.
//
// A value that would start an option of the command (a handle beginning
// with '-') is not passed unless the command line has a "--" word before
// it, which ends the options for most programs; a value holding a control
// byte is not passed at all. In either case the command does not run, and
// the caller log says why.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "app/app.h"
#include "driver/platform/command.h"
#include "driver/platform/numbers.h"
#include "driver/platform/strings.h"
#include "session/session.h"
#include "session/text.h"

namespace {

constexpr std::size_t kHookOutput = 4096;
constexpr int kHookLogLines = 20;

constexpr const char* kPlaceholders[] = {"%NAME%",     "%HANDLE%",   "%RECORD%", "%NUMBER%",
                                         "%OLDLEVEL%", "%NEWLEVEL%", "%NODE%"};
// What each stands for, in the log's words.
constexpr const char* kMeanings[] = {"name", "handle", "record number", "number", "old level", "new level", "node"};

std::vector<std::string> Words(std::string_view line) {
  std::vector<std::string> words;
  std::string word;
  for (const char c : line) {
    if (c == ' ' || c == '\t') {
      if (!word.empty()) words.push_back(std::move(word));
      word.clear();
    } else {
      word += c;
    }
  }
  if (!word.empty()) words.push_back(std::move(word));
  return words;
}

bool HoldsPlaceholder(const std::string& word) {
  const std::string up = dos::UpperCase(word);
  return std::any_of(std::begin(kPlaceholders), std::end(kPlaceholders),
                     [&](const char* p) { return up.find(p) != std::string::npos; });
}

std::string Whole(float v) { return dos::TrimLeft(dos::NumberText(std::round(v))); }

std::string ValueOf(std::string_view placeholder) {
  if (placeholder == "%NAME%") return dos::TrimRight(S.USERNAME);
  if (placeholder == "%HANDLE%") {
    const std::string handle = dos::TrimRight(S.USERHANDLE);
    return handle.empty() ? dos::TrimRight(S.USERNAME) : handle;
  }
  if (placeholder == "%RECORD%") return Whole(S.USERRECNO);
  if (placeholder == "%NUMBER%") return S.AREACODE + S.PREFIX + S.SUFFIX;
  if (placeholder == "%OLDLEVEL%") return Trim(S.OLDLEVEL);
  if (placeholder == "%NEWLEVEL%") return Trim(S.NEWLEVEL);
  if (placeholder == "%NODE%") return Whole(S.NODE);
  return {};
}

bool HoldsControlByte(std::string_view v) {
  return std::any_of(v.begin(), v.end(), [](char c) {
    const auto b = static_cast<unsigned char>(c);
    return b < 0x20 || b == 0x7F;
  });
}

// The word with its placeholders (any case) replaced; `why` is set when a
// value may not go in.
std::string Replaced(const std::string& word, bool optionsEnded, std::string& why) {
  std::string out;
  const std::string up = dos::UpperCase(word);
  for (std::size_t i = 0; i < word.size();) {
    int found = -1;
    for (int k = 0; k < static_cast<int>(std::size(kPlaceholders)); ++k)
      if (up.compare(i, std::string_view(kPlaceholders[k]).size(), kPlaceholders[k]) == 0) found = k;
    if (found < 0) {
      out += word[i++];
      continue;
    }
    const std::string value = ValueOf(kPlaceholders[found]);
    const std::string name = kMeanings[found];
    if (HoldsControlByte(value)) why = "the " + name + " holds a control byte";
    else if (out.empty() && value.starts_with('-') && !optionsEnded)
      why = "the " + name + " \"" + value + "\" would start an option of the command (put -- before it)";
    out += value;
    i += std::string_view(kPlaceholders[found]).size();
  }
  return out;
}

}  // namespace

std::string CheckVerifyHook(std::string_view commandLine) {
  const std::vector<std::string> words = Words(commandLine);
  if (words.empty()) return "ONVERIFY= needs the command to run after a verification";
  if (HoldsPlaceholder(words[0])) {
    return "ONVERIFY=" + std::string(commandLine) + ": the program (" + words[0] +
           ") must be written out, not come from the caller's data";
  }
  return {};
}

std::vector<std::string> VerifyHookWords(std::string_view commandLine, std::string& why) {
  why.clear();
  std::vector<std::string> out;
  bool optionsEnded = false;
  for (const std::string& w : Words(commandLine)) {
    out.push_back(Replaced(w, optionsEnded, why));
    if (w == "--") optionsEnded = true;
  }
  return out;
}

void RunVerifyHook(std::string_view commandLine, int seconds) {
  if (!CheckVerifyHook(commandLine).empty()) return;
  std::string why;
  const std::vector<std::string> words = VerifyHookWords(commandLine, why);
  std::string line;
  for (const std::string& w : words) line += (line.empty() ? "" : " ") + w;
  WriteLog("ONVERIFY " + line);
  if (!why.empty()) {
    WriteLog("ONVERIFY not run: " + why);
    return;
  }
  // The command changes the BBS's own users, which no copy stands for.
  if (TryingOut()) {
    WriteLog("ONVERIFY not run: a try-out");
    NoteNotDoneInTryOut("ONVERIFY would run " + line);
    return;
  }
  const dos::CommandResult r = dos::RunCommand(words, seconds, kHookOutput);
  if (!r.started) {
    WriteLog("ONVERIFY could not be started: " + r.error);
    return;
  }
  int lines = 0;
  bool more = r.outputCut;
  std::string text = r.output;
  if (!text.empty() && text.back() != '\n') text += '\n';
  for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1) {
    std::string l = text.substr(at, nl - at);
    if (!l.empty() && l.back() == '\r') l.pop_back();
    if (lines == kHookLogLines) {
      more = true;
      break;
    }
    WriteLog("ONVERIFY said: " + l);
    ++lines;
  }
  if (more) WriteLog("ONVERIFY said more, not logged");
  if (r.timedOut) WriteLog("ONVERIFY ended by the door after " + std::to_string(seconds) + " seconds");
  else if (r.signal != 0) WriteLog("ONVERIFY ended by signal " + std::to_string(r.signal));
  else WriteLog("ONVERIFY ended with exit status " + std::to_string(r.exitStatus));
}

// DOS text files: lines, items and quoted lines.
//
// Reading accepts CR LF, LF alone and a Ctrl-Z end-of-file mark; the ends the
// file used are remembered so that a rewrite of a BBS's file can keep them.
// Writing ends lines with CR LF unless told otherwise.
//
// Items (as BASIC's INPUT # reads them): leading blanks are skipped; an item
// that starts with a double quote runs to the closing quote (commas kept) and
// then to the next comma or line end; any other item runs to the next comma
// or line end, with trailing blanks removed. A comma ends the item and the
// next item starts after it, on the same line. A blank line is one empty
// item (so a file read an item per line stays in step with its lines); a
// quoted item without its closing quote ends at the line end; a CR that is
// not followed by LF is part of the text.
#pragma once

#include <cstdio>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "driver/platform/numbers.h"

namespace dos {

enum class LineEnd { CrLf, Lf };

struct TextStops;  // the bytes a scan of the text stops at (text.cpp)

class TextFile {
 public:
  enum class Mode { Read, Write, Append };

  TextFile() = default;
  ~TextFile();
  TextFile(const TextFile&) = delete;
  TextFile& operator=(const TextFile&) = delete;
  TextFile(TextFile&&) noexcept;
  TextFile& operator=(TextFile&&) noexcept;

  // Opens by DOS name. Read: the file must exist (53) and be a regular file
  // (75), reached by the link rule of places.h (70). Write: replaces it.
  // Append: creates it when missing. Throws DosError.
  void Open(std::string_view dosName, Mode mode);
  // Reads from `fd`, opened already (FilePlace::OpenRegular); the TextFile
  // owns it from now on, closing it on a failure too.
  void OpenReading(int fd, std::string_view dosName);
  // Reads bytes `from` to `to` of an open file of this process through `fd`
  // itself, which stays the caller's: it is read with pread and never
  // closed, so a lock this process holds of the file stays held (closing
  // any descriptor of a file lets its locks go).
  void ReadPart(int fd, std::string_view name, long long from, long long to);
  void Close();
  bool IsOpen() const { return f_ != nullptr || part_ >= 0; }
  // The offset in the file of the next byte reading takes.
  long long Offset() const;

  // True when nothing but an end-of-file mark (or nothing) is left.
  bool Eof();

  // A line or an item is kept up to this many bytes (far beyond any real
  // one); the rest of it is read past and dropped, so that a huge or endless
  // file costs time, never memory.
  static constexpr std::size_t kTextLimit = 65536;

  // A whole line without its end. Reading past the end throws 62.
  std::string ReadLine();
  // One item; past the end throws 62.
  std::string ReadItem();
  // The same into `item`, whose storage is used again (a loop over a big file).
  void ReadItem(std::string& item);
  // One item converted by NumericValue; past the end throws 62.
  double ReadNumber();

  // Reading ends where the file ended at a moment when no AppendRecord of
  // another process was under way (SettledLength): a record still being
  // appended counts as not yet there. Throws 70 for a lock held for good.
  void StopAtSettledEnd();

  // The line ends seen so far while reading (CrLf until an LF alone is seen).
  LineEnd SeenLineEnd() const { return seen_; }

  // Writes text as is / text and a line end. Throws DosError (61 disk full).
  void Write(std::string_view text);
  void WriteLine(std::string_view text = {});
  void SetLineEnd(LineEnd e) { end_ = e; }

  // Flushes and reports a write error (61) that buffering hid.
  void Flush();

 private:
  int Get();    // next byte, or EOF at the end or at Ctrl-Z
  int Peek();
  bool Fill();
  int TakeUntil(std::string* out, const TextStops& stops, int* last);
  void EndAtLf(std::string& text, int last);
  bool ItemInBuffer(std::string& item);
  static constexpr std::size_t kChunk = 65536;
  std::FILE* f_ = nullptr;
  int part_ = -1;         // ReadPart's descriptor, the caller's
  long long partAt_ = 0;  // where its next read starts
  std::string name_;
  LineEnd seen_ = LineEnd::CrLf;
  LineEnd end_ = LineEnd::CrLf;
  bool writing_ = false;
  long long left_ = -1;  // bytes that may still be read; -1: to the end
  std::string in_;       // bytes read from the file and not yet taken from in_[inPos_] on
  std::size_t inPos_ = 0;
  std::size_t ctrlZ_ = std::string::npos;  // the first Ctrl-Z in in_, where its text ends
};

// One item of a text held in memory, taken by ReadItem's rules (a record of
// the verified numbers is read so, in place). The text runs from `from` to
// `end`: where it ends when `final` (the file's end, a Ctrl-Z), otherwise
// where what is known of it ends. The item is kept up to kTextLimit bytes,
// as ReadItem keeps it.
struct ItemInText {
  std::string_view item;
  const char* next = nullptr;  // where the next item starts
  bool lfAlone = false;        // the item's line ended at an LF without a CR
};
// False, taking nothing, when the item's end lies beyond `end` and the text
// goes on. At the text's end itself it gives an empty item: whether there is
// an item at all is the caller's look (ReadItem's error 62).
bool TakeItem(const char* from, const char* end, bool final, ItemInText& out);

// The length of the open file `fd` of DOS name `name` at a moment when no
// AppendRecord of another process was under way: its data lock (DataLock,
// appendlock.h) taken shared, waited for as LockWholeFile waits, held only
// for that look. Throws 70 for a lock held for good.
long long SettledLength(int fd, const std::string& name);

// Appends whole lines to a regular text file (created when missing) with
// one write, under the append lock (appendlock.h), so that appends of
// several processes never interleave and none is lost to a rewrite of the
// file. Another process's lock is waited for (at most the lock-wait limit,
// records.h); the lock is held for the look below and the write only, and
// the file is synced after it is let go, so that nodes appending at once do
// not wait for one another's disk. A final Ctrl-Z goes first (it would hide
// the new lines), and a CR LF when the last line has no end (the new line
// would join it). A write that fails leaves the file as it was. Throws
// DosError (70 locked for good, 75 not a regular file, 61 disk full, 57 a
// sync that failed: the lines may then be in the file ...).
//
// `wanted`, when given, gets the locked file's descriptor and its length
// under the lock (the lines not yet added): it reads the file as it stands,
// never closing the descriptor or any other of the file (with classic locks
// a close lets the lock go), and says whether the lines go in: false leaves
// the file as it is (still synced: what is there may come from a try whose
// sync failed). What it throws ends the append, nothing written.
void AppendRecord(std::string_view dosName, std::string_view lines,
                  const std::function<bool(int fd, long long length)>& wanted = {});

// A value of a quoted line: text items are quoted, numbers are written as
// their number text without the surrounding blanks.
using Item = std::variant<std::string, double>;

// The quoted line for these items, without the line end:
// QuotedLine({"5551234567", "JOHN DOE"}) == "\"5551234567\",\"JOHN DOE\"".
std::string QuotedLine(std::initializer_list<Item> items);

// The items of one line (without its line end) as TextFile::ReadItem takes
// them one after another: a blank line is one empty item, a comma at the end
// is followed by one more, empty item.
std::vector<std::string> LineItems(std::string_view line);

// Splits the bytes of a whole text file into lines (CR LF, LF, Ctrl-Z end),
// for code that reads a file in one go. `seen` receives the line ends used.
std::vector<std::string> SplitLines(std::string_view contents, LineEnd* seen = nullptr);

// Reads a whole regular file by DOS name and the link rule (53 when
// missing, 70 a link of another user, 75 a FIFO or device), at most `limit`
// bytes of it.
std::string ReadWholeFile(std::string_view dosName, std::size_t limit);

}  // namespace dos

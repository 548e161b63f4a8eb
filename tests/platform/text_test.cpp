/*
 * Checks the text layer against DOS conventions: lines ended by CR LF or LF, Ctrl-Z as the end of
 * the text, comma-separated items with optional quotes, and failures reported as a DosError with a
 * numeric code. The reading tests write exact bytes to a scratch directory, open them with a
 * TextFile and compare what comes back; the writing tests go the other way and compare the bytes
 * on disk. The helpers that build or split lines in memory are held to the same rules, and one
 * test sends their output through a file and back. Each test sets up its own files, so none
 * depends on another having run.
 */
#include "driver/platform/text.h"

#include <gtest/gtest.h>

#include "driver/platform/errors.h"
#include "tests/platform/helpers.h"
#include "tests/support/skip.h"

namespace dos {
namespace {

using testing_platform::ReadBytes;
using testing_platform::ScratchDir;
using testing_platform::WriteBytes;

// Reads `content` with a sequence of reads: 'L' ReadLine, 'I' ReadItem,
// 'N' ReadNumber (shown as number text). A read past the end shows "<62>".
struct ReadCase {
  const char* name;
  std::string content;
  std::string reads;
  // One entry for each letter in `reads`. Numbers appear as NumberText gives them, with a leading
  // blank when not negative, so 5 is expected as " 5".
  std::vector<std::string> want;
  bool eofAfter;
  // A text without any line end still expects CrLf, which is therefore the reader's default.
  LineEnd seen;
};

// An item ends at a comma or a line end, so successive reads walk across lines: "10,20\r\n30\r\n"
// gives 10, 20 and 30. In "JOHN "JJ" DOE" the second quote closes the item, leaving "JOHN " with
// its blank, and the rest is skipped up to the line end. A comma just before the line end promises
// one more item, so "5,\r\n" gives "5" and then an empty one.
TEST(TextFileRead, LinesAndItems) {
  const ReadCase cases[] = {
      {"quoted item keeps commas", "\"DOE, JOHN\",5\r\n", "IN", {"DOE, JOHN", " 5"}, true, LineEnd::CrLf},
      {"unquoted item loses leading and trailing blanks", "  hello world   \r\nnext\r\n", "II",
       {"hello world", "next"}, true, LineEnd::CrLf},
      {"two items on one line", "10,20\r\n30\r\n", "NNN", {" 10", " 20", " 30"}, true, LineEnd::CrLf},
      {"three items on one line, blanks around", " 10 , 20 ,30\r\n", "NNN", {" 10", " 20", " 30"}, true,
       LineEnd::CrLf},
      {"blank line is an empty item", "a\r\n\r\n   \r\nb\r\n", "IIII", {"a", "", "", "b"}, true, LineEnd::CrLf},
      {"LF alone", "a\nb\n", "LL", {"a", "b"}, true, LineEnd::Lf},
      {"LF alone, items", "x,y\nz\n", "III", {"x", "y", "z"}, true, LineEnd::Lf},
      {"LF after a quoted item", "\"q\"\n", "I", {"q"}, true, LineEnd::Lf},
      {"Ctrl-Z ends the file", "a\r\nb\r\n\x1a junk\r\n", "LLL", {"a", "b", "<62>"}, true, LineEnd::CrLf},
      {"Ctrl-Z inside a line", "ab\x1a" "cd\r\n", "LL", {"ab", "<62>"}, true, LineEnd::CrLf},
      {"last line without its end", "a\r\nlast", "LLL", {"a", "last", "<62>"}, true, LineEnd::CrLf},
      {"last item without a line end", "7,8", "NNN", {" 7", " 8", "<62>"}, true, LineEnd::CrLf},
      {"quote inside a quoted name cuts it", "\"5551234567\",\"JOHN \"JJ\" DOE\"\r\n", "II",
       {"5551234567", "JOHN "}, true, LineEnd::CrLf},
      {"text after the closing quote is skipped", "\"ab\"cd,ef\r\n", "II", {"ab", "ef"}, true, LineEnd::CrLf},
      {"missing closing quote ends at the line end", "\"abc\r\nnext\r\n", "II", {"abc", "next"}, true,
       LineEnd::CrLf},
      {"whole lines keep their commas", "C:\\PCB\\PCBOARD.SYS, x\r\nitem1\r\n", "LI",
       {"C:\\PCB\\PCBOARD.SYS, x", "item1"}, true, LineEnd::CrLf},
      {"empty file", "", "I", {"<62>"}, true, LineEnd::CrLf},
      {"only Ctrl-Z", "\x1a", "L", {"<62>"}, true, LineEnd::CrLf},
      {"bare numbers, odd count: the last pair runs past the end", "5551234567\r\n5559876543\r\n5551112222\r\n",
       "IIII", {"5551234567", "5559876543", "5551112222", "<62>"}, true, LineEnd::CrLf},
      {"NUL bytes are data", std::string("a\0b\r\n", 5), "L", {std::string("a\0b", 3)}, true, LineEnd::CrLf},
      {"CR alone is data", "a\rb\r\n", "L", {"a\rb"}, true, LineEnd::CrLf},
      {"comma at the line end leaves an empty item", "5,\r\n", "II", {"5", ""}, true, LineEnd::CrLf},
      {"text without a number reads as 0", "Local\r\n", "N", {" 0"}, true, LineEnd::CrLf},
      {"items stop before the rest of the file", "1\r\n2\r\n", "I", {"1"}, false, LineEnd::CrLf},
  };
  ScratchDir dir;
  // Each case also stands at the edge of the reader's 64 KiB buffer, `at`
  // bytes before it, behind a line read first: a line that the buffer holds
  // whole and one that it cuts must read the same.
  for (int at : {0, 1, 2, 3, 4, 5, 7, 11, 20}) for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SCOPED_TRACE("at the buffer's edge less " + std::to_string(at));
    std::string path = dir / "case.txt";
    // The prefix is 65536 - at bytes long, its CR LF included. With at = 2 the case starts at
    // offset 65534, so for "a\r\n" the CR is the last byte of the first buffer and the LF comes
    // only with the next fill; the reader must still see one line end.
    const std::string before = at == 0 ? std::string() : std::string(65536 - 2 - at, 'p') + "\r\n";
    WriteBytes(path, before + c.content);
    TextFile f;
    f.Open(path, TextFile::Mode::Read);
    // Moves past the prefix and shows that it came back whole, without its CR LF. At up to 65533
    // characters it stays below the reader's 65536 limit.
    if (!before.empty()) ASSERT_EQ(f.ReadLine().size(), before.size() - 2);
    std::vector<std::string> got;
    for (char op : c.reads) {
      // The try is inside the loop so that an error counts as the result of that one read, and the
      // reads after it still run.
      try {
        if (op == 'L') got.push_back(f.ReadLine());
        else if (op == 'I') got.push_back(f.ReadItem());
        else got.push_back(NumberText(f.ReadNumber()));
      } catch (const DosError& e) {
        got.push_back("<" + std::to_string(e.code()) + ">");
      }
    }
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(f.Eof(), c.eofAfter);
    // Behind a prefix the reader has already met a CR LF, so the cases expecting Lf also show that
    // a later bare LF replaces it.
    EXPECT_EQ(f.SeenLineEnd(), c.seen);
  }
}

// A line or an item far beyond any real one is kept up to the bound; the
// rest of it is read past, and the next line comes whole.
TEST(TextFileRead, VeryLongLineWithNuls) {
  ScratchDir dir;
  std::string line(10 * 1024 * 1024, 'x');
  // A NUL at offset 0 and every 4096 bytes puts 16 of them into the part that is kept, so code
  // that treated the text as a C string would stop at once.
  for (size_t i = 0; i < line.size(); i += 4096) line[i] = '\0';
  const std::size_t limit = 65536;  // TextFile::kTextLimit
  const struct {
    const char* what;
    std::string contents;
    bool asLine;
    // The opening quote counts towards the limit only when read as a line: that keeps the quote
    // and 65535 characters, while the item drops the quote and keeps 65536.
    std::string want;
  } cases[] = {
      {"a line", line, true, line.substr(0, limit)},
      {"an item", line, false, line.substr(0, limit)},
      {"a quoted line", "\"" + line, true, ("\"" + line).substr(0, limit)},
      {"a quoted item", "\"" + line, false, line.substr(0, limit)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    WriteBytes(dir / "long.txt", c.contents + "\r\nshort\r\n");
    TextFile f;
    f.Open(dir / "long.txt", TextFile::Mode::Read);
    // Compared inside EXPECT_TRUE so that a failure does not print two 64 KiB strings.
    EXPECT_TRUE((c.asLine ? f.ReadLine() : f.ReadItem()) == c.want);
    EXPECT_EQ(f.ReadItem(), "short");
    EXPECT_TRUE(f.Eof());
    EXPECT_EQ(f.SeenLineEnd(), LineEnd::CrLf);
  }
}

// A missing directory gives the same code as a missing file, for reading and for writing alike.
TEST(TextFileOpen, Errors) {
  ScratchDir dir;
  std::filesystem::create_directory(dir / "sub");
  const std::pair<std::string, int> cases[] = {
      {dir / "missing.txt", kFileNotFound},
      {dir / "sub", kPathFileAccess},
      {dir / "nodir/x.txt", kFileNotFound},
      {"", kBadFileName},
  };
  for (const auto& [name, code] : cases) {
    TextFile f;
    try {
      f.Open(name, TextFile::Mode::Read);
      ADD_FAILURE() << name << " opened";
    } catch (const DosError& e) {
      EXPECT_EQ(e.code(), code) << name;
    }
  }
  TextFile w;
  try {
    w.Open(dir / "nodir/x.txt", TextFile::Mode::Write);
    ADD_FAILURE() << "opened for writing in a missing directory";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kFileNotFound);
  }
}

TEST(TextFileOpen, WrongModeAndClosed) {
  ScratchDir dir;
  WriteBytes(dir / "a.txt", "x\r\n");
  TextFile r;
  r.Open(dir / "a.txt", TextFile::Mode::Read);
  EXPECT_THROW(r.Write("y"), DosError);
  TextFile w;
  // Write mode creates b.txt, so the error below comes from the mode and not from a missing file.
  w.Open(dir / "b.txt", TextFile::Mode::Write);
  try {
    w.ReadLine();
    ADD_FAILURE() << "read from a file open for writing";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kBadFileMode);
  }
  TextFile closed;
  try {
    closed.ReadItem();
    ADD_FAILURE() << "read from a closed file";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kBadFileNumber);
  }
}

TEST(TextFileWrite, LineEndsAndAppend) {
  ScratchDir dir;
  {
    TextFile f;
    f.Open(dir / "out.txt", TextFile::Mode::Write);
    f.WriteLine("one");
    f.Write(PrintedNumber(5));
    f.WriteLine();
    // Applies only to lines ended from here on; the two already written keep their CR LF.
    f.SetLineEnd(LineEnd::Lf);
    f.WriteLine("two");
    f.Close();
  }
  EXPECT_EQ(ReadBytes(dir / "out.txt"), "one\r\n 5 \r\ntwo\n");

  // Append creates a missing file, and drops a Ctrl-Z at the end, which would
  // hide the new lines from every reader.
  struct AppendCase {
    std::string before, after;
  };
  const AppendCase cases[] = {
      {"", "new\r\n"},
      {"old\r\n", "old\r\nnew\r\n"},
      {"old\r\n\x1a", "old\r\nnew\r\n"},
  };
  for (const auto& c : cases) {
    std::string path = dir / "log.txt";
    std::filesystem::remove(path);
    // The case with empty `before` writes no file at all, so it is the one that shows Append
    // creating it.
    if (!c.before.empty()) WriteBytes(path, c.before);
    TextFile f;
    f.Open(path, TextFile::Mode::Append);
    f.WriteLine("new");
    f.Close();
    EXPECT_EQ(ReadBytes(path), c.after);
  }
}

TEST(TextFileWrite, WriteReplacesAndMoveKeepsTheFile) {
  ScratchDir dir;
  WriteBytes(dir / "r.txt", "a long old content\r\n");
  TextFile a;
  a.Open(dir / "r.txt", TextFile::Mode::Write);
  a.Write("x");
  // The "x" is written before the move and the "y" after it. Both must arrive in order, whether or
  // not the "x" was still buffered when the file changed hands.
  TextFile b = std::move(a);
  EXPECT_FALSE(a.IsOpen());
  b.WriteLine("y");
  b.Close();
  EXPECT_EQ(ReadBytes(dir / "r.txt"), "xy\r\n");
}

TEST(TextFileWrite, FullDiskIsError61) {
  if (access("/dev/full", W_OK) != 0) VERIDIAL_SKIP() << "no /dev/full";
  TextFile f;
  f.Open("/dev/full", TextFile::Mode::Write);
  try {
    // About 2.7 MB in all. With buffered output the error may come from any of these writes or
    // only from the Flush, and either one passes.
    for (int i = 0; i < 100000; ++i) f.WriteLine("some text for a full disk");
    f.Flush();
    ADD_FAILURE() << "no error from a full disk";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kDiskFull);
  }
}

TEST(QuotedLine, QuotesTextAndBaresNumbers) {
  // The type decides the quoting, not the content: digits held in a string are quoted, while the
  // number 5.0 becomes a bare 5. An empty string still yields a pair of quotes, but an empty list
  // yields nothing.
  const std::pair<std::string, std::string> cases[] = {
      {QuotedLine({std::string("5551234567"), std::string("JOHN DOE")}), "\"5551234567\",\"JOHN DOE\""},
      {QuotedLine({5.0, -12.0, std::string("X")}), "5,-12,\"X\""},
      {QuotedLine({0.5}), ".5"},
      {QuotedLine({std::string()}), "\"\""},
      {QuotedLine({}), ""},
  };
  for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(QuotedLine, ReadsBackItemByItem) {
  ScratchDir dir;
  {
    // There is no Close here, so the destructor at the end of the block must get the lines to disk
    // before the file is opened again.
    TextFile f;
    f.Open(dir / "num.txt", TextFile::Mode::Write);
    f.WriteLine(QuotedLine({std::string("5551234567"), std::string("DOE, JOHN")}));
    f.WriteLine(QuotedLine({-2.5, std::string("  padded  ")}));
  }
  TextFile f;
  f.Open(dir / "num.txt", TextFile::Mode::Read);
  EXPECT_EQ(f.ReadItem(), "5551234567");
  EXPECT_EQ(f.ReadItem(), "DOE, JOHN");
  EXPECT_EQ(f.ReadNumber(), -2.5);
  // The blanks survive because the item is quoted; an unquoted one would lose them.
  EXPECT_EQ(f.ReadItem(), "  padded  ");
  EXPECT_TRUE(f.Eof());
}

TEST(SplitLines, LinesAndEnds) {
  struct Case {
    std::string content;
    // A final line end closes the last line and does not start another: "a\r\n" is one line, and
    // "a\r\n\r\n" is "a" and an empty one.
    std::vector<std::string> lines;
    LineEnd seen;
  };
  const Case cases[] = {
      {"", {}, LineEnd::CrLf},
      {"a", {"a"}, LineEnd::CrLf},
      {"a\r\n", {"a"}, LineEnd::CrLf},
      {"a\r\nb", {"a", "b"}, LineEnd::CrLf},
      {"\r\n", {""}, LineEnd::CrLf},
      {"a\r\n\r\n", {"a", ""}, LineEnd::CrLf},
      {"a\n\nb\n", {"a", "", "b"}, LineEnd::Lf},
      {"a\r\nb\n", {"a", "b"}, LineEnd::Lf},
      {"a\r\n\x1a", {"a"}, LineEnd::CrLf},
      {"a\x1a" "b\r\n", {"a"}, LineEnd::CrLf},
      {"a\rb\r\n", {"a\rb"}, LineEnd::CrLf},
  };
  for (const auto& c : cases) {
    LineEnd seen = c.seen == LineEnd::Lf ? LineEnd::CrLf : LineEnd::Lf;  // must be overwritten
    EXPECT_EQ(SplitLines(c.content, &seen), c.lines) << '"' << c.content << '"';
    EXPECT_EQ(seen, c.seen) << '"' << c.content << '"';
  }
}

TEST(ReadWholeFile, BytesOrError53) {
  ScratchDir dir;
  // The explicit length of 7 is needed because the NUL would otherwise end the literal after five
  // bytes.
  std::string bytes("a\r\nb\x1a\0c", 7);
  WriteBytes(dir / "w.bin", bytes);
  EXPECT_EQ(ReadWholeFile(dir / "w.bin", 100), bytes);
  // A file longer than the limit is cut without an error, here to "a\r\nb". The read above shows
  // that neither Ctrl-Z nor NUL ends the data, unlike Ctrl-Z in a TextFile.
  EXPECT_EQ(ReadWholeFile(dir / "w.bin", 4), bytes.substr(0, 4));
  try {
    ReadWholeFile(dir / "none", 100);
    ADD_FAILURE() << "read a missing file";
  } catch (const DosError& e) {
    EXPECT_EQ(e.code(), kFileNotFound);
  }
}

}  // namespace
}  // namespace dos

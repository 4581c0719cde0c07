// The file list as the publishing tool writes it, and its own reader.
#include <gtest/gtest.h>

#include "codec/md5_digest.h"
#include "tools/publish/common/publish_error.h"
#include "tools/publish/site/file_list.h"

namespace vellumtide {

using publish::CompressedName;
using publish::EPublishError;
using publish::FileListEntry;
using publish::FormatFileList;
using publish::ListHash;
using publish::ReadFileList;

namespace {

// Expands one name field the way the list defines it, independently of
// ReadFileList: the count before the first "*" takes that many characters
// of the previous name.
std::string Expand(const std::string& previous, const std::string& field) {
  // Only the first star separates; later ones belong to the name. "4**x*" after "dir\a" takes
  // "dir\" and appends "*x*".
  const std::size_t star = field.find('*');
  if (star == std::string::npos) return field;
  const std::size_t n = std::stoul(field.substr(0, star));
  return previous.substr(0, n) + field.substr(star + 1);
}

TEST(FileListTest, PrefixCompressionOnlyWhereItIsShorter) {
  struct Case {
    const char* previous;
    const char* name;
    const char* field;
  };
  // A count costs its digits and the star, so the shared prefix must be longer than that. "dbta"
  // shares only "d" with "data\x", and "1*" would cost two characters to save one.
  const Case cases[] = {
      {"", "readme.txt", "readme.txt"},
      {"data\\ui\\menu.png", "data\\ui\\hud.png", "8*hud.png"},
      {"ab", "abc", "abc"},      // "2*c" is no shorter
      {"abcd", "abcde", "4*e"},  // one shorter
      {"data\\x", "dbta", "dbta"},
      {"long\\folder\\name\\a.bin", "long\\folder\\name\\b.bin", "17*b.bin"},
      {"long\\folder\\name\\a.bin", "long\\folder\\name\\a.bin.bak", "22*.bak"},
      // A name with "*" always gets a count, "0*" at worst.
      {"x", "a*b", "0*a*b"},
      {"", "*", "0**"},
      {"dir\\a*b", "dir\\a*c", "6*c"},
      {"dir\\a", "dir\\*x*", "4**x*"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string field = CompressedName(c.previous, c.name);
    EXPECT_EQ(field, c.field);
    // Checks the meaning apart from the spelling: even a field that differs from the expected text
    // must expand to the name.
    EXPECT_EQ(Expand(c.previous, field), c.name);
  }
}

TEST(FileListTest, WritesCrLfLinesOfFourFields) {
  const std::vector<FileListEntry> entries = {
      {"data\\ui\\menu.png", "0123456789AB", 40, 100},
      {"data\\ui\\hud.png", "ABCDEF012345", 12, 0},
      {"star*name", "D41D8CD98F00", 20, 0},
  };
  EXPECT_EQ(FormatFileList(entries),
            "data\\ui\\menu.png;0123456789AB;40;100\r\n"
            "8*hud.png;ABCDEF012345;12;0\r\n"
            "0*star*name;D41D8CD98F00;20;0\r\n");
}

TEST(FileListTest, ReaderGivesBackWhatWasWritten) {
  std::vector<FileListEntry> entries;
  // Each name is compressed against the one before it, so the order matters. "a\b*" after
  // "a\b\d.txt" becomes "3**", and "a\b**" after that becomes "4**", which a reader must split at
  // the first star.
  const char* names[] = {"a",         "a\\b",      "a\\b\\c.txt", "a\\b\\d.txt",
                         "a\\b*",     "a\\b**",    "ab",          "b\\*\\*",
                         "b\\*\\x*y", "zz\\zz\\zz"};
  std::int64_t i = 0;
  for (const char* n : names) {
    // The two sizes differ within an entry and from one entry to the next, so swapped columns or
    // shifted lines would break the comparison.
    entries.push_back({n, MD5Hex(n, 1).substr(0, 12), 12 + i, i * 1000});
    ++i;
  }
  EXPECT_EQ(ReadFileList(FormatFileList(entries)), entries);
  EXPECT_TRUE(ReadFileList("").empty());
}

TEST(FileListTest, ReaderNamesTheFirstBadLine) {
  struct Case {
    const char* text;
    const char* message;
  };
  // "2*b" is bad because the previous name, "a", has only one character to give. Lines count from
  // 1, and the cases with a good first line show that the number follows the failing one.
  const Case cases[] = {
      {"a;H;1;2\r\nb;H;1;2\n", "line 2: does not end in CR LF"},
      {"a;H;1;2;\r\n", "line 1: not four fields"},
      {"a;H;1\r\n", "line 1: not four fields"},
      {"a;H;1;2\r\n2*b;H;1;2\r\n", "line 2: bad prefix count"},
      {"x*b;H;1;2\r\n", "line 1: bad prefix count"},
      {"a;H;-1;2\r\n", "line 1: sizes are not decimal numbers"},
      {"a;H;1;2x\r\n", "line 1: sizes are not decimal numbers"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    try {
      ReadFileList(c.text);
      // Reached only if nothing was thrown. It records the failure without leaving the test, so
      // the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const EPublishError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos)
          << e.what();
    }
  }
}

TEST(FileListTest, ListHashIsTheFirstTwelveDigitsOfMd5) {
  // Twelve hexadecimal digits are the first six bytes of the digest, written in upper case. Length
  // 0 is valid input too.
  EXPECT_EQ(ListHash("abc", 3), "900150983CD2");
  EXPECT_EQ(ListHash("", 0), "D41D8CD98F00");
}

}  // namespace
}  // namespace vellumtide

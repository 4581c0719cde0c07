// The file helpers' cases that hold alike on every platform: built into
// file_helpers_test and into the Windows build's win32_file_helpers_test.
#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <string>

#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "support/io_error_of.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

TEST(GetFileLength, MissingEmptyFolderAndFile) {
  TempDir dir;
  WriteTestFile(dir / "empty", "");
  WriteTestFile(dir / "five", "12345");
  fs::create_directory(dir / "folder");
  EXPECT_EQ(GetFileLength((dir / "missing").string()), -1);
  EXPECT_EQ(GetFileLength((dir / "empty").string()), 0);
  EXPECT_EQ(GetFileLength((dir / "five").string()), 5);
  EXPECT_EQ(GetFileLength((dir / "folder").string()), -1);
  EXPECT_EQ(GetFileLength(""), -1);
}

// Untranslated: no text mode turns CR LF into LF or ends at Ctrl-Z.
TEST(LoadFileAsString, ReadsEveryByte) {
  TempDir dir;
  const std::string content("a\0b\r\n\x1A\xFF\n", 8);
  WriteTestFile(dir / "f", content);
  WriteTestFile(dir / "empty", "");
  EXPECT_EQ(LoadFileAsString((dir / "f").string()), content);
  EXPECT_EQ(LoadFileAsString((dir / "empty").string()), "");
}

TEST(ReadFilePart, Errors) {
  TempDir dir;
  WriteTestFile(dir / "f", "0123456789");
  const std::string name = (dir / "f").string();
  const struct {
    std::int32_t offset;
    std::int32_t count;
    int error;
  } cases[] = {
      {8, 3, EIO},  // past the end of the ten bytes
      {11, 1, EIO},
      {-1, 1, EINVAL},
      {0, -1, EINVAL},
  };
  char buf[16];
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.offset) + ", " + std::to_string(c.count));
    EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name, buf, c.offset, c.count); }),
              c.error);
  }
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name + "x", buf, 0, 1); }), ENOENT);
  try {
    ReadFilePart(name, buf, 8, 3);
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "Read beyond end of file");
  }
}

}  // namespace
}  // namespace vellumtide

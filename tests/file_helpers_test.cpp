// The file helpers over POSIX; the cases that every platform shares are in
// tests/file_helpers_cases.cpp.
#include "lib/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/exceptions.h"
#include "support/io_error_of.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Root may write any file; for the permission cases a root test run acts
// as the unprivileged user "nobody" for a while.
class Unprivileged {
 public:
  explicit Unprivileged(const TempDir& dir) : root_(geteuid() == 0) {
    if (!root_) return;
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read |
                                    fs::perms::others_exec);
    EXPECT_EQ(setegid(65534), 0);
    EXPECT_EQ(seteuid(65534), 0);
  }
  ~Unprivileged() {
    if (!root_) return;
    EXPECT_EQ(seteuid(0), 0);
    EXPECT_EQ(setegid(0), 0);
  }
  Unprivileged(const Unprivileged&) = delete;
  Unprivileged& operator=(const Unprivileged&) = delete;

 private:
  bool root_;
};

// Readable for everyone, writable for nobody.
void MakeReadOnly(const fs::path& path) {
  fs::permissions(path, fs::perms::owner_read | fs::perms::group_read |
                            fs::perms::others_read);
}

TEST(GetFileLength, BeyondFourGiB) {
  TempDir dir;
  std::string name = (dir / "big").string();
  int fd = open(name.c_str(), O_WRONLY | O_CREAT, 0644);
  ASSERT_GE(fd, 0);
  const off_t length = (off_t{5} << 30) + 3;  // sparse, no disk space used
  ASSERT_EQ(ftruncate(fd, length), 0);
  close(fd);
  EXPECT_EQ(GetFileLength(name), length);
}

TEST(GetFileLength, NamedPipeDoesNotBlock) {
  TempDir dir;
  std::string name = (dir / "pipe").string();
  ASSERT_EQ(mkfifo(name.c_str(), 0600), 0);
  EXPECT_EQ(GetFileLength(name), -1);
}

TEST(LoadFileAsString, MissingFileRaises) {
  TempDir dir;
  EXPECT_EQ(IoErrorOf([&] { LoadFileAsString((dir / "none").string()); }),
            ENOENT);
}

TEST(LoadFileAsString, ReadOnlyFileRaises) {
  TempDir dir;
  WriteTestFile(dir / "ro", "x");
  MakeReadOnly(dir / "ro");
  Unprivileged user(dir);
  EXPECT_EQ(IoErrorOf([&] { LoadFileAsString((dir / "ro").string()); }),
            EACCES);
}

TEST(ReadFilePart, ReadsTheAskedBytes) {
  TempDir dir;
  WriteTestFile(dir / "f", "0123456789");
  char buf[4] = {};
  ReadFilePart((dir / "f").string(), buf, 3, 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  ReadFilePart((dir / "f").string(), buf, 10, 0);
}

TEST(ReadFilePart, ReadOnlyFileCanBeRead) {
  TempDir dir;
  WriteTestFile(dir / "ro", "abc");
  MakeReadOnly(dir / "ro");
  Unprivileged user(dir);
  char buf[3];
  ReadFilePart((dir / "ro").string(), buf, 0, 3);
  EXPECT_EQ(std::string(buf, 3), "abc");
}

TEST(SaveFile, CreatesAndEmpties) {
  TempDir dir;
  std::string name = (dir / "out").string();
  SaveFile(name, "long content", 12);
  EXPECT_EQ(ReadTestFile(name), "long content");
  SaveFile(name, "ab", 2);
  EXPECT_EQ(ReadTestFile(name), "ab");
  SaveFile(name, nullptr, 0);
  EXPECT_EQ(ReadTestFile(name), "");
  EXPECT_TRUE(fs::exists(name));
}

TEST(SaveFile, Errors) {
  TempDir dir;
  EXPECT_EQ(IoErrorOf([&] { SaveFile((dir / "no/f").string(), "x", 1); }),
            ENOENT);
  EXPECT_FALSE(fs::exists(dir / "no"));
  EXPECT_EQ(IoErrorOf([&] { SaveFile("/dev/full", "x", 1); }), ENOSPC);
  EXPECT_EQ(IoErrorOf([&] { SaveFile((dir / "f").string(), "x", -1); }),
            EINVAL);
  WriteTestFile(dir / "ro", "keep");
  MakeReadOnly(dir / "ro");
  {
    Unprivileged user(dir);
    EXPECT_EQ(IoErrorOf([&] { SaveFile((dir / "ro").string(), "x", 1); }),
              EACCES);
  }
  EXPECT_EQ(ReadTestFile(dir / "ro"), "keep");
}

}  // namespace
}  // namespace vellumtide

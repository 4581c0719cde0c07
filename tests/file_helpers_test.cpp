#include "lib/file_helpers.h"

#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/exceptions.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Runs f and returns the errno code of the EInOutError it raises (0 when it
// raises nothing).
template <typename F>
int IoErrorOf(F f) {
  try {
    f();
  } catch (const EInOutError& e) {
    EXPECT_STRNE(e.what(), "");
    return e.errorCode();
  }
  return 0;
}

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

TEST(LoadFileAsString, ReadsEveryByte) {
  TempDir dir;
  std::string content("a\0b\r\n\xFF", 6);
  WriteTestFile(dir / "f", content);
  WriteTestFile(dir / "empty", "");
  EXPECT_EQ(LoadFileAsString((dir / "f").string()), content);
  EXPECT_EQ(LoadFileAsString((dir / "empty").string()), "");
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

TEST(ReadFilePart, Errors) {
  TempDir dir;
  WriteTestFile(dir / "f", "0123456789");
  std::string name = (dir / "f").string();
  char buf[16];
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name, buf, 8, 3); }), EIO);
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name, buf, 11, 1); }), EIO);
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name, buf, -1, 1); }), EINVAL);
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name, buf, 0, -1); }), EINVAL);
  EXPECT_EQ(IoErrorOf([&] { ReadFilePart(name + "x", buf, 0, 1); }), ENOENT);
  try {
    ReadFilePart(name, buf, 8, 3);
  } catch (const EInOutError& e) {
    EXPECT_STREQ(e.what(), "Read beyond end of file");
  }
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

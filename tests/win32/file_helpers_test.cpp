// The file helpers over Win32: sharing, the read-only attribute, errno
// numbers and the system's texts; with the cases every platform shares
// (tests/file_helpers_cases.cpp).
#include "lib/file_helpers.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <cerrno>
#include <filesystem>

#include "lib/exceptions.h"
#include "support/io_error_of.h"
#include "support/temp_dir.h"

namespace vellumtide {
namespace {

namespace fs = std::filesystem;

// Sets the read-only attribute; false when this system still lets the
// process write the file (Wine run as root maps the attribute to permission
// bits, which root passes).
bool MakeReadOnly(const fs::path& path) {
  EXPECT_TRUE(
      SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_READONLY));
  // The attribute makes an open for writing fail, so trying one shows whether it is enforced. The
  // probe writes nothing and leaves the content as it was.
  HANDLE probe = CreateFileA(path.string().c_str(), GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (probe == INVALID_HANDLE_VALUE) return true;
  CloseHandle(probe);
  return false;
}

// Lets TempDir remove the file again.
void MakeWritable(const fs::path& path) {
  SetFileAttributesA(path.string().c_str(), FILE_ATTRIBUTE_NORMAL);
}

// Holds a file open without sharing it, as a running game holds its files.
class ExclusiveOpen {
 public:
  // Share mode 0 makes other opens of the file's data fail with a sharing violation until the
  // destructor closes the handle.
  explicit ExclusiveOpen(const fs::path& path)
      : handle_(CreateFileA(path.string().c_str(), GENERIC_READ, 0, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {
    EXPECT_NE(handle_, INVALID_HANDLE_VALUE);
  }
  ~ExclusiveOpen() {
    if (handle_ != INVALID_HANDLE_VALUE) CloseHandle(handle_);
  }
  // A copy would close the same handle a second time.
  ExclusiveOpen(const ExclusiveOpen&) = delete;
  ExclusiveOpen& operator=(const ExclusiveOpen&) = delete;

 private:
  HANDLE handle_;
};

TEST(GetFileLength, BeyondFourGiBAndLongPaths) {
  TempDir dir;
  const fs::path big = dir / "big";
  HANDLE file = CreateFileA(big.string().c_str(), GENERIC_WRITE, 0, nullptr,
                            CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  LARGE_INTEGER length;
  // That is 5,368,709,123 bytes. A length cut to 32 bits would come out as 1,073,741,827, so the
  // test notices a lost high half.
  length.QuadPart = (LONGLONG{5} << 30) + 3;  // sparse on the host
  EXPECT_TRUE(SetFilePointerEx(file, length, nullptr, FILE_BEGIN));
  // Sets the length at the file pointer without writing the bytes before it.
  EXPECT_TRUE(SetEndOfFile(file));
  CloseHandle(file);
  EXPECT_EQ(GetFileLength(big.string()), length.QuadPart);
  // Longer than the 128 characters the old OpenFile call could take.
  const fs::path deep = dir / std::string(100, 'd') / std::string(100, 'e');
  // The two names together pass 200 characters, while each stays within the limit for a single
  // name.
  WriteTestFile(deep, "abc");
  EXPECT_EQ(GetFileLength(deep.string()), 3);
}

TEST(GetFileLength, FileHeldOpenBySomeoneElseCanBeMeasured) {
  TempDir dir;
  WriteTestFile(dir / "held", "1234");
  // Unlike ExclusiveOpen, this writer shares reading and writing, so measuring the file must work
  // while it is open.
  HANDLE writer = CreateFileA((dir / "held").string().c_str(), GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(writer, INVALID_HANDLE_VALUE);
  EXPECT_EQ(GetFileLength((dir / "held").string()), 4);
  CloseHandle(writer);
}

TEST(LoadFileAsString, MissingAndHeldFiles) {
  TempDir dir;
  WriteTestFile(dir / "locked", "y");
  ExclusiveOpen lock(dir / "locked");
  // The two failures must stay distinguishable: a missing file gives ENOENT, a file held without
  // sharing gives EACCES.
  EXPECT_EQ(IoErrorOf([&] { LoadFileAsString((dir / "none").string()); }),
            ENOENT);
  EXPECT_EQ(IoErrorOf([&] { LoadFileAsString((dir / "locked").string()); }),
            EACCES);
}

TEST(LoadFileAsString, ReadOnlyFileRaises) {
  TempDir dir;
  WriteTestFile(dir / "ro", "x");
  const bool enforced = MakeReadOnly(dir / "ro");
  // The error is kept and the attribute lifted before the skip or the expectation, so the folder
  // can be removed whichever way the test ends.
  const int error = IoErrorOf([&] { LoadFileAsString((dir / "ro").string()); });
  MakeWritable(dir / "ro");
  if (!enforced) GTEST_SKIP() << "the read-only attribute is not enforced here";
  // It asks for write access too.
  EXPECT_EQ(error, EACCES);
}

TEST(ReadFilePart, ReadsTheAskedBytesAlsoFromReadOnlyFiles) {
  TempDir dir;
  WriteTestFile(dir / "ro", "0123456789");
  // The result is not needed, since reading has to work whether or not the attribute is enforced.
  MakeReadOnly(dir / "ro");
  char buf[4] = {};
  // Offset 3 and length 4 pick the bytes 3 to 6 of the ten, "3456".
  ReadFilePart((dir / "ro").string(), buf, 3, 4);
  EXPECT_EQ(std::string(buf, 4), "3456");
  // Offset 10 is the end of the file; asking for no bytes there must not raise.
  ReadFilePart((dir / "ro").string(), buf, 10, 0);
  MakeWritable(dir / "ro");
}

TEST(SaveFile, CreatesEmptiesAndNeedsTheFolder) {
  TempDir dir;
  const std::string name = (dir / "out").string();
  SaveFile(name, "long content", 12);
  // Four bytes over twelve: nothing of the longer text may remain, and the line break must arrive
  // as the same two bytes.
  SaveFile(name, "a\r\nb", 4);
  EXPECT_EQ(ReadTestFile(name), "a\r\nb");
  // The folder "no" does not exist. SaveFile has to raise and must not create it, which the last
  // expectation checks.
  EXPECT_EQ(IoErrorOf([&] { SaveFile((dir / "no\\f").string(), "x", 1); }),
            ENOENT);
  EXPECT_FALSE(fs::exists(dir / "no"));
}

TEST(SaveFile, ReadOnlyFileIsKept) {
  TempDir dir;
  WriteTestFile(dir / "ro", "keep");
  const bool enforced = MakeReadOnly(dir / "ro");
  const int error = IoErrorOf([&] { SaveFile((dir / "ro").string(), "x", 1); });
  // Read before MakeWritable and compared after the skip, because the old content survives only
  // where the attribute is enforced.
  const std::string content = ReadTestFile(dir / "ro");
  MakeWritable(dir / "ro");
  if (!enforced) GTEST_SKIP() << "the read-only attribute is not enforced here";
  EXPECT_EQ(error, EACCES);
  EXPECT_EQ(content, "keep");
}

TEST(AppendToFile, AppendsButNeverCreates) {
  TempDir dir;
  WriteTestFile(dir / "log", "one\r\n");
  AppendToFile((dir / "log").string(), "two\r\n");
  EXPECT_EQ(ReadTestFile(dir / "log"), "one\r\ntwo\r\n");
  // A missing file raises instead of being started, and the failed call must leave no empty file
  // behind.
  EXPECT_EQ(IoErrorOf([&] { AppendToFile((dir / "gone").string(), "x"); }),
            ENOENT);
  EXPECT_FALSE(fs::exists(dir / "gone"));
}

TEST(FileModifiedTime, IsTheLastWrite) {
  TempDir dir;
  WriteTestFile(dir / "f", "x");
  HANDLE file = CreateFileA((dir / "f").string().c_str(), FILE_WRITE_ATTRIBUTES,
                            FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  // 2023-11-14 22:13:20 UTC in 100 ns steps since 1601.
  ULARGE_INTEGER ticks;
  // 11644473600 is the number of seconds from 1601 to 1970. The sum, 13,344,473,600 s, times ten
  // million steps per second gives 133,444,736,000,000,000, which needs the 64-bit constants.
  ticks.QuadPart = (1700000000ULL + 11644473600ULL) * 10000000ULL;
  // FILETIME holds the low half first, then the high half.
  FILETIME when{ticks.LowPart, ticks.HighPart};
  EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &when));
  CloseHandle(file);
  // The result is back in whole seconds since 1970, the number the calculation started from.
  EXPECT_EQ(FileModifiedTime((dir / "f").string()), 1700000000);
  // A missing file is an ordinary answer here, nullopt, and not an exception as with the loading
  // helpers.
  EXPECT_EQ(FileModifiedTime((dir / "none").string()), std::nullopt);
}

}  // namespace
}  // namespace vellumtide

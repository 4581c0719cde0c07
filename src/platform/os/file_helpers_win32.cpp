// The file helpers over the Win32 file calls. Files are opened sharing read
// and write with other processes, as the game and its tools expect.
#include <windows.h>

#include <cerrno>
#include <limits>

#include "lib/exceptions.h"
#include "lib/file_helpers.h"
#include "lib/win32_error.h"

namespace vellumtide {

namespace {

// Delete sharing is left out, so while a handle is open here other processes can neither delete
// nor rename the file.
constexpr DWORD kShareReadWrite = FILE_SHARE_READ | FILE_SHARE_WRITE;
// Seconds between 1601-01-01 (FILETIME) and 1970-01-01.
constexpr std::int64_t kFileTimeEpochSeconds = 11644473600LL;

// Turns a failed open into an exception, so callers go on only with a valid handle.
// RaiseLastIoError is given no code, so it has to run before another Win32 call can replace the
// last error.
UniqueHandle OpenOrRaise(const std::string& name, DWORD access,
                         DWORD disposition) {
  UniqueHandle file(CreateFileA(name.c_str(), access, kShareReadWrite, nullptr,
                                disposition, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) RaiseLastIoError();
  return file;
}

void CloseOrRaise(UniqueHandle& file) {
  if (!file.Close()) RaiseLastIoError();
}

// Reads until size bytes or the end of the file; the count read.
std::size_t ReadUpTo(HANDLE file, char* data, std::size_t size) {
  std::size_t done = 0;
  while (done < size) {
    // ReadFile counts in a 32-bit DWORD, so larger requests are split: for 5368709120 bytes the
    // first pass asks for at most 4294967295 and, if that is filled, the next for 1073741825.
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(size - done, std::numeric_limits<DWORD>::max()));
    DWORD got = 0;
    if (!ReadFile(file, data + done, want, &got, nullptr)) RaiseLastIoError();
    // A successful read of zero bytes marks the end of the file. Leaving the loop here hands back
    // a short count, which the callers either accept or turn into an error.
    if (got == 0) break;
    done += got;
  }
  return done;
}

// Advances data and shrinks size by what each call really wrote, so partial writes are continued.
// A size of zero makes no call at all.
void WriteAll(HANDLE file, const char* data, std::size_t size) {
  while (size > 0) {
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(size, std::numeric_limits<DWORD>::max()));
    DWORD put = 0;
    if (!WriteFile(file, data, want, &put, nullptr)) RaiseLastIoError();
    // Success with nothing written would leave size unchanged and the loop running for ever, so it
    // counts as an error.
    if (put == 0) throw EInOutError(EIO, "Write failed");
    data += put;
    size -= put;
  }
}

}  // namespace

std::int64_t GetFileLength(const std::string& name) {
  // CreateFileA rather than OpenFile, which refuses paths longer than 128
  // characters; a folder fails to open here too.
  UniqueHandle file(CreateFileA(name.c_str(), GENERIC_READ, kShareReadWrite,
                                nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                                nullptr));
  // The type check turns away pipes and consoles, which have no file length to report.
  if (!file.valid() || GetFileType(file.get()) != FILE_TYPE_DISK) return -1;
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) return -1;
  return size.QuadPart;
}

// The buffer takes its length from the size at opening, so bytes added afterwards are not read.
// Write access is requested as well, so a read-only file raises an error.
std::string LoadFileAsString(const std::string& name) {
  UniqueHandle file =
      OpenOrRaise(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  LARGE_INTEGER size;
  if (!GetFileSizeEx(file.get(), &size)) RaiseLastIoError();
  std::string data(static_cast<std::size_t>(size.QuadPart), '\0');
  // A file that shrank meanwhile gives what it still holds.
  data.resize(ReadUpTo(file.get(), data.data(), data.size()));
  CloseOrRaise(file);
  return data;
}

void ReadFilePart(const std::string& name, void* buffer, std::int32_t offset,
                  std::int32_t count) {
  if (offset < 0 || count < 0) throw EInOutError(EINVAL, "Invalid argument");
  // Read-only, so that the files of a game folder the user may not write
  // can still be compared.
  UniqueHandle file = OpenOrRaise(name, GENERIC_READ, OPEN_EXISTING);
  LARGE_INTEGER position;
  position.QuadPart = offset;
  if (!SetFilePointerEx(file.get(), position, nullptr, FILE_BEGIN)) {
    RaiseLastIoError();
  }
  const std::size_t done = ReadUpTo(file.get(), static_cast<char*>(buffer),
                                    static_cast<std::size_t>(count));
  // Moving the pointer beyond the end is no error in itself; the missing bytes are noticed here.
  // Whatever was read before the end is already in buffer when this throws.
  if (done < static_cast<std::size_t>(count)) {
    throw EInOutError(EIO, "Read beyond end of file");
  }
  CloseOrRaise(file);
}

ReadOnlyFile::ReadOnlyFile(const std::string& name)
    : native_(reinterpret_cast<std::intptr_t>(
          OpenOrRaise(name, GENERIC_READ, OPEN_EXISTING).Release())) {}

ReadOnlyFile::~ReadOnlyFile() {
  CloseHandle(reinterpret_cast<HANDLE>(native_));
}

// Sets the pointer back to zero on each call, so the result does not depend on earlier reads. The
// pointer is shared by all users of the handle, so calls on one object must not overlap.
void ReadOnlyFile::ReadFromStart(void* buffer, std::int32_t count) {
  if (count < 0) throw EInOutError(EINVAL, "Invalid argument");
  const auto file = reinterpret_cast<HANDLE>(native_);
  LARGE_INTEGER position;
  position.QuadPart = 0;
  if (!SetFilePointerEx(file, position, nullptr, FILE_BEGIN)) {
    RaiseLastIoError();
  }
  const std::size_t done = ReadUpTo(file, static_cast<char*>(buffer),
                                    static_cast<std::size_t>(count));
  if (done < static_cast<std::size_t>(count)) {
    throw EInOutError(EIO, "Read beyond end of file");
  }
}

// CREATE_ALWAYS makes a missing file and empties an existing one, so a size of zero leaves an
// empty file.
void SaveFile(const std::string& name, const void* buffer, std::int32_t size) {
  if (size < 0) throw EInOutError(EINVAL, "Invalid argument");
  UniqueHandle file =
      OpenOrRaise(name, GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  WriteAll(file.get(), static_cast<const char*>(buffer),
           static_cast<std::size_t>(size));
  CloseOrRaise(file);
}

void AppendToFile(const std::string& name, const std::string& data) {
  // FILE_APPEND_DATA without general write access makes the system put each write at the end, so
  // no seek is needed. OPEN_EXISTING means a missing file raises an error rather than being
  // created.
  UniqueHandle file = OpenOrRaise(name, FILE_APPEND_DATA, OPEN_EXISTING);
  WriteAll(file.get(), data.data(), data.size());
  CloseOrRaise(file);
}

std::optional<std::int64_t> FileModifiedTime(const std::string& name) {
  WIN32_FILE_ATTRIBUTE_DATA data;
  if (!GetFileAttributesExA(name.c_str(), GetFileExInfoStandard, &data)) {
    return std::nullopt;
  }
  ULARGE_INTEGER ticks;  // 100 ns since 1601
  ticks.LowPart = data.ftLastWriteTime.dwLowDateTime;
  ticks.HighPart = data.ftLastWriteTime.dwHighDateTime;
  // 10000000 ticks make a second, and the fraction is dropped: 116444736015000000 ticks give
  // 11644473601, less the epoch offset 1. The cast to a signed type comes before the subtraction,
  // so times before 1970 turn out negative.
  return static_cast<std::int64_t>(ticks.QuadPart / 10000000ULL) -
         kFileTimeEpochSeconds;
}

}  // namespace vellumtide

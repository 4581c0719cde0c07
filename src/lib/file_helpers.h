// Whole-file and part-file reading and writing. Names are used as given;
// relative names resolve against the working folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace vellumtide {

// Length in bytes, or -1 when the file cannot be opened (missing, a folder,
// refused). Never raises.
std::int64_t GetFileLength(const std::string& name);
// Every byte of an existing file; raises EInOutError (also for a read-only
// file, which it opens for writing too).
std::string LoadFileAsString(const std::string& name);
// Reads exactly count bytes from offset into buffer; raises EInOutError, also
// when the file ends first. Opens read-only.
void ReadFilePart(const std::string& name, void* buffer, std::int32_t offset,
                  std::int32_t count);
// A file open read-only, closed with the object, for callers that want the
// open file itself (its identity) and its bytes from one open.
class ReadOnlyFile {
 public:
  // Raises EInOutError.
  explicit ReadOnlyFile(const std::string& name);
  ~ReadOnlyFile();
  ReadOnlyFile(const ReadOnlyFile&) = delete;
  ReadOnlyFile& operator=(const ReadOnlyFile&) = delete;

  // The POSIX descriptor or Windows HANDLE.
  std::intptr_t native() const { return native_; }
  // Reads exactly count bytes from the start; raises EInOutError, also when
  // the file ends first.
  void ReadFromStart(void* buffer, std::int32_t count);

 private:
  std::intptr_t native_;
};

// Creates or empties the file and writes size bytes; the folder must exist.
// Raises EInOutError.
void SaveFile(const std::string& name, const void* buffer, std::int32_t size);
// Appends data to an existing file; never creates one. Raises EInOutError.
void AppendToFile(const std::string& name, const std::string& data);
// The file's last modification, in seconds since 1970 UTC; nullopt when it
// cannot be read.
std::optional<std::int64_t> FileModifiedTime(const std::string& name);

}  // namespace vellumtide

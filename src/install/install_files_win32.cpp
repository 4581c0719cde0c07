// Install mode's file calls over Win32. Each staged folder is held open
// from its check on: it is listed through its handle and what it holds is
// opened relative to that handle (NtCreateFile with a root directory, as
// openat does on POSIX), so a folder renamed, or swapped for a junction,
// after the check is never followed. Links and junctions (reparse points)
// are never followed.
#include <windows.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <set>
#include <string>

#include "install/install_calls_win32.h"
#include "install/install_files.h"
#include "install/install_temp_name.h"
#include "lib/win32_error.h"

namespace vellumtide {

namespace {

std::string InFolder(const std::string& folder, const std::string& name) {
  return folder + "\\" + name;
}

// What a staged folder is opened with: enough to list it and to open what
// it holds relative to it.
constexpr ACCESS_MASK kFolderAccess =
    FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES | SYNCHRONIZE;
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

HANDLE OpenInFolder(HANDLE folder, const std::string& name, ACCESS_MASK access,
                    DWORD share, ULONG options) {
  return SystemInstallCalls().openInFolder(folder, name.c_str(), access, share,
                                           options);
}

// A folder handle that is kept only when it is a folder and no reparse
// point.
UniqueHandle PlainFolder(HANDLE opened) {
  UniqueHandle folder(opened);
  BY_HANDLE_FILE_INFORMATION info;
  if (!folder.valid() || !GetFileInformationByHandle(folder.get(), &info) ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
      (info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return UniqueHandle();
  }
  return folder;
}

// The open file's path as the system resolves it now, in upper case and
// ending in "\\": one folder contains another when its form starts the
// other's. Empty when the system cannot tell.
std::string FolderKey(HANDLE folder) {
  std::string path(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetFinalPathNameByHandleA(
        folder, path.data(), static_cast<DWORD>(path.size()),
        FILE_NAME_NORMALIZED | VOLUME_NAME_DOS);
    if (length == 0) return {};
    const bool fits = length < path.size();
    path.resize(length);
    if (fits) break;
  }
  for (char& c : path) c = static_cast<char>(std::toupper(c));
  if (path.empty() || path.back() != '\\') path += '\\';
  return path;
}

// The volume and file number of a file or folder; false when it cannot be
// opened.
bool FolderIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  UniqueHandle folder(CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.valid() && GetFileInformationByHandle(folder.get(), &info);
}

// False only when the process is known to be gone: a process that cannot be
// looked at (another user's) counts as running.
bool ProcessRuns(DWORD processId) {
  UniqueHandle process(OpenProcess(SYNCHRONIZE, FALSE, processId));
  if (!process.valid()) return GetLastError() != ERROR_INVALID_PARAMETER;
  return WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

// An installer that died half-way (killed, a power cut) leaves its
// temporary file in the game's folder for good; the next one removes such
// files from each folder it writes into. A file whose installer still runs
// stays.
void RemoveStaleTempFiles(const std::string& folder) {
  static std::set<std::string> swept;
  if (!swept.insert(folder).second) return;
  WIN32_FIND_DATAA found;
  HANDLE search =
      FindFirstFileA(InFolder(folder, ".vt-install-*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return;
  const std::unique_ptr<void, BOOL(WINAPI*)(HANDLE)> closer(search, FindClose);
  do {
    if ((found.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
      continue;
    }
    const DWORD owner = InstallTempFileOwner(found.cFileName);
    if (owner == 0 || owner == GetCurrentProcessId() || ProcessRuns(owner)) {
      continue;
    }
    DeleteFileA(InFolder(folder, found.cFileName).c_str());
  } while (FindNextFileA(search, &found));
}

// A fresh file of its own name in folder. The name is short and fixed in
// shape, so it fits whatever the length of the file name it stands in for.
UniqueHandle CreateTempFile(const std::string& folder, std::string& path) {
  RemoveStaleTempFiles(folder);
  static unsigned counter = 0;
  for (int attempt = 0; attempt < 100; ++attempt) {
    path =
        InFolder(folder, InstallTempFileName(GetCurrentProcessId(), counter++));
    UniqueHandle file(CurrentInstallCalls().createFile(
        path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
        FILE_ATTRIBUTE_NORMAL, nullptr));
    if (file.valid() || GetLastError() != ERROR_FILE_EXISTS) return file;
  }
  return UniqueHandle();
}

// Reads into data until it is full or the file ends; false when a read
// fails.
bool FillChunk(const TInstallCalls& calls, HANDLE file, char* data, DWORD size,
               DWORD& done) {
  for (done = 0; done < size;) {
    DWORD got = 0;
    if (!calls.readFile(file, data + done, size - done, &got, nullptr)) {
      return false;
    }
    if (got == 0) break;
    done += got;
  }
  return true;
}

// Writes all of data, again after a write that took part of it; false when
// a write fails or takes nothing.
bool WriteChunk(const TInstallCalls& calls, HANDLE file, const char* data,
                DWORD size) {
  while (size > 0) {
    DWORD put = 0;
    if (!calls.writeFile(file, data, size, &put, nullptr) || put == 0) {
      return false;
    }
    data += put;
    size -= put;
  }
  return true;
}

// Removes the temporary file unless it was renamed into place; closes it
// first, as Windows deletes no file that is still open.
class TempFileGuard {
 public:
  TempFileGuard(std::string path, UniqueHandle& file)
      : path_(std::move(path)), file_(file) {}
  ~TempFileGuard() {
    if (path_.empty()) return;
    file_.Close();
    DeleteFileA(path_.c_str());
  }
  TempFileGuard(const TempFileGuard&) = delete;
  TempFileGuard& operator=(const TempFileGuard&) = delete;
  void Keep() { path_.clear(); }

 private:
  std::string path_;
  UniqueHandle& file_;
};

}  // namespace

struct TStagedFolder::Impl {
  static constexpr std::size_t kListingBytes = 64 * 1024;

  UniqueHandle folder;
  bool missing = false;
  // The listing: one buffer of entries read through the handle at a time.
  std::unique_ptr<LONGLONG[]> listing;  // aligned for the entries
  std::size_t offset = 0;               // of the current entry
  bool hasEntry = false;
  bool restart = true;
  bool ended = false;

  explicit Impl(HANDLE opened) : folder(PlainFolder(opened)) {}

  // The entry at the listing's position, reading the next buffer once the
  // last is through; null at the end of the listing or on an error.
  const FILE_ID_BOTH_DIR_INFO* Current() {
    if (!hasEntry && !ended && folder.valid()) {
      if (!listing)
        listing.reset(new LONGLONG[kListingBytes / sizeof(LONGLONG)]);
      const FILE_INFO_BY_HANDLE_CLASS kind =
          restart ? FileIdBothDirectoryRestartInfo : FileIdBothDirectoryInfo;
      restart = false;
      hasEntry = GetFileInformationByHandleEx(folder.get(), kind, listing.get(),
                                              kListingBytes) != 0;
      ended = !hasEntry;
      offset = 0;
    }
    if (!hasEntry) return nullptr;
    return reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(
        reinterpret_cast<const char*>(listing.get()) + offset);
  }
  void Advance() {
    const FILE_ID_BOTH_DIR_INFO* entry = Current();
    if (entry == nullptr) return;
    if (entry->NextEntryOffset == 0) {
      hasEntry = false;
    } else {
      offset += entry->NextEntryOffset;
    }
  }
};

TStagedFolder::TStagedFolder(const std::string& path)
    : impl_(std::make_unique<Impl>(CreateFileA(
          path.c_str(), kFolderAccess, kShareAll, nullptr, OPEN_EXISTING,
          FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
          nullptr))) {
  const DWORD error = GetLastError();
  impl_->missing =
      !IsOpen() &&
      GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
      (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
}

TStagedFolder::TStagedFolder(const TStagedFolder& parent,
                             const std::string& name)
    : impl_(std::make_unique<Impl>(
          parent.IsOpen()
              ? OpenInFolder(parent.impl_->folder.get(), name, kFolderAccess,
                             kShareAll, FILE_DIRECTORY_FILE)
              : INVALID_HANDLE_VALUE)) {}

TStagedFolder::~TStagedFolder() = default;

bool TStagedFolder::IsOpen() const { return impl_->folder.valid(); }

bool TStagedFolder::IsMissing() const { return impl_->missing; }

// Owner and access are left to the folder's ACL, which TEMP's parent gives
// the user alone.
std::string TStagedFolder::SourceRefusal(
    const std::string& targetFolder) const {
  if (!IsOpen()) return "it is a link or not a folder";
  const UniqueHandle target(
      CreateFileA(targetFolder.c_str(), FILE_READ_ATTRIBUTES, kShareAll,
                  nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  const std::string source = FolderKey(impl_->folder.get());
  const std::string game = target.valid() ? FolderKey(target.get()) : "";
  if (source.empty() || game.empty()) return "its place cannot be told";
  if (game.starts_with(source)) return "it contains the game folder";
  if (source.starts_with(game)) return "it lies inside the game folder";
  return {};
}

bool TStagedFolder::Next(TStagedEntry& entry) {
  const FILE_ID_BOTH_DIR_INFO* found = impl_->Current();
  if (found == nullptr) return false;
  // In the code page of the calls that take these names, as FindFirstFileA
  // gives them.
  const int wide = static_cast<int>(found->FileNameLength / sizeof(WCHAR));
  const int size = WideCharToMultiByte(CP_ACP, 0, found->FileName, wide,
                                       nullptr, 0, nullptr, nullptr);
  entry.name.assign(static_cast<std::size_t>(std::max(size, 0)), '\0');
  WideCharToMultiByte(CP_ACP, 0, found->FileName, wide, entry.name.data(), size,
                      nullptr, nullptr);
  const DWORD attributes = found->FileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.kind = TStagedKind::kOther;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry.kind = TStagedKind::kFolder;
  } else {
    entry.kind = TStagedKind::kFile;
  }
  impl_->Advance();
  return true;
}

bool TStagedFolder::IsSameFolder(const std::string& path) const {
  BY_HANDLE_FILE_INFORMATION mine;
  BY_HANDLE_FILE_INFORMATION other;
  return IsOpen() && GetFileInformationByHandle(impl_->folder.get(), &mine) &&
         FolderIdentity(path, other) &&
         mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == other.nFileIndexHigh &&
         mine.nFileIndexLow == other.nFileIndexLow;
}

bool TStagedFolder::RemoveFile(const std::string& name) {
  if (!IsOpen()) return false;
  const UniqueHandle file(OpenInFolder(impl_->folder.get(), name, DELETE,
                                       kShareAll, FILE_NON_DIRECTORY_FILE));
  FILE_DISPOSITION_INFO disposition{TRUE};
  return file.valid() &&
         SetFileInformationByHandle(file.get(), FileDispositionInfo,
                                    &disposition, sizeof disposition);
}

TStagedRead TStagedFolder::ReadSmallFile(const std::string& name,
                                         std::size_t limit,
                                         std::string& content) {
  if (!IsOpen()) return TStagedRead::kRefused;
  UniqueHandle file(OpenInFolder(impl_->folder.get(), name, GENERIC_READ,
                                 FILE_SHARE_READ, FILE_NON_DIRECTORY_FILE));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
               ? TStagedRead::kMissing
               : TStagedRead::kRefused;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(file.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(file.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0 ||
      info.nFileSizeHigh != 0 || info.nFileSizeLow > limit) {
    return TStagedRead::kRefused;
  }
  // One byte more than allowed shows a file that grew meanwhile.
  content.resize(limit + 1);
  std::size_t done = 0;
  for (;;) {
    const DWORD want = static_cast<DWORD>(
        std::min<std::size_t>(content.size() - done, 1 << 20));
    DWORD got = 0;
    if (!::ReadFile(file.get(), content.data() + done, want, &got, nullptr)) {
      content.clear();
      return TStagedRead::kRefused;
    }
    done += got;
    if (got == 0 || done == content.size()) break;
  }
  if (done > limit) {
    content.clear();
    return TStagedRead::kRefused;
  }
  content.resize(done);
  return TStagedRead::kRead;
}

bool TStagedFolder::CopyFileTo(const std::string& name,
                               const std::string& targetFolder,
                               const std::string& targetName, char* buffer,
                               std::size_t bufferSize, TCopyCheck* check) {
  if (!IsOpen()) return false;
  const TInstallCalls& calls = CurrentInstallCalls();
  // The link itself, were one swapped in after the listing: refused below.
  UniqueHandle source(calls.openInFolder(impl_->folder.get(), name.c_str(),
                                         GENERIC_READ, FILE_SHARE_READ,
                                         FILE_NON_DIRECTORY_FILE));
  if (!source.valid()) return false;
  BY_HANDLE_FILE_INFORMATION info;
  if (GetFileType(source.get()) != FILE_TYPE_DISK ||
      !GetFileInformationByHandle(source.get(), &info) ||
      (info.dwFileAttributes &
       (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) != 0) {
    return false;
  }

  std::string tempPath;
  UniqueHandle temp = CreateTempFile(targetFolder, tempPath);
  if (!temp.valid()) return false;
  TempFileGuard guard(tempPath, temp);
  const DWORD chunk = static_cast<DWORD>(bufferSize);
  for (;;) {
    DWORD got = 0;
    if (!FillChunk(calls, source.get(), buffer, chunk, got) ||
        !WriteChunk(calls, temp.get(), buffer, got)) {
      return false;
    }
    if (check != nullptr && !check->Add(buffer, got)) return false;
    if (got < chunk) break;
  }
  if (check != nullptr && !check->Accepts()) return false;
  if (!calls.closeHandle(source.Release()) ||
      !calls.closeHandle(temp.Release())) {
    return false;
  }
  // Fails, leaving the old file, while the game still holds it open.
  if (!calls.moveFileEx(tempPath.c_str(),
                        InFolder(targetFolder, targetName).c_str(),
                        MOVEFILE_REPLACE_EXISTING)) {
    return false;
  }
  guard.Keep();
  return true;
}

// Who may write it is the game folder's access list's business, as for the
// game's own files.
std::string ReplaceGameFile(const std::string& folder, const std::string& name,
                            const std::string& content) {
  const TInstallCalls& calls = CurrentInstallCalls();
  std::string tempPath;
  UniqueHandle temp = CreateTempFile(folder, tempPath);
  if (!temp.valid()) {
    return "it cannot be created: " + SystemErrorText(GetLastError());
  }
  TempFileGuard guard(tempPath, temp);
  if (!WriteChunk(calls, temp.get(), content.data(),
                  static_cast<DWORD>(content.size())) ||
      !calls.closeHandle(temp.Release()) ||
      !calls.moveFileEx(tempPath.c_str(), InFolder(folder, name).c_str(),
                        MOVEFILE_REPLACE_EXISTING)) {
    return "it cannot be written: " + SystemErrorText(GetLastError());
  }
  guard.Keep();
  return {};
}

bool GameFolderExists(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

void CreateGameFolder(const std::string& path) {
  CreateDirectoryA(path.c_str(), nullptr);
}

bool RemoveGameFile(const std::string& path) {
  return DeleteFileA(path.c_str()) != 0;
}

bool IsSameGameFile(const std::string& a, const std::string& b) {
  BY_HANDLE_FILE_INFORMATION first;
  BY_HANDLE_FILE_INFORMATION second;
  return FolderIdentity(a, first) && FolderIdentity(b, second) &&
         first.dwVolumeSerialNumber == second.dwVolumeSerialNumber &&
         first.nFileIndexHigh == second.nFileIndexHigh &&
         first.nFileIndexLow == second.nFileIndexLow;
}

}  // namespace vellumtide

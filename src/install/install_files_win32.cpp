// Install mode's file calls over Win32: the staging tree is listed with
// FindFirstFileA ("\*.*", every attribute); links and junctions (reparse
// points) are never followed.
#include <windows.h>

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

bool IsPlainFolder(const std::string& path) {
  const DWORD attributes = GetFileAttributesA(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES &&
         (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
         (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
}

// The volume and file number of a file or folder; false when it cannot be
// opened.
bool FolderIdentity(const std::string& path, BY_HANDLE_FILE_INFORMATION& info) {
  UniqueHandle folder(CreateFileA(
      path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  return folder.valid() && GetFileInformationByHandle(folder.get(), &info);
}

// path made absolute, in upper case, ending in "\\": one folder contains
// another when its form starts the other's. Empty when it cannot be made.
std::string FolderKey(const std::string& path) {
  std::string full(MAX_PATH, '\0');
  for (;;) {
    const DWORD length = GetFullPathNameA(
        path.c_str(), static_cast<DWORD>(full.size()), full.data(), nullptr);
    if (length == 0) return {};
    if (length < full.size()) {
      full.resize(length);
      break;
    }
    full.resize(length);
  }
  for (char& c : full) c = static_cast<char>(std::toupper(c));
  if (full.empty() || full.back() != '\\') full += '\\';
  return full;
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
  std::string path;
  UniqueHandle search;  // FindClose is not CloseHandle: see ~Impl
  WIN32_FIND_DATAA pending{};
  bool hasPending = false;
  bool open = false;
  bool missing = false;

  explicit Impl(std::string folder) : path(std::move(folder)) {
    if (!IsPlainFolder(path)) {
      const DWORD error = GetLastError();
      missing =
          GetFileAttributesA(path.c_str()) == INVALID_FILE_ATTRIBUTES &&
          (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND);
      return;
    }
    HANDLE found = FindFirstFileA(InFolder(path, "*.*").c_str(), &pending);
    open = true;
    if (found == INVALID_HANDLE_VALUE) return;  // an empty listing
    search = UniqueHandle(found);
    hasPending = true;
  }
  ~Impl() {
    if (search.valid()) FindClose(search.Release());
  }
};

TStagedFolder::TStagedFolder(const std::string& path)
    : impl_(std::make_unique<Impl>(path)) {}

TStagedFolder::TStagedFolder(const TStagedFolder& parent,
                             const std::string& name)
    : impl_(std::make_unique<Impl>(parent.IsOpen()
                                       ? InFolder(parent.impl_->path, name)
                                       : std::string())) {}

TStagedFolder::~TStagedFolder() = default;

bool TStagedFolder::IsOpen() const { return impl_->open; }

bool TStagedFolder::IsMissing() const { return impl_->missing; }

// Owner and access are left to the folder's ACL, which TEMP's parent gives
// the user alone.
std::string TStagedFolder::SourceRefusal(
    const std::string& targetFolder) const {
  if (!IsOpen()) return "it is a link or not a folder";
  const std::string source = FolderKey(impl_->path);
  const std::string game = FolderKey(targetFolder);
  if (source.empty() || game.empty()) return "its place cannot be told";
  if (game.starts_with(source)) return "it contains the game folder";
  if (source.starts_with(game)) return "it lies inside the game folder";
  return {};
}

bool TStagedFolder::Next(TStagedEntry& entry) {
  if (!impl_->hasPending) return false;
  const WIN32_FIND_DATAA& found = impl_->pending;
  entry.name = found.cFileName;
  const DWORD attributes = found.dwFileAttributes;
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    entry.kind = TStagedKind::kOther;
  } else if ((attributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
    entry.kind = TStagedKind::kFolder;
  } else {
    entry.kind = TStagedKind::kFile;
  }
  impl_->hasPending = FindNextFileA(impl_->search.get(), &impl_->pending) != 0;
  return true;
}

bool TStagedFolder::IsSameFolder(const std::string& path) const {
  BY_HANDLE_FILE_INFORMATION mine;
  BY_HANDLE_FILE_INFORMATION other;
  return IsOpen() && FolderIdentity(impl_->path, mine) &&
         FolderIdentity(path, other) &&
         mine.dwVolumeSerialNumber == other.dwVolumeSerialNumber &&
         mine.nFileIndexHigh == other.nFileIndexHigh &&
         mine.nFileIndexLow == other.nFileIndexLow;
}

bool TStagedFolder::RemoveFile(const std::string& name) {
  return IsOpen() && DeleteFileA(InFolder(impl_->path, name).c_str()) != 0;
}

bool TStagedFolder::CopyFileTo(const std::string& name,
                               const std::string& targetFolder,
                               const std::string& targetName, char* buffer,
                               std::size_t bufferSize) {
  if (!IsOpen()) return false;
  const TInstallCalls& calls = CurrentInstallCalls();
  // The link itself, were one swapped in after the listing: refused below.
  UniqueHandle source(calls.createFile(
      InFolder(impl_->path, name).c_str(), GENERIC_READ, FILE_SHARE_READ,
      nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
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
    if (got < chunk) break;
  }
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

/*
 * Stores cache files that only the current user, SYSTEM and the administrators can write, and
 * turns each refusal into a text for the caller. ProcessUser supplies the user's SID,
 * UserOnlySecurity builds the access list for new folders and files from it, and ForeignHand
 * compares the owner and list of an open handle with it. Folders and files to be read are opened
 * first and checked through that handle, so a swap of the name in between changes nothing. Writing
 * goes to a temporary file that is moved over the target last.
 */
#include <windows.h>
// After windows.h: the access-list calls.
#include <aclapi.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "cache/file_identity.h"
#include "cache/private_store.h"
#include "platform/os/win32_error.h"

namespace vellumtide {

namespace {

// Rights that change what a file holds or who may change it; for a folder,
// adding and removing what it holds.
constexpr ACCESS_MASK kWriteRights =
    FILE_WRITE_DATA | FILE_APPEND_DATA | FILE_WRITE_ATTRIBUTES | FILE_WRITE_EA |
    FILE_DELETE_CHILD | WRITE_DAC | WRITE_OWNER | GENERIC_WRITE | GENERIC_ALL;
// Lets other processes read, replace or delete the file while a handle here is open.
constexpr DWORD kShareAll =
    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// Call it before any other system call, which could overwrite the last error.
std::string LastErrorText() { return SystemErrorText(GetLastError()); }

// The user this process runs as (TOKEN_USER, whose Sid points into it).
class ProcessUser {
 public:
  // On any failure buffer_ stays empty and sid() is null; ForeignHand then refuses and
  // UserOnlySecurity builds nothing.
  ProcessUser() {
    HANDLE raw = nullptr;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &raw)) return;
    UniqueHandle token(raw);
    DWORD size = 0;
    // This first call is expected to fail: it only stores the needed size, which covers the SID
    // behind the TOKEN_USER.
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size < sizeof(TOKEN_USER)) return;
    buffer_.resize(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer_.data(), size,
                             &size)) {
      buffer_.clear();
    }
  }
  // Null when the system did not tell.
  PSID sid() const {
    // The pointer leads into buffer_, so it is valid only while this object lives.
    return buffer_.empty()
               ? nullptr
               : reinterpret_cast<const TOKEN_USER*>(buffer_.data())->User.Sid;
  }

 private:
  std::vector<BYTE> buffer_;
};

// Creation attributes that make this user the owner and grant this user
// alone full access, inherited by what a folder will hold.
class UserOnlySecurity {
 public:
  explicit UserOnlySecurity(PSID user) {
    if (user == nullptr) return;
    // ACCESS_ALLOWED_ACE already counts the first four bytes of the SID, so the sum is slightly
    // generous: for a 28-byte SID it is 8 + 12 + 28 = 48, where 44 would do.
    acl_.resize(sizeof(ACL) + sizeof(ACCESS_ALLOWED_ACE) + GetLengthSid(user));
    ACL* acl = reinterpret_cast<ACL*>(acl_.data());
    // The protected flag, set last, keeps inheritable entries of the parent folder out of the new
    // list; without it they could grant others access.
    if (!InitializeAcl(acl, static_cast<DWORD>(acl_.size()), ACL_REVISION) ||
        !AddAccessAllowedAceEx(acl, ACL_REVISION,
                               OBJECT_INHERIT_ACE | CONTAINER_INHERIT_ACE,
                               FILE_ALL_ACCESS, user) ||
        !InitializeSecurityDescriptor(&descriptor_,
                                      SECURITY_DESCRIPTOR_REVISION) ||
        !SetSecurityDescriptorOwner(&descriptor_, user, FALSE) ||
        !SetSecurityDescriptorDacl(&descriptor_, TRUE, acl, FALSE) ||
        !SetSecurityDescriptorControl(&descriptor_, SE_DACL_PROTECTED,
                                      SE_DACL_PROTECTED)) {
      return;
    }
    attributes_.nLength = sizeof attributes_;
    attributes_.lpSecurityDescriptor = &descriptor_;
    attributes_.bInheritHandle = FALSE;
    // Set only after every step worked, so a half-built descriptor is never handed out.
    ready_ = true;
  }
  // attributes_ points to descriptor_, which points into acl_ and to the caller's SID. A copy
  // would still point into the original, and the SID must outlive this object.
  UserOnlySecurity(const UserOnlySecurity&) = delete;
  UserOnlySecurity& operator=(const UserOnlySecurity&) = delete;
  // Null when it could not be built: nothing is created then.
  SECURITY_ATTRIBUTES* attributes() { return ready_ ? &attributes_ : nullptr; }

 private:
  std::vector<BYTE> acl_;
  SECURITY_DESCRIPTOR descriptor_{};
  SECURITY_ATTRIBUTES attributes_{};
  bool ready_ = false;
};

// How another user could have written what handle is open on ("belongs to
// another user"); "" when only user, SYSTEM and the administrators can.
std::string ForeignHand(HANDLE handle, PSID user) {
  // Without a SID to compare with, the answer is a refusal, not a pass.
  if (user == nullptr) return "has an owner that cannot be compared";
  PSID owner = nullptr;
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR raw = nullptr;
  const DWORD error =
      GetSecurityInfo(handle, SE_FILE_OBJECT,
                      OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                      &owner, nullptr, &dacl, nullptr, &raw);
  if (error != ERROR_SUCCESS) {
    return "has an access list that cannot be read: " + SystemErrorText(error);
  }
  // owner and dacl point into this block, so it is freed only on return, whichever way the
  // function leaves.
  std::unique_ptr<void, decltype(&LocalFree)> descriptor(raw, &LocalFree);
  // The owner must be the user itself: SYSTEM or the administrators are accepted in grants below,
  // but not as owner.
  if (owner == nullptr || !EqualSid(owner, user)) {
    return "belongs to another user";
  }
  // A null list lets everyone do everything.
  if (dacl == nullptr) return "is writable by other users";
  // A list with no entries, unlike a null one, grants nothing, so the loop is skipped and the
  // result is "".
  for (DWORD i = 0; i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!GetAce(dacl, i, &ace)) return "is writable by other users";
    const auto* header = static_cast<const ACE_HEADER*>(ace);
    // Inherit-only entries act on children, not on this object, and denials only take rights away,
    // so neither lets another user write.
    if ((header->AceFlags & INHERIT_ONLY_ACE) != 0 ||
        header->AceType == ACCESS_DENIED_ACE_TYPE) {
      continue;
    }
    // Grants of other shapes (object, callback) are not read: refused.
    if (header->AceType != ACCESS_ALLOWED_ACE_TYPE) {
      return "is writable by other users";
    }
    const auto* allowed = static_cast<const ACCESS_ALLOWED_ACE*>(ace);
    PSID sid = const_cast<DWORD*>(&allowed->SidStart);
    // A grant of FILE_GENERIC_READ to everyone shares no bit with kWriteRights and passes; adding
    // FILE_APPEND_DATA to it is enough for a refusal.
    if ((allowed->Mask & kWriteRights) != 0 && !EqualSid(sid, user) &&
        !IsWellKnownSid(sid, WinLocalSystemSid) &&
        !IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
      return "is writable by other users";
    }
  }
  return "";
}

}  // namespace

std::string UserCacheBase() {
  char value[MAX_PATH];
  const DWORD size = GetEnvironmentVariableA("LOCALAPPDATA", value, MAX_PATH);
  // On success the size excludes the null; when the buffer is too small it is the size needed.
  // MAX_PATH is 260, so at most 259 characters are accepted.
  return size == 0 || size >= MAX_PATH ? "" : std::string(value, size);
}

std::string PreparePrivateFolder(const std::string& folder) {
  const ProcessUser user;
  UserOnlySecurity security(user.sid());
  // The result is ignored: an existing folder makes the call fail, keeps its own list and is
  // judged below. Only the last level is made, so the parent must exist.
  if (security.attributes() != nullptr) {
    CreateDirectoryA(folder.c_str(), security.attributes());
  }
  // The folder itself, not what a junction under its name points to.
  UniqueHandle handle(CreateFileA(
      folder.c_str(), READ_CONTROL | FILE_READ_ATTRIBUTES, kShareAll, nullptr,
      OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT,
      nullptr));
  // Opening a folder takes FILE_FLAG_BACKUP_SEMANTICS, and READ_CONTROL lets ForeignHand read its
  // owner and list.
  if (!handle.valid()) return "its folder cannot be made: " + LastErrorText();
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(handle.get(), &info)) {
    return "its folder cannot be used: " + LastErrorText();
  }
  // Tested before the directory attribute, because a junction carries both.
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
    return "its folder is a link";
  }
  if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return "its folder is not a folder";
  }
  const std::string foreign = ForeignHand(handle.get(), user.sid());
  return foreign.empty() ? "" : "its folder " + foreign;
}

PrivateFileRead ReadPrivateFile(const std::string& path, std::size_t limit) {
  PrivateFileRead read;
  UniqueHandle file(CreateFileA(path.c_str(), GENERIC_READ, kShareAll, nullptr,
                                OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT,
                                nullptr));
  if (!file.valid()) {
    const DWORD error = GetLastError();
    read.refusal =
        error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND
            ? "it does not exist"
            : "it cannot be read: " + SystemErrorText(error);
    return read;
  }
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(file.get(), &info)) {
    read.refusal = "it cannot be read: " + LastErrorText();
    return read;
  }
  if ((info.dwFileAttributes &
       (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
    read.refusal = "it is not a regular file";
    return read;
  }
  // The temporary ProcessUser lives until the end of this statement, so its SID is valid
  // throughout the call.
  const std::string foreign = ForeignHand(file.get(), ProcessUser().sid());
  if (!foreign.empty()) {
    read.refusal = "it " + foreign;
    return read;
  }
  const std::optional<FileIdentity> identity =
      IdentityOfOpenFile(reinterpret_cast<NativeFile>(file.get()));
  if (!identity) {
    read.refusal = "its times cannot be read";
    return read;
  }
  read.writeTime = identity->modified;
  read.content.resize(ReadSize(*identity, limit));
  std::size_t done = 0;
  while (done < read.content.size()) {
    DWORD got = 0;
    if (!ReadFile(file.get(), read.content.data() + done,
                  static_cast<DWORD>(read.content.size() - done), &got,
                  nullptr)) {
      read.content.clear();
      read.refusal = "it cannot be read: " + LastErrorText();
      return read;
    }
    // End of file before the expected size: if 100 bytes were expected and 60 are left, the next
    // read gives 0 and the content is cut to 60.
    if (got == 0) break;
    done += got;
  }
  read.content.resize(done);
  return read;
}

std::string ReplacePrivateFile(const std::string& path,
                               const std::string& content) {
  // Declared before security, and so destroyed after it, because the descriptor keeps a pointer to
  // this SID.
  const ProcessUser user;
  UserOnlySecurity security(user.sid());
  if (security.attributes() == nullptr) {
    return "its access list cannot be made: " + LastErrorText();
  }
  // One name per process; a leftover of a process that ended early goes.
  const std::string temp =
      path + "." + std::to_string(GetCurrentProcessId()) + ".tmp";
  // Access attributes apply only to a file being created. If the old one cannot be deleted,
  // CREATE_NEW fails instead of reusing it with its old list.
  DeleteFileA(temp.c_str());
  UniqueHandle file(CreateFileA(temp.c_str(), GENERIC_WRITE, 0,
                                security.attributes(), CREATE_NEW,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!file.valid()) return "it cannot be created: " + LastErrorText();
  std::size_t done = 0;
  bool written = true;
  // WriteFile takes a 32-bit length, so content goes in pieces of at most 1 GiB: 2.5 GiB takes
  // pieces of 1, 1 and 0.5.
  while (written && done < content.size()) {
    DWORD put = 0;
    written = WriteFile(file.get(), content.data() + done,
                        static_cast<DWORD>(std::min<std::size_t>(
                            content.size() - done, 1u << 30)),
                        &put, nullptr) != 0;
    done += put;
  }
  // Read before Close, which may change the last error.
  DWORD error = written ? ERROR_SUCCESS : GetLastError();
  // The handle was opened without sharing, so it must be closed before the move can succeed.
  if (!file.Close() && error == ERROR_SUCCESS) error = GetLastError();
  if (error == ERROR_SUCCESS &&
      !MoveFileExA(temp.c_str(), path.c_str(), MOVEFILE_REPLACE_EXISTING)) {
    error = GetLastError();
  }
  if (error != ERROR_SUCCESS) {
    // The error is already saved, so this cleanup cannot hide it; the target was not replaced.
    DeleteFileA(temp.c_str());
    return "it cannot be written: " + SystemErrorText(error);
  }
  return "";
}

}  // namespace vellumtide
